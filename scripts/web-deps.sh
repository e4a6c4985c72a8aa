#!/usr/bin/env bash
# Installs the npm packages of web/ at the versions of its lock file, unless
# they are there already. The build runs it too, where they are missing.
set -euo pipefail
web="$(cd "$(dirname "$0")/../web" && pwd)"
installed="$web/node_modules/.package-lock.json"
if [ -f "$installed" ] && [ "$installed" -nt "$web/package-lock.json" ]; then
    exit 0
fi
npm ci --prefix "$web" --no-audit --no-fund --loglevel=error
