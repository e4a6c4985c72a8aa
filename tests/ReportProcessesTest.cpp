// What the report says of each process and of each name: the facts a
// document gives once per process (its parent, start and command line), and
// the processes of one name taken together, in the summary, CSV and JSON.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "Csv.h"
#include "Json.h"
#include "ProfileDigest.h"
#include "Records.h"
#include "SummaryText.h"

namespace vemro {
namespace {

// Process is an index into the records of the same sample, not a pid. In build() the thread with
// pid 12 has process 1, which is the record of pid 11, so that process is expected to show 2
// threads.
ProfileRecord thread(pid_t pid, const std::string& name, size_t process) {
    ProfileRecord r = record(pid, 0, 0, 0, name, true);
    r.process = process;
    return r;
}

// The figures are zeros as for a real zero reading, so only the flag tells this record from that
// of a process that truly has 0 kB.
ProfileRecord unreadable(pid_t pid, const std::string& name) {
    ProfileRecord r = record(pid, 0, 0, 0, name);
    r.unreadable = true;
    return r;
}

// Takes its record by value so that calls can wrap record() inside an initializer. A record not
// passed through here has no Uss at all, which is expected as "-" in the table and as an empty CSV
// field, never as 0.
ProfileRecord withUss(ProfileRecord r, long uss) {
    r.figures[Figure::Uss] = uss;
    return r;
}

// A build: make starts two compilers at once, then one more under a pid that
// the second had, and a shell that is a zombie already (its command line is
// empty); the first compiler has a thread.
std::vector<ProfileSample> build() {
    // The last list of a sample holds the facts, each as pid, parent, start in microseconds and
    // command line, and names a process only in the sample where it first appears. The sample at
    // 200000 leaves pid 13 out, so the facts given at 300000 describe a new process. The start of
    // make is negative because it began before time zero of the profile.
    return {
        {0, {record(10, 900, 300, 200, "make")}, false, {{10, 1, -5000, "make -j2"}}},
        {100000,
         {record(10, 900, 300, 200, "make"), withUss(record(11, 9000, 3000, 2000, "cc1plus"), 1500),
          thread(12, "{cc1plus}", 1), withUss(record(13, 8000, 2500, 1000, "cc1plus"), 900)},
         false,
         {{11, 10, 90000, "cc1plus -quiet a.c -o \"a,1.s\""}, {13, 10, 95000, "cc1plus -quiet b.c"}}},
        {200000, {record(10, 900, 300, 200, "make"), withUss(record(11, 9000, 3000, 2500, "cc1plus"), 2000)}},
        // pid 13 again, a new process of the same name.
        {300000,
         {record(10, 900, 300, 200, "make"), withUss(record(13, 7000, 2000, 1200, "cc1plus"), 1000),
          record(14, 0, 0, 0, "sh")},
         false,
         {{13, 10, 250000, "cc1plus -quiet c.c"}, {14, 10, 260000, ""}}},
    };
}

// Each call builds its own digest, so summaries made with different options share no state. The
// options go to the constructor because they also decide which command lines are kept.
Summary summarizeBuild(const ReportOptions& options) {
    ProfileDigest digest(options);
    digest.start({.mainPid = 10});
    for (const ProfileSample& sample : build()) digest.add(sample);
    return digest.summary("build.xml", true);
}

ReportOptions asked(bool byName, bool wide, const std::string& json = "") {
    ReportOptions options;
    options.byName = byName;
    options.wide = wide;
    options.json = json;
    return options;
}

TEST(ProcessFacts, EachRowHasItsProcesssFactsAndAReusedPidIsAnotherProcess) {
    // Wide is on so that command lines are kept; with neither wide nor a JSON output the
    // comparisons of commandLine below would fail.
    const Summary summary = summarizeBuild(asked(false, true));
    struct Row {
        pid_t pid;
        long firstUs;
        std::optional<pid_t> ppid;
        std::optional<long> startUs;
        std::optional<std::string> commandLine;
    };
    // Rows stand in the order in which the processes were first seen, and the thread with pid 12
    // gets none. The empty command line of sh is a value that is present, which differs from an
    // optional without a value.
    const std::vector<Row> expected = {
        {10, 0, 1, -5000, "make -j2"},
        {11, 100000, 10, 90000, "cc1plus -quiet a.c -o \"a,1.s\""},
        {13, 100000, 10, 95000, "cc1plus -quiet b.c"},
        {13, 300000, 10, 250000, "cc1plus -quiet c.c"},
        {14, 300000, 10, 260000, ""},
    };
    // Stops the test on a wrong count, since the loop indexes summary.processes by the positions
    // of the expected rows.
    ASSERT_EQ(summary.processes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ProcessRow& row = summary.processes[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(row.pid, expected[i].pid);
        EXPECT_EQ(row.firstUs, expected[i].firstUs);
        EXPECT_EQ(row.facts.ppid, expected[i].ppid);
        EXPECT_EQ(row.facts.startUs, expected[i].startUs);
        EXPECT_EQ(row.facts.commandLine, expected[i].commandLine);
    }
    // The first pid 13 ended at its last sample, not at the second's.
    EXPECT_EQ(summary.processes[2].lastUs, 100000);
    // The two rows of pid 13 keep separate peaks, 1000 and then 1200; merged into one they would
    // both show 1200.
    EXPECT_EQ(summary.processes[2].peak[Figure::Pss], 1000);
    EXPECT_EQ(summary.processes[3].peak[Figure::Pss], 1200);
}

// The new process stands where the old one stood in the sample before.
TEST(ProcessFacts, APidTakenByANewProcessInTheNextSampleIsAnotherRow) {
    // Pid 5 is in every sample, so no gap marks the change of process. What tells them apart is
    // the second set of facts, with start 900 in place of 0. The third sample brings no facts and
    // so continues the second row, which ends at 2000 with a peak of 30.
    ProfileStats stats;
    stats.start(5);
    stats.add({0, {record(5, 10, 10, 10, "x")}, false, {{5, 1, 0, "x --first"}}});
    stats.add({1000, {record(5, 20, 20, 20, "x")}, false, {{5, 1, 900, "x --second"}}});
    stats.add({2000, {record(5, 30, 30, 30, "x")}});
    ASSERT_EQ(stats.rows().size(), 2u);
    EXPECT_EQ(stats.rows()[0].lastUs, 0);
    EXPECT_EQ(stats.rows()[0].peak[Figure::Pss], 10);
    EXPECT_EQ(stats.rows()[1].firstUs, 1000);
    EXPECT_EQ(stats.rows()[1].lastUs, 2000);
    EXPECT_EQ(stats.rows()[1].peak[Figure::Pss], 30);
    EXPECT_EQ(stats.rows()[1].facts.startUs, 900);
}

TEST(ProcessFacts, CommandLinesAreKeptOnlyForTheOutputsThatShowThem) {
    // The names table alone does not keep command lines; a wide summary does, and so does a JSON
    // output, even without wide.
    for (const auto& [options, kept] : {std::pair{asked(true, false), false}, std::pair{asked(false, true), true},
                                        std::pair{asked(false, false, "r.json"), true}}) {
        const Summary summary = summarizeBuild(options);
        EXPECT_EQ(summary.processes[1].facts.commandLine.has_value(), kept);
        EXPECT_EQ(summary.processes[1].facts.ppid, 10);  // small: always kept
    }
}

// A name's peak is the largest sum of its processes' Pss in one sample, as
// the tree's is; its threads the most at once; its processes all that ran.
TEST(ByName, TheProcessesOfANameTakenTogether) {
    const Summary summary = summarizeBuild(asked(true, false));
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(summary.byName);
    const std::vector<NamePeak>& names = *summary.byName;
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].name, "cc1plus");
    EXPECT_EQ(names[0].pssKb, 3000);  // 2000 + 1000 at 0.1 s, above 2500 alone and 1200
    EXPECT_EQ(names[0].timeUs, 100000);
    EXPECT_EQ(names[0].processes, 3);  // pid 13 twice
    // A process counts as one thread itself: at 0.1 s pid 11, its thread 12 and pid 13 make 3.
    EXPECT_EQ(names[0].threads, 3);
    EXPECT_EQ(names[1].name, "make");
    EXPECT_EQ(names[1].pssKb, 200);
    // The sum for make is 200 in all four samples, and the time stays that of the first, so an
    // equal later sum must not move a peak.
    EXPECT_EQ(names[1].timeUs, 0);
    EXPECT_EQ(names[1].processes, 1);
    EXPECT_EQ(names[1].threads, 1);
    EXPECT_EQ(names[2].name, "sh");
    // A name whose sum is 0 still gets the time of its first sample rather than a default of 0.
    EXPECT_EQ(names[2].timeUs, 300000);
    EXPECT_FALSE(summarizeBuild(asked(false, false)).byName);
}

TEST(ByName, SummaryShowsCommandLinesWhenWideAndTheNamesWhenAsked) {
    std::ostringstream out;
    // The first flag asks for exact kB, so 3000 kB is not shortened to MiB, and the second for the
    // wide table.
    printSummary(out, summarizeBuild(asked(true, true)), true, true);
    const std::string text = out.str();
    // Drops everything before the table's header, and the +1 skips the newline that was matched.
    // If there is no header, npos + 1 wraps to 0 and the whole text is compared, which fails.
    const std::string table = text.substr(text.find("\npid") + 1);
    EXPECT_EQ(table,
              "pid  name     peak Rss  peak Pss  peak Uss   first    last  threads  command line\n"
              " 10  make       300 kB    200 kB         -  0.00 s  0.30 s        1  make -j2\n"
              " 11  cc1plus   3000 kB   2500 kB   2000 kB  0.10 s  0.20 s        2  cc1plus -quiet a.c -o \"a,1.s\"\n"
              " 13  cc1plus   2500 kB   1000 kB    900 kB  0.10 s  0.10 s        1  cc1plus -quiet b.c\n"
              " 13  cc1plus   2000 kB   1200 kB   1000 kB  0.30 s  0.30 s        1  cc1plus -quiet c.c\n"
              " 14  sh           0 kB      0 kB         -  0.30 s  0.30 s        1\n"
              "\n"
              "name     processes  threads  peak Pss      at\n"
              "cc1plus          3        3   3000 kB  0.10 s\n"
              "make             1        1    200 kB  0.00 s\n"
              "sh               1        1      0 kB  0.30 s\n")
        << text;
}

TEST(ByName, JsonCarriesTheFactsAndTheNames) {
    std::ostringstream out;
    printJson(out, {{summarizeBuild(asked(true, false, "r.json"))}, std::nullopt, std::nullopt, {}, 0});
    const nlohmann::json json = nlohmann::json::parse(out.str());
    const nlohmann::json& profile = json["profiles"][0];
    EXPECT_EQ(profile["processes"][1]["ppid"], 10);
    // Microseconds become seconds: 90000 is 0.09, and the -5000 of make keeps its sign as -0.005.
    EXPECT_DOUBLE_EQ(profile["processes"][1]["start_s"].get<double>(), 0.09);
    EXPECT_EQ(profile["processes"][1]["command_line"], "cc1plus -quiet a.c -o \"a,1.s\"");
    EXPECT_DOUBLE_EQ(profile["processes"][0]["start_s"].get<double>(), -0.005);
    // Comparing parsed values ignores key order and spacing within the objects, but the order of
    // the names in the array still counts.
    EXPECT_EQ(profile["by_name"], nlohmann::json::parse(R"([
        {"name": "cc1plus", "processes": 3, "threads": 3, "peak_pss_kb": 3000, "peak_time_s": 0.1},
        {"name": "make", "processes": 1, "threads": 1, "peak_pss_kb": 200, "peak_time_s": 0.0},
        {"name": "sh", "processes": 1, "threads": 1, "peak_pss_kb": 0, "peak_time_s": 0.3}])"));

    std::ostringstream without;
    printJson(without, {{summarizeBuild(asked(false, false, "r.json"))}, std::nullopt, std::nullopt, {}, 0});
    // Indexing a non-const json adds a null for a missing key, so this passes whether by_name is
    // written as null or left out.
    EXPECT_TRUE(nlohmann::json::parse(without.str())["profiles"][0]["by_name"].is_null());
}

TEST(ByName, CsvHasCommandLinesInTheFirstRowOfTheirProcessAndOneRowPerNameWithByName) {
    std::ostringstream records, names;
    CsvWriter csv(records);
    NameCsvWriter byName(names);
    std::vector<ProfileSample> samples = build();
    // Shares its name with the readable pid 13 of the last sample, so that row must count 2
    // processes while its sums stay those of pid 13 alone, such as 7000 for size.
    samples.back().records.push_back(unreadable(15, "cc1plus"));
    for (const ProfileSample& sample : samples) {
        csv.add(sample);
        // Sums run over processes and leave threads out: at 0.1 s cc1plus has size 9000 + 8000 =
        // 17000 and Uss 1500 + 900 = 2400, from 2 processes with 3 threads.
        byName.add(sample);
    }
    // The command line of pid 11 holds a comma and quotes, so its field is quoted and each inner
    // quote doubled. Its row at 0.2 s leaves the field empty, as only the sample that brings the
    // facts shows it. No mark was added, so every phase is empty.
    EXPECT_EQ(records.str(),
              "time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb,command_line,phase\n"
              "0.000000,10,make,900,300,200,0,,,make -j2,\n"
              "0.100000,10,make,900,300,200,0,,,,\n"
              "0.100000,11,cc1plus,9000,3000,2000,0,1500,,\"cc1plus -quiet a.c -o \"\"a,1.s\"\"\",\n"
              "0.100000,12,{cc1plus},0,0,0,1,,,,\n"
              "0.100000,13,cc1plus,8000,2500,1000,0,900,,cc1plus -quiet b.c,\n"
              "0.200000,10,make,900,300,200,0,,,,\n"
              "0.200000,11,cc1plus,9000,3000,2500,0,2000,,,\n"
              "0.300000,10,make,900,300,200,0,,,,\n"
              "0.300000,13,cc1plus,7000,2000,1200,0,1000,,cc1plus -quiet c.c,\n"
              "0.300000,14,sh,0,0,0,0,,,,\n"
              "0.300000,15,cc1plus,0,0,0,0,,,,\n");
    // An unreadable process counts as a process, its figures do not; a
    // figure that none of a name's processes has is empty.
    EXPECT_EQ(names.str(),
              "time_s,name,processes,threads,size_kb,rss_kb,pss_kb,uss_kb,swap_kb,phase\n"
              "0.000000,make,1,1,900,300,200,,,\n"
              "0.100000,make,1,1,900,300,200,,,\n"
              "0.100000,cc1plus,2,3,17000,5500,3000,2400,,\n"
              "0.200000,make,1,1,900,300,200,,,\n"
              "0.200000,cc1plus,1,1,9000,3000,2500,2000,,\n"
              "0.300000,make,1,1,900,300,200,,,\n"
              "0.300000,cc1plus,2,2,7000,2000,1200,1000,,\n"
              "0.300000,sh,1,1,0,0,0,,,\n");
}

}  // namespace
}  // namespace vemro
