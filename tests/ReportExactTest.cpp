// The kernel's exact figures in the report: beside the sampled peaks in the
// summary, in JSON, and as budgets; documents without them read as before.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;

const std::filesystem::path FIXTURES = REPORT_FIXTURES;

// The report prints a profile's path as it was given, so the expected verdicts are built from this
// same string.
std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

TEST(ReportExact, SummaryShowsWhatSamplingMissed) {
    // The shell gets the program as $0 and the directory as $1, so neither path is spliced into
    // the script. Changing the directory first lets the profile be named as plain exact.xml; a
    // full path would put the place of the checkout into the output, and exact.expected could not
    // match it.
    RunResult r = runCommand({"sh", "-c", "cd \"$1\" && exec \"$0\" exact.xml", KELVRA_REPORT, FIXTURES.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readFile(FIXTURES / "exact.expected"));
    // Within 5% of the sampled figure, nothing was missed worth saying.
    TempDir dir;
    std::string close = readFile(FIXTURES / "exact.xml");
    // The lengths are those of the whole attributes, 20 and 21 characters. If the fixture loses
    // one of them, find gives npos and replace throws, so the test cannot go on with an unchanged
    // document. The new figures lie just above the sampled ones: 21500 kB against about 20.2 MiB
    // is some 4% more, and 26000 kB against 25600 kB is under 2%.
    close.replace(close.find("largest_rss=\"328704\""), 20, "largest_rss=\"21500\"");
    close.replace(close.find("charged_peak=\"337920\""), 21, "charged_peak=\"26000\"");
    dir.write("close.xml", close);
    RunResult near = kelvraReport({(dir.path() / "close.xml").string()});
    EXPECT_EQ(near.out.find("sampling missed"), std::string::npos) << near.out;
    // Output that failed to appear would also lack the words searched for above, so the exact line
    // itself has to be there: 21500 / 1024 gives 21.0 MiB.
    EXPECT_NE(near.out.find("exact      largest process 21.0 MiB Rss, spike (812)"), std::string::npos) << near.out;
}

TEST(ReportExact, JsonObjectNullWhereUnknown) {
    struct Case {
        std::string file;
        // The whole object is compared, so a figure the profile lacks must be there as a null; a
        // key left out, or one too many, fails the case.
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
        // An ASSERT ends the test at the first failing run, before empty output could reach the
        // parser, which throws on it.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["profiles"][0]["exact"], c.exact) << c.file;
    }
}

TEST(ReportExact, BudgetsOnTheExactPeaks) {
    struct Case {
        std::vector<std::string> args;
        // 0 when the budgets are kept, 1 when one is exceeded, 2 when one could not be checked.
        int status;
        std::string line;  // the verdict's
    };
    const std::string exact = fixture("exact.xml"), old = fixture("complete.xml");
    // Figures in MiB come from the kB of the document: 337920 / 1024 is 330.0, which leaves 70.0
    // of 400M and is 130.0 over 200M. What sampling missed is the exact peak less the sampled one,
    // so for the charge 337920 - 25600 = 312320 kB, or 305.0 MiB.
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
         old + ": the profile has no exact peak of its largest process (an older kelvra's, --classic, cut short, "
               "or of an attached process that ended) to check against the budget of 1.00 GiB"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvraReport(c.args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        // The line breaks on both sides make the verdict a full line, so text added before or
        // after it fails the case.
        EXPECT_NE(r.out.find("\n" + c.line + "\n"), std::string::npos) << r.out;
    }
    RunResult json = kelvraReport({"--json", "-", "--budget-largest", "200M", exact});
    // The parsed document is a temporary that ends with this statement, so the verdict is copied
    // out of it; a reference would dangle.
    const nlohmann::json verdict = nlohmann::json::parse(json.out)["budgets"][0];
    EXPECT_EQ(verdict["kind"], "largest");
    EXPECT_EQ(verdict["largest_rss_kb"], 328704);
    EXPECT_EQ(verdict["limit_kb"], 204800);
    EXPECT_EQ(verdict["exceeded"], true);
    // A value that cannot be read as a size gives the status of a missing figure, not the 1 of an
    // exceeded budget, so a script can tell a bad call from a real excess.
    EXPECT_EQ(kelvraReport({"--budget-charged", "lots", exact}).status, 2);
}

// From one mark to the next: the summary's table and JSON's lists; a
// profile without marks has neither.
TEST(ReportPhases, TableAndJson) {
    RunResult r = kelvraReport({fixture("phases.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each phase ends where the next starts: 0.05 + 0.20 = 0.25 s. Times are rounded to two
    // decimals and sizes change their unit, so the 2730 kB at 0.201 s that JSON gives below read
    // here as 2.7 MiB at 0.20 s.
    const std::string table = "phase                     start  duration  peak Pss      at  most of it\n"
                              "(before the first mark)  0.00 s    0.05 s    200 kB  0.00 s  make (500)\n"
                              "load data                0.05 s    0.20 s   2.7 MiB  0.20 s  cc1plus (501)\n"
                              "link <script>            0.25 s    0.05 s    240 kB  0.30 s  make (500)\n";
    // This ties down the place as well as the text: the table is the last thing printed, and an
    // empty line sets it off.
    EXPECT_TRUE(r.out.ends_with("\n\n" + table)) << r.out;
    const nlohmann::json json = nlohmann::json::parse(kelvraReport({"--json", "-", fixture("phases.xml")}).out);
    const nlohmann::json& profile = json["profiles"][0];
    EXPECT_EQ(profile["marks"], nlohmann::json::parse(R"([{"time_s": 0.05, "pid": 500, "text": "load data"},
                                                         {"time_s": 0.25, "pid": 500, "text": "link <script>"}])"));
    // Two marks make three phases here, since the time before the first mark counts as one; having
    // no mark to name it, its text is null.
    ASSERT_EQ(profile["phases"].size(), 3u);
    EXPECT_EQ(profile["phases"][0]["text"], nullptr);
    EXPECT_EQ(profile["phases"][1], nlohmann::json::parse(R"({"text": "load data", "start_s": 0.05, "duration_s": 0.2,
        "samples": 2, "peak_pss_kb": 2730, "peak_time_s": 0.201, "pid": 501, "name": "cc1plus",
        "charged_peak_kb": null, "charged_since_start_kb": null})"));
    const nlohmann::json none = nlohmann::json::parse(kelvraReport({"--json", "-", fixture("complete.xml")}).out);
    EXPECT_EQ(none["profiles"][0]["marks"], nlohmann::json::array());
    EXPECT_EQ(none["profiles"][0]["phases"], nlohmann::json::array());
    EXPECT_EQ(kelvraReport({fixture("complete.xml")}).out.find("phase "), std::string::npos);
}

// A mark may hold 4 kB of text: the table cuts it to 40 columns, unless --wide.
TEST(ReportPhases, ALongTextIsCutUnlessWide) {
    std::string document = readFile(FIXTURES / "phases.xml");
    // 30 characters of words and 60 of x, 90 in all. The cut keeps 39 of them, the words and nine
    // x, and the ellipsis is the fortieth column. It takes three bytes in UTF-8, so the width has
    // to be counted in characters, not bytes.
    const std::string text = "load the data of every region " + std::string(60, 'x');
    document.replace(document.find("load data"), 9, text);
    TempDir dir;
    const std::string file = dir.write("p.xml", document).string();
    RunResult cut = kelvraReport({file});
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find("\nload the data of every region xxxxxxxxx\u2026  0.05 s"), std::string::npos) << cut.out;
    RunResult whole = kelvraReport({"--wide", file});
    EXPECT_NE(whole.out.find("\n" + text + "  0.05 s"), std::string::npos) << whole.out;
}

// Each phase's exact charged peak, from the mark that ends it (the last
// one's from the end): a column of the table and JSON's keys, the peak since
// the start said as such. Marks read at once end a phase of no length, and
// the time before the first mark is a phase where it has a charged peak.
TEST(ReportPhases, ChargedPeaksOwnAndSinceTheStart) {
    const std::string own = readFile(FIXTURES / "phases-charged.xml");
    // The text is taken by value, so each variant starts from the untouched document. A change
    // hits the first match only, in the order listed, and one that finds nothing throws from
    // replace, as npos is past the end.
    auto replaced = [](std::string text, const std::vector<std::pair<std::string, std::string>>& changes) {
        for (const auto& [from, to] : changes) text.replace(text.find(from), from.size(), to);
        return text;
    };
    // The first mark keeps its own peak, so one document holds both kinds. A peak since the start
    // can only rise: the last phase reaches 21504 kB by itself, but since the start the high-water
    // mark is still the 235520 kB of compile, 230.0 MiB.
    const std::string sinceStart = replaced(own, {{"charged_peak=\"22528\"", "charged_since_start=\"22528\""},
                                                  {"charged_peak=\"235520\">", "charged_since_start=\"235520\">"},
                                                  {"last_phase_charged_peak=\"21504\"",
                                                   "last_phase_charged_since_start=\"235520\""}});
    // Without its 1024 kB peak the phase before the first mark has neither length nor figure, and
    // goes: four rows are left of five, and neither the column nor the note below the table is
    // printed.
    const std::string none = replaced(own, {{" charged_peak=\"1024\"", ""},
                                            {" charged_peak=\"22528\"", ""},
                                            {" charged_peak=\"235520\">", ">"},
                                            {" last_phase_charged_peak=\"21504\"", ""}});
    const std::string note = "charged peak: the cgroup's high-water mark in the phase (page cache and kernel memory "
                             "included)";
    struct Case {
        const char* what;
        std::string document, table;
        std::vector<nlohmann::json> peaks;  // charged_peak_kb and charged_since_start_kb of each phase
    };
    // A default-constructed json is null, so {1024, null} builds the array [1024, null], the shape
    // in which the loop below gathers the two keys of a phase.
    const nlohmann::json null;
    const std::vector<Case> cases = {
        {"the phases' own", own,
         "phase                     start  duration  peak Pss      at  charged peak  most of it\n"
         "(before the first mark)  0.00 s    0.00 s         -       -       1.0 MiB  -\n"
         "configure                0.00 s    0.00 s         -       -             -  -\n"
         "fetch                    0.00 s    0.15 s  20.0 MiB  0.10 s      22.0 MiB  build.sh (700)\n"
         "compile                  0.15 s    0.10 s  21.0 MiB  0.20 s     230.0 MiB  build.sh (700)\n"
         "link                     0.25 s    0.05 s  20.0 MiB  0.30 s      21.0 MiB  build.sh (700)\n" + note + "\n",
         {{1024, null}, {null, null}, {22528, null}, {235520, null}, {21504, null}}},
        {"since the start after the first", sinceStart,
         "phase                     start  duration  peak Pss      at               charged peak  most of it\n"
         "(before the first mark)  0.00 s    0.00 s         -       -                    1.0 MiB  -\n"
         "configure                0.00 s    0.00 s         -       -                          -  -\n"
         "fetch                    0.00 s    0.15 s  20.0 MiB  0.10 s   22.0 MiB since the start  build.sh (700)\n"
         "compile                  0.15 s    0.10 s  21.0 MiB  0.20 s  230.0 MiB since the start  build.sh (700)\n"
         "link                     0.25 s    0.05 s  20.0 MiB  0.30 s  230.0 MiB since the start  build.sh (700)\n" +
             note + "; since the start where the kernel could not reset it at the phase's start\n",
         {{1024, null}, {null, null}, {null, 22528}, {null, 235520}, {null, 235520}}},
        // Without a cgroup: two marks before the first sample are two phases.
        {"none", none,
         "phase       start  duration  peak Pss      at  most of it\n"
         "configure  0.00 s    0.00 s         -       -  -\n"
         "fetch      0.00 s    0.15 s  20.0 MiB  0.10 s  build.sh (700)\n"
         "compile    0.15 s    0.10 s  21.0 MiB  0.20 s  build.sh (700)\n"
         "link       0.25 s    0.05 s  20.0 MiB  0.30 s  build.sh (700)\n",
         {{null, null}, {null, null}, {null, null}, {null, null}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string file = dir.write("p.xml", c.document).string();
        RunResult r = kelvraReport({file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("\n\n" + c.table)) << r.out;
        const nlohmann::json phases = nlohmann::json::parse(kelvraReport({"--json", "-", file}).out)["profiles"][0]["phases"];
        // Stops before the loop, which goes by the number of phases found and would index past the
        // expected peaks if the report gave one more.
        ASSERT_EQ(phases.size(), c.peaks.size()) << phases;
        for (size_t i = 0; i < phases.size(); ++i)
            EXPECT_EQ(nlohmann::json::array({phases[i]["charged_peak_kb"], phases[i]["charged_since_start_kb"]}),
                      c.peaks[i]) << i;
    }
}

}  // namespace
