#!/usr/bin/env bash
# Builds kelvra in Release and profiles the demo workload into demo-profile.xml.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF >/dev/null
cmake --build build/release

build/release/kelvra -o demo-profile.xml -i 100 build/release/kelvra-demo
echo
echo "The profile is in $(pwd)/demo-profile.xml"
