#!/usr/bin/env bash
# Remakes docs/demo-html.png, the README's picture of the HTML view, from the
# demo's profile (scripts/demo.sh writes demo-profile.xml), in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f demo-profile.xml ] || scripts/demo.sh
node tests/browser/html-view.mjs screenshot --report build/release/kelvra-report --profile demo-profile.xml \
    --out docs/demo-html.png --modules web/node_modules
