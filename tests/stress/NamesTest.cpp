// Processes that name themselves with hostile names: every document stays
// well-formed, one record per line, with the names escaped by the rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "StressSupport.h"

namespace {

using namespace kelvra_test;

struct NameCase {
    std::string name;     // given to prctl(PR_SET_NAME)
    std::string written;  // as the document must show it
};

const std::string FFFD = "\xEF\xBF\xBD";

const std::vector<NameCase> NAMES = {
    {"<tag>", "&lt;tag&gt;"},
    {"a&b", "a&amp;b"},
    {"\"it's\"", "&quot;it&apos;s&quot;"},
    {"]]>", "]]&gt;"},
    {"a) S 1 2 (", "a) S 1 2 ("},  // ")" in the middle, and what looks like the fields after it
    {")x", ")x"},
    {")", ")"},
    {"((", "(("},
    {"{b}", "{b}"},
    {"my prog", "my prog"},
    {"a\tb", "a&#9;b"},
    {"a\nb", "a&#10;b"},
    {"a\rb", "a&#13;b"},
    {"\x01\x1b[1m\x7f", FFFD + FFFD + "[1m" + FFFD},
    {"\xc2\x85", FFFD},                        // a C1 control character, well encoded
    {"\xff\xfe", FFFD + FFFD},                 // bytes that are never UTF-8
    {"\xc3(", FFFD + "("},                     // a lead byte without its continuation
    {"\xc0\xaf", FFFD + FFFD},                 // an overlong "/"
    {"\xed\xa0\x80", FFFD + FFFD + FFFD},      // a surrogate
    {"ééééééé€", "ééééééé" + FFFD},            // 17 bytes: the kernel keeps 15, cutting the "€"
    {"名前", "名前"},
    {"", ""},
};

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, ComeBackEscapedInAWellFormedDocument) {
    const NameCase& c = GetParam();
    TempDir dir;
    const auto file = dir.path() / "names.xml";
    RunResult r = kelvra({"-o", file.string(), "-i", "10", WORKLOAD, "named", "150", c.name});
    Document doc = checkedRun(r, file);
    ASSERT_FALSE(doc.samples.empty());

    // The command, its thread and its child, once both have taken the name.
    // The thread's and the child's order depends on how the ids fell.
    std::vector<std::string> expected = {"{" + c.written + "}", c.written};
    std::sort(expected.begin(), expected.end());
    bool seen = false;
    for (const Sample& sample : doc.samples) {
        if (sample.rows.size() != 3 || sample.rows[0].name != c.written) continue;
        std::vector<std::string> others = {sample.rows[1].name, sample.rows[2].name};
        std::sort(others.begin(), others.end());
        seen = seen || others == expected;
    }
    EXPECT_TRUE(seen) << readFile(file);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Names, testing::ValuesIn(NAMES),
                         [](const testing::TestParamInfo<NameCase>& param) { return std::to_string(param.index); });

}  // namespace
