// Large figures, many threads, a large tree and a crowded system: all
// sampled correctly, with the profiler's own peak memory printed.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "StressSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

// Profiles `command` into a file, printing the profiler's peak memory.
Document profile(const std::vector<std::string>& command, const std::string& interval) {
    TempDir dir;
    const auto file = dir.path() / "size.xml";
    std::vector<std::string> args = {"-o", file.string(), "-i", interval};
    args.insert(args.end(), command.begin(), command.end());
    long peak = -1;
    RunResult r = kelvra(args, {.timeout = 120s, .whileRunning = [&](pid_t pid) { peak = watchMemory(pid, 120s); }});
    reportFigure("profiler peak memory (VmHWM)", peak, "kB");
    return checkedRun(r, file);
}

TEST(Size, ReservationOfThreeTebibytesIsCountedIn64Bits) {
    Document doc = profile({WORKLOAD, "reserve", "300", "3072"}, "20");
    // A record's name is read before its figures, so a record named "before"
    // can already show the reservation; the smallest one cannot. The ended
    // command's last record shows 0.
    const Row* before = nullptr;
    const Row* after = nullptr;
    for (const Sample& sample : doc.samples) {
        const Row& command = sample.rows.at(0);
        if (command.name == "before" && (!before || command.size < before->size)) before = &command;
        if (command.name == "reserved" && (!after || command.size > after->size)) after = &command;
    }
    ASSERT_TRUE(before && after);
    const long tebibyteKb = 1L << 30;
    EXPECT_GE(after->size - before->size, 3 * tebibyteKb);
    EXPECT_LT(after->size - before->size, 3 * tebibyteKb + (64L << 10));  // the reservation, and little else
    EXPECT_LT(after->rss - before->rss, 64L << 10);                        // none of it resident
}

TEST(Size, TenThousandThreadsAllListedWithTheirProcessFigures) {
    const size_t threads = 10000;
    Document doc = profile({WORKLOAD, "threads", "3000", std::to_string(threads)}, "200");
    size_t full = 0;
    for (const Sample& sample : doc.samples) {
        if (sample.rows.size() != threads + 1) continue;
        ++full;
        const Row& process = sample.rows[0];
        EXPECT_EQ(process.name, "threads");
        for (size_t i = 1; i < sample.rows.size(); ++i) {
            const Row& thread = sample.rows[i];
            ASSERT_EQ(thread.name, "{threads}") << thread.pid;
            ASSERT_EQ(thread.size, process.size) << thread.pid;
            ASSERT_EQ(thread.rss, process.rss) << thread.pid;
            ASSERT_EQ(thread.pss, process.pss) << thread.pid;
        }
    }
    EXPECT_GT(full, 0u) << "no sample holds all the threads";
}

// A tree of 200 processes, alone or beside 5,000 others outside it.
class LargeTree : public testing::TestWithParam<int> {};

TEST_P(LargeTree, EveryProcessListedInPreOrder) {
    std::optional<Background> crowd;
    if (GetParam() > 0) {
        crowd.emplace(std::vector<std::string>{WORKLOAD, "spawn", "120000", std::to_string(GetParam())});
        ASSERT_EQ(crowd->readLine(60s), "ready");
    }
    const long count = 200;
    Document doc = profile({WORKLOAD, "tree", "1500", std::to_string(count)}, "50");
    size_t full = 0;
    for (const Sample& sample : doc.samples) {
        if (sample.rows.size() != static_cast<size_t>(count)) continue;
        // A process is listed once. A child names itself only once it runs,
        // so a sample taken before that shows its parent's name twice:
        // the tree is whole in the samples after.
        std::set<pid_t> pids;
        std::set<std::string> names;
        for (const Row& row : sample.rows) {
            ASSERT_TRUE(pids.insert(row.pid).second) << row.pid << " twice, at " << sample.time;
            names.insert(row.name);
        }
        if (names.size() != sample.rows.size()) continue;
        // Process ni's parent is n(i-1)/2. Pre-order: each record follows its
        // parent's subtree so far, siblings in any order (ids can wrap).
        std::vector<long> path;
        std::vector<bool> listed(count);
        bool named = true;
        for (const Row& row : sample.rows) {
            named = named && row.name.starts_with('n');
            if (!named) break;
            long index = std::stol(row.name.substr(1));
            if (!path.empty()) {
                while (!path.empty() && path.back() != (index - 1) / 2) path.pop_back();
                ASSERT_FALSE(path.empty()) << row.name << " not below its parent, at " << sample.time;
            } else {
                ASSERT_EQ(index, 0) << "at " << sample.time;
            }
            ASSERT_FALSE(listed.at(static_cast<size_t>(index))) << row.name << " twice, at " << sample.time;
            listed[static_cast<size_t>(index)] = true;
            path.push_back(index);
        }
        full += named;
    }
    EXPECT_GT(full, 0u) << "no sample holds the whole tree";
}

INSTANTIATE_TEST_SUITE_P(Size, LargeTree, testing::Values(0, 5000), [](const testing::TestParamInfo<int>& param) {
    return param.param ? "With" + std::to_string(param.param) + "ProcessesOutside" : "Alone";
});

}  // namespace
