// Helpers of the stress tests: watching the profiler's memory while it runs,
// the checks that every run must pass, and the figures that the tests print.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ProcessMemory.h"
#include "TestSupport.h"

namespace kelvra_test {

// Reads the memory of `pid` every few milliseconds until it has ended,
// `tick` returns false, or `limit` has passed. Returns the last peak read.
long watchMemory(pid_t pid, std::chrono::milliseconds limit, const std::function<bool(const Memory&)>& tick = {});

// The checks for every finished run writing to `file`: the exit status, no
// sanitizer report, a document that a strict XML reader accepts, complete,
// every line whole and in order, every sample led by the command's record,
// and figures that fit together (size >= Rss >= Pss >= 0). Ends the command
// if the run timed out.
Document checkedRun(const RunResult& run, const std::filesystem::path& file, int status = 0);

// The longest time one sample took: the largest gap between two sample
// times, less the pause between them, in microseconds.
long longestSampleTime(const Document& doc, long intervalMs);

// Prints a measured figure beside the test's output and records it.
void reportFigure(const std::string& what, long value, const std::string& unit);

}  // namespace kelvra_test
