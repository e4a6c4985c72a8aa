#!/usr/bin/env bash
# Builds kelvra twice, plainly and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite in both; then
# builds the fuzz targets with clang and runs each for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc)

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DKELVRA_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
build/test/kelvra-bench --short  # prints figures; none of them fails the run
build/test/report_bench 16  # the report reading a 16 MB profile; prints figures only
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON

# The fuzzers add what they find to a corpus in the build tree and read the
# seeds kept in fuzz/corpus; a finding stops them with a non-zero status.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKELVRA_WERROR=ON -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$jobs"
for target in smaps stat escape; do
    mkdir -p "build/fuzz/corpus/$target"
    "build/fuzz/fuzz_$target" -max_total_time=30 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
        "build/fuzz/corpus/$target" "fuzz/corpus/$target"
done
