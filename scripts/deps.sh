#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvra needs.
# As root it runs apt-get; otherwise it names what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build
    libboost-regex-dev libxml2-dev zlib1g-dev
    libgtest-dev nlohmann-json3-dev gzip
    clang libclang-rt-14-dev
    librsvg2-bin groff-base dpkg-dev file
    util-linux
    openmpi-bin prometheus prometheus-pushgateway curl
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "kelvra needs these Debian packages; install them as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
fi
