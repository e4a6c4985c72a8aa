// A report of many profiles: the reading on a pool of threads, the outputs
// replaced whole, and kelvra-report on the profiles of a job of ranks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "Parallel.h"
#include "ReplaceFile.h"
#include "TestSupport.h"

namespace {

using namespace kelvra_test;

// JOB below is filled through fixture() when the program starts. Objects of one source file are
// initialized in the order they are defined, so this one has to stay above JOB.
const std::filesystem::path FIXTURES = REPORT_FIXTURES;

std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

TEST(Parallel, EveryPieceOnceAndTheResultsInOrder) {
    for (size_t threads : {1u, 3u, 64u}) {
        SCOPED_TRACE(threads);
        constexpr size_t COUNT = 40;
        // The work runs on several threads, so its counters are atomic; order is a plain vector,
        // so the test relies on the results being handed over one at a time.
        std::vector<std::atomic<int>> runs(COUNT);
        std::vector<size_t> order;
        vemro::forEachInParallel(
            COUNT, threads, [&](size_t i) { ++runs[i]; },
            [&](size_t i) {
                EXPECT_EQ(runs[i], 1);  // done after its work
                order.push_back(i);
                return true;
            });
        // Counted again after the call, so a piece run a second time after its result was taken
        // shows as 2.
        for (size_t i = 0; i < COUNT; ++i) EXPECT_EQ(runs[i], 1) << i;
        EXPECT_EQ(order.size(), COUNT);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

TEST(Parallel, AStopTakesNoMoreResultsAndWaitsForTheWorkStarted) {
    std::atomic<int> running{0}, started{0};
    std::vector<size_t> order;
    vemro::forEachInParallel(
        1000, 4,
        [&](size_t) {
            ++running;
            ++started;
            --running;
        },
        [&](size_t i) {
            order.push_back(i);
            // The result that says stop is still taken: 0 and 1 return true, 2 returns false, so
            // order ends with 2 though 1000 pieces were offered.
            return i < 2;
        });
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
    // The callbacks hold references to locals of this test, so no work may be left running once
    // the call returns. At least the three pieces whose results were taken have started; how many
    // more did depends on the threads, so there is no exact number to check.
    EXPECT_EQ(running, 0);
    EXPECT_GE(started, 3);
    EXPECT_GE(vemro::usableCores(), 1u);
}

TEST(ReplaceFile, WholeWithTheModeItHadAndNothingLeftBeside) {
    TempDir dir;
    const auto file = dir.path() / "kelvra.prom";
    ASSERT_EQ(vemro::replaceFile(file.string(), "first\n"), std::nullopt);
    // The mask can only be read by setting it, so it is set to 0 and put straight back. With a
    // mask of 022 a new file gets 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);
    // 0640 is not what a new file gets under a mask such as 022, so finding it again after the
    // second write shows that the mode was carried over.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Kept in a variable because the stat below overwrites status. The old file exists until the
    // rename, so the new one cannot have been given its inode number in the meantime.
    const ino_t before = status.st_ino;
    ASSERT_EQ(vemro::replaceFile(file.string(), "second\n"), std::nullopt);
    EXPECT_EQ(readFile(file), "second\n");
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_NE(status.st_ino, before);  // a new file, renamed over the old
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // What cannot be replaced is left as it was, with nothing beside it.
    std::filesystem::create_directory(dir.path() / "taken");
    const std::optional<std::string> taken = vemro::replaceFile((dir.path() / "taken").string(), "x");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (dir.path() / "taken").string() + ": Is a directory");
    const std::optional<std::string> missing = vemro::replaceFile((dir.path() / "no" / "m.prom").string(), "x");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (dir.path() / "no" / "m.prom").string() + ": No such file or directory");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// Two ranks that started half a second apart, and one of an older kelvra:
// at 13:51:23.5 rank 0 holds 2000 kB and rank 1 4000 kB, the most at once.
// Rank 1's end has the exact peaks.
const std::vector<std::string> JOB = {fixture("job-rank0.xml"), fixture("job-rank1.xml"),
                                      fixture("job-rank2-classic.xml")};

std::vector<std::string> withJob(std::vector<std::string> args) {
    args.insert(args.end(), JOB.begin(), JOB.end());
    return args;
}

TEST(JobReport, TableOfTheProfilesTheSumOfPeaksAndTheRealPeak) {
    const RunResult r = kelvraReport(withJob({"--kb"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Takes everything from the job line to the end, so text after the table fails the comparison
    // too. The 1 skips the newline; without a job line npos + 1 wraps to 0 and the whole output is
    // compared, which fails as well.
    const std::string table = r.out.substr(r.out.find("\njob ") + 1);
    // The exact peaks where the profile's end has them.
    EXPECT_EQ(table, "job        3 profiles\n"
                     "host   rank  peak Pss      at  charged peak  largest Rss  profile\n"
                     "node1  0      3000 kB  1.00 s             -            -  " + JOB[0] + "\n"
                     "node1  1      4000 kB  2.00 s       5300 kB      4800 kB  " + JOB[1] + "\n"
                     "-      -      1500 kB  0.00 s             -            -  " + JOB[2] + "\n"
                     "sum of peaks  8500 kB\n"
                     "job peak      6000 kB at 2026-12-21 13:51:23.500 UTC, 2.50 s after the first start; most in " +
                         JOB[1] + ": 4000 kB\n" + JOB[2] +
                     ": no start time (an older kelvra's profile, or --classic): left out of the job peak\n");
    // Each profile's own summary comes first, in order.
    EXPECT_TRUE(r.out.starts_with("profile    " + JOB[0] + "\n")) << r.out;
    EXPECT_LT(r.out.find("profile    " + JOB[1] + "\n"), r.out.find("profile    " + JOB[2] + "\n"));
}

TEST(JobReport, JsonAndCsvCarryTheSame) {
    const RunResult json = kelvraReport(withJob({"--json", "-"}));
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json report = nlohmann::json::parse(json.out);
    ASSERT_EQ(report["profiles"].size(), 3u);
    const nlohmann::json& rank1 = report["profiles"][1];
    EXPECT_EQ(rank1["file"], JOB[1]);
    EXPECT_EQ(rank1["host"], "node1");
    EXPECT_EQ(rank1["rank"], "1");
    EXPECT_EQ(rank1["job"], "77");
    EXPECT_EQ(rank1["peak_pss_kb"], 4000);
    EXPECT_DOUBLE_EQ(rank1["start_unix_s"].get<double>(), 1797861081.5);
    EXPECT_TRUE(report["profiles"][2]["host"].is_null());
    EXPECT_TRUE(report["profiles"][2]["start_unix_s"].is_null());
    const nlohmann::json& job = report["job"];
    EXPECT_EQ(job["peak_pss_kb"], 6000);
    EXPECT_EQ(job["sum_of_peaks_kb"], 8500);
    EXPECT_DOUBLE_EQ(job["time_unix_s"].get<double>(), 1797861083.5);
    EXPECT_DOUBLE_EQ(job["after_first_start_s"].get<double>(), 2.5);
    EXPECT_EQ(job["largest"], (nlohmann::json{{"file", JOB[1]}, {"pss_kb", 4000}}));
    EXPECT_EQ(job["exact"], true);
    EXPECT_EQ(job["unaligned"], nlohmann::json::array({JOB[2]}));

    // The column of what each held at the job's peak sums to it.
    const RunResult csv = kelvraReport(withJob({"--csv", "-"}));
    ASSERT_EQ(csv.status, 0) << csv.err;
    // What is unknown of the third profile is an empty field, not a 0 that would read as a figure:
    // its host, rank, start and share of the job's peak. JSON has null for its host and start.
    EXPECT_EQ(csv.out, "file,host,rank,start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb\n" + JOB[0] +
                           ",node1,0,1797861081.000000,4,3000,1.000000,2000\n" + JOB[1] +
                           ",node1,1,1797861081.500000,4,4000,2.000000,4000\n" + JOB[2] + ",,,,2,1500,0.000000,\n");
}

TEST(JobReport, BudgetGatesTheJobsPeakAndBudgetEachEveryProfile) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string verdicts;
    };
    // A budget is kept when the peak equals it: 6000 passes and 5999 fails by 1 kB. It is compared
    // with the 6000 kB held at once, not with the 8500 kB sum of peaks. With --budget-each, one
    // profile over its budget makes the status 1, but the verdicts of the others are still
    // printed.
    const std::vector<Case> cases = {
        {{"--budget", "6000"},
         0,
         "the job of 3 profiles: peak Pss 6000 kB is within the budget of 6000 kB, 0 kB to spare\n"},
        {{"--budget", "5999"}, 1, "the job of 3 profiles: peak Pss 6000 kB exceeds the budget of 5999 kB by 1 kB\n"},
        {{"--budget-each", "3500"},
         1,
         JOB[0] + ": peak Pss 3000 kB is within the budget of 3500 kB, 500 kB to spare\n" + JOB[1] +
             ": peak Pss 4000 kB exceeds the budget of 3500 kB by 500 kB\n" + JOB[2] +
             ": peak Pss 1500 kB is within the budget of 3500 kB, 2000 kB to spare\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Rounded to MiB, an excess of 1 kB would not show.
        args.push_back("--kb");
        const RunResult r = kelvraReport(withJob(args));
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_TRUE(r.out.ends_with("\n\n" + c.verdicts)) << r.out;
    }
}

// node_exporter's textfile collector reads the file at any moment: it is
// replaced whole, keeping its mode, and written to standard output on "-".
TEST(JobReport, OpenMetricsFileIsReplacedWhole) {
    TempDir dir;
    const auto file = dir.write("kelvra.prom", "old\n");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const RunResult r = kelvraReport(withJob({"--openmetrics", file.string(), "--budget", "1G"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(file);
    // The gauges are in bytes: 6000 kB * 1024 = 6144000. That is well within 1G, so the gauge of
    // the budget below is 0.
    EXPECT_NE(text.find("kelvra_job_peak_pss_bytes{job_id=\"77\"} 6144000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kelvra_budget_exceeded{job_id=\"77\",budget=\"size\"} 0\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("# EOF\n"));
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const RunResult out = kelvraReport({"--openmetrics", "-", JOB[0]});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("# TYPE kelvra_peak_size_bytes gauge\n")) << out.out;
    EXPECT_NE(out.out.find("kelvra_peak_pss_bytes{host=\"node1\",rank=\"0\",job_id=\"77\",command=\"solver\"} "
                           "3072000\n"),
              std::string::npos)
        << out.out;
    EXPECT_TRUE(out.err.starts_with("profile    " + JOB[0])) << out.err;  // the summary gives way
    // Rank 1 is the profile with the exact peaks: 5300 * 1024 = 5427200 and 4800 * 1024 = 4915200
    // bytes. Names and values are searched for separately, so the labels between them do not
    // matter.
    const RunResult exact = kelvraReport({"--openmetrics", "-", JOB[1]});
    // The charge is not the processes' memory alone: its help says so, as every view of it does.
    for (const char* gauge : {"# HELP kelvra_charged_peak_bytes The high-water mark of the memory charged to the "
                              "tree's cgroup, page cache and kernel memory included: its exact peak.\n",
                              "kelvra_charged_peak_bytes{", "} 5427200\n", "kelvra_largest_process_rss_bytes{",
                              "} 4915200\n", "kelvra_memory_limit_bytes{", "} 8192000\n", "kelvra_oom_kills{"})
        EXPECT_NE(exact.out.find(gauge), std::string::npos) << gauge << exact.out;
}

}  // namespace
