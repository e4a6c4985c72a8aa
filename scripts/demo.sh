#!/usr/bin/env bash
# Builds kelvra in Release, profiles the demo workload into demo-profile.xml,
# prints the report's summary of it and draws its chart into demo-profile.svg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

build=build/release
"$build/kelvra" -o demo-profile.xml -i 100 "$build/kelvra-demo"
echo
echo "The profile is in $(pwd)/demo-profile.xml"
echo
"$build/kelvra-report" --svg demo-profile.svg --top 3 demo-profile.xml
echo
echo "Its chart is in $(pwd)/demo-profile.svg"
"$build/kelvra-report" --html demo-profile.html demo-profile.xml >/dev/null
echo "Its interactive view is in $(pwd)/demo-profile.html"
