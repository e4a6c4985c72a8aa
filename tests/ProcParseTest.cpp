/*
 * Checks the parsers of /proc texts against literal strings, without reading a live process.
 * Memory texts become Figures, either in one call to parseSmaps or through a SmapsParser that is
 * fed pieces and then finished, and both must give the same sums. The other parsers take the size
 * in pages, the gate area, the name and parent of a process, the ids of its children and its
 * command line. Malformed input shows as a false result, a zero or a skipped word, depending on
 * the parser.
 */
#include "ProcParse.h"

#include <gtest/gtest.h>

#include <climits>

namespace vemro {
namespace {

TEST(SmapsGrammar, OnlyWholeLabelLinesCount) {
    struct Case {
        const char* line;
        long size, rss, pss;
    };
    // A line counts when its label starts it, digits follow after optional blanks, and kB ends it.
    // Each row checks all three figures, so SwapPss taken for Pss would show. A number too large
    // for a long stops at LONG_MAX instead of dropping the line.
    const Case cases[] = {
        {"Size:    4 kB", 4, 0, 0},
        {"Size:4kB", 4, 0, 0},
        {"Size:\t4\tkB", 4, 0, 0},
        {"Size: \v\f\r4 \r kB", 4, 0, 0},
        {"Size: 010 kB", 10, 0, 0},  // not octal
        {"Rss: 12 kB", 0, 12, 0},
        {"Pss: 7 kB", 0, 0, 7},
        {"Size: 4 KB", 0, 0, 0},  // the unit is case-sensitive
        {"size: 4 kB", 0, 0, 0},
        {" Size: 4 kB", 0, 0, 0},  // nothing before the label
        {"Size: 4 kB ", 0, 0, 0},  // nothing after the unit
        {"Size: kB", 0, 0, 0},
        {"Size: -4 kB", 0, 0, 0},
        {"Size: 4 4 kB", 0, 0, 0},
        {"KernelPageSize:        4 kB", 0, 0, 0},
        {"MMUPageSize:           4 kB", 0, 0, 0},
        {"SwapPss:               3 kB", 0, 0, 0},
        {"Pss_Anon:              3 kB", 0, 0, 0},
        {"Pss_Dirty:             3 kB", 0, 0, 0},
        {"7f0000000000-7f0000001000 r--p 00000000 08:01 42 /usr/lib/Size: 4 kB", 0, 0, 0},
        {"Size: 3221225472 kB", 3221225472L, 0, 0},  // 3 TiB: beyond 32 bits
        {"Size: 99999999999999999999999 kB", LONG_MAX, 0, 0},
    };
    for (const Case& c : cases) {
        Figures f = parseSmaps(c.line);
        EXPECT_EQ(f[Figure::Size], c.size) << c.line;
        EXPECT_EQ(f[Figure::Rss], c.rss) << c.line;
        EXPECT_EQ(f[Figure::Pss], c.pss) << c.line;
    }
}

// The s suffix keeps the bytes after the NUL, where a plain literal would end. In the first text
// the cut removes junk that would spoil the line; in the second it removes the unit, so the line
// no longer counts.
TEST(SmapsGrammar, LineEndsAtItsFirstNul) {
    using namespace std::string_literals;
    EXPECT_EQ(parseSmaps("Size: 4 kB\0junk\n"s)[Figure::Size], 4);
    EXPECT_EQ(parseSmaps("Size: 4\0 kB\n"s)[Figure::Size], 0);
}

// The final Pss line has no newline on purpose, and its 7 kB differs from that mapping's Rss of 0,
// so losing it changes a sum: 48 instead of 55.
const char* const SMAPS = R"(55d0c0a00000-55d0c0a21000 r--p 00000000 fd:01 1234  /usr/bin/worker
Size:                132 kB
KernelPageSize:        4 kB
MMUPageSize:           4 kB
Rss:                  96 kB
Pss:                  40 kB
Pss_Dirty:             8 kB
Shared_Clean:         96 kB
SwapPss:               0 kB
VmFlags: rd mr mw me sd
7ffd1a000000-7ffd1a002000 rw-p 00000000 00:00 0      [stack]
Size:                  8 kB
Rss:                   8 kB
Pss:                   8 kB
Private_Clean:         5 kB
Private_Dirty:         8 kB
Swap:                  3 kB
ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]
Size:                  4 kB
Rss:                   0 kB
Pss:                   7 kB)";

TEST(SmapsParser, SumsMappingsAndCountsALastLineWithoutNewline) {
    // Size is 132 + 8 + 4, Rss 96 + 8 + 0 and Pss 40 + 8 + 7. Uss adds Private_Clean and
    // Private_Dirty, and leaves out the 96 kB of Shared_Clean.
    Figures f = parseSmaps(SMAPS);
    EXPECT_EQ(f[Figure::Size], 144);
    EXPECT_EQ(f[Figure::Rss], 104);
    EXPECT_EQ(f[Figure::Pss], 55);
    EXPECT_EQ(f[Figure::Uss], 8 + 5);
    EXPECT_EQ(f[Figure::Swap], 3);
}

TEST(SmapsParser, GivesTheSameSumsWhateverTheChunkSize) {
    const std::string_view text = SMAPS;
    // Pieces of one byte split every label and number, while 4096 takes the whole text at once.
    // The parser must therefore carry an unfinished line from one feed to the next, and finish
    // must count the last one.
    for (size_t chunk : {1u, 2u, 7u, 64u, 4096u}) {
        SmapsParser parser;
        for (size_t at = 0; at < text.size(); at += chunk) parser.feed(text.substr(at, chunk));
        Figures f = parser.finish();
        EXPECT_EQ(f[Figure::Size], 144) << chunk;
        EXPECT_EQ(f[Figure::Rss], 104) << chunk;
        EXPECT_EQ(f[Figure::Pss], 55) << chunk;
    }
}

TEST(SmapsParser, EmptyTextGivesZeros) {
    Figures f = parseSmaps("");
    EXPECT_EQ(f[Figure::Size] + f[Figure::Rss] + f[Figure::Pss], 0);
}

// This text has no Size line, so the Size expected below is 0. Uss is 44 + 112 = 156.
const char* const ROLLUP = R"(55ff11f39000-7ffce63c6000 ---p 00000000 00:00 0                          [rollup]
Rss:                1776 kB
Pss:                 355 kB
Pss_Dirty:           112 kB
Pss_Anon:            112 kB
Shared_Clean:       1620 kB
Shared_Dirty:          0 kB
Private_Clean:        44 kB
Private_Dirty:       112 kB
Swap:                 24 kB
SwapPss:              12 kB
Locked:                0 kB
)";

// Uss is the private pages, clean and dirty; SwapPss is not Swap.
TEST(RollupText, GivesTheKernelsTotals) { EXPECT_TRUE(parseSmaps(ROLLUP) == (Figures{{0, 1776, 355, 156, 24}})); }

TEST(StatmText, FirstFieldIsTheSizeInPages) {
    struct Case {
        const char* text;
        bool parses;
        long pages;
    };
    // The number must begin at the first character, so a leading space fails, but nothing need
    // follow it. 4294967296 is 2 to the power 32, one more than 32 bits can hold.
    const Case cases[] = {
        {"765 444 416 5 0 123 0\n", true, 765},
        {"0 0 0 0 0 0 0\n", true, 0},
        {"4294967296 1 1 1 0 1 0\n", true, 4294967296L},
        {"12", true, 12},
        {"", false, 0},
        {" 765 444", false, 0},
        {"x 1", false, 0},
    };
    for (const Case& c : cases) {
        long pages = 0;
        ASSERT_EQ(parseStatm(c.text, pages), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(pages, c.pages) << c.text;
        }
    }
}

TEST(GateArea, IsTheSizeOfTheVsyscallMapping) {
    EXPECT_EQ(parseGateArea(SMAPS), 4);
    EXPECT_EQ(parseGateArea("ffffffffff600000-ffffffffff602000 --xp 00000000 00:00 0  [vsyscall]\n"
                            "Size:                  8 kB\n"),
              8);
    // Only a mapping of that name counts, and only its own Size line.
    EXPECT_EQ(parseGateArea("7f00-7f01 r--p 00000000 fd:01 9  /lib/[vsyscall].so\nSize: 4 kB\n"), 0);
    // Without a Size line the answer is 0: it is not worked out from the address range, which
    // spans 4 kB here.
    EXPECT_EQ(parseGateArea("ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]\n"), 0);
    EXPECT_EQ(parseGateArea(""), 0);
}

TEST(StatText, NameBetweenFirstOpenAndLastCloseParenthesis) {
    struct Case {
        const char* text;
        bool parses;
        const char* name;
        pid_t ppid;
        long threads;
        long startTime = -1;
    };
    // The name may itself hold spaces and parentheses, so "(a)b)" gives "a)b"; it is cut to 15
    // bytes. State and parent id must follow it. The thread count (field 20) and start time (field
    // 22) may be missing and then read as -1, each on its own: the row ending before field 22
    // still has 4 threads.
    const Case cases[] = {
        {"77 (worker) S 1", true, "worker", 1, -1},
        {"77 (my prog) S 1", true, "my prog", 1, -1},
        {"77 (a)b) S 1", true, "a)b", 1, -1},
        {"77 ()) S 12", true, ")", 12, -1},
        {"77 (:-) 1 2 3) S 5", true, ":-) 1 2 3", 5, -1},
        {"77 (() S 5", true, "(", 5, -1},
        {"77 () S 1", true, "", 1, -1},
        {"77 (longprocessnameXYZ) S 1", true, "longprocessname", 1, -1},
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 5", true, "kthreadd", 0, 1, 5},
        {"812 (worker) R 800 812 800 34816 812 4194304 102 0 0 0 0 0 0 0 20 0 4 0 25344 1 2", true, "worker", 800, 4,
         25344},
        {"812 (w) R 800 812 800 34816 812 4194304 102 0 0 0 0 0 0 0 20 0 4 0", true, "w", 800, 4, -1},
        {"77 (srv S 1", false, "", 0, -1},
        {"77 (srv)", false, "", 0, -1},
        {"77 (srv) S", false, "", 0, -1},
        {"77 (srv) S x", false, "", 0, -1},
        {"77 srv) S 1", false, "", 0, -1},
        {"", false, "", 0, -1},
    };
    for (const Case& c : cases) {
        StatFields fields;
        ASSERT_EQ(parseStat(c.text, fields), c.parses) << c.text;
        if (!c.parses) continue;
        EXPECT_EQ(fields.name, c.name) << c.text;
        EXPECT_EQ(fields.ppid, c.ppid) << c.text;
        EXPECT_EQ(fields.threads, c.threads) << c.text;
        EXPECT_EQ(fields.startTime, c.startTime) << c.text;
    }
}

TEST(StatText, NameKeepsRawBytes) {
    using namespace std::string_literals;
    // The newline does not end the name, and the incomplete UTF-8 sequence at its end is kept as
    // it is.
    StatFields fields;
    ASSERT_TRUE(parseStat("9 (a\tb\nc\xE2\x82) S 3"s, fields));
    EXPECT_EQ(fields.name, "a\tb\nc\xE2\x82"s);
}

// Zero stands for "not a process id", which covers names, a sign and a number too large for pid_t.
TEST(Numbers, EntryIds) {
    EXPECT_EQ(parseEntryId("812"), 812);
    EXPECT_EQ(parseEntryId("self"), 0);
    EXPECT_EQ(parseEntryId("."), 0);
    EXPECT_EQ(parseEntryId("-5"), 0);
    EXPECT_EQ(parseEntryId("99999999999"), 0);
}

TEST(ChildrenText, IdsInTheOrderGiven) {
    struct Case {
        const char* text;
        std::vector<pid_t> ids;
    };
    // A word that is not wholly a positive id in range is skipped and reading goes on, so the last
    // row still yields 12.
    const Case cases[] = {
        {"", {}},
        {"812 ", {812}},
        {"900 812 813 ", {900, 812, 813}},  // the order the task started them in
        {"812\n813", {812, 813}},
        {"  7   8", {7, 8}},
        {"0 -5 x9 9x 99999999999 12 ", {12}},
    };
    for (const Case& c : cases) {
        std::vector<pid_t> ids{1};  // appended to what is there
        parseChildren(c.text, ids);
        std::vector<pid_t> expected{1};
        expected.insert(expected.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(ids, expected) << c.text;
    }
}

TEST(CommandLineText, WordsJoinedBySpacesAndBounded) {
    using namespace std::string_literals;
    // NULs between words become spaces and those at the end are dropped. The limit applies before
    // the end is trimmed: in the last row the cut falls just after the separator, which is then
    // dropped too, so the result is one byte short of COMMAND_LINE_MAX.
    const std::pair<std::string, std::string> cases[] = {
        {"make\0-j4\0"s, "make -j4"},
        {""s, ""},                                      // a kernel thread, a zombie
        {"\0"s, ""},
        {"sh\0-c\0echo a  b\0"s, "sh -c echo a  b"},  // spaces inside a word stay
        {"x\0\0y\0"s, "x  y"},                          // an empty word
        {"nginx: worker process"s, "nginx: worker process"},  // rewritten, without its NUL
        {"title\0\0\0\0"s, "title"},                    // rewritten, padded with NULs
        {"caf\xC3\xA9\0\xFF\0"s, "caf\xC3\xA9 \xFF"},  // raw bytes: the writer escapes them
        {std::string(5000, 'a'), std::string(COMMAND_LINE_MAX, 'a')},
        {std::string(COMMAND_LINE_MAX - 1, 'a') + "\0b\0"s, std::string(COMMAND_LINE_MAX - 1, 'a')},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(parseCommandLine(text), line) << testing::PrintToString(text);
}

}  // namespace
}  // namespace vemro
