// What a user meets before the first profile: the help, the version, the
// manual pages and the Debian package.
#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

// A std::string, so that the concatenations below compile: a literal plus a bare macro literal
// would be two pointers.
const std::string VERSION = KELVRA_VERSION;

TEST(Help, AsTheFirstWordPrintsTheHelpAndExitsZero) {
    // Run with no arguments, kelvra puts its usage line on standard error; the help must begin
    // with the same text.
    const std::string usage = kelvra({}).err;
    // The last case shows that the first word alone decides: sleep 30 after -h is neither run nor
    // refused.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"-h", "sleep", "30"}}) {
        RunResult r = kelvra(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "");
        // The same usage line as the usage error, then the rest, which fits a
        // terminal of 80 columns.
        ASSERT_TRUE(r.out.starts_with(usage)) << r.out;
        for (const char* text : {"-o outputfile", "(default: standard output)", "-i interval", "(default: 1000)",
                                 "--version", "<memprof time=", "<process pid=", "128+N", "\nExample: kelvra "})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
        // Skipping usage.size() characters leaves the usage line itself out of the width check.
        for (const std::string& line : lines(r.out.substr(usage.size()))) {
            EXPECT_LE(line.size(), 80u) << line;
        }
    }
}

TEST(Help, VersionIsTheProjectVersion) {
    RunResult r = kelvra({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kelvra " + VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(Help, ElsewhereOrMisspelledTheyAreTheCommand) {
    TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    struct Case {
        std::vector<std::string> args;
        std::string command;
    };
    // Each case pairs the arguments with the word that must be taken as the command. In the first,
    // -i takes 10 as its value, so -h is where the command begins and no longer asks for help.
    const std::vector<Case> cases = {
        {{"-i", "10", "-h"}, "-h"},         {{"-o", file, "--help"}, "--help"},
        {{"-i", "10", "--version"}, "--version"}, {{"-help"}, "-help"},
        {{"--h"}, "--h"},                   {{"-H"}, "-H"},
        {{"--help=all"}, "--help=all"},     {{"--versions"}, "--versions"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvra(c.args);
        // 127 is the status shells use for a command not found: kelvra tried to run the word as a
        // program and there is none by that name.
        EXPECT_EQ(r.status, 127) << testing::PrintToString(c.args);
        // The newline closes the name, so a command cut short or run on, such as --help for
        // --help=all, does not match.
        EXPECT_NE(r.err.find("Running Command: " + c.command + "\n"), std::string::npos) << r.err;
    }
}

TEST(Help, StandardOutputThatCannotBeWrittenIsAnError) {
    for (const char* word : {"--help", "--version"}) {
        // The words after the script become $0 and $1, so the program's path needs no quoting
        // inside it. exec replaces the shell, which makes the status and the error text kelvra's
        // own. /dev/full opens normally and fails every write with ENOSPC, so a program sees the
        // error only if it checks its writes, the final flush of a buffer included.
        RunResult r = runCommand({"sh", "-c", "exec \"$0\" \"$1\" > /dev/full", KELVRA, word});
        EXPECT_EQ(r.status, 1) << word;
        EXPECT_EQ(r.err, "kelvra: standard output: No space left on device\n");
    }
}

TEST(ManPages, RenderWithoutWarningsAndCarryTheVersion) {
    const std::pair<const char*, const char*> pages[] = {
        {"kelvra.1", "User Commands"}, {"kelvra-report.1", "User Commands"}, {"kelvra-profile.5", "File Formats"}};
    for (const auto& [page, section] : pages) {
        const std::string path = (std::filesystem::path(KELVRA_MAN_DIR) / page).string();
        // The default device and a terminal's: line breaking differs.
        for (const char* device : {"-Tps", "-Tutf8"}) {
            // -ww turns on every warning and -z drops the formatted output, so standard error
            // holds the diagnostics alone.
            RunResult r = runCommand({"groff", "-man", "-ww", "-z", device, path});
            EXPECT_EQ(r.status, 0) << page << device;
            EXPECT_EQ(r.err, "") << page << device;
        }
        // Looked for in the page's source, not its rendering: the quoted version must be followed
        // by the quoted section title at the end of a line.
        EXPECT_NE(readFile(path).find(" \"kelvra " + VERSION + "\" \"" + section + "\"\n"), std::string::npos) << page;
    }
}

// Every option that a program's help lists opens a paragraph of its page's
// OPTIONS section, as the tag of its own indented paragraph.
TEST(ManPages, EveryOptionOfTheHelpHasItsOwnParagraph) {
    for (const auto& [page, program] : {std::pair{"kelvra.1", KELVRA}, std::pair{"kelvra-report.1", KELVRA_REPORT}}) {
        const std::string path = (std::filesystem::path(KELVRA_MAN_DIR) / page).string();
        // -P hands -cbou to the terminal driver, which then writes no colour escapes, overstriking
        // or underlining. Without it, bold headings and tags would not match the plain strings
        // searched for below.
        RunResult rendered = runCommand({"groff", "-man", "-Tutf8", "-P-cbou", path});
        ASSERT_EQ(rendered.status, 0) << page;
        const size_t start = rendered.out.find("\nOPTIONS\n");
        ASSERT_NE(start, std::string::npos) << page;
        std::vector<std::string> tags;
        // start + 1 steps over the newline that was matched, so the first line is OPTIONS itself,
        // which the break has to let through.
        for (const std::string& line : lines(rendered.out.substr(start + 1))) {
            if (line != "OPTIONS" && !line.empty() && line[0] != ' ') break;  // the next section
            // Seven spaces is the indent of a paragraph's tag; text indented deeper has a space
            // where the dash must be and is passed over. "       -i interval" is kept as "-i
            // interval".
            if (line.starts_with("       -")) tags.push_back(line.substr(7));
        }
        // Exactly two spaces and then a dash, so continuation lines indented deeper are not taken
        // for options. "  -o outputfile" gives -o: the name stops at the first character that is
        // neither a lowercase letter nor a dash.
        const std::regex option(R"(^  (-[-a-z]*))");
        int options = 0;
        for (const std::string& line : lines(runCommand({program, "--help"}).out)) {
            std::smatch m;
            if (!std::regex_search(line, m, option)) continue;
            ++options;
            const std::string name = m[1];
            // The name must be the whole first word of the tag, ended by a space, a comma or the
            // tag's end; otherwise --h would pass on the strength of --html.
            const bool tagged = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
                return tag.starts_with(name) && (tag.size() == name.size() || tag[name.size()] == ' ' ||
                                                 tag[name.size()] == ',');
            });
            EXPECT_TRUE(tagged) << page << ": " << name;
        }
        // Keeps the loop from passing on nothing if the help's layout changes and the pattern
        // stops matching.
        EXPECT_GT(options, 5) << page;
    }
}

// The field's value from the package's control file.
std::string controlField(const std::filesystem::path& deb, const std::string& field) {
    // Asked for a single field, dpkg-deb prints its value without the field's name, then a
    // newline, which callers must allow for.
    RunResult r = runCommand({"dpkg-deb", "--field", deb.string(), field});
    // EXPECT, since the ASSERT macros return without a value and do not compile in a function that
    // returns a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(Package, InstallsIntoAnEmptyRootAndProfiles) {
    if (!KELVRA_PACKAGE_TEST) GTEST_SKIP() << "the package is made and checked by the plain build";
    TempDir dir;
    RunResult built = runCommand({CPACK_BIN, "--config", CPACK_CONFIG, "-B", (dir.path() / "out").string()},
                                 {.timeout = 240s});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    // The architecture is part of the name, so this holds only where the package is built for
    // amd64.
    const auto deb = dir.path() / "out" / ("kelvra_" + VERSION + "_amd64.deb");
    ASSERT_TRUE(std::filesystem::exists(deb)) << built.out;

    EXPECT_EQ(controlField(deb, "Version"), VERSION + "\n");
    const std::string depends = controlField(deb, "Depends");
    EXPECT_NE(depends.find("libboost-regex1.74.0"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libxml2"), std::string::npos) << depends;
    EXPECT_NE(depends.find("zlib1g"), std::string::npos) << depends;

    const auto root = dir.path() / "root";
    // -x only unpacks: no maintainer script runs, no dependency is installed and the system's
    // package database is untouched. The programs below therefore run with this machine's
    // libraries.
    RunResult unpacked = runCommand({"dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    for (const char* file : {"usr/share/man/man1/kelvra.1.gz", "usr/share/man/man5/kelvra-profile.5.gz",
                             "usr/share/doc/kelvra/README.md"})
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    // Every file that the installed README links is installed beside it.
    const auto docDir = root / "usr/share/doc/kelvra";
    const std::string readme = readFile(docDir / "README.md");
    // Captures what stands between "](" and the next ")": [x](doc/a.md) gives doc/a.md. Every such
    // target must be a file under docDir, so a web address or an in-page anchor in the README
    // fails the test.
    const std::regex link(R"(\]\(([^)]+)\))");
    int links = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), link); it != std::sregex_iterator(); ++it, ++links)
        EXPECT_TRUE(std::filesystem::is_regular_file(docDir / (*it)[1].str())) << (*it)[1];
    // A README without links would pass the loop unchecked.
    EXPECT_GT(links, 0);
    const std::string copyright = readFile(docDir / "copyright");
    EXPECT_NE(copyright.find("MIT License"), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("Copyright (c) 2026 The kelvra developers"), std::string::npos) << copyright;
    EXPECT_TRUE(copyright.starts_with(readFile(std::filesystem::path(KELVRA_SOURCE_DIR) / "LICENSE"))) << copyright;
    // And uPlot's, which kelvra-report embeds.
    EXPECT_NE(copyright.find("Copyright (c) 2022 Leon Sorokin"), std::string::npos) << copyright;

    const std::string installed = (root / "usr/bin/kelvra").string();
    RunResult version = runCommand({installed, "--version"});
    EXPECT_EQ(version.out, "kelvra " + VERSION + "\n");
    const auto profile = dir.path() / "p.xml";
    // The short interval is there to sample a command that lives for only a tenth of a second.
    RunResult run = runCommand({installed, "-o", profile.string(), "-i", "20", "sleep", "0.1"});
    ASSERT_EQ(run.status, 0) << run.err;
    Document doc = parseDocument(readFile(profile));
    EXPECT_TRUE(doc.complete);
    ASSERT_FALSE(doc.samples.empty());
    // at(0) throws on a sample without rows, which fails the test instead of reading past the end.
    // The first row is the command itself.
    EXPECT_EQ(doc.samples[0].rows.at(0).name, "sleep");

    EXPECT_TRUE(std::filesystem::exists(root / "usr/share/man/man1/kelvra-report.1.gz"));
    const std::string report = (root / "usr/bin/kelvra-report").string();
    EXPECT_EQ(runCommand({report, "--version"}).out, "kelvra-report " + VERSION + "\n");
    // Reads the profile that the installed kelvra has just written, so the two packaged programs
    // are also checked against each other.
    RunResult summary = runCommand({report, profile.string()});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.out.find("sleep"), std::string::npos) << summary.out;
    // The HTML view needs no file beside the program: the chart library is inside it.
    const auto html = dir.path() / "p.html";
    RunResult view = runCommand({report, "--html", html.string(), profile.string()});
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_NE(readFile(html).find("uPlot"), std::string::npos);
}

}  // namespace
