#include "ProfileWriter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "Text.h"
#include "Records.h"

namespace vemro {
namespace {

using namespace std::string_literals;

std::string escaped(std::string_view name) {
    std::string out;
    appendXmlText(out, name);
    return out;
}

TEST(NameEscaping, MarkupAndControlCharactersBecomeSafe) {
    struct Case {
        std::string name, written;
    };
    const Case cases[] = {
        {"worker", "worker"},
        {"my prog", "my prog"},
        {"{srv}", "{srv}"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
        {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {"\x01x\x1F\x7F", "\uFFFDx\uFFFD\uFFFD"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                       // é stays
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                     // € stays
        {"\xF0\x9F\x90\xA7", "\xF0\x9F\x90\xA7"},             // a 4-byte character stays
        {"abcdefghijklm\xE2\x82", "abcdefghijklm\uFFFD\uFFFD"},  // € cut at 15 bytes
        {"\xC3", "\uFFFD"},
        {"\xFF\xFE", "\uFFFD\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                         // overlong "/"
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},               // a surrogate
        {"\xC2\x85", "\uFFFD"},                               // a C1 control character
        {"\xEF\xBF\xBE", "\uFFFD"},                           // U+FFFE is not an XML character
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},     // beyond U+10FFFF
        {"\0"s, "\uFFFD"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(escaped(c.name), c.written) << c.name;
}

// Columns and labels count characters: a whole sequence is one, and so is
// each byte that is not part of one.
TEST(Utf8, CharactersAreCountedAsTheyAreShown) {
    struct Case {
        std::string text;
        size_t characters;
        size_t bytesOfFirstTwo;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"ab", 2, 2},
        {"caf\xC3\xA9", 4, 2},
        {"\xC3\xA9t\xC3\xA9", 3, 3},
        {"\xF0\x9F\x90\xA7\xE2\x82\xAC!", 3, 7},
        {"\xE2\x82", 2, 2},          // a cut sequence: two bytes, two characters
        {"\x80\xBFx", 3, 2},         // stray continuation bytes
        {"\xC3", 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8Length(c.text), c.characters) << testing::PrintToString(c.text);
        EXPECT_EQ(utf8Offset(c.text, 2), c.bytesOfFirstTwo) << testing::PrintToString(c.text);
        EXPECT_EQ(utf8Offset(c.text, c.characters), c.text.size()) << testing::PrintToString(c.text);
    }
}

TEST(NameEscaping, EveryNameMakesAWellFormedRecord) {
    // Every single byte, and every pair of bytes from a set of awkward ones.
    std::vector<std::string> names;
    for (int c = 0; c < 256; ++c) names.push_back(std::string(1, static_cast<char>(c)));
    const std::string awkward = "\x00\x09\x0A\x0D\x1F <>&\"')(}{\x7F\x80\xBF\xC2\xE2\xED\xEF\xF0\xF4\xFF"s;
    for (char a : awkward)
        for (char b : awkward) names.push_back({a, b});
    for (const std::string& name : names) {
        std::string record = "<process>" + escaped(name) + "</process>";
        EXPECT_EQ(kelvra_test::xmlError(record), "") << testing::PrintToString(name);
        EXPECT_EQ(record.find('\n'), std::string::npos);
    }
}

// A run with every fact the format holds, as each mode writes it: the
// classic document has the first format's elements and attributes alone.
TEST(Document, EveryFactInEachMode) {
    ProfileStart start;
    start.mainPid = 812;
    start.kelvraVersion = "0.2.0";
    start.intervalMs = 1000;
    start.host = "node\"1";
    start.startEpochUs = 1797861081123456LL;
    start.rank = "3";
    start.job = "77";
    ProfileRecord process = record(812, 640, 96, 71, "make");
    process.figures[Figure::Uss] = 60;
    process.figures[Figure::Swap] = 0;
    ProfileRecord thread = process;
    thread.pid = 813;
    thread.name = "{make}";
    thread.thread = true;
    ProfileRecord unreadable = record(820, 5000, 900, 800, "passwd");
    unreadable.unreadable = true;
    // A child process that names itself after its parent in braces.
    ProfileSample first{183, {process, thread, unreadable, record(900, 9, 8, 7, "{make}")}};
    first.newProcesses = {{812, 811, -5321, "make -j4"}, {820, 812, std::nullopt, "passwd <x>"}};
    ProfileSample second{1000412, {}};
    second.changed = true;
    ProfileEnd end;
    end.largestRssKb = 321000;
    end.largestRssPid = 812;
    end.limitKb = 409600;
    end.oomKills = {{3000000, 830, "cc1plus"}};
    // A kernel that cannot reset the peak: only the first phase's is its own.
    end.lastPhaseChargedPeak = PhasePeak{226304, true};

    const std::string classic =
        "<?xml version=\"1.0\"?>\n"
        "<profile main=\"812\">\n"
        "<memprof time=\"183\">\n"
        "<process pid=\"812\" size=\"640\" rss=\"96\" pss=\"71\">make</process>\n"
        "<process pid=\"813\" size=\"640\" rss=\"96\" pss=\"71\">{make}</process>\n"
        "<process pid=\"820\" size=\"0\" rss=\"0\" pss=\"0\">passwd</process>\n"
        "<process pid=\"900\" size=\"9\" rss=\"8\" pss=\"7\">{make}</process>\n"
        "</memprof>\n"
        "<memprof time=\"1000412\">\n"
        "</memprof>\n"
        "</profile>\n";
    // The document that the reader's test reads too.
    const std::string current = kelvra_test::readFile(std::filesystem::path(PROFILE_FIXTURES) / "current.xml");
    for (DocumentMode mode : {DocumentMode::Classic, DocumentMode::Current}) {
        std::string text;
        appendProfileStart(text, start, mode);
        appendSample(text, first, mode);
        appendMark(text, {500000, 812, "load & go", PhasePeak{21248, false}}, mode);
        appendMark(text, {500001, 0, "anonymous", PhasePeak{226304, true}}, mode);
        appendSample(text, second, mode);
        appendProfileEnd(text, end, mode);
        EXPECT_EQ(text, mode == DocumentMode::Classic ? classic : current);
        EXPECT_EQ(kelvra_test::xmlError(text), "");
    }
    // Nothing known at the end: no <exact>.
    std::string text;
    appendProfileEnd(text, {}, DocumentMode::Current);
    EXPECT_EQ(text, PROFILE_END);
}

TEST(Document, UtcTimeToTheMicrosecond) {
    const std::pair<long long, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1797861081123456LL, "2026-12-21T13:51:21.123456Z"},
        {-1, "1969-12-31T23:59:59.999999Z"},
        {951782400000001LL, "2000-02-29T00:00:00.000001Z"},
    };
    for (const auto& [us, text] : cases) EXPECT_EQ(utcTime(us), text) << us;
}

}  // namespace
}  // namespace vemro
