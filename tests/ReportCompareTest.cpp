// The report's judgements across time and runs: growth after a warm-up, a
// profile against its baseline, the budgets on both, and the JSON strings.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "Baseline.h"
#include "Budget.h"
#include "Growth.h"
#include "Json.h"
#include "ProfileDigest.h"
#include "ProfileStats.h"
#include "Summary.h"
#include "SummaryText.h"
#include "TestSupport.h"
#include "Units.h"
#include "Records.h"

namespace vemro {
namespace {

using kelvra_test::readFile;

const std::filesystem::path FIXTURES = REPORT_FIXTURES;

// As kelvra-report takes a profile in to compare it.
ProfileDigest digest(std::optional<long> warmupUs) {
    ReportOptions options;
    options.warmupUs = warmupUs;
    options.baseline = "baseline.xml";
    return ProfileDigest(options);
}

ProfileDigest analyse(const std::string& fixture, std::optional<long> warmupUs = std::nullopt) {
    ProfileDigest analysis = digest(warmupUs);
    std::ifstream in(FIXTURES / fixture, std::ios::binary);
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& start) { analysis.start(start); };
    callbacks.onSample = [&](const ProfileSample& sample) { analysis.add(sample); };
    ProfileReadResult result = readProfile(in, fixture, callbacks);
    EXPECT_TRUE(result.ok) << result.error;
    return analysis;
}

// One process whose Pss at minute t is pss(t), sampled every `everyUs`.
template <typename Pss>
ProfileDigest series(long samples, long everyUs, Pss pss, std::optional<long> warmupUs = std::nullopt) {
    ProfileDigest analysis = digest(warmupUs);
    analysis.start({.mainPid = 1});
    for (long i = 0; i < samples; ++i) {
        long kb = pss(static_cast<double>(i * everyUs) / 60e6);
        analysis.add({i * everyUs, {record(1, kb, kb, kb, "p")}});
    }
    return analysis;
}

// A leak of 10 MiB/s for 5 s, sampled every second, then one more sample:
// the command's end (its record with figures 0, or, attached, no record at
// all) stays out of the growth; a record that could not be read is no end.
TEST(Growth, SamplesAfterTheCommandEndedStayOutOfTheFit) {
    ProfileRecord unreadable = record(1, 0, 0, 0, "p");
    unreadable.unreadable = true;
    struct Case {
        const char* what;
        std::vector<ProfileRecord> last;
        bool ended;
    };
    const Case cases[] = {
        {"the command's record with figures 0", {record(1, 0, 0, 0, "p")}, true},
        {"an attached process's empty sample", {}, true},
        {"only another process's record with figures 0", {record(1, 51200, 51200, 51200, "p"), record(2, 0, 0, 0, "q")}, false},
        {"the command, unreadable", {unreadable}, false},
    };
    for (const Case& c : cases) {
        ProfileDigest analysis = digest(std::nullopt);
        analysis.start({.mainPid = 1});
        for (long s = 0; s <= 5; ++s) {
            const long kb = 2000 + 10240 * s;
            analysis.add({s * 1000000, {record(1, kb, kb, kb, "p")}});
        }
        analysis.add({5000412, c.last});
        EXPECT_EQ(analysis.stats().ended(), c.ended) << c.what;
        std::optional<Growth> growth = analysis.summary("", true).growth;
        ASSERT_TRUE(growth) << c.what;
        if (!c.ended) continue;
        EXPECT_NEAR(growth->kbPerMinute, 10240 * 60, 1e-6) << c.what;
        EXPECT_NEAR(growth->r2, 1, 1e-9) << c.what;
        EXPECT_EQ(growth->toUs, 5000000) << c.what;
        EXPECT_TRUE(growth->significant) << c.what;
    }
}

TEST(Growth, TheSummaryShowsSteadyGrowthOnlyAndMatchesTheGoldenFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {"growth-linear.xml", "growth-linear.expected"},
        {"growth-plateau.xml", "growth-plateau.expected"},
        {"complete.xml", "complete.expected"},
    };
    for (const auto& [fixture, expected] : cases) {
        std::ostringstream out;
        printSummary(out, analyse(fixture).summary(fixture, true), false);
        EXPECT_EQ(out.str(), readFile(FIXTURES / expected)) << fixture;
    }
}

TEST(Growth, ASteadyClimbHasItsSlopeAndFit) {
    // By hand, from growth-linear.xml: a sample every 6 s for 60 s. The
    // default warm-up is a tenth of that, so the fit starts at the second
    // sample. server gains 600 kB a sample, helper 10 kB: the tree 610 kB
    // per 0.1 minute, 6100 kB/min, on a straight line; 0.9 minutes of it
    // rise 5490 kB, well over 5% of the peak (16100 kB).
    ProfileDigest linear = analyse("growth-linear.xml");
    std::optional<Growth> growth = linear.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->warmupUs, 6000000);
    EXPECT_EQ(growth->fromUs, 6000000);
    EXPECT_EQ(growth->toUs, 60000000);
    EXPECT_EQ(growth->samples, 10u);
    EXPECT_NEAR(growth->kbPerMinute, 6100, 1e-6);
    EXPECT_NEAR(growth->r2, 1, 1e-9);
    EXPECT_EQ(growth->riseKb, 5490);
    EXPECT_TRUE(growth->steady);
    EXPECT_TRUE(growth->significant);
    ASSERT_EQ(growth->processes.size(), 2u);
    EXPECT_EQ(growth->processes[0].name, "server");
    EXPECT_EQ(growth->processes[0].pid, 10);
    EXPECT_NEAR(growth->processes[0].kbPerMinute, 6000, 1e-6);
    EXPECT_EQ(growth->processes[0].riseKb, 5400);
    EXPECT_EQ(growth->processes[1].name, "helper");
    EXPECT_NEAR(growth->processes[1].kbPerMinute, 100, 1e-6);
    EXPECT_EQ(growth->processes[1].riseKb, 90);

    // A warm-up given in seconds: the fit starts at 30 s, with 6 samples.
    ProfileDigest later = analyse("growth-linear.xml", 30000000);
    growth = later.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->fromUs, 30000000);
    EXPECT_EQ(growth->samples, 6u);
    EXPECT_NEAR(growth->kbPerMinute, 6100, 1e-6);
    EXPECT_EQ(growth->riseKb, 3050);
}

TEST(Growth, AClimbThatLevelsOffIsNotGrowth) {
    // By hand, from growth-plateau.xml: a sample a minute for ten minutes,
    // 1000 kB more each minute up to minute 7, then flat. After the warm-up
    // (minute 1 on), in units of 1000 kB: t = 1..10, y = 1..7,7,7,7 (less
    // 10000 kB): mean t 5.5, mean y 4.9, Stt 82.5, Sty 329 - 269.5 = 59.5,
    // Syy 287 - 240.1 = 46.9. Slope 59.5 / 82.5 = 721.2 kB/min, r² =
    // 59.5² / (82.5 * 46.9) = 0.915: a line fits, but the second half
    // (minutes 6..10: y = 6,7,7,7,7, Sty 2, Stt 10) grows only 200 kB/min,
    // less than half of that.
    ProfileDigest plateau = analyse("growth-plateau.xml");
    std::optional<Growth> growth = plateau.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->samples, 10u);
    EXPECT_NEAR(growth->kbPerMinute, 59500.0 / 82.5, 1e-6);
    EXPECT_NEAR(growth->r2, 59.5 * 59.5 / (82.5 * 46.9), 1e-9);
    EXPECT_EQ(growth->riseKb, 6491);  // 721.21 * 9
    EXPECT_FALSE(growth->steady);
    EXPECT_FALSE(growth->significant);

    // Past the climb, nothing grows: a flat line fits perfectly.
    ProfileDigest flat = analyse("growth-plateau.xml", 7 * 60000000L);
    growth = flat.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->samples, 4u);
    EXPECT_EQ(growth->kbPerMinute, 0);
    EXPECT_EQ(growth->r2, 1);
    EXPECT_FALSE(growth->steady);
    EXPECT_TRUE(growth->processes.empty());
}

TEST(Growth, WhatCountsAsGrowth) {
    struct Case {
        const char* what;
        ProfileDigest analysis;
        bool measured, steady, significant;
    };
    Case cases[] = {
        {"10 MiB/min on 100 MiB", series(61, 1000000, [](double t) { return 102400 + std::lround(10240 * t); }), true,
         true, true},
        // 1% of the peak in all: steady, too small to matter.
        {"small growth", series(61, 1000000, [](double t) { return 102400 + std::lround(1024 * t); }), true, true,
         false},
        {"shrinking", series(61, 1000000, [](double t) { return 102400 - std::lround(10240 * t); }), true, false,
         false},
        // Noise of ±20 MiB around a slow rise: the line does not fit.
        {"noise", series(61, 1000000, [](double t) { return 102400 + std::lround(1024 * t) + (std::lround(t * 60) % 2 ? 20480 : -20480); }),
         true, false, false},
        {"two samples after the warm-up", series(3, 1000000, [](double t) { return std::lround(1000 * t); }), false,
         false, false},
        {"one sample", series(1, 1000000, [](double) { return 5L; }), false, false, false},
        {"a warm-up longer than the run", series(10, 1000000, [](double t) { return std::lround(1000 * t); }, 60000000),
         false, false, false},
    };
    for (const Case& c : cases) {
        std::optional<Growth> growth = c.analysis.summary("", true).growth;
        EXPECT_EQ(growth.has_value(), c.measured) << c.what;
        if (!growth) continue;
        EXPECT_EQ(growth->steady, c.steady) << c.what;
        EXPECT_EQ(growth->significant, c.significant) << c.what;
    }
}

TEST(Growth, ALongProfileKeepsItsSlopeInBoundedSums) {
    // 200000 samples, 10 ms apart: the buckets have merged many times.
    const long samples = 200000, everyUs = 10000;
    ProfileDigest analysis = series(samples, everyUs, [](double t) { return 50000 + std::lround(300 * t); });
    std::optional<Growth> growth = analysis.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_NEAR(growth->kbPerMinute, 300, 0.5);
    EXPECT_GT(growth->r2, 0.999);
    EXPECT_TRUE(growth->steady);
    // The default warm-up ends at a bucket's start, just after a tenth of the run.
    const long duration = (samples - 1) * everyUs;
    EXPECT_GE(growth->fromUs, duration / 10);
    EXPECT_LE(growth->fromUs, duration / 10 + duration / static_cast<long>(GrowthTracker::BUCKETS));

    // A warm-up given in advance leaves out exactly what it says.
    ProfileDigest exact = series(samples, everyUs, [](double t) { return 50000 + std::lround(300 * t); }, 123450000);
    growth = exact.summary("", true).growth;
    ASSERT_TRUE(growth);
    EXPECT_EQ(growth->fromUs, 123450000);
    EXPECT_EQ(growth->samples, static_cast<size_t>(samples - 123450000 / everyUs));
}

TEST(Baseline, MatchesTheGoldenFile) {
    ProfileDigest base = analyse("complete.xml"), next = analyse("baseline-new.xml");
    std::ostringstream out;
    printBaseline(out, compareWithBaseline({"complete.xml", base.stats(), base.names()},
                                           {"baseline-new.xml", next.stats(), next.names()}),
                  false);
    EXPECT_EQ(out.str(), readFile(FIXTURES / "baseline.expected"));
}

TEST(Baseline, NamesAreComparedByTheirPeakAtOneMoment) {
    // By hand: complete.xml peaks at 1950 kB (build 650 + cc 1300), Rss at
    // 2800 kB, over 0.40 s. baseline-new.xml peaks at 2145 kB at 0.45 s
    // (build 650 + ld 1495), Rss at 3000 kB, over 0.50 s. Its two cc
    // processes hold 800 + 700 kB at 0.15 s: the name's peak is 1500 kB,
    // though neither process alone passed 900 kB.
    ProfileDigest base = analyse("complete.xml"), next = analyse("baseline-new.xml");
    BaselineComparison c = compareWithBaseline({"complete.xml", base.stats(), base.names()},
                                               {"baseline-new.xml", next.stats(), next.names()});
    EXPECT_EQ(c.baseFile, "complete.xml");
    EXPECT_EQ(c.peakPss.baseKb, 1950);
    EXPECT_EQ(c.peakPss.newKb, 2145);
    EXPECT_EQ(c.peakPss.changeKb(), 195);
    EXPECT_NEAR(*c.peakPss.percent(), 10.0, 1e-9);
    EXPECT_EQ(c.peakRss.changeKb(), 200);
    EXPECT_EQ(c.baseDurationUs, 400000);
    EXPECT_EQ(c.newDurationUs, 500000);
    // Largest change first; the tie of as and cc in the names' order.
    std::vector<std::tuple<std::string, std::optional<long>, std::optional<long>>> names;
    for (const NameChange& n : c.names) names.emplace_back(n.name, n.baseKb, n.newKb);
    EXPECT_EQ(names, (decltype(names){{"ld", 1200, 1495}, {"as", std::nullopt, 200}, {"cc", 1300, 1500},
                                      {"build", 650, 700}}));
    EXPECT_FALSE((SizeChange{0, 5}.percent()));
}

TEST(Budget, ARelativeBudgetAtJustUnderAndJustOverItsLimit) {
    // +10% on 1950 kB allows up to 2145 kB.
    const std::tuple<long, long, long, bool, std::string> cases[] = {
        {1950, 2144, 1000, false, "n.xml: peak Pss 2144 kB is +9.9% on the baseline's 1950 kB, within the budget of +10%"},
        {1950, 2145, 1000, false,
         "n.xml: peak Pss 2145 kB is +10.0% on the baseline's 1950 kB, within the budget of +10%"},
        {1950, 2146, 1000, true,
         "n.xml: peak Pss 2146 kB is +10.1% on the baseline's 1950 kB, over the budget of +10% by 1 kB"},
        // 1950 * 1.0999 = 2144.8: 2145 is just over.
        {1950, 2145, 999, true,
         "n.xml: peak Pss 2145 kB is +10.0% on the baseline's 1950 kB, over the budget of +9.99% by 1 kB"},
        {1950, 1000, 0, false, "n.xml: peak Pss 1000 kB is -48.7% on the baseline's 1950 kB, within the budget of +0%"},
        // The change shows as many decimals as it takes to read on its side
        // of the limit: +9.953% would round to +10.0%, above +9.96%.
        {100000, 109953, 996, false,
         "n.xml: peak Pss 109953 kB is +9.95% on the baseline's 100000 kB, within the budget of +9.96%"},
        {100000, 109961, 996, true,
         "n.xml: peak Pss 109961 kB is +10.0% on the baseline's 100000 kB, over the budget of +9.96% by 1 kB"},
        {100000, 110000, 1000, false,
         "n.xml: peak Pss 110000 kB is +10.0% on the baseline's 100000 kB, within the budget of +10%"},
        {10000000, 10999999, 1000, false,
         "n.xml: peak Pss 10999999 kB is +10.0% on the baseline's 10000000 kB, within the budget of +10%"},
        {10000000, 11000001, 1000, true,
         "n.xml: peak Pss 11000001 kB is +10.00001% on the baseline's 10000000 kB, over the budget of +10% by 1 kB"},
        {100000, 89951, 1000, false,
         "n.xml: peak Pss 89951 kB is -10.0% on the baseline's 100000 kB, within the budget of +10%"},
    };
    for (const auto& [baseKb, newKb, hundredths, exceeded, message] : cases) {
        BudgetVerdict verdict = checkRelativeBudget("n.xml", baseKb, newKb, hundredths, true);
        EXPECT_EQ(verdict.exceeded, exceeded) << newKb;
        EXPECT_EQ(verdict.message, message);
        EXPECT_EQ(verdict.kind, BudgetVerdict::Kind::Relative);
    }
    // From a baseline that held nothing, anything is too much.
    EXPECT_TRUE(checkRelativeBudget("n.xml", 0, 1, 1000, false).exceeded);
    BudgetVerdict empty = checkRelativeBudget("n.xml", 0, 0, 1000, false);
    EXPECT_FALSE(empty.exceeded);
    EXPECT_EQ(empty.message, "n.xml: peak Pss 0 kB against the baseline's 0 kB, within the budget of +10%");
    EXPECT_FALSE(empty.value);
}

TEST(Baseline, FiguresTooLargeFor64BitsStopAtTheLargest) {
    // Two processes of the same name, each at the largest figure.
    ProfileDigest huge = analyse("huge-figures.xml"), base = analyse("complete.xml");
    BaselineComparison c = compareWithBaseline({"complete.xml", base.stats(), base.names()},
                                               {"huge-figures.xml", huge.stats(), huge.names()});
    constexpr long MOST = std::numeric_limits<long>::max();
    ASSERT_EQ(c.names.front().name, "big");
    EXPECT_EQ(c.names.front().newKb, MOST);
    EXPECT_EQ(c.names.front().changeKb(), MOST);
    EXPECT_EQ((SizeChange{-MOST, MOST}.changeKb()), MOST);
    EXPECT_TRUE(checkRelativeBudget("n", 1950, MOST, 1000, true).exceeded);
    EXPECT_FALSE(checkRelativeBudget("n", MOST, MOST, 0, true).exceeded);
    EXPECT_FALSE(checkRelativeBudget("n", MOST, 1950, 10000000, true).exceeded);
}

TEST(Budget, GrowthAgainstItsLimit) {
    BudgetVerdict over = checkGrowth("p.xml", 6100.0, 1.0, 5120, false);
    EXPECT_TRUE(over.exceeded);
    EXPECT_EQ(over.message, "p.xml: Pss grows 6.0 MiB/min (r\xC2\xB2 1.00) after the warm-up, over the limit of 5.0 MiB/min");
    EXPECT_FALSE(checkGrowth("p.xml", 6100.0, 1.0, 6144, false).exceeded);
    EXPECT_FALSE(checkGrowth("p.xml", 6144.0, 1.0, 6144, false).exceeded);
    BudgetVerdict unmeasured = checkGrowth("p.xml", std::nullopt, 0, 1024, true);
    EXPECT_FALSE(unmeasured.exceeded);
    EXPECT_EQ(unmeasured.message,
              "p.xml: too few samples after the warm-up to measure growth against the limit of 1024.0 kB/min");
}

TEST(Units, SharesRatesAndTheirText) {
    const std::pair<const char*, std::optional<long>> percents[] = {
        {"+10%", 1000}, {"10%", 1000}, {"2.5%", 250},     {"+0.01%", 1},    {"+10.25%", 1025}, {"0%", 0},
        {"100000%", 10000000}, {"", std::nullopt},  {"%", std::nullopt}, {"+%", std::nullopt},
        {"10", std::nullopt},   {"-5%", std::nullopt}, {"+1.234%", std::nullopt}, {"1.%", std::nullopt},
        {".5%", std::nullopt},  {"1e2%", std::nullopt}, {"+ 10%", std::nullopt},  {"++10%", std::nullopt},
        {"100001%", std::nullopt}, {"10%%", std::nullopt},
    };
    for (const auto& [text, hundredths] : percents) EXPECT_EQ(parsePercent(text), hundredths) << text;

    const std::pair<const char*, std::optional<double>> rates[] = {
        {"1M/min", 1024},   {"512K/s", 30720},  {"2G/h", 2097152.0 / 60}, {"1.5K/s", 90},
        {"0/min", 0},       {"300/min", 300},   {"1M", std::nullopt},     {"1M/day", std::nullopt},
        {"-1M/min", std::nullopt}, {"/min", std::nullopt}, {"M/min", std::nullopt}, {"1M/ min", std::nullopt},
        {"1M/min/", std::nullopt}, {"1T/h", 1073741824.0 / 60}, {"1P/min", std::nullopt},
    };
    for (const auto& [text, kbPerMinute] : rates) EXPECT_EQ(parseRate(text), kbPerMinute) << text;

    EXPECT_EQ(formatRate(6100, false), "6.0 MiB/min");
    EXPECT_EQ(formatRate(6100, true), "6100.0 kB/min");
    EXPECT_EQ(formatRate(100, false), "100.0 kB/min");
    EXPECT_EQ(formatRate(3.5 * 1024 * 1024, false), "3.50 GiB/min");
    EXPECT_EQ(formatPercent(10), "+10.0%");
    EXPECT_EQ(formatPercent(-48.72), "-48.7%");
}

TEST(Json, StringsAreValidJsonWhateverTheName) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"tab\tnew\nline\rcr", "\"tab\\tnew\\nline\\rcr\""},
        {std::string("nul\0bel\x07" "del\x7F", 12), "\"nul\\u0000bel\\u0007del\\u007f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"bad\xFF" "byte \xC3", "\"bad\xEF\xBF\xBD" "byte \xEF\xBF\xBD\""},
        {"</script>", "\"</script>\""},
    };
    for (const auto& [text, json] : cases) {
        std::string out;
        appendJsonString(out, text);
        EXPECT_EQ(out, json) << text;
    }
}

}  // namespace
}  // namespace vemro
