// kelvra sampling without a pause while processes and threads come and go by
// the hundred every second, inside the profiled tree and outside it.
#include <gtest/gtest.h>

#include <optional>

#include "StressSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

class Churn : public testing::TestWithParam<bool> {};

TEST_P(Churn, ProfilerRunsToTheEndAndEverySampleIsWhole) {
    std::optional<Background> outside;
    if (GetParam()) outside.emplace(std::vector<std::string>{WORKLOAD, "churn", "13000"});

    TempDir dir;
    const auto file = dir.path() / "churn.xml";
    long peak = -1;
    RunResult r = kelvra({"-o", file.string(), "-i", "0", WORKLOAD, "churn", "10000"},
                         {.whileRunning = [&](pid_t pid) { peak = watchMemory(pid, 60s); }});
    Document doc = checkedRun(r, file);
    EXPECT_EQ(r.out, "Child has finished...");
    ASSERT_FALSE(doc.samples.empty());
    // kelvra's clock starts before the command's: the last sample comes after
    // the command's 10 s, or at most a sample's time before its end.
    EXPECT_GE(doc.samples.back().time, 9'900'000);

    // The command, its churning thread and the keeper stay; any other record
    // came and went.
    size_t busy = 0;
    for (const Sample& sample : doc.samples) busy += sample.rows.size() > 3;
    EXPECT_GT(busy, 0u) << "no sample saw the churn";
    reportFigure("samples", static_cast<long>(doc.samples.size()), "");
    reportFigure("samples showing short-lived members", static_cast<long>(busy), "");
    reportFigure("longest sample time", longestSampleTime(doc, 0), "us");
    reportFigure("profiler peak memory (VmHWM)", peak, "kB");
}

INSTANTIATE_TEST_SUITE_P(Stress, Churn, testing::Bool(), [](const testing::TestParamInfo<bool>& param) {
    return param.param ? "AlsoOutsideTheTree" : "InsideTheTree";
});

}  // namespace
