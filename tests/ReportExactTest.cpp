// The kernel's exact figures in the report: beside the sampled peaks in the
// summary, in JSON, and as budgets; documents without them read as before.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;

const std::filesystem::path FIXTURES = REPORT_FIXTURES;

std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

TEST(ReportExact, SummaryShowsWhatSamplingMissed) {
    RunResult r = runCommand({"sh", "-c", "cd \"$1\" && exec \"$0\" exact.xml", KELVRA_REPORT, FIXTURES.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readFile(FIXTURES / "exact.expected"));
    // Within 5% of the sampled figure, nothing was missed worth saying.
    TempDir dir;
    std::string close = readFile(FIXTURES / "exact.xml");
    close.replace(close.find("largest_rss=\"328704\""), 20, "largest_rss=\"21500\"");
    close.replace(close.find("charged_peak=\"337920\""), 21, "charged_peak=\"26000\"");
    dir.write("close.xml", close);
    RunResult near = kelvraReport({(dir.path() / "close.xml").string()});
    EXPECT_EQ(near.out.find("sampling missed"), std::string::npos) << near.out;
    EXPECT_NE(near.out.find("exact      largest process 21.0 MiB Rss, spike (812)"), std::string::npos) << near.out;
}

TEST(ReportExact, JsonObjectNullWhereUnknown) {
    struct Case {
        std::string file;
        nlohmann::json exact;
    };
    const std::vector<Case> cases = {
        {"exact.xml",
         {{"largest_rss_kb", 328704}, {"largest_rss_pid", 812}, {"largest_rss_name", "spike"},
          {"charged_peak_kb", 337920}, {"charged_sampled_kb", 25600}, {"limit_kb", 409600}, {"oom_kills", 1}}},
        // Only the largest process's figure, without a cgroup.
        {"phases.xml",
         {{"largest_rss_kb", 2900}, {"largest_rss_pid", 501}, {"largest_rss_name", "cc1plus"},
          {"charged_peak_kb", nullptr}, {"charged_sampled_kb", nullptr}, {"limit_kb", nullptr}, {"oom_kills", nullptr}}},
        // A launcher that execs the real program (env, then bash, then python3
        // again): the figure is named as the process ended, not as it passed.
        {"exact-exec.xml",
         {{"largest_rss_kb", 57644}, {"largest_rss_pid", 900}, {"largest_rss_name", "python3"},
          {"charged_peak_kb", nullptr}, {"charged_sampled_kb", nullptr}, {"limit_kb", nullptr}, {"oom_kills", nullptr}}},
        // A document of the first format has none.
        {"complete.xml",
         {{"largest_rss_kb", nullptr}, {"largest_rss_pid", nullptr}, {"largest_rss_name", nullptr},
          {"charged_peak_kb", nullptr}, {"charged_sampled_kb", nullptr}, {"limit_kb", nullptr}, {"oom_kills", nullptr}}},
    };
    for (const Case& c : cases) {
        RunResult r = kelvraReport({"--json", "-", fixture(c.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["profiles"][0]["exact"], c.exact) << c.file;
    }
}

TEST(ReportExact, BudgetsOnTheExactPeaks) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string line;  // the verdict's
    };
    const std::string exact = fixture("exact.xml"), old = fixture("complete.xml");
    const std::vector<Case> cases = {
        {{"--budget-charged", "400M", exact}, 0,
         exact + ": charged peak 330.0 MiB (page cache and kernel memory included) is within the budget of 400.0 MiB, "
                 "70.0 MiB to spare"},
        {{"--budget-charged", "200M", exact}, 1,
         exact + ": charged peak 330.0 MiB (page cache and kernel memory included) exceeds the budget of 200.0 MiB "
                 "by 130.0 MiB"},
        {{"--budget-largest", "200M", exact}, 1,
         exact + ": the largest process's peak Rss 321.0 MiB [spike (812)] exceeds the budget of 200.0 MiB by "
                 "121.0 MiB"},
        // The sampled peak passes; what sampling missed is said beside it.
        {{"--budget", "200M", exact}, 0,
         exact + ": peak Pss 20.2 MiB is within the budget of 200.0 MiB, 179.8 MiB to spare; sampling missed 300.8 MiB "
                 "of the largest process's 321.0 MiB peak: try -i 20; sampling missed 305.0 MiB of the tree's charged "
                 "330.0 MiB peak: try -i 20"},
        // No figure to check: status 2, with the reason, over a gate that failed.
        {{"--budget-charged", "1G", old}, 2,
         old + ": the profile has no charged peak (no memory cgroup of the command's own, an older kelvra's, "
               "--classic or cut short) to check against the budget of 1.00 GiB"},
        {{"--budget-largest", "1G", "--budget", "1K", old}, 2,
         old + ": the profile has no exact peak of its largest process (an older kelvra's, --classic or cut short) "
               "to check against the budget of 1.00 GiB"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvraReport(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find("\n" + c.line + "\n"), std::string::npos) << r.out;
    }
    RunResult json = kelvraReport({"--json", "-", "--budget-largest", "200M", exact});
    const nlohmann::json verdict = nlohmann::json::parse(json.out)["budgets"][0];
    EXPECT_EQ(verdict["kind"], "largest");
    EXPECT_EQ(verdict["largest_rss_kb"], 328704);
    EXPECT_EQ(verdict["limit_kb"], 204800);
    EXPECT_EQ(verdict["exceeded"], true);
    EXPECT_EQ(kelvraReport({"--budget-charged", "lots", exact}).status, 2);
}

// From one mark to the next: the summary's table and JSON's lists; a
// profile without marks has neither.
TEST(ReportPhases, TableAndJson) {
    RunResult r = kelvraReport({fixture("phases.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = "phase                     start  duration  peak Pss      at  most of it\n"
                              "(before the first mark)  0.00 s    0.05 s    200 kB  0.00 s  make (500)\n"
                              "load data                0.05 s    0.20 s   2.7 MiB  0.20 s  cc1plus (501)\n"
                              "link <script>            0.25 s    0.05 s    240 kB  0.30 s  make (500)\n";
    EXPECT_TRUE(r.out.ends_with("\n\n" + table)) << r.out;
    const nlohmann::json json = nlohmann::json::parse(kelvraReport({"--json", "-", fixture("phases.xml")}).out);
    const nlohmann::json& profile = json["profiles"][0];
    EXPECT_EQ(profile["marks"], nlohmann::json::parse(R"([{"time_s": 0.05, "pid": 500, "text": "load data"},
                                                         {"time_s": 0.25, "pid": 500, "text": "link <script>"}])"));
    ASSERT_EQ(profile["phases"].size(), 3u);
    EXPECT_EQ(profile["phases"][0]["text"], nullptr);
    EXPECT_EQ(profile["phases"][1], nlohmann::json::parse(R"({"text": "load data", "start_s": 0.05, "duration_s": 0.2,
        "samples": 2, "peak_pss_kb": 2730, "peak_time_s": 0.201, "pid": 501, "name": "cc1plus"})"));
    const nlohmann::json none = nlohmann::json::parse(kelvraReport({"--json", "-", fixture("complete.xml")}).out);
    EXPECT_EQ(none["profiles"][0]["marks"], nlohmann::json::array());
    EXPECT_EQ(none["profiles"][0]["phases"], nlohmann::json::array());
    EXPECT_EQ(kelvraReport({fixture("complete.xml")}).out.find("phase "), std::string::npos);
}

}  // namespace
