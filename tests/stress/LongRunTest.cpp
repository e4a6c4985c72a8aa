// A long run without a pause: 2,000 samples of a busy tree, after which the
// profiler holds no more memory than it did early on, and, in the sanitizer
// build, ends with no leak and no error report.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "StressSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

// Counts sample start lines: cheaper than parsing a growing document.
size_t samplesIn(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("<memprof "); at != std::string::npos; at = text.find("<memprof ", at + 1)) ++count;
    return count;
}

TEST(LongRun, TwoThousandSamplesInFlatMemory) {
    TempDir dir;
    const auto file = dir.path() / "long.xml";
    Memory early, late;
    // In the sanitizer build, AddressSanitizer's own bookkeeping would read
    // as growth: it holds freed memory back (256 MB), and it stores a stack
    // trace per allocation whose deeper frames, walked through libraries
    // built without frame pointers, come out new again and again. No hold
    // back, and traces of two frames (the allocator and its caller, enough
    // for a leak report); leak and error checks stay on.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string asan = std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                             ":quarantine_size_mb=0:malloc_context_size=2";
    RunResult r = kelvra({"-o", file.string(), "-i", "0", WORKLOAD, "busy", "240000", "4"},
                         {.extraEnv = {asan}, .timeout = 300s, .whileRunning = [&](pid_t pid) {
                              watchMemory(pid, 240s, [&](const Memory& memory) {
                                  size_t samples = samplesIn(readFile(file));
                                  if (samples >= 100 && early.rss < 0) early = memory;
                                  if (samples < 2000) return true;
                                  late = memory;
                                  return false;
                              });
                              // Ending the command ends the run the ordinary way, exit handlers included.
                              pid_t command = parseDocument(readFile(file)).main;
                              if (command > 0) kill(command, SIGKILL);
                              watchMemory(pid, 30s);
                          }});
    Document doc = checkedRun(r, file);
    EXPECT_GE(doc.samples.size(), 2000u);
    reportFigure("samples", static_cast<long>(doc.samples.size()), "");
    reportFigure("longest sample time", longestSampleTime(doc, 0), "us");
    reportFigure("profiler memory after 100 samples (VmRSS)", early.rss, "kB");
    reportFigure("profiler memory after 2000 samples (VmRSS)", late.rss, "kB");
    reportFigure("profiler peak memory (VmHWM)", late.peak, "kB");
    ASSERT_GT(early.rss, 0);
    EXPECT_LE(late.rss * 10, early.rss * 11) << "memory grew by more than 10%";
}

}  // namespace
