// The report's parts on fixture profiles: summary, units, budget, CSV quoting
// and the chart's timeline.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "Budget.h"
#include "Chart.h"
#include "Csv.h"
#include "ProfileStats.h"
#include "Progress.h"
#include "Summary.h"
#include "SummaryText.h"
#include "TestSupport.h"
#include "Units.h"
#include "Records.h"

namespace vemro {
namespace {

using kelvra_test::readFile;

const std::filesystem::path FIXTURES = REPORT_FIXTURES;

ProfileStats statsOf(const std::string& fixture, bool keepProcessPoints = false) {
    ProfileStats stats(keepProcessPoints);
    std::ifstream in(FIXTURES / fixture, std::ios::binary);
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& start) { stats.start(start.mainPid); };
    callbacks.onSample = [&](const ProfileSample& sample) { stats.add(sample); };
    ProfileReadResult result = readProfile(in, fixture, callbacks);
    EXPECT_TRUE(result.ok) << result.error;
    return stats;
}

TEST(Summary, MatchesTheGoldenFiles) {
    struct Case {
        std::string fixture, expected;
        bool exactKb;
    };
    const Case cases[] = {
        {"complete.xml", "complete.expected", false},           {"complete.xml", "complete-kb.expected", true},
        {"cut-short.xml", "cut-short.expected", false},         {"stdout.xml", "stdout.expected", false},
        {"escaped-names.xml", "escaped-names.expected", false}, {"pid-reused.xml", "pid-reused.expected", false},
        {"no-samples.xml", "no-samples.expected", false},
        {"old-thread-order.xml", "old-thread-order.expected", false},
        // Wide characters take two columns, a combining mark none.
        {"wide-names.xml", "wide-names.expected", false},
        // An empty name is a name that was seen.
        {"empty-command.xml", "empty-command.expected", false},
        // Processes whose memory could not be read: named, and counted nowhere.
        {"unreadable.xml", "unreadable.expected", false},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        printSummary(out, summarize(c.fixture, statsOf(c.fixture)), c.exactKb);
        EXPECT_EQ(out.str(), readFile(FIXTURES / c.expected)) << c.fixture;
    }
}

// A file's name may hold any byte: the summary and the verdicts show it as
// they show a process's name.
TEST(Summary, FileNamesAreEscapedAsProcessNamesAre) {
    const std::string file = "runs/a\nb\xff\tc.xml", shown = "runs/a\\nb\\xff\\tc.xml";
    std::ostringstream out;
    printSummary(out, summarize(file, statsOf("complete.xml")), false);
    EXPECT_TRUE(out.str().starts_with("profile    " + shown + "\n")) << out.str();
    EXPECT_TRUE(checkBudget(file, 10, 20, false).message.starts_with(shown + ": peak Pss")) ;
    EXPECT_TRUE(checkRelativeBudget(file, 10, 20, 100, false).message.starts_with(shown + ": peak Pss"));
    EXPECT_TRUE(checkGrowth(file, std::nullopt, 0, 1, false).message.starts_with(shown + ": too few"));
    EXPECT_EQ(checkBudget(file, 10, 20, false).file, file);  // raw for JSON, which escapes by itself
}

TEST(Units, NamesAndTheirColumns) {
    const std::tuple<std::string, std::string, size_t> cases[] = {
        {"plain", "plain", 5},
        {"caf\xC3\xA9", "caf\xC3\xA9", 4},                       // é, one character
        {"cafe\xCC\x81", "cafe\xCC\x81", 4},                     // e and a combining accent
        {"\xF0\x9F\x90\x8D", "\xF0\x9F\x90\x8D", 2},            // an emoji
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC", 4},  // two CJK ideographs
        {"a\xFF" "b", "a\\xffb", 3},                          // a byte that is not UTF-8
        {"\xC3", "\\xc3", 1},                                 // a sequence cut short
        {"\xC2\x85", "\\xc2\\x85", 1},                         // a C1 control character
        {"a\x1b[31m", "a\\x1b[31m", 6},
        {"", "(no name)", 0},
    };
    for (const auto& [name, printable, columns] : cases) {
        EXPECT_EQ(printableName(name), printable) << name;
        EXPECT_EQ(displayWidth(name), columns) << name;
    }
}

// A text cut to its columns ends in an ellipsis, in whole characters, and
// keeps the marks that combine with the last one kept.
TEST(Units, TextsCutToTheirColumns) {
    const std::tuple<std::string, size_t, std::string> cases[] = {
        {"load data", 9, "load data"},
        {"load data", 5, "load\u2026"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 3, "\xE6\x97\xA5\u2026"},  // a wide character is not split
        {"cafe\xCC\x81xyz", 6, "cafe\xCC\x81x\u2026"},
    };
    for (const auto& [text, columns, cut] : cases) {
        EXPECT_EQ(cutToWidth(text, columns), cut) << text;
        EXPECT_LE(displayWidth(cutToWidth(text, columns)), columns) << text;
    }
}

TEST(Summary, PeakIsTheLargestSumOfOneMomentCountingEachProcessOnce) {
    // By hand, from complete.xml: at 0.20 s build has 650 kB and cc 1300 kB;
    // their threads repeat those figures and add nothing. The sum of the
    // processes' own peaks (650 + 1300 + 1200) never happened at one moment.
    ProfileStats stats = statsOf("complete.xml");
    EXPECT_EQ(stats.peakPss().kb, 1950);
    EXPECT_EQ(stats.peakPss().timeUs, 201000);
    // Rss peaks at another moment: build 800 + ld 2000.
    EXPECT_EQ(stats.peak(Figure::Rss).kb, 2800);
    EXPECT_EQ(stats.peak(Figure::Rss).timeUs, 301000);
    EXPECT_EQ(stats.peak(Figure::Size).kb, 4200);
    std::vector<ProcessShare> peak = stats.peakProcesses();
    ASSERT_EQ(peak.size(), 2u);
    EXPECT_EQ(stats.rows()[peak[0].row].name, "cc");
    EXPECT_EQ(peak[0].pss, 1300);
    EXPECT_EQ(stats.rows()[peak[1].row].name, "build");
    EXPECT_EQ(stats.rows()[peak[0].row].threads, 3);
}

// The data that every printer prints: the same figures, the peak's
// processes named, nothing left to work out from the profile.
TEST(Summary, DataHoldsWhatThePrintersShow) {
    Summary summary = summarize("complete.xml", statsOf("complete.xml"));
    EXPECT_EQ(summary.file, "complete.xml");
    EXPECT_EQ(summary.mainPid, 100);
    EXPECT_EQ(summary.command, "build");
    EXPECT_EQ(summary.samples, 5u);
    EXPECT_EQ(summary.durationUs, 400000);
    EXPECT_EQ(summary.medianIntervalMs, 100);
    EXPECT_EQ(summary.peak(Figure::Pss).kb, 1950);
    EXPECT_EQ(summary.peak(Figure::Rss).timeUs, 301000);
    EXPECT_EQ(summary.peak(Figure::Size).kb, 4200);
    ASSERT_EQ(summary.peakProcesses.size(), 2u);
    EXPECT_EQ(summary.peakProcesses[0].pid, 200);
    EXPECT_EQ(summary.peakProcesses[0].name, "cc");
    EXPECT_EQ(summary.peakProcesses[0].pssKb, 1300);
    EXPECT_EQ(summary.peakProcesses[1].name, "build");
    ASSERT_EQ(summary.processes.size(), 3u);
    EXPECT_EQ(summary.processes[2].name, "ld");
    EXPECT_EQ(summary.processes[2].peak[Figure::Pss], 1200);
    EXPECT_EQ(processLabel("a\tb", 7), "a\\tb (7)");

    // A launcher that execs the real command: the name it ended with, and the first.
    Summary renamed = summarize("pid-reused.xml", statsOf("pid-reused.xml"));
    EXPECT_EQ(renamed.command, "python3");
    EXPECT_EQ(renamed.firstCommand, "sh");
}

// Threads written after the command's child processes (older writers, once
// the pid counter wrapped) count as the command's threads, never as memory.
TEST(Summary, ThreadsAfterTheChildrenCountAsThreads) {
    ProfileStats stats = statsOf("old-thread-order.xml");
    EXPECT_EQ(stats.peakPss().kb, 640);
    ASSERT_EQ(stats.rows().size(), 2u);
    EXPECT_EQ(stats.rows()[0].name, "cmd");
    EXPECT_EQ(stats.rows()[0].threads, 3);
    EXPECT_EQ(stats.rows()[1].threads, 1);
}

// A figure that some records lack sums over those that have it; one that no
// record has stays absent, never 0, and the process table shows only what
// the profile has.
TEST(Summary, FiguresThatADocumentLacksAreAbsent) {
    ProfileStats stats;
    stats.start(1);
    ProfileRecord withUss = record(1, 900, 400, 300, "cmd");
    withUss.figures[Figure::Uss] = 250;
    stats.add({1000, {withUss, record(2, 600, 200, 100, "old")}});
    stats.add({2000, {record(1, 900, 400, 350, "cmd")}});
    EXPECT_EQ(stats.peak(Figure::Uss).kb, 250);
    EXPECT_EQ(stats.peak(Figure::Uss).timeUs, 1000);
    EXPECT_EQ(stats.peak(Figure::Swap).kb, ABSENT);
    EXPECT_EQ(stats.rows()[0].peak[Figure::Uss], 250);
    EXPECT_FALSE(stats.rows()[1].peak.has(Figure::Uss));
    std::ostringstream out;
    printSummary(out, summarize("p.xml", stats), true);
    EXPECT_NE(out.str().find("peak Pss  peak Uss   first"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("Swap"), std::string::npos) << out.str();
}

// Figures and times as large as a document may hold add up to the largest
// total, never wrap to a small or negative one that would pass a budget.
TEST(Summary, SumsThatCannotBeHeldAreTheLargest) {
    constexpr long MOST = std::numeric_limits<long>::max();
    ProfileStats stats;
    stats.start(1);
    ProfileSample sample{std::numeric_limits<long>::min(), {}};
    for (pid_t pid = 1; pid <= 12; ++pid) sample.records.push_back(record(pid, MOST, MOST, MOST, "p"));
    stats.add(sample);
    sample.timeUs = MOST;
    stats.add(sample);
    Summary summary = summarize("big.xml", stats);
    EXPECT_EQ(summary.peak(Figure::Pss).kb, MOST);
    EXPECT_EQ(summary.peak(Figure::Rss).kb, MOST);
    EXPECT_EQ(summary.peak(Figure::Size).kb, MOST);
    EXPECT_EQ(summary.durationUs, MOST);
    EXPECT_TRUE(checkBudget("big.xml", summary.peak(Figure::Pss).kb, 1L << 40, true).exceeded);
    std::ostringstream out;
    printSummary(out, summary, true);
    EXPECT_NE(out.str().find("  " + std::to_string(MOST) + " kB  2 more processes\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\npeak Pss   " + std::to_string(MOST) + " kB at "), std::string::npos) << out.str();
}

TEST(Summary, ManyProcessesAtThePeakAreSummedAfterTheTenLargest) {
    ProfileSample sample{0, {}};
    for (pid_t pid = 1; pid <= 12; ++pid) sample.records.push_back(record(pid, 10, 10, pid, "p"));
    ProfileStats stats;
    stats.start(1);
    stats.add(sample);
    std::ostringstream out;
    printSummary(out, summarize("many.xml", stats), false);
    EXPECT_NE(out.str().find("              3 kB  p (3)\n              3 kB  2 more processes\n"), std::string::npos)
        << out.str();
}

TEST(Summary, MedianIntervalIsToTheMillisecond) {
    ProfileStats stats;
    stats.start(1);
    for (long t : {0L, 100400L, 200000L, 900000L, 1000200L}) stats.add({t, {}});
    // Intervals 100.4, 99.6, 700 and 100.2 ms.
    EXPECT_EQ(stats.medianIntervalMs(), 100);
    EXPECT_EQ(stats.samples(), 5u);
}

TEST(Chart, LongProfilesAreThinnedToBoundedPointsThatKeepThePeak) {
    ProfileStats stats;
    stats.start(1);
    const long samples = 50000, peakAt = 31337;
    for (long i = 0; i < samples; ++i) {
        long pss = i == peakAt ? 1000000 : i % 977;
        stats.add({i * 1000, {record(1, pss, pss, pss, "p")}});
    }
    const auto& chart = stats.chart();
    EXPECT_LE(chart.size(), 2 * ProfileStats::CHART_POINTS);
    EXPECT_GE(chart.size(), ProfileStats::CHART_POINTS / 2);
    EXPECT_TRUE(std::is_sorted(chart.begin(), chart.end(),
                               [](const ChartPoint& a, const ChartPoint& b) { return a.timeUs < b.timeUs; }));
    EXPECT_TRUE(std::any_of(chart.begin(), chart.end(),
                            [&](const ChartPoint& p) { return p.timeUs == peakAt * 1000 && p.pss == 1000000; }));
    EXPECT_EQ(stats.peakPss().timeUs, peakAt * 1000);
}

// A profile of one process, sampled every `intervalUs`, with these Rss and
// Pss figures in kB.
ProfileStats chartedStats(long intervalUs, const std::vector<std::pair<long, long>>& rssPss) {
    ProfileStats stats;
    stats.start(1);
    for (size_t i = 0; i < rssPss.size(); ++i)
        stats.add({static_cast<long>(i) * intervalUs, {record(1, rssPss[i].first, rssPss[i].first, rssPss[i].second, "p")}});
    return stats;
}

// The chart's texts whose attribute `name` is `value`.
std::vector<kelvra_test::XmlElement> chartTexts(const std::string& svg, const std::string& name, const std::string& value) {
    std::vector<kelvra_test::XmlElement> found;
    for (const kelvra_test::XmlElement& e : kelvra_test::xmlElements(svg)) {
        auto attribute = e.attributes.find(name);
        if (e.name == "text" && attribute != e.attributes.end() && attribute->second == value) found.push_back(e);
    }
    return found;
}

TEST(Chart, TimeAxisInTheUnitThatReadsBest) {
    struct Case {
        long durationS;
        std::string title;
        std::vector<std::string> ticks;
        std::string peak;
    };
    const Case cases[] = {
        {10, "time since start (s)", {"0", "2", "4", "6", "8", "10"}, "peak 2 kB at 10.00 s"},
        {240, "time since start (s)", {"0", "50", "100", "150", "200"}, "peak 2 kB at 240.00 s"},
        {7200, "time since start (min)", {"0", "15", "30", "45", "60", "75", "90", "105", "120"}, "peak 2 kB at 120.0 min"},
        {36000, "time since start (h)", {"0", "2", "4", "6", "8", "10"}, "peak 2 kB at 10.00 h"},
    };
    for (const Case& c : cases) {
        ProfileStats stats = chartedStats(c.durationS * 1000000, {{1, 1}, {2, 2}});
        const std::string svg = renderChart({{"p.xml", &stats}}, 0);
        std::vector<std::string> ticks;
        for (const auto& text : chartTexts(svg, "y", "520.0")) ticks.push_back(text.text);
        EXPECT_EQ(ticks, c.ticks) << c.durationS;
        EXPECT_EQ(chartTexts(svg, "y", "544.0").at(0).text, c.title);
        EXPECT_NE(svg.find(c.peak), std::string::npos) << c.durationS;
    }
}

TEST(Chart, AProfileOfZerosLabelsItsScaleAtDistinctHeights) {
    ProfileStats stats = chartedStats(100000, {{0, 0}, {0, 0}});
    std::vector<std::string> labels;
    std::set<std::string> heights;
    for (const auto& text : chartTexts(renderChart({{"p.xml", &stats}}, 0), "text-anchor", "end")) {
        if (!text.text.ends_with(" kB")) continue;
        labels.push_back(text.text);
        heights.insert(text.attributes.at("y"));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"0 kB", "1 kB", "2 kB"}));
    EXPECT_EQ(heights.size(), labels.size());
}

TEST(Chart, PeakLabelsOfSeveralProfilesStandApart) {
    ProfileStats stats = chartedStats(100000, {{100, 50}, {300, 200}, {100, 50}});
    const std::string svg = renderChart({{"a.xml", &stats}, {"b.xml", &stats}, {"c.xml", &stats}}, 0);
    std::vector<double> heights;
    for (const auto& e : kelvra_test::xmlElements(svg))
        if (e.name == "text" && e.text.starts_with("peak 200 kB")) heights.push_back(std::stod(e.attributes.at("y")));
    ASSERT_EQ(heights.size(), 3u);
    std::sort(heights.begin(), heights.end());
    EXPECT_GE(heights[1] - heights[0], 17);  // a line of 13-pixel text apart
    EXPECT_GE(heights[2] - heights[1], 17);
}

// Pre-forked workers: the summed Rss is many times the Pss. The scale is the
// Pss's, and the Rss line is cut at the plot's top with its peak labelled; an
// Rss not far above the Pss still shares the scale (ReportCli.SvgPlotsTheTotalsOverTime).
TEST(Chart, TheRssBoundNeverSqueezesThePss) {
    ProfileStats stats = chartedStats(1000000, {{340000, 20000}, {1700000, 100000}, {1700000, 100000}});
    const std::string svg = renderChart({{"p.xml", &stats}}, 0);
    const std::vector<kelvra_test::XmlElement> elements = kelvra_test::xmlElements(svg);
    auto element = [&](const std::string& name, const std::string& cls) {
        return std::find_if(elements.begin(), elements.end(), [&](const auto& e) {
            return e.name == name && e.attributes.count("class") && e.attributes.at("class") == cls;
        });
    };
    const auto peak = element("circle", "peak"), rss = element("polyline", "rss");
    ASSERT_NE(peak, elements.end());
    ASSERT_NE(rss, elements.end());
    EXPECT_LT(std::stod(peak->attributes.at("cy")), (84.0 + 500.0) / 2);  // in the upper half of the plot
    EXPECT_EQ(rss->attributes.at("clip-path"), "url(#plot-area)");
    EXPECT_NE(svg.find("<clipPath id=\"plot-area\">"), std::string::npos);
    EXPECT_NE(element("polygon", "rss-above"), elements.end());
    EXPECT_NE(svg.find(">Rss peak 1.62 GiB at 1.00 s, above the scale</text>"), std::string::npos) << svg;
}

// The progress line: nothing during the first moments, then how far of how
// much, redrawn over itself, and blanked at the end.
TEST(Progress, OneLineRedrawnAndCleared) {
    std::ostringstream quiet;
    {
        Progress progress(quiet, "p.xml", 1 << 20, std::chrono::hours(1));
        progress.advance(1000);
    }
    EXPECT_EQ(quiet.str(), "");

    // On a clock of the test's own: what is too soon is too soon however
    // loaded the machine.
    static Progress::Clock::time_point now;
    now = Progress::Clock::now();
    std::ostringstream out;
    Progress progress(out, "p.xml", 3 << 20, std::chrono::seconds(0), [] { return now; });
    progress.advance(1 << 20);
    const std::string first = "kelvra-report: reading p.xml: 1.0 MiB of 3.0 MiB (33%)";
    EXPECT_EQ(out.str(), "\r" + first);
    now += std::chrono::milliseconds(99);
    progress.advance(2 << 20);  // too soon to redraw
    EXPECT_EQ(out.str(), "\r" + first);
    now += std::chrono::milliseconds(1);
    progress.advance(500 << 10);
    const std::string second = "kelvra-report: reading p.xml: 500 kB of 3.0 MiB (16%)";
    EXPECT_EQ(out.str(), "\r" + first + "\r" + second + std::string(first.size() - second.size(), ' '));
    progress.clear();
    EXPECT_TRUE(out.str().ends_with("\r" + std::string(second.size(), ' ') + "\r"));
    const size_t cleared = out.str().size();
    progress.clear();
    EXPECT_EQ(out.str().size(), cleared);
}

// What passes through the counting buffer is what the source holds, however
// it is read.
TEST(Progress, BufferPassesEveryByteOn) {
    std::string text(100000, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::istringstream source(text);
    std::ostringstream ignored;
    Progress progress(ignored, "p.xml", text.size(), std::chrono::hours(1));
    ProgressBuffer buffer(*source.rdbuf(), progress);
    std::istream in(&buffer);
    std::string read(1, static_cast<char>(in.get()));
    read += static_cast<char>(in.peek());
    std::string block(70000, ' ');
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    read.pop_back();
    read += block.substr(0, static_cast<size_t>(in.gcount()));
    for (std::string line; std::getline(in, line);) read += line;
    EXPECT_EQ(read, text);
}

TEST(Units, SizesAreReadAsBinaryUnitsOfKb) {
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"512", 512},
        {"640K", 640},
        {"512M", 524288},
        {"2G", 2097152},
        {"1.5G", 1572864},
        {"2GiB", 2097152},
        {"3MiB", 3072},
        {"7KiB", 7},
        {"0", 0},
        {"0.5M", 512},
        {"0.5K", 1},
        {"0.3M", 308},
        {"0.0001", 1},
        {".5G", 524288},
        {"512m", 524288},
        {"2g", 2097152},
        {"640k", 640},
        {"2gib", 2097152},
        {"3Mib", 3072},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"infinity", std::nullopt},
        {"nanM", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"1T", 1073741824},
        {"2t", 2147483648},
        {"1.5TiB", 1610612736},
        {"9000000000T", std::nullopt},
        {"2P", std::nullopt},
        {"-1G", std::nullopt},
        {"+1G", std::nullopt},
        {"2 G", std::nullopt},
        {"1e3", std::nullopt},
        {"99999999999999999999G", std::nullopt},
    };
    for (const auto& [text, kb] : cases) EXPECT_EQ(parseSize(text), kb) << text;
}

TEST(Units, SizesArePrintedInTheUnitThatReadsBest) {
    const std::tuple<long, bool, const char*> cases[] = {
        {0, false, "0 kB"},           {1023, false, "1023 kB"},       {1024, false, "1.0 MiB"},
        {1950, false, "1.9 MiB"},     {1048575, false, "1024.0 MiB"}, {1048576, false, "1.00 GiB"},
        {3984588, false, "3.80 GiB"}, {3984588, true, "3984588 kB"},  {-2048, false, "-2.0 MiB"},
        {1073741823, false, "1024.00 GiB"}, {1073741824, false, "1.00 TiB"}, {1610612736, false, "1.50 TiB"},
    };
    for (const auto& [kb, exact, text] : cases) EXPECT_EQ(formatSize(kb, exact), text) << kb;
    EXPECT_EQ(formatSeconds(201000), "0.20 s");
    EXPECT_EQ(formatSeconds(1995000), "2.00 s");
}

TEST(Budget, ExceedingSaysByHowMuch) {
    BudgetVerdict over = checkBudget("p.xml", 1950, 1024, false);
    EXPECT_TRUE(over.exceeded);
    EXPECT_EQ(over.message, "p.xml: peak Pss 1.9 MiB exceeds the budget of 1.0 MiB by 926 kB");
    BudgetVerdict equal = checkBudget("p.xml", 1950, 1950, true);
    EXPECT_FALSE(equal.exceeded);
    EXPECT_EQ(equal.message, "p.xml: peak Pss 1950 kB is within the budget of 1950 kB, 0 kB to spare");
}

TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"new\nline", "\"new\nline\""},
        {"cr\r", "\"cr\r\""},
        {"{tab\t}", "{tab\t}"},
        {"it's", "it's"},
    };
    for (const auto& [field, quoted] : cases) {
        std::string out;
        appendCsvField(out, field);
        EXPECT_EQ(out, quoted) << field;
    }
}

TEST(Csv, TimesAreExactSeconds) {
    std::ostringstream out;
    CsvWriter csv(out);
    csv.add({1000412, {record(812, 640, 96, 71, "worker"), record(813, 640, 96, 71, "{worker}", true)}});
    csv.add({-183, {record(812, 0, 0, 0, "worker")}});
    EXPECT_EQ(out.str(),
              "time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb,command_line,phase\n"
              "1.000412,812,worker,640,96,71,0,,,,\n"
              "1.000412,813,{worker},640,96,71,1,,,,\n"
              "-0.000183,812,worker,0,0,0,0,,,,\n");
}

// Each row ends with its sample's phase: the text of the last mark before
// the sample, quoted as any field; empty before the first mark.
TEST(Csv, EachRowEndsWithItsSamplesPhase) {
    std::ostringstream records, names;
    CsvWriter csv(records);
    NameCsvWriter byName(names);
    auto sample = [&](long timeUs) {
        const ProfileSample taken{timeUs, {record(812, 640, 96, 71, "worker")}};
        csv.add(taken);
        byName.add(taken);
    };
    auto mark = [&](long timeUs, const std::string& text) {
        csv.mark({timeUs, 0, text});
        byName.mark({timeUs, 0, text});
    };
    sample(0);
    mark(5000, "load \"data\", fast");
    sample(10000);
    mark(15000, "unused");
    mark(16000, "link");
    sample(20000);
    EXPECT_EQ(records.str(),
              "time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb,command_line,phase\n"
              "0.000000,812,worker,640,96,71,0,,,,\n"
              "0.010000,812,worker,640,96,71,0,,,,\"load \"\"data\"\", fast\"\n"
              "0.020000,812,worker,640,96,71,0,,,,link\n");
    EXPECT_EQ(names.str(),
              "time_s,name,processes,threads,size_kb,rss_kb,pss_kb,uss_kb,swap_kb,phase\n"
              "0.000000,worker,1,1,640,96,71,,,\n"
              "0.010000,worker,1,1,640,96,71,,,\"load \"\"data\"\", fast\"\n"
              "0.020000,worker,1,1,640,96,71,,,link\n");
}

}  // namespace
}  // namespace vemro
