#!/usr/bin/env bash
# Builds kelvra twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in both; then
# builds the fuzz targets with clang and runs each for 30 seconds. The
# configurations are the presets of CMakePresets.json.
#   scripts/test.sh [jobs]   (jobs: how many at once; all cores unless given)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc)}
scripts/deps.sh

run_suite() {
    local preset=$1
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

run_suite plain
build/plain/kelvra-bench --short  # prints figures; none of them fails the run
build/plain/report_bench 16  # the report reading a 16 MB profile; prints figures only
build/plain/job_bench 16 1  # the report of 16 profiles of 1 MB; prints figures only
run_suite asan
# The fuzzers are the fuzz build's tests; a finding fails the run.
run_suite fuzz
