/*
 * Tests poll the running profiler through watchMemory, hand the finished run to checkedRun, and
 * measure the Document it returns. Mismatches are recorded as non-fatal gtest failures, so a
 * Document comes back even from a bad run and callers must still check that it has samples.
 */
#include "StressSupport.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kelvra_test {

long watchMemory(pid_t pid, std::chrono::milliseconds limit, const std::function<bool(const Memory&)>& tick) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long peak = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        Memory memory = memoryOf(pid);
        // A vanished status file, or a zombie's without VmRSS, leaves rss at -1; leaving before
        // the assignment keeps the last real peak.
        if (memory.rss < 0) break;
        peak = memory.peak;  // the high-water mark of the image running now, past any exec
        if (tick && !tick(memory)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peak;
}

Document checkedRun(const RunResult& run, const std::filesystem::path& file, int status) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, status) << run.err.substr(0, 4000);
    // UndefinedBehaviorSanitizer's messages say "runtime error:" and may not contain the word
    // "Sanitizer".
    for (const char* report : {"Sanitizer", "runtime error:"})
        EXPECT_EQ(run.err.find(report), std::string::npos) << run.err.substr(0, 4000);
    const std::string text = readFile(file);
    EXPECT_EQ(xmlError(text), "");
    EXPECT_EQ(structureError(text), "");
    Document doc = parseDocument(text);
    // A profiler that hung was killed; its command may not outlive the test.
    if (run.timedOut && doc.main > 0) kill(doc.main, SIGKILL);
    EXPECT_TRUE(doc.complete);
    for (const Sample& sample : doc.samples) {
        // Skipping an empty sample keeps rows[0] below valid.
        if (sample.rows.empty()) {
            ADD_FAILURE() << "no record of the command in the sample at " << sample.time;
            continue;
        }
        EXPECT_EQ(sample.rows[0].pid, doc.main) << "sample at " << sample.time;
        for (const Row& row : sample.rows) {
            EXPECT_GE(row.size, row.rss) << row.pid << " at " << sample.time;
            EXPECT_GE(row.rss, row.pss) << row.pid << " at " << sample.time;
            EXPECT_GE(row.pss, 0) << row.pid << " at " << sample.time;
        }
    }
    return doc;
}

long longestSampleTime(const Document& doc, long intervalMs) {
    long longest = 0;
    // Times are in microseconds, the interval in milliseconds: samples at 1000000 and 1070000 with
    // an interval of 50 give 70000 - 50000 = 20000. Fewer than two samples give 0.
    for (size_t i = 1; i < doc.samples.size(); ++i)
        longest = std::max(longest, doc.samples[i].time - doc.samples[i - 1].time - intervalMs * 1000);
    return longest;
}

void reportFigure(const std::string& what, long value, const std::string& unit) {
    // Null outside a running test, so call this only from within one.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string figure = unit.empty() ? std::to_string(value) : std::to_string(value) + " " + unit;
    std::printf("[ figure   ] %s.%s: %s = %s\n", test->test_suite_name(), test->name(), what.c_str(), figure.c_str());
    testing::Test::RecordProperty(what, figure);
}

}  // namespace kelvra_test
