// Runs the kelvra binary on real commands.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

TEST(Usage, WithoutCommandPrintsUsageAndForksNothing) {
    const std::string usage = "Usage: " + KELVRA +
                              " [-o outputfile] [-i interval] [-d seconds] [-m size] [-a] [-e] [-q] [-t] [--classic] [--] "
                              "<command> [args...]\n"
                              "       " + KELVRA + " [-o outputfile] [-i interval] [-d seconds] [-q] [-t] [--classic] -p pid\n";
    struct Case {
        std::vector<std::string> args;
        std::string why;  // the line before the usage, if any
    };
    const std::vector<Case> cases = {
        {{}, ""}, {{"-o", "out.xml"}, ""}, {{"-i", "500"}, ""}, {{"-i", "10", "-o", "-i"}, ""}, {{"--"}, ""},
        {{"-o"}, "kelvra: -o needs a value\n"}, {{"-i"}, "kelvra: -i needs a value\n"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvra(c.args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.why + usage);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists("out.xml"));
}

TEST(Options, WordsUpToTheCommandAreOptionsAndTheRestBelongToIt) {
    TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    struct Case {
        std::vector<std::string> args;
        std::string command;  // as the child announces it
    };
    const std::vector<Case> cases = {
        {{"-o", file, "echo", "-o", "1"}, "echo"},
        {{"-i", "-o", "-o", file, "true"}, "true"},  // an option takes the next word, whatever it is
        {{"-i", "100", "-i", "fast", "-o", file, "true"}, "true"},
        {{"-i", "-5", "-o", file, "true"}, "true"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvra(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_NE(r.err.find("Running Command: " + c.command + "\nArg[0]: " + c.command + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(xmlError(readFile(file)), "");
    }
    RunResult echo = kelvra({"-o", file, "echo", "-o", "1"});
    EXPECT_EQ(echo.out, "-o 1\nChild has finished...");
    EXPECT_NE(echo.err.find("Arg[1]: -o\nArg[2]: 1\n"), std::string::npos);
}

TEST(Options, OptionLikeWordsBecomeTheCommand) {
    for (const char* word : {"-ofile", "-o=out.xml"}) {
        RunResult r = kelvra({word});
        EXPECT_EQ(r.status, 127) << word;
        EXPECT_NE(r.err.find(std::string("Running Command: ") + word + "\n"), std::string::npos);
    }
}

TEST(Options, DoubleDashEndsTheOptions) {
    RunResult r = kelvra({"-i", "10", "--", "sh", "-c", "echo \"$0\"", "-o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n-o\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Running Command: sh\n"), std::string::npos) << r.err;
    RunResult dash = kelvra({"--", "--"});
    EXPECT_EQ(dash.status, 127);
    EXPECT_NE(dash.err.find("Running Command: --\n"), std::string::npos) << dash.err;
    EXPECT_EQ(kelvra({"--"}).status, 1);
}

TEST(Options, IntervalThatIsNotAPlainNumberIsConvertedWithAWarning) {
    TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    RunResult r = kelvra({"-i", "1s", "-o", file, "true"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("kelvra: -i \"1s\" is not a whole number of milliseconds: the interval is 1 ms\n"))
        << r.err;
    EXPECT_TRUE(parseDocument(readFile(file)).complete);
}

// The current format marks its version, says which records are threads
// and carries the run's facts; --classic writes the first format alone.
TEST(Profile, CurrentFormatByDefaultAndTheFirstWithClassic) {
    TempDir dir;
    for (bool classic : {false, true}) {
        SCOPED_TRACE(classic);
        const std::string file = (dir.path() / "doc.xml").string();
        std::vector<std::string> args = {"-o", file, "-i", "50"};
        if (classic) args.push_back("--classic");
        args.insert(args.end(), {WORKLOAD, "named", "200", "worker"});
        RunResult r = kelvra(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(file);
        EXPECT_EQ(structureError(text), "") << text;
        const std::vector<std::string> all = lines(text);
        ASSERT_GE(all.size(), 2u);
        const std::string start = "<profile main=\"" + std::to_string(parseDocument(text).main) + "\"";
        if (classic)
            EXPECT_EQ(all[1], start + ">");
        else
            EXPECT_TRUE(all[1].starts_with(start + " format=\"2\" kelvra=\"" + KELVRA_VERSION_TEXT +
                                           "\" interval=\"50\" host=\""))
                << all[1];
        for (const char* added : {" thread=\"1\"", " uss=\"", " swap=\""})
            EXPECT_EQ(text.find(added) == std::string::npos, classic) << added;
    }
}

// The profile's start is taken before the command is forked, on a tick of
// the clock that /proc gives process starts in: the command starts at it or
// after it, and before its first sample. A start between two ticks would
// show the command before the profile now and then: several runs.
TEST(Profile, TheCommandNeverStartsBeforeTheProfile) {
    TempDir dir;
    const std::string file = (dir.path() / "doc.xml").string();
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        RunResult r = kelvra({"-q", "-o", file, "-i", "20", "sh", "-c", "sleep 0.05"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(file);
        const Document doc = parseDocument(text);
        ASSERT_FALSE(doc.samples.empty()) << text;
        std::optional<long> commandStart;
        for (const XmlElement& element : xmlElements(text))
            if (element.name == "proc" && element.attributes.at("pid") == std::to_string(doc.main))
                commandStart = std::stol(element.attributes.at("start"));
        ASSERT_TRUE(commandStart) << text;
        EXPECT_GE(*commandStart, 0) << text;
        EXPECT_LE(*commandStart, doc.samples.front().time) << text;
    }
}

TEST(Profile, DemoWorkloadListsCommandThenThreadsThenChild) {
    TempDir dir;
    const auto file = dir.path() / "demo.xml";
    RunResult r = kelvra({"-o", file.string(), "-i", "50", DEMO, "6", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Child has finished...");
    const std::string text = readFile(file);
    ASSERT_EQ(xmlError(text), "");
    Document doc = parseDocument(text);
    ASSERT_TRUE(doc.complete);
    ASSERT_GE(doc.samples.size(), 3u);

    size_t full = 0;
    long lastTime = -1;
    for (const Sample& sample : doc.samples) {
        EXPECT_GT(sample.time, lastTime);
        lastTime = sample.time;
        ASSERT_FALSE(sample.rows.empty());
        const Row& main = sample.rows[0];
        EXPECT_EQ(main.pid, doc.main);
        EXPECT_EQ(main.name, "kelvra-demo");  // the first sample already shows the command
        if (sample.rows.size() < 3) continue;
        ++full;
        // The command, then its thread (sharing its figures) and its child.
        // Children follow the /proc listing, by id: a child whose id wrapped
        // below the command's comes before the thread.
        ASSERT_EQ(sample.rows.size(), 3u);
        const bool childFirst = sample.rows[1].name == "demo-child";
        const Row& thread = sample.rows[childFirst ? 2 : 1];
        const Row& child = sample.rows[childFirst ? 1 : 2];
        EXPECT_EQ(thread.name, "{kelvra-demo}");
        EXPECT_EQ(thread.rss, main.rss);
        EXPECT_EQ(thread.pss, main.pss);
        EXPECT_EQ(thread.size, main.size);
        EXPECT_EQ(child.name, "demo-child");
        EXPECT_EQ(childFirst, child.pid < main.pid);
        EXPECT_GT(child.rss, 0);
        EXPECT_GE(main.rss, main.pss);
        EXPECT_GE(main.size, main.rss);
    }
    EXPECT_GE(full, 2u);
}

TEST(Profile, OnStandardOutputTheNoticePrecedesTheProfileEnd) {
    RunResult r = kelvra({"-i", "20", "sh", "-c", "echo hello; sleep 0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("<?xml version=\"1.0\"?>\n<profile main=\""));
    // The exact figures, known only at the end, come before the notice,
    // which stands right before the end line, as in the first format.
    EXPECT_NE(r.out.find("</memprof>\n<exact largest_rss="), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("/>\nChild has finished...</profile>\n")) << r.out;
    EXPECT_NE(r.out.find("\nhello\n"), std::string::npos);
}

// The command reads what kelvra was given on standard input.
TEST(Profile, TheCommandReadsKelvrasStandardInput) {
    TempDir dir;
    const auto input = dir.write("words.txt", "pear\napple\nfig\n");
    const auto file = dir.path() / "p.xml";
    RunResult r =
        runCommand({"sh", "-c", "exec \"$0\" -q -o \"$1\" sort < \"$2\"", KELVRA, file.string(), input.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "apple\nfig\npear\n");
    EXPECT_TRUE(parseDocument(readFile(file)).complete);
}

TEST(Profile, CommandStatusDoesNotMatter) {
    for (const char* script : {"exit 3", "exit 127", "kill -9 $$"}) {
        RunResult r = kelvra({"-i", "10", "sh", "-c", script});
        EXPECT_EQ(r.status, 0) << script;
        std::string doc = r.out;
        doc.erase(doc.find("Child has finished..."), 21);
        EXPECT_EQ(xmlError(doc), "") << script;
    }
}

TEST(Profile, HostileCommandNameComesBackEscaped) {
    TempDir dir;
    const auto link = dir.path() / ")a<b&c\"'d)";  // becomes the command's name
    std::filesystem::create_symlink("/bin/sleep", link);
    const auto file = dir.path() / "doc.xml";
    RunResult r = kelvra({"-o", file.string(), "-i", "20", link.string(), "0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(file);
    ASSERT_EQ(xmlError(text), "");
    Document doc = parseDocument(text);
    ASSERT_FALSE(doc.samples.empty());
    for (const Sample& sample : doc.samples) {
        ASSERT_FALSE(sample.rows.empty());
        EXPECT_EQ(sample.rows[0].name, ")a&lt;b&amp;c&quot;&apos;d)");
    }
}

// Standard output and error on one file: the child's diagnostics come after
// the document's start, never before its declaration.
TEST(Profile, DiagnosticsComeAfterTheDocumentHasBegun) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    for (int run = 0; run < 10; ++run) {
        RunResult r = runCommand({"sh", "-c", "exec \"$0\" -i 50 true > \"$1\" 2>&1", KELVRA, file.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string text = readFile(file);
        EXPECT_EQ(xmlError(text), "") << text;
        const size_t start = text.find("\n<profile main=\"");
        EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\"?>\n")) << text;
        EXPECT_GT(text.find("Running Command: true\nArg[0]: true\n"), start) << text;
    }
    // With standard error closed, the document is not the child's standard error.
    RunResult closed = runCommand({"sh", "-c", "exec \"$0\" -i 50 -o \"$1\" true 2>&-", KELVRA, file.string()});
    EXPECT_EQ(closed.status, 0);
    const std::string text = readFile(file);
    EXPECT_EQ(structureError(text), "") << text;
    EXPECT_TRUE(parseDocument(text).complete);
}

// The pause ends when the command does: the last sample is taken then.
TEST(Profile, EndsWhenTheCommandEndsNotAfterThePause) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    const auto start = std::chrono::steady_clock::now();
    // A pause so long that only an end that wakes it ends the run in half of it.
    RunResult r = kelvra({"-o", file.string(), "-i", "60000", "sleep", "0.2"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 30s);
    Document doc = parseDocument(readFile(file));
    EXPECT_TRUE(doc.complete);
    ASSERT_EQ(doc.samples.size(), 2u);
    EXPECT_GE(doc.samples[1].time, 200000);
    // The command has ended: its record alone, without memory.
    ASSERT_EQ(doc.samples[1].rows.size(), 1u);
    EXPECT_EQ(doc.samples[1].rows[0].pid, doc.main);
    EXPECT_EQ(doc.samples[1].rows[0].rss, 0);
}

// A /proc of another pid namespace names other processes under the same ids.
TEST(Profile, ProcOfAnotherPidNamespaceIsRefusedBeforeTheCommand) {
    if (runCommand({"unshare", "--pid", "--fork", "true"}).status != 0)
        GTEST_SKIP() << "no new pid namespace here (unshare needs root)";
    TempDir dir;
    const auto file = dir.path() / "n.xml";
    const auto marker = dir.path() / "ran";
    RunResult r = runCommand({"unshare", "--pid", "--fork", KELVRA, "-o", file.string(), "touch", marker.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("kelvra: /proc is not the proc file system of kelvra's pid namespace")) << r.err;
    EXPECT_NE(r.err.find("unshare --pid --fork --mount-proc"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(file));
    // With a /proc of its own, in a mount namespace of its own, the same command is profiled.
    RunResult own = runCommand({"unshare", "--pid", "--fork", "--mount-proc", KELVRA, "-o", file.string(), "-i", "20",
                                "touch", marker.string()});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_TRUE(std::filesystem::exists(marker));
    Document doc = parseDocument(readFile(file));
    EXPECT_TRUE(doc.complete);
    ASSERT_FALSE(doc.samples.empty());
    EXPECT_EQ(doc.samples[0].rows.at(0).name, "touch");
}

// The tree's Pss summed over one sample's processes (the workload has no
// threads), at its largest.
long peakPss(const Document& doc) {
    long peak = 0;
    for (const Sample& sample : doc.samples) {
        long total = 0;
        for (const Row& row : sample.rows) total += row.pss;
        peak = std::max(peak, total);
    }
    return peak;
}

// 32 children share their parent's 256 MiB copy-on-write, and end 0.2 ms
// apart while the tree is read; then as many are forked 0.2 ms apart, again
// and again. A sample never counts a shared page twice: the peak stays
// near what the tree held while it held still.
TEST(SharedMemory, PeakCountsNoPageTwiceWhileSharersComeAndGo) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-q", "-i", "2", "-o", file.string(), WORKLOAD, "sharers", "1500", "256", "32", "200"},
                         {.timeout = 60s});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("still ")) << r.out;
    const long still = std::stol(r.out.substr(6));
    EXPECT_GE(still, 256 * 1024);
    const Document doc = parseDocument(readFile(file));
    ASSERT_TRUE(doc.complete);
    EXPECT_GT(doc.samples.size(), 10u);
    const long peak = peakPss(doc);
    EXPECT_LE(peak, still * 108 / 100) << "peak " << peak << " kB, the tree holding still " << still << " kB";
    EXPECT_GE(peak, still * 95 / 100) << "peak " << peak << " kB, the tree holding still " << still << " kB";
    std::cout << "sharers coming and going: peak Pss " << peak << " kB, the tree holding still " << still << " kB, "
              << doc.samples.size() << " samples\n";
}

TEST(ExecFailure, StatusFromThePipeAndADocumentWithoutSamples) {
    TempDir dir;
    const auto plain = dir.write("not-executable", "#!/bin/sh\n");
    const auto script = dir.write("script", "#!/no/such/sh\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    struct Case {
        std::string command;
        int status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no-such-command-here", 127, "no-such-command-here: No such file or directory"},
        {plain.string(), 126, plain.string() + ": Permission denied"},
        {dir.path().string(), 126, dir.path().string() + ": Permission denied (it is a directory)"},
        {script.string(), 127,
         script.string() + ": No such file or directory (the interpreter that its first line names, /no/such/sh, "
                           "is missing)"},
    };
    for (const Case& c : cases) {
        RunResult r = kelvra({c.command});
        EXPECT_EQ(r.status, c.status) << c.command;
        EXPECT_NE(r.err.find("ERROR EXECVE: " + c.reason + "\n"), std::string::npos) << r.err;
        std::vector<std::string> doc = lines(r.out);
        ASSERT_EQ(doc.size(), 3u) << r.out;
        EXPECT_EQ(doc[0], "<?xml version=\"1.0\"?>");
        EXPECT_TRUE(doc[1].starts_with("<profile main=\""));
        EXPECT_EQ(doc[2], "</profile>");
    }
}

TEST(Faults, OutputThatCannotBeOpenedStopsBeforeTheCommand) {
    TempDir dir;
    const auto marker = dir.path() / "ran";
    RunResult r = kelvra({"-o", "/no/such/dir/out.xml", "touch", marker.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvra: /no/such/dir/out.xml: No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The name is made once the command's process exists; a name that cannot be
// opened still runs nothing.
TEST(OutputName, TemplateNamesTheFileAfterWhereAndWhatRan) {
    TempDir dir;
    const RunResult r = kelvra({"-q", "-o", (dir.path() / "mem-%j-%r-%h-%p.xml").string(), "sh", "-c", "echo $$"},
                               {.extraEnv = {"OMPI_COMM_WORLD_RANK=3", "PMI_RANK=9", "SLURM_JOB_ID=77"}});
    ASSERT_EQ(r.status, 0) << r.err;
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string pid = r.out.substr(0, r.out.find('\n'));
    const auto file = dir.path() / ("mem-77-3-" + std::string(host) + "-" + pid + ".xml");
    ASSERT_EQ(xmlError(readFile(file)), "") << file;
    // The document's start says the same.
    const std::map<std::string, std::string> start = xmlElements(readFile(file)).at(0).attributes;
    EXPECT_EQ(start.at("rank"), "3");
    EXPECT_EQ(start.at("job"), "77");
    EXPECT_EQ(start.at("host"), host);

    const auto marker = dir.path() / "ran";
    const RunResult missing = kelvra({"-o", (dir.path() / "no" / "%p.xml").string(), "touch", marker.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(": No such file or directory\n"), std::string::npos) << missing.err;
    const RunResult unknown = kelvra({"-o", (dir.path() / "%x.xml").string(), "touch", marker.string()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("%x names nothing"), std::string::npos) << unknown.err;
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The document could not be started: the command never runs.
TEST(Faults, OutputThatCannotBeWrittenRunsNothing) {
    TempDir dir;
    const auto marker = dir.path() / "ran";
    RunResult r = kelvra({"-o", "/dev/full", "sh", "-c", "echo ran > " + marker.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvra: /dev/full: No space left on device\n");
    // The child would have been released by kelvra's exit.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Faults, FailedWriteMidRunEndsTheProfilerAndLeavesTheCommand) {
    TempDir dir;
    const auto pidFile = dir.path() / "pid";
    // The reader goes away after the first few hundred bytes.
    RunResult r = runCommand({"bash", "-c",
                              "\"$0\" -i 20 sh -c 'echo $$ > " + pidFile.string() +
                                  "; exec sleep 30' | head -c 300 >/dev/null; exit ${PIPESTATUS[0]}",
                              KELVRA},
                             {.timeout = 20s});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kelvra: standard output: Broken pipe\n"), std::string::npos) << r.err;
    // The command was not waited for; end it.
    for (int i = 0; i < 400 && readFile(pidFile).empty(); ++i) std::this_thread::sleep_for(5ms);
    const std::string pid = readFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(kill(std::stoi(pid), SIGKILL), 0);  // still running
}

TEST(Faults, FailedForkIsAnError) {
    RunResult r = kelvra({"true"}, {.extraEnv = {"LD_PRELOAD=" FAIL_FORK_LIB,
                                                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvra: Fork Error: Resource temporarily unavailable\n");
    EXPECT_EQ(r.out, "");
}

TEST(Faults, IgnoredSigchldStillEnds) {
    RunResult r = kelvra({"-i", "10", "sleep", "0.2"}, {.ignoreSigchld = true, .timeout = 20s});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("/>\nChild has finished...</profile>\n")) << r.out;
}

TEST(Signals, StopSignalsCloseTheDocumentAndExitWith128PlusSignal) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        const auto file = dir.path() / "doc.xml";
        RunResult r = kelvra({"-o", file.string(), "-i", "20", "sleep", "30"}, {.whileRunning = [&](pid_t pid) {
                                 EXPECT_TRUE(awaitSamples(file, 2));
                                 kill(pid, sig);
                             }});
        EXPECT_EQ(r.status, 128 + sig) << sig;
        const std::string text = readFile(file);
        EXPECT_EQ(xmlError(text), "") << sig;
        Document doc = parseDocument(text);
        EXPECT_TRUE(doc.complete);
        EXPECT_EQ(r.out, "");  // the command has not finished
        kill(doc.main, SIGKILL);  // it was left running
    }
}

// The command starts with the signal mask and the ignored signals that
// kelvra started with, whatever kelvra blocks for itself: Control-C reaches
// the whole job, and `nohup kelvra ...` runs a command that ignores SIGHUP.
TEST(Signals, TheCommandStartsWithKelvrasOriginalMaskAndIgnoredSignals) {
    struct Case {
        const char* what;
        std::vector<int> blocked;
        std::string traps;  // the signals to ignore, as sh's trap names them
    };
    const Case cases[] = {
        {"nothing blocked or ignored", {}, ""},
        {"SIGUSR1 and SIGTERM blocked", {SIGUSR1, SIGTERM}, ""},
        {"SIGHUP ignored, as nohup does", {}, "HUP"},
        {"SIGINT ignored and SIGHUP blocked", {SIGHUP}, "INT"},
    };
    TempDir dir;
    const std::string file = (dir.path() / "p.xml").string();
    const std::vector<std::string> grep = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    for (const Case& c : cases) {
        // Blocked in this thread, whose mask the forked child inherits.
        sigset_t blocked, original;
        sigemptyset(&blocked);
        for (int sig : c.blocked) sigaddset(&blocked, sig);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &original), 0);
        auto run = [&](std::vector<std::string> words) {
            const std::string ignore = c.traps.empty() ? "" : "trap '' " + c.traps + "; ";
            words.insert(words.begin(), {"sh", "-c", ignore + "exec \"$@\"", "sh"});
            return runCommand(words);
        };
        const RunResult alone = run(grep);
        std::vector<std::string> profiled = {KELVRA, "-q", "-o", file, "-i", "20"};
        profiled.insert(profiled.end(), grep.begin(), grep.end());
        const RunResult underKelvra = run(profiled);
        pthread_sigmask(SIG_SETMASK, &original, nullptr);
        EXPECT_EQ(underKelvra.status, 0) << c.what << underKelvra.err;
        EXPECT_NE(alone.out.find("SigBlk:"), std::string::npos) << c.what;
        EXPECT_EQ(underKelvra.out, alone.out) << c.what;
    }
}

// A stop signal that was ignored at start is no stop signal: kelvra goes on
// until the command ends. One that was not still stops it.
TEST(Signals, AStopSignalIgnoredAtStartStaysIgnored) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        const auto file = dir.path() / "doc.xml";
        const std::string name = sigabbrev_np(sig);
        RunResult r = runCommand({"sh", "-c", "trap '' " + name + "; exec \"$@\"", "sh", KELVRA, "-o", file.string(),
                                  "-i", "20", "sleep", "1"},
                                 {.whileRunning = [&](pid_t pid) {
                                     EXPECT_TRUE(awaitSamples(file, 2));
                                     kill(pid, sig);
                                 }});
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.out, "Child has finished...");
        Document doc = parseDocument(readFile(file));
        EXPECT_TRUE(doc.complete) << name;
        // The profile went on to the command's end.
        ASSERT_FALSE(doc.samples.empty());
        EXPECT_GE(doc.samples.back().time, 1000000) << name;
    }
}

TEST(Signals, LargeIntervalIsALongPauseNotAWrappedOne) {
    TempDir dir;
    const auto file = dir.path() / "doc.xml";
    // 4294968 ms times 1000 wraps to 704 µs in 32 bits: a wrapped pause would
    // give many samples in the second below, the real one gives one.
    RunResult r = kelvra({"-o", file.string(), "-i", "4294968", "sleep", "30"}, {.whileRunning = [&](pid_t pid) {
                             EXPECT_TRUE(awaitSamples(file, 1));
                             std::this_thread::sleep_for(1s);
                             kill(pid, SIGTERM);
                         }});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    Document doc = parseDocument(readFile(file));
    EXPECT_EQ(doc.samples.size(), 1u);
    EXPECT_TRUE(doc.complete);
    kill(doc.main, SIGKILL);  // it was left running
}

}  // namespace
