// kelvra-report's command line as words, without running the program.
#include <unistd.h>

#include <gtest/gtest.h>

#include "ReportOptions.h"
#include "TestSupport.h"

namespace {

using namespace vemro;
using Words = std::vector<std::string>;
using Action = ReportOptions::Action;

TEST(ReportOptions, WordsToOptions) {
    struct Case {
        Words words;
        Words profiles;
        std::string baseline, svg, csv, json;
        size_t top;
        std::optional<long> budgetKb, relativeBudget, warmupUs;
        std::optional<double> maxGrowthKbPerMinute;
        bool exactKb;
    };
    const std::vector<Case> cases = {
        {{"p.xml"}, {"p.xml"}, "", "", "", "", 0, {}, {}, {}, {}, false},
        // A value after "=" or as the next word; options before or after the profiles.
        {{"--kb", "--budget=1950", "p"}, {"p"}, "", "", "", "", 0, 1950, {}, {}, {}, true},
        {{"p", "--budget", "1950", "--kb", "q"}, {"p", "q"}, "", "", "", "", 0, 1950, {}, {}, {}, true},
        // A unique abbreviation names its option; an exact name wins, though it begins another.
        {{"--budget", "1950", "--k", "p"}, {"p"}, "", "", "", "", 0, 1950, {}, {}, {}, true},
        {{"--ba", "b", "p"}, {"p"}, "b", "", "", "", 0, {}, {}, {}, {}, false},
        // A value is the next word, whatever it is.
        {{"--svg", "--kb", "p"}, {"p"}, "", "--kb", "", "", 0, {}, {}, {}, {}, false},
        {{"--json", "-", "p"}, {"p"}, "", "", "", "-", 0, {}, {}, {}, {}, false},
        {{"--svg=a=b", "p"}, {"p"}, "", "a=b", "", "", 0, {}, {}, {}, {}, false},
        // "-" is standard input; after "--" every word is a profile.
        {{"-"}, {"-"}, "", "", "", "", 0, {}, {}, {}, {}, false},
        {{"--", "--kb", "-x"}, {"--kb", "-x"}, "", "", "", "", 0, {}, {}, {}, {}, false},
        {{"p", "--", "--"}, {"p", "--"}, "", "", "", "", 0, {}, {}, {}, {}, false},
        // A repeated option overrides the earlier one; the two kinds of budget stand side by side.
        {{"--budget", "1M", "--budget", "2M", "p"}, {"p"}, "", "", "", "", 0, 2048, {}, {}, {}, false},
        {{"--baseline", "b", "--budget", "+10%", "--budget", "1G", "p"}, {"p"}, "b", "", "", "", 0, 1048576, 1000, {},
         {}, false},
        {{"--top=2", "--svg=c.svg", "--csv", "c", "p"}, {"p"}, "", "c.svg", "c", "", 2, {}, {}, {}, {}, false},
        {{"--warmup", "1.5", "--max-growth=1M/min", "p"}, {"p"}, "", "", "", "", 0, {}, {}, 1500000, 1024.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const ReportOptions o = parseReportOptions(c.words);
        ASSERT_EQ(o.action, Action::Report) << o.usageError;
        EXPECT_EQ(o.profiles, c.profiles);
        EXPECT_EQ(o.baseline, c.baseline);
        EXPECT_EQ(o.svg, c.svg);
        EXPECT_EQ(o.csv, c.csv);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.top, c.top);
        EXPECT_EQ(o.budgetKb, c.budgetKb);
        EXPECT_EQ(o.relativeBudget, c.relativeBudget);
        EXPECT_EQ(o.warmupUs, c.warmupUs);
        EXPECT_EQ(o.maxGrowthKbPerMinute, c.maxGrowthKbPerMinute);
        EXPECT_EQ(o.exactKb, c.exactKb);
    }
}

// Help and version end the reading where they stand: what follows is not
// looked at, what comes before is.
TEST(ReportOptions, HelpAndVersionWhereTheyStand) {
    const std::pair<Words, Action> cases[] = {
        {{"-h"}, Action::Help},
        {{"--help"}, Action::Help},
        {{"--he"}, Action::Help},
        {{"-hk"}, Action::Help},
        {{"p", "--help", "--frobnicate"}, Action::Help},
        {{"--version"}, Action::Version},
        {{"--v", "--budget"}, Action::Version},
        {{"--frobnicate", "--help"}, Action::Usage},
        {{"--", "--help"}, Action::Report},
        {{"--svg", "--help", "p"}, Action::Report},
    };
    for (const auto& [words, action] : cases)
        EXPECT_EQ(parseReportOptions(words).action, action) << testing::PrintToString(words);
}

// What the command line alone can tell is wrong; the program's own test
// has the refusals of each option's value.
TEST(ReportOptions, RefusedWords) {
    const std::pair<Words, std::string> cases[] = {
        {{}, "no profile given"},
        {{"--kb"}, "no profile given"},
        {{"--frobnicate", "p"}, "unknown option --frobnicate"},
        {{"--frob=2", "p"}, "unknown option --frob"},
        {{"--=2", "p"}, "unknown option --"},
        {{"-kb", "p"}, "unknown option -k"},
        {{"--kb=1", "p"}, "--kb takes no value"},
        {{"--kb=", "p"}, "--kb takes no value"},
        {{"p", "--svg"}, "--svg needs a value"},
        {{"p", "--sv"}, "--svg needs a value"},
        // An abbreviation of several options names them.
        {{"--b", "1M", "p"},
         "ambiguous option --b: --baseline, --budget, --budget-charged, --budget-each, --budget-largest or --by-name"},
        {{"--b=1M", "p"},
         "ambiguous option --b: --baseline, --budget, --budget-charged, --budget-each, --budget-largest or --by-name"},
        // A whole name wins over the longer ones it begins; a part of it is ambiguous.
        {{"--bud", "1M", "p"}, "ambiguous option --bud: --budget, --budget-charged, --budget-each or --budget-largest"},
        {{"--", "p", "--b"}, ""},
        // An output needs a file: an empty name would write nothing and say nothing.
        {{"--svg", "", "p"}, "--svg takes a file, or - for standard output"},
        {{"--svg=", "p"}, "--svg takes a file, or - for standard output"},
        {{"--csv", "", "p"}, "--csv takes a file, or - for standard output"},
        {{"--csv=", "p"}, "--csv takes a file, or - for standard output"},
        {{"--json", "", "p"}, "--json takes a file, or - for standard output"},
        // Standard input is read once; standard output is written by one output.
        {{"-", "-"}, "standard input (-) can be read only once"},
        {{"--baseline", "-", "-"}, "standard input (-) can be read only once"},
        {{"--baseline=-", "--", "-"}, "standard input (-) can be read only once"},
        {{"--csv", "-", "--svg", "-", "p"}, "--svg and --csv cannot both write standard output"},
        {{"--svg", "-", "--json", "-", "p"}, "--svg and --json cannot both write standard output"},
        // Options that go together.
        {{"--baseline", "b", "p", "q"}, "--baseline takes one profile to compare"},
        {{"--budget", "+10%", "p"}, "--budget with a share goes with --baseline"},
        {{"--trace", "t", "p", "q"}, "--trace takes one profile"},
        {{"--html", "h", "p", "q"}, ""},
        {{"--html", "", "p"}, "--html takes a file, or - for standard output"},
        {{"--html", "-", "--trace", "-", "p"}, "--html and --trace cannot both write standard output"},
        {{"--top", "3", "p"}, "--top goes with --svg"},
        {{"--top", "3", "--svg", "c", "p", "q"}, "--top takes one profile"},
    };
    for (const auto& [words, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(words));
        const ReportOptions o = parseReportOptions(words);
        EXPECT_EQ(o.action, message.empty() ? Action::Report : Action::Usage);
        EXPECT_EQ(o.usageError, message);
    }
}

TEST(ReportOptions, OutputsInTheOrderOfTheOptions) {
    const ReportOptions o = parseReportOptions({"--json", "j", "--svg", "-", "p"});
    ASSERT_EQ(o.action, Action::Report);
    const std::vector<NamedOutput> outputs = outputFiles(o);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].option, "--svg");
    EXPECT_EQ(outputs[0].file, "-");
    EXPECT_EQ(outputs[1].option, "--json");
    EXPECT_EQ(outputs[1].file, "j");
    EXPECT_TRUE(outputOnStandardOutput(o));
    EXPECT_FALSE(outputOnStandardOutput(parseReportOptions({"--json", "j", "p"})));
}

// The guard compares the files, not their names: another path to the
// profile, or a link to it, is the profile. Outputs that do not exist yet
// and profiles that cannot be found overwrite nothing.
TEST(ReportOptions, AnOutputNeverOverwritesAProfile) {
    kelvra_test::TempDir dir;
    const std::string profile = dir.write("p.xml", "<profile/>").string();
    const std::string other = dir.write("q.xml", "<profile/>").string();
    const std::string linked = (dir.path() / "link.xml").string();
    ASSERT_EQ(link(profile.c_str(), linked.c_str()), 0);
    const std::string sameByPath = (dir.path() / "." / "p.xml").string();
    const std::string missing = (dir.path() / "none.xml").string();
    const std::pair<Words, std::optional<std::string>> cases[] = {
        {{"--csv", profile, profile}, "--csv " + profile + " would overwrite the profile " + profile},
        {{"--svg", sameByPath, other, profile}, "--svg " + sameByPath + " would overwrite the profile " + profile},
        {{"--json", linked, "--baseline", profile, other}, "--json " + linked + " would overwrite the profile " + profile},
        {{"--json", other, profile}, std::nullopt},
        {{"--json", missing, profile}, std::nullopt},
        {{"--json", profile, missing}, std::nullopt},
    };
    for (const auto& [words, why] : cases) {
        SCOPED_TRACE(testing::PrintToString(words));
        const ReportOptions o = parseReportOptions(words);
        ASSERT_EQ(o.action, Action::Report) << o.usageError;
        EXPECT_EQ(outputOverProfile(o), why);
    }
}

}  // namespace
