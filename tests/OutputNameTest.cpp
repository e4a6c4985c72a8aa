// The output file's name from its template, and the place from the
// launchers' variables.
#include <gtest/gtest.h>

#include "OutputName.h"

namespace {

using namespace vemro;

// The rank is the first one set of SLURM_PROCID, OMPI_COMM_WORLD_RANK, PMIX_RANK and PMI_RANK, so
// 3 wins over 5 in the second row. The job comes from SLURM_JOB_ID alone: the last row has job 77
// and no rank.
TEST(RunPlace, RankFromTheFirstLaunchersVariableThatIsSet) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        Environment environment;
        std::string rank, job;
    };
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{{"SLURM_PROCID", "3"}, {"OMPI_COMM_WORLD_RANK", "5"}, {"SLURM_JOB_ID", "77"}}, "3", "77"},
        {{{"OMPI_COMM_WORLD_RANK", "5"}, {"PMIX_RANK", "6"}, {"PMI_RANK", "7"}}, "5", ""},
        {{{"PMIX_RANK", "6"}, {"PMI_RANK", "7"}}, "6", ""},
        {{{"PMI_RANK", "7"}}, "7", ""},
        // Set, though empty: it is the launcher's word.
        {{{"SLURM_PROCID", ""}, {"PMI_RANK", "7"}}, "", ""},
        {{{"SLURM_JOB_ID", "77"}}, "", "77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.environment));
        const RunPlace place = runPlace("node1", c.environment);
        EXPECT_EQ(place.host, "node1");
        EXPECT_EQ(place.rank, c.rank);
        EXPECT_EQ(place.job, c.job);
    }
}

TEST(OutputName, TemplatesExpandOrSayWhatIsWrong) {
    const RunPlace place{"node1", "3", "77"};
    // A fixed instant gives %t one right answer. The name is written in UTC, so the machine's time
    // zone does not matter.
    const std::time_t start = 1797861081;  // 2026-12-21 13:51:21 UTC
    struct Case {
        std::string pattern;
        std::string name;
        std::string error;
    };
    // A wrong template gives an empty name and a message; an empty template gives neither, so only
    // the error tells them apart. Expansion goes once from left to right: %%r becomes %r and is
    // not read again as the rank, and in %%% the first two signs pair up, which leaves the third
    // alone.
    const std::vector<Case> cases = {
        {"out.xml", "out.xml", ""},
        {"", "", ""},
        {"mem-%j-%r.xml.gz", "mem-77-3.xml.gz", ""},
        {"mem-%h-%r.xml", "mem-node1-3.xml", ""},
        {"%p.xml", "812.xml", ""},
        {"run-%t.xml", "run-20261221T135121Z.xml", ""},
        {"100%%-%r%%", "100%-3%", ""},
        {"%%r", "%r", ""},
        {"dir/%h/%r", "dir/node1/3", ""},
        {"p-%x.xml", "", "kelvra: -o p-%x.xml: %x names nothing (%h host, %p pid, %r rank, %j job, "
                         "%t start time, %% a per cent sign)"},
        {"%H", "", "kelvra: -o %H: %H names nothing (%h host, %p pid, %r rank, %j job, %t start time, "
                   "%% a per cent sign)"},
        {"p-%", "", "kelvra: -o p-%: ends with a lone %; write %% for a per cent sign"},
        {"%%%", "", "kelvra: -o %%%: ends with a lone %; write %% for a per cent sign"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const OutputName name = expandOutputName(c.pattern, place, 812, start);
        EXPECT_EQ(name.name, c.name);
        EXPECT_EQ(name.error, c.error);
    }
}

// A rank or job is the environment's, and another process's to set: it
// names a file in the template's directory, never another directory.
TEST(OutputName, ValuesNeverAddDirectories) {
    const RunPlace place{"node1", "../../etc/x", "a/b"};
    // Slashes in a value become underscores and its dots stay; the slash after "out" is the
    // template's own and is kept.
    EXPECT_EQ(expandOutputName("out/%r-%j.xml", place, 1, 0).name, "out/.._.._etc_x-a_b.xml");
    // An empty rank and job expand to nothing, leaving the hyphen between them.
    EXPECT_EQ(expandOutputName("out/%r-%j.xml", {}, 1, 0).name, "out/-.xml");
}

}  // namespace
