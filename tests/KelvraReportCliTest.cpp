// Runs the kelvra-report binary on fixture profiles and on a real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "Version.h"

namespace {

using namespace kelvra_test;

// Documents and expected outputs kept with the tests, which read them in place. A test that needs
// a changed, cut or corrupted document writes it into a TempDir of its own, so one test's failure
// cannot spoil the input of the next. Most checks then compare the binary's exit status, standard
// output and standard error, each on its own.
const std::filesystem::path FIXTURES = REPORT_FIXTURES;

// The full path, which the report prints back as it was given. Tests that compare with an
// .expected file therefore replace the path in its first line, or change into the directory and
// pass the bare name.
std::string fixture(const std::string& name) { return (FIXTURES / name).string(); }

// Help that was asked for is a success on standard output, while a wrong command line gives status
// 2 on standard error. Both spellings have to give it.
TEST(ReportCli, HelpAndVersion) {
    for (const char* flag : {"-h", "--help"}) {
        RunResult r = kelvraReport({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: kelvra-report [options] PROFILE...\n")) << r.out;
        // Only the option's spelling with its value is looked for, so the wording and layout of
        // the help may change without touching this test.
        for (const char* option : {"--svg FILE", "--top N", "--csv FILE", "--budget SIZE", "--kb"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    RunResult version = kelvraReport({"--version"});
    EXPECT_EQ(version.status, 0);
    // The expected text is built from the same constant that Version.h gives the code, so a new
    // version needs no edit here. The comparison is exact: one line and nothing else.
    EXPECT_EQ(version.out, std::string("kelvra-report ") + vemro::VERSION + "\n");
}

// Status 2 stands for a command line or input that cannot be used. It is kept apart from status 1,
// which the tests below expect when a budget or a growth limit is exceeded, so a build script can
// tell a failed gate from a mistyped one.
TEST(ReportCli, UsageErrorsExitWithStatus2) {
    const std::string complete = fixture("complete.xml");
    // Each row is a command line and its diagnosis. A long option is named without its value
    // ("--frob=2" gives "--frob"), and "-kb" is read as short options, so "-k" is the one named.
    // "+10%" is a share and lacks its baseline, while "+10" is no size at all. "+1.234%" is
    // refused for its third decimal, where two are accepted.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "no profile given"},
        {{"--frobnicate", complete}, "unknown option --frobnicate"},
        {{complete, "--svg"}, "--svg needs a value"},
        {{"--budget", "lots", complete}, "--budget takes a size such as 512M or 2G, not \"lots\""},
        {{"--budget=2P", complete}, "--budget takes a size such as 512M or 2G, not \"2P\""},
        {{"--top", "x", "--svg", "c.svg", complete}, "--top takes a number of processes, not \"x\""},
        {{"--top", "3", complete}, "--top goes with --svg"},
        {{"--top=2", "--svg=c.svg", complete, complete}, "--top takes one profile"},
        {{"--frob=2", complete}, "unknown option --frob"},
        {{"-x", complete}, "unknown option -x"},
        {{"-kb", complete}, "unknown option -k"},
        {{"--kb=1", complete}, "--kb takes no value"},
        {{"--help=1"}, "--help takes no value"},
        {{complete, "--budget"}, "--budget needs a value"},
        {{"--budget", "nan", complete}, "--budget takes a size such as 512M or 2G, not \"nan\""},
        {{"--budget=inf", complete}, "--budget takes a size such as 512M or 2G, not \"inf\""},
        {{"--budget", "-1", complete}, "--budget takes a size such as 512M or 2G, not \"-1\""},
        {{"--csv", "-", "--svg", "-", complete}, "--svg and --csv cannot both write standard output"},
        // The options of comparisons, growth and JSON, each with a bad value.
        {{"--baseline=", complete}, "--baseline takes a profile"},
        {{complete, "--baseline"}, "--baseline needs a value"},
        {{"--baseline", complete, complete, complete}, "--baseline takes one profile to compare"},
        {{"--budget", "+10%", complete}, "--budget with a share goes with --baseline"},
        {{"--baseline", complete, "--top", "2", "--svg", "c.svg", complete}, "--top takes one profile"},
        {{"--budget", "+10", complete}, "--budget takes a size such as 512M or 2G, not \"+10\""},
        {{"--baseline", complete, "--budget", "-5%", complete},
         "--budget takes a share of the baseline such as +10% or +2.5%, not \"-5%\""},
        {{"--baseline", complete, "--budget", "+1.234%", complete},
         "--budget takes a share of the baseline such as +10% or +2.5%, not \"+1.234%\""},
        {{"--baseline", complete, "--budget=%", complete},
         "--budget takes a share of the baseline such as +10% or +2.5%, not \"%\""},
        {{"--warmup", "x", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"x\""},
        {{"--warmup", "-1", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"-1\""},
        {{"--warmup", "1e3", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"1e3\""},
        {{"--warmup", "inf", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"inf\""},
        {{"--warmup", "5s", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"5s\""},
        {{"--warmup=", complete}, "--warmup takes a number of seconds such as 30 or 1.5, not \"\""},
        {{complete, "--warmup"}, "--warmup needs a value"},
        {{"--max-growth", "1M", complete}, "--max-growth takes a rate such as 1M/min, 512K/s or 2G/h, not \"1M\""},
        {{"--max-growth", "1M/day", complete},
         "--max-growth takes a rate such as 1M/min, 512K/s or 2G/h, not \"1M/day\""},
        {{"--max-growth", "-1M/min", complete},
         "--max-growth takes a rate such as 1M/min, 512K/s or 2G/h, not \"-1M/min\""},
        {{"--max-growth=", complete}, "--max-growth takes a rate such as 1M/min, 512K/s or 2G/h, not \"\""},
        {{complete, "--max-growth"}, "--max-growth needs a value"},
        {{"--json=", complete}, "--json takes a file, or - for standard output"},
        {{"--json", "-", "--csv", "-", complete}, "--csv and --json cannot both write standard output"},
        {{complete, "--json"}, "--json needs a value"},
    };
    for (const auto& [args, message] : cases) {
        RunResult r = kelvraReport(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        // The whole of standard error is compared, so a second diagnosis, or a missing hint, fails
        // as surely as a wrong one.
        EXPECT_EQ(r.err, "kelvra-report: " + message + "\nTry 'kelvra-report --help'.\n");
        // Refused before any report is begun: a reader of standard output gets nothing rather than
        // half a summary.
        EXPECT_EQ(r.out, "");
    }
}

// Options as the platform's programs take them: a value after "=" or as the
// next word, options before or after the profiles, a unique abbreviation,
// and "--" before profiles whose names look like options.
TEST(ReportCli, OptionsFollowTheCommonConvention) {
    // The profile copied here is itself named "--kb", for the last case, where only "--" tells the
    // file from the option.
    TempDir dir;
    dir.write("--kb", readFile(FIXTURES / "complete.xml"));
    // The reference for the spellings below. 1950 without a unit counts as kB and equals the
    // fixture's peak, so the run passes with a verdict in its text, and a spelling that lost the
    // budget would differ.
    const std::string expected = kelvraReport({"--kb", "--budget", "1950", fixture("complete.xml")}).out;
    // Guards the comparison: if the reference itself had dropped the budget, spellings that
    // dropped it too would still match.
    ASSERT_NE(expected.find("within the budget of 1950 kB"), std::string::npos) << expected;
    // "--k" is short for "--kb". "--budget" is taken as it stands although "--budget-each" begins
    // with it: an exact name wins over a longer one.
    const std::vector<std::string> spellings[] = {
        {"--kb", "--budget=1950", fixture("complete.xml")},
        {fixture("complete.xml"), "--budget", "1950", "--kb"},
        {"--budget", "1950", "--k", fixture("complete.xml")},
    };
    for (const auto& args : spellings) {
        RunResult r = kelvraReport(args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.out, expected) << testing::PrintToString(args);
    }
    // After the script, the first word becomes $0, the binary, and the second $1, the directory.
    // The change of directory lets the profile be named by the bare word "--kb"; with a path
    // before it, it would not look like an option. The exec makes the shell's status the report's
    // own.
    RunResult named = runCommand({"sh", "-c", "cd \"$1\" && exec \"$0\" --kb -- --kb", KELVRA_REPORT, dir.path().string()});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(named.out.starts_with("profile    --kb\ncommand    build, pid 100\n")) << named.out;
    EXPECT_NE(named.out.find("650 kB"), std::string::npos) << named.out;
}

// An output opened for writing is emptied at once, so an output that is also an input would be
// lost before it was read. The clash has to be found before anything is opened, which is why the
// file's content is compared after each refusal and not only the message.
TEST(ReportCli, OutputsNeverOverwriteAProfile) {
    TempDir dir;
    // A copy, so that a run that does overwrite its input destroys this file and not the fixture.
    const std::string profile = dir.write("p.xml", readFile(FIXTURES / "complete.xml")).string();
    const std::string other = fixture("stdout.xml");
    for (const char* option : {"--csv", "--svg", "--json"}) {
        RunResult r = kelvraReport({option, profile, profile});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "kelvra-report: " + std::string(option) + " " + profile + " would overwrite the profile " +
                             profile + "\nTry 'kelvra-report --help'.\n");
        EXPECT_EQ(readFile(profile), readFile(FIXTURES / "complete.xml"));
    }
    // The same file under another spelling, "dir/./p.xml", and as the second of two profiles.
    // Comparing the arguments as text, or looking at the first profile alone, would let it
    // through.
    RunResult r = kelvraReport({"--svg", (dir.path() / "." / "p.xml").string(), other, profile});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(readFile(profile), readFile(FIXTURES / "complete.xml"));
    // The baseline is read as well, so it is protected like the profiles, though it comes in as an
    // option's value.
    r = kelvraReport({"--json", profile, "--baseline", profile, other});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--json " + profile + " would overwrite the profile " + profile), std::string::npos) << r.err;
    EXPECT_EQ(readFile(profile), readFile(FIXTURES / "complete.xml"));
    // The profile behind standard input is a profile too.
    for (const char* option : {"--csv", "--svg", "--json"}) {
        // The input is named only "-", and the shell has opened the file behind it. The clash
        // shows only when the open input is compared with the output's file, since the two names
        // have nothing in common.
        r = runCommand({"sh", "-c", "exec \"$0\" \"$1\" \"$2\" - < \"$2\"", KELVRA_REPORT, option, profile});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_EQ(r.err, "kelvra-report: " + std::string(option) + " " + profile +
                             " would overwrite the profile on standard input\nTry 'kelvra-report --help'.\n");
        EXPECT_EQ(readFile(profile), readFile(FIXTURES / "complete.xml"));
    }
}

// A malformed document is refused as a whole, with the file and the line in the form that
// compilers use, and no figures are printed from the part before the error.
TEST(ReportCli, MalformedProfilesExitWithStatus2AndSayWhere) {
    TempDir dir;
    const std::string head = "<?xml version=\"1.0\"?>\n<profile main=\"1\">\n";
    const std::pair<std::string, std::string> cases[] = {
        {"not xml at all\n", "1: not a profile: it is not XML"},
        {"<?xml version=\"1.0\"?>\n<html/>\n", "2: not a profile: the root element is <html>"},
        {head + "<memprof time=\"1\">\n<process pid=\"1\" size=\"1\" rss=\"1\" pss=\"1\">x</process>\n</profile>\n",
         "3: the sample that starts here has no end"},
        {head + "<memprof time=\"1\">\n<process pid=\"1\" size=\"1\" rss=\"1\" "
                "pss=\"x\">x</process>\n</memprof>\n</profile>\n",
         "4: <process> has an invalid pss \"x\""},
        {head + "<memprof time=\"100\">\n</memprof>\n<memprof time=\"20\">\n</memprof>\n</profile>\n",
         "5: the sample's time 20 is before the time of the sample before it, 100"},
    };
    for (const auto& [text, message] : cases) {
        const std::string file = dir.write("bad.xml", text).string();
        RunResult r = kelvraReport({file});
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_EQ(r.err, "kelvra-report: " + file + ":" + message + "\n");
        EXPECT_EQ(r.out, "");
    }
    // A file that cannot be opened has no line to name, so the system's reason follows the path
    // directly.
    RunResult missing = kelvraReport({(dir.path() / "missing.xml").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "kelvra-report: " + (dir.path() / "missing.xml").string() + ": No such file or directory\n");
}

// A profile without its end is still reported, with status 0. The notice goes to standard error
// alone, so the text on standard output can be compared with the expected file byte by byte.
TEST(ReportCli, CutShortProfileIsReportedWithANotice) {
    TempDir dir;
    const auto file = dir.write("cut-short.xml", readFile(FIXTURES / "cut-short.xml"));
    // Run from inside the directory, so that the summary and the notice both show the bare name
    // that the expected file holds.
    RunResult r = runCommand({"sh", "-c", "cd \"$1\" && exec \"$0\" cut-short.xml", KELVRA_REPORT, dir.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, readFile(FIXTURES / "cut-short.expected"));
    EXPECT_EQ(r.err,
              "kelvra-report: cut-short.xml: the profile is incomplete (it has no end: kelvra was killed, could not "
              "write it, or is still running): 5 samples recovered\n");
}

// A background process of the command wrote to the profile's output after
// its end: the whole profile is read, and the text is said.
TEST(ReportCli, TextAfterTheProfilesEndIsSaid) {
    TempDir dir;
    // The text comes after the closing tag, where a strict XML reader would refuse the document.
    // The output must equal the one for the untouched fixture: the extra line costs a notice and
    // changes no figure.
    dir.write("complete.xml", readFile(FIXTURES / "complete.xml") + "daemon: listening on 8080\n");
    RunResult r = runCommand({"sh", "-c", "cd \"$1\" && exec \"$0\" complete.xml", KELVRA_REPORT, dir.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readFile(FIXTURES / "complete.expected"));
    EXPECT_EQ(r.err, "kelvra-report: complete.xml: text follows the profile's end; it was not read\n");
}

// The same from kelvra itself: the command leaves a process behind that
// writes to the document's output once kelvra has ended it.
TEST(ReportCli, ABackgroundProcessWritingAfterTheProfileLeavesItReadable) {
    TempDir dir;
    const auto profile = dir.path() / "p.xml";
    // The outer shell opens the file once, and kelvra, the command and its background subshell
    // inherit it with one shared position, so the late line lands after the document and not over
    // its start. Without -q, kelvra's closing notice would go to the same output and spoil the
    // exact ending checked below.
    RunResult run = runCommand({"sh", "-c", "exec \"$0\" -q -i 20 sh -c '(sleep 0.3; echo late) &' > \"$1\"", KELVRA,
                                profile.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The process left behind writes when it likes: waited for, not timed.
    for (int i = 0; i < 3000 && !readFile(profile).ends_with("late\n"); ++i) usleep(10000);
    // Makes sure of the situation that the test is about: the late line stands directly after the
    // closing tag. If it came earlier, inside the document, the report below would be reading
    // something else.
    ASSERT_TRUE(readFile(profile).ends_with("</profile>\nlate\n")) << readFile(profile);
    RunResult r = kelvraReport({profile.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kelvra-report: " + profile.string() + ": text follows the profile's end; it was not read\n");
}

// A profile cut anywhere inside a sample (a full disk, `head -c`) is read up
// to its last whole sample.
TEST(ReportCli, ProfileCutInsideASampleKeepsTheWholeSamples) {
    TempDir dir;
    const std::string text = readFile(FIXTURES / "complete.xml");
    // How many samples lie complete before the cut being tried; the report has to recover exactly
    // that many.
    size_t whole = 0;
    for (size_t start = text.find("<memprof"); start != std::string::npos; start = text.find("<memprof", start + 1)) {
        // Three cuts for each sample: inside its opening tag (five characters, "<memp"), directly
        // after the line break that ends the tag's line, and eleven characters into the next line.
        // None of them reaches the sample's end, so the count expected is the same for all three.
        for (size_t into : {size_t{5}, text.find('\n', start) + 1 - start, text.find('\n', start) + 12 - start}) {
            const std::string file = dir.write("cut.xml", text.substr(0, start + into)).string();
            // Fed through standard input, so the notice names "standard input" rather than a path.
            RunResult r = runCommand({"sh", "-c", "exec \"$0\" - < \"$1\"", KELVRA_REPORT, file});
            EXPECT_EQ(r.status, 0) << start + into << ": " << r.err;
            // The first round cuts before any sample is whole: that is no error either, and reads
            // "0 samples recovered". Only a count of one takes the singular.
            EXPECT_EQ(r.err, "kelvra-report: standard input: the profile is incomplete (it has no end: kelvra was "
                             "killed, could not write it, or is still running): " +
                                 std::to_string(whole) + (whole == 1 ? " sample" : " samples") + " recovered\n")
                << start + into;
            EXPECT_NE(r.out.find("\nsamples    " + std::to_string(whole)), std::string::npos) << r.out;
        }
        // Counted after its cuts have been tried, because the next round starts at the following
        // sample and so takes in the whole of this one.
        ++whole;
    }
    // Shows that the loop really went through the fixture's five samples; a changed tag would
    // otherwise leave it with nothing to check.
    EXPECT_EQ(whole, 5u);
}

TEST(ReportCli, ReadsStandardInput) {
    RunResult r = runCommand({"sh", "-c", "exec \"$0\" - < \"$1\"", KELVRA_REPORT, fixture("stdout.xml")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = readFile(FIXTURES / "stdout.expected");
    // The expected file was made for a named profile. Its first line, up to but not including the
    // line break, gives way to the "-" that standard input is shown as.
    expected.replace(0, expected.find('\n'), "profile    -");
    EXPECT_EQ(r.out, expected);
}

// The verdict decides the status: 1 when the peak is above the limit, 0 otherwise. A peak equal to
// the limit passes, so 1950 kB against 1950 passes with 0 kB to spare and against 1949 fails by 1
// kB.
TEST(ReportCli, BudgetGatesOnThePeakPss) {
    const std::string complete = fixture("complete.xml");     // peak Pss 1950 kB
    const std::string stdoutVariant = fixture("stdout.xml");  // peak Pss 4096 kB
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string verdict;
    };
    // Units are powers of 1024: 1M is 1024 kB, exceeded by 1950 - 1024 = 926 kB. The two peaks
    // together are 1950 + 4096 = 6046 kB, 5.9 MiB, which leaves 2146 kB of 8M. The huge peak,
    // 8589934592 TiB, is 2^63 kB, the edge of a signed 64-bit count, and must not wrap to a
    // negative figure that passes. A profile without samples counts as 0 kB.
    const Case cases[] = {
        {{"--budget", "1949", complete}, 1, complete + ": peak Pss 1950 kB exceeds the budget of 1949 kB by 1 kB"},
        {{"--budget", "1950", complete},
         0,
         complete + ": peak Pss 1950 kB is within the budget of 1950 kB, 0 kB to spare"},
        {{"--budget", "1M", complete}, 1, complete + ": peak Pss 1.9 MiB exceeds the budget of 1.0 MiB by 926 kB"},
        {{"--kb", "--budget=2M", complete},
         0,
         complete + ": peak Pss 1950 kB is within the budget of 2048 kB, 98 kB to spare"},
        {{"--budget-each", "2M", complete, stdoutVariant},
         1,
         complete + ": peak Pss 1.9 MiB is within the budget of 2.0 MiB, 98 kB to spare\n" + stdoutVariant +
             ": peak Pss 4.0 MiB exceeds the budget of 2.0 MiB by 2.0 MiB"},
        // Of several profiles, the job's: without start times, the sum of their peaks.
        {{"--budget", "8M", complete, stdoutVariant},
         0,
         "the job of 2 profiles (the sum of their peaks: they cannot be aligned): peak Pss 5.9 MiB is within the "
         "budget of 8.0 MiB, 2.1 MiB to spare"},
        {{"--budget", "512m", complete}, 0, complete + ": peak Pss 1.9 MiB is within the budget of 512.0 MiB, 510.1 MiB to spare"},
        {{"--budget", "0.5K", complete}, 1, complete + ": peak Pss 1.9 MiB exceeds the budget of 1 kB by 1.9 MiB"},
        {{"--budget", "1G", fixture("huge-figures.xml")},
         1,
         fixture("huge-figures.xml") + ": peak Pss 8589934592.00 TiB exceeds the budget of 1.00 GiB by "
                                       "8589934592.00 TiB"},
        {{"--budget", "1T", complete}, 0, complete + ": peak Pss 1.9 MiB is within the budget of 1.00 TiB, 1024.00 GiB to spare"},
        {{"--budget", "1G", fixture("no-samples.xml")},
         0,
         fixture("no-samples.xml") + ": peak Pss 0 kB is within the budget of 1.00 GiB, 1.00 GiB to spare"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvraReport(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        // The verdict is set off by an empty line and is the last thing printed, so it can be
        // taken from the end of the output whatever the length of the summary.
        EXPECT_TRUE(r.out.ends_with("\n\n" + c.verdict + "\n")) << r.out;
    }
}

// A CSV reader as spreadsheets read it: quoted fields may hold commas,
// doubled quotes and line breaks.
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    // Starts with one row of one empty field, so there is a field to append to from the first
    // character on. A comma opens the next field and a line break the next row.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Tested before the single quote: a doubled one inside a quoted field stands for one quote
        // and leaves the field open. Traced on "a""b" with its outer quotes: open, a, a literal
        // quote, b, close, which gives a"b. Taken as two single quotes, the pair would close and
        // reopen the field and the character would be lost.
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            rows.back().back() += '"';
            ++i;
        } else if (c == '"') {
            // The quote that opens or closes a field only switches the state and is not part of
            // the value. While it is on, commas and line breaks fall through to the last branch
            // and are kept as text.
            quoted = !quoted;
        } else if (!quoted && c == ',') {
            rows.back().emplace_back();
        } else if (!quoted && c == '\n') {
            rows.emplace_back(1);
        } else {
            rows.back().back() += c;
        }
    }
    // The line break that ends the last record has opened one more row with a single empty field,
    // which is no record. Text without a final line break keeps its last row, and empty text gives
    // no rows at all.
    if (rows.back() == std::vector<std::string>(1)) rows.pop_back();
    return rows;
}

TEST(ReportCli, CsvReadsBackAsTheRecords) {
    TempDir dir;
    const std::string csv = (dir.path() / "p.csv").string();
    RunResult r = kelvraReport({"--csv", csv, fixture("complete.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = parseCsv(readFile(csv));
    ASSERT_EQ(rows.size(), 1u + 15u);  // the header, then every record of the five samples
    // The figures that the document lacks are empty fields.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"time_s", "pid", "name", "size_kb", "rss_kb", "pss_kb", "thread",
                                                 "uss_kb", "swap_kb", "command_line", "phase"}));
    EXPECT_EQ(rows[1],
              (std::vector<std::string>{"0.001000", "100", "build", "1000", "400", "300", "0", "", "", "", ""}));
    // A thread has a row of its own, with its name in braces and 1 in the thread column. Whoever
    // adds up a sample's rows has to leave these out, since the process's row covers them.
    EXPECT_EQ(rows[11],
              (std::vector<std::string>{"0.201000", "202", "{cc}", "2400", "1500", "1300", "1", "", "", "", ""}));
    // The sample taken after the command's end still lists it, with figures of 0, and the CSV
    // keeps that row: it holds the records as they were read, without judging them.
    EXPECT_EQ(rows[15], (std::vector<std::string>{"0.401000", "100", "build", "0", "0", "0", "0", "", "", "", ""}));

    // Writes to the path of the first run, so the old table must be replaced and not added to.
    r = kelvraReport({"--csv", csv, fixture("escaped-names.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    rows = parseCsv(readFile(csv));
    std::vector<std::string> names;
    for (size_t i = 1; i < rows.size(); ++i) {
        // A comma, quote or line break that was written without quoting would change the number of
        // fields here, before the names are even compared.
        ASSERT_EQ(rows[i].size(), rows[0].size());
        names.push_back(rows[i][2]);
    }
    // Line breaks, a tab, a quote with a comma and an empty name come back unchanged, while a byte
    // that is not UTF-8 arrives as U+FFFD. That literal is split after \xBD because the "b" of
    // "byte" is a hexadecimal digit and would otherwise be taken into the escape.
    EXPECT_EQ(names, (std::vector<std::string>{"a&b <x>", "{a&b <x>}", "tab\tname", "new\nline\r", "caf\xC3\xA9",
                                               "bad\xEF\xBF\xBD"
                                               "byte",
                                               "\"q',", ""}));
}

TEST(ReportCli, CsvOfAMalformedProfileIsRemoved) {
    TempDir dir;
    const std::string csv = (dir.path() / "p.csv").string();
    // The last sample's time goes backwards: refused once every other sample has gone to the CSV.
    std::string text = readFile(FIXTURES / "complete.xml");
    // Put before the closing tag, so the document stays well formed and only the order of the
    // times is wrong: 0 follows 401000.
    text.insert(text.rfind("</profile>"), "<memprof time=\"0\">\n</memprof>\n");
    const auto bad = dir.write("bad.xml", text);
    RunResult r = kelvraReport({"--csv", csv, bad.string()});
    EXPECT_EQ(r.status, 2);
    // Rows had already been written when the error was met. Left in place, the file would look
    // like a complete table of a shorter run.
    EXPECT_FALSE(std::filesystem::exists(csv));
}

// A position in the drawing's own units. As SVG has it, y grows downwards, so a larger amount of
// memory has a smaller y.
struct Point {
    double x, y;
};

// Reads the "x,y x,y ..." list of a polyline or polygon. It stops at the first text that does not
// fit, so a damaged list comes back short and not as an error; callers have to check the number of
// points.
std::vector<Point> points(const std::string& attribute) {
    std::vector<Point> result;
    std::istringstream in(attribute);
    Point p{};
    char comma = 0;
    while (in >> p.x >> comma >> p.y) result.push_back(p);
    return result;
}

// The first element of that name whose class attribute is exactly the given one, or null. An
// element with several classes does not match. The pointer leads into the caller's vector and
// lasts only as long as that does.
const XmlElement* find(const std::vector<XmlElement>& elements, const std::string& name, const std::string& cls) {
    for (const XmlElement& e : elements)
        if (e.name == name && e.attributes.count("class") && e.attributes.at("class") == cls) return &e;
    return nullptr;
}

// Counts by the same rule as find, the whole class attribute, so the two agree on what belongs to
// a class.
size_t count(const std::vector<XmlElement>& elements, const std::string& name, const std::string& cls) {
    return static_cast<size_t>(std::count_if(elements.begin(), elements.end(), [&](const XmlElement& e) {
        return e.name == name && e.attributes.count("class") && e.attributes.at("class") == cls;
    }));
}

// The points lie where the data puts them: x grows with time from the plot's
// left edge, and the height above its bottom edge is proportional to memory.
void expectPlotted(const std::vector<Point>& plotted, const XmlElement& plot, const std::vector<long>& timesUs,
                   const std::vector<long>& kb) {
    // Stops this helper before it indexes past the shorter list. An ASSERT leaves only the
    // function it stands in, so the calling test goes on with its other checks.
    ASSERT_EQ(plotted.size(), kb.size());
    const double left = std::stod(plot.attributes.at("x"));
    const double bottom = std::stod(plot.attributes.at("y")) + std::stod(plot.attributes.at("height"));
    // The scale of the height is taken from the largest value, which keeps the divisor away from 0
    // and the rounding of the coordinates small in proportion.
    const size_t peak = static_cast<size_t>(std::max_element(kb.begin(), kb.end()) - kb.begin());
    // Both scales come from the drawing itself, so no size of the plot is fixed here. The last
    // time and the largest value must not be 0. For Pss, the first sample then has to stand at
    // 300/1950 of the peak's height, about 15%.
    const double perUs = (plotted.back().x - left) / static_cast<double>(timesUs.back());
    const double perKb = (bottom - plotted[peak].y) / static_cast<double>(kb[peak]);
    for (size_t i = 0; i < kb.size(); ++i) {
        EXPECT_NEAR(plotted[i].x, left + perUs * static_cast<double>(timesUs[i]), 0.11) << i;
        EXPECT_NEAR(plotted[i].y, bottom - perKb * static_cast<double>(kb[i]), 0.11) << i;
    }
}

TEST(ReportCli, SvgPlotsTheTotalsOverTime) {
    TempDir dir;
    const std::string svg = (dir.path() / "p.svg").string();
    RunResult r = kelvraReport({"--svg", svg, "--top", "2", fixture("complete.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(svg);
    // The document must be well formed as a whole before single elements are looked up in it.
    ASSERT_EQ(xmlError(text), "");
    const std::vector<XmlElement> elements = xmlElements(text);
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].name, "svg");

    const XmlElement* plot = find(elements, "rect", "plot");
    const XmlElement* pss = find(elements, "polyline", "pss");
    const XmlElement* rss = find(elements, "polyline", "rss");
    // The pointers are used without a check from here on, so a missing element has to end the
    // test.
    ASSERT_TRUE(plot && pss && rss);
    // The sample times in microseconds. The first is 1000 and not 0, so the line starts a little
    // to the right of the plot's left edge.
    const std::vector<long> times = {1000, 101000, 201000, 301000, 401000};
    expectPlotted(points(pss->attributes.at("points")), *plot, times, {300, 1200, 1950, 1800, 0});
    std::vector<Point> rssPoints = points(rss->attributes.at("points"));
    // expectPlotted takes the scale from the line that it is given, so it passes for two lines
    // drawn to different scales. The comparison after it, of the Rss peak at index 3 with the Pss
    // peak at index 2, is what ties them together.
    expectPlotted(rssPoints, *plot, times, {400, 1500, 2300, 2800, 0});
    // Both on one scale: Rss at its peak stands higher than Pss at its peak.
    EXPECT_LT(rssPoints[3].y, points(pss->attributes.at("points"))[2].y);

    // cc and ld, the largest peaks, stacked; then the rest of the tree (build) up to the total.
    EXPECT_EQ(count(elements, "polygon", "stack"), 3u);
    // The top layer's upper edge is the total.
    auto topLayer =
        std::find_if(elements.rbegin(), elements.rend(), [](const XmlElement& e) { return e.name == "polygon"; });
    // The search ran from the end, so this is the last polygon of the document, the one drawn over
    // the others.
    ASSERT_NE(topLayer, elements.rend());
    std::vector<Point> stackTop = points(topLayer->attributes.at("points"));
    std::vector<Point> pssPoints = points(pss->attributes.at("points"));
    // A layer's outline runs along its upper edge and returns along its lower one, with one point
    // per sample each way. The first half is the upper edge.
    ASSERT_EQ(stackTop.size(), 2 * pssPoints.size());
    for (size_t i = 0; i < pssPoints.size(); ++i) {
        // Compared exactly: both numbers are read from text, and equal coordinates in the file
        // give equal doubles. A tolerance would hide a total that was summed or rounded in another
        // way than the line.
        EXPECT_EQ(stackTop[i].x, pssPoints[i].x);
        EXPECT_EQ(stackTop[i].y, pssPoints[i].y);
    }
    const XmlElement* peak = find(elements, "circle", "peak");
    ASSERT_TRUE(peak);
    // Index 2 is the sample at 201000 microseconds with the peak of 1950 kB, which the label gives
    // as 1.9 MiB at 0.20 s.
    EXPECT_NEAR(std::stod(peak->attributes.at("cx")), pssPoints[2].x, 0.11);
    std::string texts;
    for (const XmlElement& e : elements)
        if (e.name == "text") texts += e.text + "\n";
    for (const char* label : {"Memory of build (pid 100)", "peak 1.9 MiB at 0.20 s", "Pss total",
                              "Rss total (upper bound)", "cc (200)", "ld (300)", "other processes"})
        EXPECT_NE(texts.find(label), std::string::npos) << label << " in\n" << texts;
}

TEST(ReportCli, SvgOfSeveralProfilesHasOneLineEach) {
    TempDir dir;
    const std::string svg = (dir.path() / "p.svg").string();
    RunResult r = kelvraReport({"--svg", svg, fixture("complete.xml"), fixture("stdout.xml"), fixture("escaped-names.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<XmlElement> elements = xmlElements(readFile(svg));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(count(elements, "polyline", "pss"), 3u);
    // With several profiles only Pss is drawn, one line and one peak mark for each; the Rss line
    // belongs to the drawing of a single profile.
    EXPECT_EQ(count(elements, "polyline", "rss"), 0u);
    EXPECT_EQ(count(elements, "circle", "peak"), 3u);
}

// Standard output that cannot be written is an error with its reason, as a
// file would be; "-" as an output is standard output, and the summary then
// goes to standard error.
TEST(ReportCli, StandardOutputIsCheckedAndMayTakeAnOutput) {
    const std::string complete = fixture("complete.xml");
    for (const char* options : {"", "--budget 2G", "--csv -", "--svg -"}) {
        // Writing to /dev/full fails with "No space left on device". $1 stands without quotes on
        // purpose, so that "--budget 2G" splits into two words and the empty string into none.
        RunResult r = runCommand({"sh", "-c", "exec \"$0\" $1 \"$2\" > /dev/full", KELVRA_REPORT, options, complete});
        // The budget of 2G is met, which alone would give 0, but a report that could not be
        // delivered must not pass for a gate that was.
        EXPECT_EQ(r.status, 2) << options;
        // Only the end is compared: where "-" is an output, the summary has gone to standard error
        // before the message.
        EXPECT_TRUE(r.err.ends_with("kelvra-report: standard output: No space left on device\n")) << options << r.err;
    }

    RunResult csv = kelvraReport({"--csv", "-", "--budget", "1M", fixture("old-thread-order.xml")});
    EXPECT_EQ(csv.status, 0);
    // The rows keep the document's order. In the second sample, sh stands between cmd and cmd's
    // threads, and it is not moved to group them.
    EXPECT_EQ(csv.out,
              "time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb,command_line,phase\n"
              "0.001000,40,cmd,900,400,320,0,,,,\n"
              "0.001000,41,{cmd},900,400,320,1,,,,\n"
              "0.101000,40,cmd,900,400,320,0,,,,\n"
              "0.101000,30,sh,600,380,320,0,,,,\n"
              "0.101000,41,{cmd},900,400,320,1,,,,\n"
              "0.101000,42,{cmd},900,400,320,1,,,,\n");
    EXPECT_TRUE(csv.err.starts_with("profile    " + fixture("old-thread-order.xml") + "\n")) << csv.err;
    // The peak adds the processes and leaves the threads out: in the second sample cmd and sh give
    // 320 + 320 = 640 kB, and the two {cmd} rows add nothing. From the 1024 kB of 1M, 384 remain.
    EXPECT_TRUE(csv.err.ends_with(": peak Pss 640 kB is within the budget of 1.0 MiB, 384 kB to spare\n")) << csv.err;

    RunResult svg = kelvraReport({"--svg", "-", complete});
    EXPECT_EQ(svg.status, 0);
    EXPECT_EQ(xmlError(svg.out), "");
    EXPECT_TRUE(svg.err.starts_with("profile    " + complete + "\n")) << svg.err;
}

// A read that lasts over a second shows how far it has got on standard error,
// on one line cleared at its end, when that is a terminal; and nothing at all
// when it is not. The profile comes through a pipe that pauses.
TEST(ReportCli, LongReadsShowTheirProgressOnATerminalOnly) {
    // The first 300 bytes, a pause longer than the second after which progress is due, then the
    // rest from byte 301. Standard error goes to the path in $2, which is how each run below gets
    // a terminal or something else. The pipeline's status is that of its last command, the report.
    const std::string slow = "(head -c 300 \"$1\"; sleep 1.2; tail -c +301 \"$1\") | exec \"$0\" - 2>\"$2\"";
    const std::string expected = kelvraReport({fixture("complete.xml")}).out.substr(std::string("profile    ").size());
    // The summary as standard input gives it: the path between the heading and the first line
    // break is replaced by "-", and the rest is the same.
    const std::string summary = "profile    -" + expected.substr(expected.find('\n'));

    // /dev/stderr passes on the stream that the runner collects, which is not a terminal. The
    // pause is the same as below, so silence here comes from the kind of the stream and not from a
    // fast read.
    RunResult piped = runCommand({"sh", "-c", slow, KELVRA_REPORT, fixture("complete.xml"), "/dev/stderr"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(piped.out, summary);

    // The test keeps the master side of a pseudo-terminal. O_NOCTTY stops it from becoming the
    // test's controlling terminal, and O_CLOEXEC keeps the master out of the programs it starts.
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // The slave side can be opened by its path only after both this call and unlockpt.
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    RunResult watched = runCommand({"sh", "-c", slow, KELVRA_REPORT, fixture("complete.xml"), ptsname(terminal)});
    std::string shown;
    char buffer[4096];
    // Reads what the terminal holds after the command has ended. With no process left on the slave
    // side, Linux fails the read once the data is used up, and that ends the loop.
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
    close(terminal);
    EXPECT_EQ(watched.status, 0);
    EXPECT_EQ(watched.out, summary);
    const std::string line = "kelvra-report: reading standard input: 1 kB";
    EXPECT_TRUE(shown.starts_with("\r" + line)) << testing::PrintToString(shown);
    // Clearing means going back to the start, writing as many spaces as the line had characters,
    // and going back again, so the next output starts on a blank line. What was shown between the
    // first line and this end is left open.
    EXPECT_TRUE(shown.ends_with("\r" + std::string(line.size(), ' ') + "\r")) << testing::PrintToString(shown);
}

TEST(ReportCli, SvgThatCannotBeWrittenIsAnError) {
    RunResult r = kelvraReport({"--svg", "/no/such/dir/p.svg", fixture("complete.xml")});
    EXPECT_EQ(r.status, 2);
    // The output's directory is not created, and the system's reason follows the path as it does
    // for a profile that cannot be opened.
    EXPECT_EQ(r.err, "kelvra-report: /no/such/dir/p.svg: No such file or directory\n");
}

TEST(ReportCli, TheProfilerDoesNotLoadTheReadersXmlLibrary) {
    RunResult r = runCommand({"ldd", KELVRA});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("libxml2"), std::string::npos) << r.out;
    // Gives the check before it its weight: ldd does list the library for a program that uses it,
    // so its absence from the profiler's list means something.
    EXPECT_NE(runCommand({"ldd", KELVRA_REPORT}).out.find("libxml2"), std::string::npos);
}

TEST(ReportCli, ReportsOnARealProfile) {
    TempDir dir;
    const std::string profile = (dir.path() / "demo.xml").string();
    RunResult run = kelvra({"-o", profile, "-i", "50", DEMO, "4", "100"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = (dir.path() / "demo.svg").string();
    RunResult r = kelvraReport({"--svg", svg, "--top", "3", profile});
    EXPECT_EQ(r.status, 0) << r.err;
    // An empty standard error also says that the profile was complete, since a missing end would
    // bring a notice.
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\ncommand    kelvra-demo, pid "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  demo-child ("), std::string::npos) << r.out;
    EXPECT_EQ(xmlError(readFile(svg)), "");

    // A real renderer draws it without a complaint.
    const auto png = dir.path() / "demo.png";
    RunResult rendered = runCommand({"rsvg-convert", "-o", png.string(), svg});
    EXPECT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_EQ(rendered.err, "");
    // The eight bytes that start every PNG file, so the renderer has written an image and not
    // merely ended with status 0.
    EXPECT_TRUE(readFile(png).starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(ReportCli, BaselineComparesTheRunsAndGatesOnTheirShare) {
    const std::string base = fixture("complete.xml");    // peak Pss 1950 kB
    const std::string next = fixture("baseline-new.xml");  // peak Pss 2145 kB: +10% exactly
    RunResult r = kelvraReport({"--baseline", base, next});
    ASSERT_EQ(r.status, 0) << r.err;
    // The report of the new run comes first and unchanged, as it is without a baseline; the
    // comparison follows after an empty line.
    std::string expected = kelvraReport({next}).out + "\n" + readFile(FIXTURES / "baseline.expected");
    // The 23 characters replaced are the heading, 11 with its spaces, and the 12 of
    // "complete.xml": the expected file holds the bare name, the output the path that was given.
    expected.replace(expected.find("baseline   complete.xml"), 23, "baseline   " + base);
    EXPECT_EQ(r.out, expected);

    struct Case {
        std::vector<std::string> budgets;
        int status;
        std::string verdicts;
    };
    const std::string on = next + ": peak Pss 2145 kB is +10.0% on the baseline's 1950 kB, ";
    // 2145 is 1950 times 1.1 exactly, so a limit of 10% is met. At 9.99% the limit is 2144.8 kB,
    // and the small excess is shown as 1 kB and not as 0. A share may be given without its sign.
    // When one of two budgets fails, the status is 1 although the other is met.
    const Case cases[] = {
        {{"+10%"}, 0, on + "within the budget of +10%"},                 // at the limit
        {{"+10.01%"}, 0, on + "within the budget of +10.01%"},           // just under it
        {{"+9.99%"}, 1, on + "over the budget of +9.99% by 1 kB"},       // just over it
        {{"10%", "2M"}, 1,
         next + ": peak Pss 2145 kB exceeds the budget of 2048 kB by 97 kB\n" + on + "within the budget of +10%"},
        {{"3M", "+20%"}, 0,
         next + ": peak Pss 2145 kB is within the budget of 3072 kB, 927 kB to spare\n" + on +
             "within the budget of +20%"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--kb", "--baseline", base, next};
        // Each budget goes to the front, so the command line has them in reverse: "2M" before
        // "10%", but "+20%" before "3M". The verdicts put the size first in both cases, so their
        // order does not depend on the order of the options.
        for (const std::string& budget : c.budgets) args.insert(args.begin(), {"--budget", budget});
        RunResult gated = kelvraReport(args);
        EXPECT_EQ(gated.status, c.status) << testing::PrintToString(args);
        EXPECT_TRUE(gated.out.ends_with("\n\n" + c.verdicts + "\n")) << gated.out;
    }
}

TEST(ReportCli, GrowthGatesOnItsRate) {
    const std::string linear = fixture("growth-linear.xml");    // 6100 kB/min after the warm-up
    const std::string plateau = fixture("growth-plateau.xml");  // 721 kB/min, levelling off
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string verdict;
    };
    // Rates of any unit are brought to one: 6M/min is 6144 kB/min and passes 6100, while 100K/s is
    // 6000 and does not. 1K/h is so little that it is shown as 0.0, yet growth of 0 stays within
    // it. Too few samples to fit a line is not a failure. The ended leak gives 990 x 60 = 59400
    // kB/min, 58.0 MiB.
    const Case cases[] = {
        {{"--max-growth", "6M/min", linear}, 0, "Pss grows 6.0 MiB/min (r\xC2\xB2 1.00) after the warm-up, within the limit of 6.0 MiB/min"},
        {{"--max-growth", "100K/s", linear}, 1, "Pss grows 6.0 MiB/min (r\xC2\xB2 1.00) after the warm-up, over the limit of 5.9 MiB/min"},
        {{"--max-growth", "1M/min", plateau}, 0, "Pss grows 721.2 kB/min (r\xC2\xB2 0.91) after the warm-up, within the limit of 1.0 MiB/min"},
        {{"--max-growth", "700K/min", plateau}, 1, "Pss grows 721.2 kB/min (r\xC2\xB2 0.91) after the warm-up, over the limit of 700.0 kB/min"},
        // Once the climb is over, it holds still.
        {{"--warmup", "420", "--max-growth", "1K/h", plateau}, 0, "Pss grows 0.0 kB/min (r\xC2\xB2 1.00) after the warm-up, within the limit of 0.0 kB/min"},
        {{"--warmup=600.5", "--max-growth", "1K/h", plateau}, 0, "too few samples after the warm-up to measure growth against the limit of 0.0 kB/min"},
        // A leak of 990 kB/s for 70 s, then the sample that lists the ended
        // command with figures 0: it stays out of the fit.
        {{"--warmup", "60", "--max-growth", "1M/min", fixture("leak-ended.xml")}, 1,
         "Pss grows 58.0 MiB/min (r\xC2\xB2 1.00) after the warm-up, over the limit of 1.0 MiB/min"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvraReport(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        // The profile comes last in each command line, and its path begins the verdict.
        EXPECT_TRUE(r.out.ends_with("\n\n" + c.args.back() + ": " + c.verdict + "\n")) << r.out;
    }
    // The summary names steady growth only.
    EXPECT_NE(kelvraReport({linear}).out.find("\ngrowth     +6.0 MiB/min"), std::string::npos);
    // The plateau has a rate too, and the gate above applies to it; but its climb levels off, so
    // the summary does not present it as growth.
    EXPECT_EQ(kelvraReport({plateau}).out.find("\ngrowth"), std::string::npos);
}

// A program that leaks 10 MiB/s for 5 s, sampled every second: the last
// sample, taken once it has ended, is no part of its growth.
TEST(ReportCli, GrowthGateFailsARealLeak) {
    TempDir dir;
    const std::string profile = (dir.path() / "p.xml").string();
    RunResult run = kelvra({"-q", "-o", profile, "-i", "1000", WORKLOAD, "leak", "5000", "10"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The limit is a tenth of the leak's nominal rate, so a machine that slows it several times
    // over still gets the verdict expected here.
    RunResult r = kelvraReport({"--max-growth", "60M/min", profile});
    EXPECT_EQ(r.status, 1) << r.out;
    // 600 MiB/min; a loaded machine may slow the leak, never make it a line that fits badly.
    EXPECT_NE(r.out.find(": Pss grows "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MiB/min (r\xC2\xB2 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ngrowth     +"), std::string::npos) << r.out;  // steady, and shown
}

nlohmann::json parseJson(const std::string& text) {
    // Without exceptions, text that does not parse gives a discarded value, and the check after it
    // fails with the text shown instead of an exception that hides it.
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << text;
    return json;
}

// A process whose memory could not be read is no process of 0 kB: the
// peak, the verdicts and the JSON say that it is not counted.
TEST(ReportCli, UnreadableProcessesAreNamedBesideThePeakAndTheVerdicts) {
    const std::string profile = fixture("unreadable.xml");
    // The JSON takes standard output, so the summary and the verdicts are looked for on standard
    // error. Both gates pass on the figures that could be read; the caveat is what tells the user
    // that they do not cover everything.
    RunResult r = kelvraReport({"--budget", "10M", "--max-growth", "1M/min", "--json", "-", profile});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same words end the budget's verdict and the growth's, so each line carries the caveat
    // even when it is read alone.
    const std::string notCounted = ", not counting passwd (820) and sudo (821), whose memory could not be read\n";
    EXPECT_NE(r.err.find("\n             348 kB  sh (100)\nnot read   passwd (820) and sudo (821): their memory could "
                         "not be read and is not counted\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": peak Pss 348 kB is within the budget of 10.0 MiB, 9.7 MiB to spare" + notCounted),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(": too few samples after the warm-up to measure growth against the limit of 1.0 MiB/min" +
                         notCounted),
              std::string::npos)
        << r.err;
    const nlohmann::json json = parseJson(r.out);
    EXPECT_EQ(json["profiles"][0]["unreadable"],
              nlohmann::json::parse(R"([{"pid": 820, "name": "passwd"}, {"pid": 821, "name": "sudo"}])"));
    EXPECT_EQ(json["profiles"][0]["peak_pss"]["processes"].size(), 1u);  // sh alone
    // Null, where 0 would claim a measurement that was never made.
    EXPECT_EQ(json["profiles"][0]["processes"][1]["peak_pss_kb"], nullptr);
    // The message in the JSON is the line of the text without its line break, caveat included, so
    // a program that shows only the message loses nothing.
    EXPECT_EQ(json["budgets"][0]["message"].get<std::string>() + "\n",
              profile + ": peak Pss 348 kB is within the budget of 10.0 MiB, 9.7 MiB to spare" + notCounted);
    // A profile of the first format marks nothing: its zeros are figures.
    EXPECT_TRUE(parseJson(kelvraReport({"--json", "-", fixture("complete.xml")}).out)["profiles"][0]["unreadable"]
                    .empty());
}

// As user nobody, a profile of a setuid program (a copy of the workload)
// that holds 25 MiB: its memory is not counted, and the report says so
// rather than passing the budget in silence.
TEST(ReportCli, ASetuidProgramProfiledByNobodyIsNamedAsNotRead) {
    TempDir dir;
    // The profile is written by user 65534, who needs the right to create files in this directory.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto holder = dir.path() / "holder";
    std::filesystem::copy_file(WORKLOAD, holder);
    // The call replaces the mode as a whole, giving 4755. The copy belongs to the user who runs
    // the test, so when nobody starts it its effective user differs from its real one, and the
    // kernel then refuses nobody a look at its memory.
    std::filesystem::permissions(holder, std::filesystem::perms::set_uid | std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const std::string profile = (dir.path() / "p.xml").string();
    // The supplementary groups are dropped as well, or a group of the test's user could still open
    // what this run must be refused.
    RunResult run = runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KELVRA, "-q", "-o",
                                profile, "-i", "100", holder.string(), "leak", "1000", "25"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Said although -q is given, which silences notices and not warnings.
    EXPECT_NE(run.err.find("kelvra: cannot read the memory of "), std::string::npos) << run.err;
    RunResult r = kelvraReport({"--budget", "10M", profile});
    // The budget is 10M and the program holds 25 MiB, yet the status is 0: what could not be read
    // is not counted. The checks below make sure that the text says so.
    EXPECT_EQ(r.status, 0) << r.out;
    // Named "holder", then "leak" once it runs: a first sample may show either.
    const std::string pid = std::to_string(parseDocument(readFile(profile)).main);
    const size_t notRead = r.out.find("\nnot read   ");
    ASSERT_NE(notRead, std::string::npos) << r.out;
    // The one line without its line breaks: it starts after the break that the search matched, and
    // its length leaves out that break and the one that ends it.
    const std::string line = r.out.substr(notRead + 1, r.out.find('\n', notRead + 1) - notRead - 1);
    EXPECT_NE(line.find("leak (" + pid + ")"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" memory could not be read and is not counted")) << line;
    EXPECT_NE(r.out.find(" is within the budget of 10.0 MiB, 10.0 MiB to spare"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("leak (" + pid + "), whose memory could not be read\n")) << r.out;
    // The kernel's figure of the largest process holds what the samples could not: no sampling miss.
    EXPECT_EQ(r.out.find("try -i"), std::string::npos) << r.out;
}

// Null only for a command never seen; an empty name is a name.
TEST(ReportCli, JsonCommandIsNullOnlyWhenItWasNeverSeen) {
    const nlohmann::json json =
        parseJson(kelvraReport({"--json", "-", fixture("empty-command.xml"), fixture("no-samples.xml")}).out);
    EXPECT_EQ(json["profiles"][0]["command"], "");
    EXPECT_TRUE(json["profiles"][1]["command"].is_null());
}

TEST(ReportCli, JsonReadsBackAsTheReportsData) {
    TempDir dir;
    const std::string file = (dir.path() / "r.json").string();
    const std::string base = fixture("complete.xml"), next = fixture("baseline-new.xml");
    const std::vector<std::string> args = {"--baseline", base, "--budget", "+10%", "--budget", "2M",
                                           "--max-growth", "1M/min", next};
    std::vector<std::string> toFile = args;
    // Added at the front of a copy, so the two runs compared below differ in this option and in
    // nothing else.
    toFile.insert(toFile.begin(), {"--json", file});
    RunResult r = kelvraReport(toFile);
    EXPECT_EQ(r.status, 1) << r.err;  // over the 2 MiB budget
    EXPECT_EQ(r.out, kelvraReport(args).out);  // the text as without JSON
    const nlohmann::json json = parseJson(readFile(file));

    ASSERT_EQ(json["profiles"].size(), 1u);
    const nlohmann::json& p = json["profiles"][0];
    EXPECT_EQ(p["file"], next);
    EXPECT_EQ(p["command"], "build");
    EXPECT_EQ(p["main_pid"], 500);
    EXPECT_EQ(p["complete"], true);
    EXPECT_EQ(p["samples"], 5);
    // From the first sample at 0.002 s to the last at 0.502 s.
    EXPECT_DOUBLE_EQ(p["duration_s"].get<double>(), 0.5);
    // The gaps between the five samples are 150, 150, 150 and 50 ms. The median keeps the short
    // last one, taken at the command's end, from shifting the figure, as a mean would.
    EXPECT_EQ(p["median_interval_ms"], 150);
    EXPECT_EQ(p["peak_pss"]["kb"], 2145);
    EXPECT_DOUBLE_EQ(p["peak_pss"]["time_s"].get<double>(), 0.452);
    // The processes at the moment of the peak, largest first; they add up to it: 1495 + 650 =
    // 2145.
    EXPECT_EQ(p["peak_pss"]["processes"],
              nlohmann::json::parse(R"([{"pid": 700, "name": "ld", "pss_kb": 1495},
                                        {"pid": 500, "name": "build", "pss_kb": 650}])"));
    EXPECT_EQ(p["peak_rss"]["kb"], 3000);
    EXPECT_EQ(p["peak_size"]["kb"], 5100);  // the thread's figures are not added
    ASSERT_EQ(p["processes"].size(), 5u);
    // The second thread raises the count to 2 and gets no entry of its own. What the first format
    // does not record, such as Uss, the parent or the start, is null and not 0.
    EXPECT_EQ(p["processes"][2], nlohmann::json::parse(R"({"pid": 601, "name": "cc", "peak_rss_kb": 1100,
        "peak_pss_kb": 900, "peak_uss_kb": null, "peak_swap_kb": null, "first_s": 0.152, "last_s": 0.302,
        "threads": 2, "ppid": null, "start_s": null, "command_line": null})"));
    EXPECT_TRUE(p["peak_uss"].is_null());  // a document of the first format has no Uss
    // The command ran from 0.002 to 0.452 s (the sample at 0.502 s lists it
    // ended): after the warm-up (0.045 s), the samples at 0.15, 0.30 and 0.45 s.
    ASSERT_TRUE(p["growth"].is_object());
    EXPECT_EQ(p["growth"]["samples"], 3);
    // A tenth of the 0.45 s for which the command ran; the sample that lists it as ended does not
    // lengthen the run.
    EXPECT_DOUBLE_EQ(p["growth"]["warmup_s"].get<double>(), 0.045);
    // Here only the presence of the keys is checked; JsonGrowthHoldsTheFit checks values, on
    // profiles made to have a known slope.
    for (const char* key : {"from_s", "to_s", "pss_kb_per_min", "r2", "rise_kb", "steady", "significant", "processes"})
        EXPECT_TRUE(p["growth"].contains(key)) << key;

    const nlohmann::json& b = json["baseline"];
    EXPECT_EQ(b["profile"]["file"], base);
    EXPECT_EQ(b["profile"]["peak_pss"]["kb"], 1950);
    EXPECT_EQ(b["peak_pss"], nlohmann::json::parse(R"({"baseline_kb": 1950, "new_kb": 2145, "change_kb": 195,
        "change_percent": 10.0})"));
    EXPECT_EQ(b["peak_rss"]["change_kb"], 200);
    // Compared exactly, so the change has to be written as 0.1. Plain subtraction of the doubles
    // 0.5 and 0.4 gives 0.09999999999999998 and would fail.
    EXPECT_EQ(b["duration"], nlohmann::json::parse(R"({"baseline_s": 0.4, "new_s": 0.5, "change_s": 0.1})"));
    // A name that only the new run has: its baseline is null, and all of its 200 kB count as
    // change.
    EXPECT_EQ(b["names"][1], nlohmann::json::parse(R"({"name": "as", "baseline_kb": null, "new_kb": 200,
        "change_kb": 200})"));
    EXPECT_EQ(b["names"].size(), 4u);

    ASSERT_EQ(json["budgets"].size(), 3u);
    // The sizes come first, then the shares, then the growth, although "+10%" was given before
    // "2M". Each kind has fields of its own for its limit, so a reader has to look at "kind"
    // first.
    EXPECT_EQ(json["budgets"][0]["kind"], "size");
    EXPECT_EQ(json["budgets"][0]["limit_kb"], 2048);
    EXPECT_EQ(json["budgets"][0]["peak_pss_kb"], 2145);
    EXPECT_EQ(json["budgets"][0]["exceeded"], true);
    EXPECT_EQ(json["budgets"][1]["kind"], "relative");
    EXPECT_EQ(json["budgets"][1]["limit_percent"], 10.0);
    EXPECT_EQ(json["budgets"][1]["change_percent"], 10.0);
    EXPECT_EQ(json["budgets"][1]["exceeded"], false);
    EXPECT_EQ(json["budgets"][2]["kind"], "growth");
    EXPECT_EQ(json["budgets"][2]["limit_kb_per_min"], 1024.0);
    EXPECT_TRUE(json["budgets"][2]["pss_kb_per_min"].is_number());
    // Each verdict's message is its line of the text.
    for (const auto& verdict : json["budgets"])
        EXPECT_NE(r.out.find("\n" + verdict["message"].get<std::string>() + "\n"), std::string::npos) << verdict;
    // The same value as the exit status, for a reader who has only the file.
    EXPECT_EQ(json["status"], 1);
}

// The growth's values, not only its keys: a steady climb that the summary
// shows, and one that levels off, which it does not.
TEST(ReportCli, JsonGrowthHoldsTheFit) {
    const nlohmann::json linear = parseJson(kelvraReport({"--json", "-", fixture("growth-linear.xml")}).out);
    // The figures hang together: 6100 kB/min over the 54 s from 6 to 60 give a rise of 5490 kB,
    // and the two processes account for it, 6000 + 100 in rate and 5400 + 90 in rise. The warm-up
    // is a tenth of the 60 s.
    EXPECT_EQ(linear["profiles"][0]["growth"], nlohmann::json::parse(R"({"warmup_s": 6.0, "from_s": 6.0,
        "to_s": 60.0, "samples": 10, "pss_kb_per_min": 6100.0, "r2": 1.0, "rise_kb": 5490, "steady": true,
        "significant": true, "processes": [
            {"pid": 10, "name": "server", "pss_kb_per_min": 6000.0, "rise_kb": 5400},
            {"pid": 12, "name": "helper", "pss_kb_per_min": 100.0, "rise_kb": 90}]})"));

    const nlohmann::json plateau = parseJson(kelvraReport({"--json", "-", fixture("growth-plateau.xml")}).out);
    const nlohmann::json& growth = plateau["profiles"][0]["growth"];
    EXPECT_DOUBLE_EQ(growth["warmup_s"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(growth["from_s"].get<double>(), 60.0);
    EXPECT_DOUBLE_EQ(growth["to_s"].get<double>(), 600.0);
    EXPECT_EQ(growth["samples"], 10);
    EXPECT_NEAR(growth["pss_kb_per_min"].get<double>(), 721.212, 0.001);
    EXPECT_NEAR(growth["r2"].get<double>(), 0.915, 0.001);
    // The fitted rate over the time it covers, 721.212 x 540 / 60 = 6490.9, rounded to whole kB.
    EXPECT_EQ(growth["rise_kb"], 6491);
    // A fit of 0.915 is not enough to call the climb steady, though its rate is well above 0. The
    // rate stays in the document, so a program may judge it by its own rule.
    EXPECT_EQ(growth["steady"], false);
    EXPECT_EQ(growth["significant"], false);
    EXPECT_EQ(growth["processes"], nlohmann::json::parse(R"([{"pid": 20, "name": "service",
        "pss_kb_per_min": 721.212, "rise_kb": 6491}])"));
}

TEST(ReportCli, JsonOnStandardOutputStandsAlone) {
    RunResult r = kelvraReport({"--json", "-", fixture("escaped-names.xml"), fixture("no-samples.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json json = parseJson(r.out);  // nothing but the document
    EXPECT_TRUE(r.err.starts_with("profile    " + fixture("escaped-names.xml") + "\n")) << r.err;  // the text
    ASSERT_EQ(json["profiles"].size(), 2u);
    std::vector<std::string> names;
    for (const auto& row : json["profiles"][0]["processes"]) names.push_back(row["name"]);
    // The order of the document, one entry for each process. The thread "{a&b <x>}", which has
    // rows in the CSV of the same profile, is missing here because threads only count towards
    // their process.
    EXPECT_EQ(names, (std::vector<std::string>{"a&b <x>", "tab\tname", "new\nline\r", "caf\xC3\xA9",
                                               "bad\xEF\xBF\xBD" "byte", "\"q',", ""}));
    const nlohmann::json& empty = json["profiles"][1];
    EXPECT_EQ(empty["samples"], 0);
    // No sample means no peak: null, although the budget's verdict treats such a profile as 0 kB.
    EXPECT_TRUE(empty["peak_pss"].is_null());
    EXPECT_TRUE(empty["growth"].is_null());
    EXPECT_TRUE(json["baseline"].is_null());
    // An empty list and not null, so a reader can loop over it without asking first; the baseline,
    // a single object, is null when there is none.
    EXPECT_EQ(json["budgets"], nlohmann::json::array());
    EXPECT_EQ(json["status"], 0);
}

// The view and the trace are checked in depth on their own (ViewTest.cpp,
// browser/html-view.mjs); here, the binary writes them where it is told.
TEST(ReportCli, HtmlAndTraceGoWhereTheyAreAsked) {
    TempDir dir;
    const std::string html = (dir.path() / "view.html").string(), trace = (dir.path() / "t.json").string();
    // The budget of 1K is exceeded, so the status is 1, and both files have to be written all the
    // same: a failed gate is when they are needed.
    RunResult r = kelvraReport({"--html", html, "--trace", trace, "--budget", "1K", fixture("complete.xml")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.starts_with("profile    ")) << r.out;
    const std::string page = readFile(html);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << page.substr(0, 100);
    EXPECT_NE(page.find("\"exceeded\": true"), std::string::npos) << "the verdict is in the page's data";
    // A counter per process record, and a name and a lifetime for each of the three processes.
    EXPECT_EQ(parseJson(readFile(trace))["traceEvents"].size(), 8u + 2 * 3u);

    // On standard output, alone; the summary goes to standard error.
    RunResult out = kelvraReport({"--html", "-", fixture("complete.xml")});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(out.err.starts_with("profile    ")) << out.err;
}

TEST(ReportCli, CompressedProfilesReadByTheirContent) {
    TempDir dir;
    const std::string plain = fixture("stdout.xml");
    const std::string expected = kelvraReport({plain}).out;
    // The second name does not end in .gz although its content is compressed, so the name cannot
    // be what decides.
    for (const char* name : {"p.xml.gz", "p.xml"}) {
        const std::string file = (dir.path() / name).string();
        ASSERT_EQ(runCommand({"sh", "-c", "gzip -c \"$0\" > \"$1\"", plain, file}).status, 0);
        RunResult r = kelvraReport({file});
        EXPECT_EQ(r.status, 0) << r.err;
        // Apart from the name in the first line, the report equals that of the plain file.
        EXPECT_EQ(r.out, "profile    " + file + expected.substr(expected.find('\n')));
    }
    RunResult piped = runCommand({"sh", "-c", "gzip -c \"$1\" | exec \"$0\" -", KELVRA_REPORT, plain});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "profile    -" + expected.substr(expected.find('\n')));

    // Cut short: what comes through, with the notice.
    const std::string whole = readFile(dir.path() / "p.xml.gz");
    // Gzip data ends with eight bytes of checksum and length, so a cut of 40 takes these and some
    // of the compressed data before them. It is treated like a plain profile cut short: status 0
    // and the notice.
    const std::string cut = dir.write("cut.xml.gz", whole.substr(0, whole.size() - 40)).string();
    RunResult shortened = kelvraReport({cut});
    EXPECT_EQ(shortened.status, 0) << shortened.err;
    EXPECT_NE(shortened.err.find(cut + ": the profile is incomplete"), std::string::npos) << shortened.err;

    // Corrupt: refused, with the reason.
    std::string bytes = readFile(dir.path() / "p.xml.gz");
    // The last eight bytes are the checksum and then the length, four bytes each, so the sixth
    // from the end belongs to the checksum. The exclusive or with a value other than 0 is sure to
    // change it, whatever it was.
    bytes[bytes.size() - 6] = static_cast<char>(bytes[bytes.size() - 6] ^ 0x55);  // the checksum
    const std::string corrupt = dir.write("corrupt.xml.gz", bytes).string();
    RunResult refused = kelvraReport({corrupt});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "kelvra-report: " + corrupt + ": the compressed data is corrupt (incorrect data check)\n");
    // The data unpacks in full before the checksum proves it wrong, so the report must hold its
    // output back until the end has been checked.
    EXPECT_EQ(refused.out, "");
}

TEST(ReportCli, SvgOfABaselineHasBothRuns) {
    TempDir dir;
    const std::string svg = (dir.path() / "b.svg").string();
    RunResult r = kelvraReport({"--svg", svg, "--baseline", fixture("complete.xml"), fixture("baseline-new.xml")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<XmlElement> elements = xmlElements(readFile(svg));
    EXPECT_EQ(count(elements, "polyline", "pss"), 2u);
    EXPECT_EQ(count(elements, "circle", "peak"), 2u);
    std::string texts;
    for (const XmlElement& e : elements)
        if (e.name == "text") texts += e.text + "\n";
    // The line break belongs to the match: the label has to end with this word, and longer text
    // that merely contains it does not count.
    EXPECT_NE(texts.find("baseline\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("this run\n"), std::string::npos) << texts;
    // The new run's peak, 2145 kB at 0.452 s, is labelled and not only marked.
    EXPECT_NE(texts.find("peak 2.1 MiB at 0.45 s"), std::string::npos) << texts;
}

// What a document says once of each process: the summary shows the command
// lines with --wide and the names together with --by-name; CSV and JSON
// carry the same.
// The CSV's last column is the phase of each row's sample, as the marks of
// the document begin them, with --by-name too.
TEST(ReportCli, CsvCarriesThePhases) {
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName);
        std::vector<std::string> args = {"--csv", "-", fixture("phases.xml")};
        if (byName) args.insert(args.begin(), "--by-name");
        RunResult r = kelvraReport(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::pair<std::string, std::string>> phases;  // of each row: its time and phase
        const auto rows = parseCsv(r.out);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].back(), "phase");
        for (size_t i = 1; i < rows.size(); ++i) {
            // An empty phase must still be written as a field; a row that ended early would make
            // back() return another column.
            ASSERT_EQ(rows[i].size(), rows[0].size());
            phases.emplace_back(rows[i].front(), rows[i].back());
        }
        // A row before the first mark has no phase, and a mark holds until the next one: "load
        // data" covers two samples. Both modes are held to the same six rows, so a second process
        // of one name in a sample of the fixture would break one of them, because --by-name would
        // merge the two.
        EXPECT_EQ(phases, (std::vector<std::pair<std::string, std::string>>{{"0.001000", ""},
                                                                            {"0.101000", "load data"},
                                                                            {"0.101000", "load data"},
                                                                            {"0.201000", "load data"},
                                                                            {"0.201000", "load data"},
                                                                            {"0.301000", "link <script>"}}));
    }
    // Without marks the column is there, and empty.
    RunResult none = kelvraReport({"--csv", "-", fixture("complete.xml")});
    ASSERT_EQ(none.status, 0) << none.err;
    const auto rows = parseCsv(none.out);
    EXPECT_EQ(rows[0].back(), "phase");
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].back(), "") << i;
}

TEST(ReportCli, ProcessFactsAndNamesTogether) {
    const std::string profile = fixture("processes-format2.xml");
    RunResult r = kelvraReport({"--by-name", "--wide", profile});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string expected = readFile(FIXTURES / "processes-format2.expected");
    EXPECT_EQ(r.out, "profile    " + profile + expected.substr(expected.find('\n')));

    RunResult csv = kelvraReport({"--csv", "-", profile});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = parseCsv(csv.out);
    ASSERT_EQ(rows.size(), 10u);
    // Counted from the end: the phase is last and the command line stands before it.
    const size_t commandLine = rows[0].size() - 2;
    EXPECT_EQ(rows[0][commandLine], "command_line");
    // The command line holds quotes and a comma, which come back as they were only if the field
    // was quoted and its quotes doubled.
    EXPECT_EQ(rows[3], (std::vector<std::string>{"0.100000", "11", "cc1plus", "9000", "3000", "2000", "0", "1500",
                                                 "0", "cc1plus -quiet a.c -o \"a,1.s\"", ""}));
    // The command line stands in the process's first row alone. A reader who filters the rows by
    // time has to look it up by the process's id.
    EXPECT_EQ(rows[6][commandLine], "");  // the process's later rows
    RunResult names = kelvraReport({"--csv", "-", "--by-name", profile});
    ASSERT_EQ(names.status, 0) << names.err;
    // One row for a name in a sample: its two processes with their three threads, and the sums of
    // their figures. There is no pid and no command line, since those differ within a name.
    EXPECT_EQ(parseCsv(names.out)[3], (std::vector<std::string>{"0.100000", "cc1plus", "2", "3", "17000", "5500",
                                                                "3000", "2400", "0", ""}));

    RunResult json = kelvraReport({"--json", "-", "--by-name", profile});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json p = parseJson(json.out)["profiles"][0];
    EXPECT_EQ(p["processes"][3]["pid"], 13);
    EXPECT_EQ(p["processes"][3]["ppid"], 10);
    EXPECT_DOUBLE_EQ(p["processes"][3]["start_s"].get<double>(), 0.25);
    EXPECT_EQ(p["processes"][3]["command_line"], "cc1plus -quiet c.c");
    // Here the count is 3, the processes of that name over the whole profile, where the CSV's row
    // has the 2 of one sample. The peak is that of the sum within a sample, the 3000 kB at 0.1 s
    // seen above, and not the sum of each process's own peak.
    EXPECT_EQ(p["by_name"][0], nlohmann::json::parse(R"({"name": "cc1plus", "processes": 3, "threads": 3,
        "peak_pss_kb": 3000, "peak_time_s": 0.1})"));
}

}  // namespace
