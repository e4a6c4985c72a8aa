#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvra needs, then
# the npm packages of web/ (the chart library that kelvra-report embeds, and
# the browser tests' driver) at the versions of its lock file.
# As root it runs apt-get; otherwise it names what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    libboost-regex-dev libxml2-dev zlib1g-dev
    libgtest-dev nlohmann-json3-dev gzip
    clang libclang-rt-14-dev
    librsvg2-bin groff-base dpkg-dev file
    util-linux time
    openmpi-bin prometheus prometheus-pushgateway curl
    nodejs chromium
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# Debian's nodejs leaves npm to a package of its own; other builds of nodejs carry it.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -eq 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
    else
        echo "kelvra needs these Debian packages; install them as root:" >&2
        echo "  apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

"$(dirname "$0")/web-deps.sh"
