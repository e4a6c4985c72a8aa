// The kelvra binary's ways to run: the descendants it adopts, attaching to a
// running process, a duration, the command's status and quiet runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// All that an attach says: its tree has no cgroup of kelvra's.
const std::string NO_CGROUP_ATTACHED =
    "kelvra: no charged peak (it needs a memory cgroup of the command's own): a running process stays in the "
    "cgroup it runs in\n";

// The stat fields of a live process that the tests look at.
struct Stat {
    std::string name;
    pid_t ppid = 0;
};

std::optional<Stat> statOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    Stat stat;
    stat.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    rest >> state >> stat.ppid;
    return stat;
}

// The state letter of a process's stat (R, S, T, Z...), if it can be read.
std::optional<char> stateOf(pid_t pid) {
    const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// The first process named `name` whose parent is `parent`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0) continue;
        std::optional<Stat> stat = statOf(pid);
        if (stat && stat->ppid == parent && stat->name == name) return pid;
    }
    return 0;
}

// The Pss line of a process's smaps_rollup, in kB; -1 if it cannot be read.
long rollupPss(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.starts_with("Pss:")) return std::stol(line.substr(4));
    return -1;
}

long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The names of a sample's records, in order.
std::vector<std::string> names(const Sample& sample) {
    std::vector<std::string> found;
    for (const Row& row : sample.rows) found.push_back(row.name);
    return found;
}

// A double fork, as a daemon does: the grandchild outlives its parent and is
// adopted by kelvra, sampled after the command's tree while the command runs,
// and reaped when it ends.
TEST(Adopted, DoubleForkedProcessIsSampledAndReaped) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    pid_t detached = 0;
    long independentPss = -1;
    bool reaped = false;
    RunResult r = kelvra({"-o", file.string(), "-i", "20", WORKLOAD, "detach", "1500", "50"},
                         {.timeout = 30s, .whileRunning = [&](pid_t kelvraPid) {
                              for (int i = 0; i < 4000 && !detached; ++i) {
                                  detached = childNamed(kelvraPid, "detached");
                                  std::this_thread::sleep_for(5ms);
                              }
                              if (!detached) return;
                              // Once its 50 MiB are touched, it holds still.
                              for (int i = 0; i < 4000; ++i) {
                                  const long pss = rollupPss(detached);
                                  if (pss >= 50 * 1024 && pss == independentPss) break;
                                  independentPss = pss;
                                  std::this_thread::sleep_for(5ms);
                              }
                              // It ends after 1.5 s, the command once it has been reaped:
                              // kelvra reaps it meanwhile, rather than leaving a zombie until
                              // it exits.
                              for (int i = 0; i < 4000 && !reaped; ++i) {
                                  reaped = !statOf(detached);
                                  std::this_thread::sleep_for(5ms);
                              }
                              EXPECT_TRUE(statOf(kelvraPid)) << "reaped only as kelvra ended";
                          }});
    ASSERT_NE(detached, 0) << "kelvra did not adopt the grandchild";
    EXPECT_TRUE(reaped);
    EXPECT_EQ(r.status, 0) << r.err;
    Document doc = parseDocument(readFile(file));
    ASSERT_TRUE(doc.complete);
    long peakPss = 0;
    size_t seen = 0;
    for (const Sample& sample : doc.samples) {
        ASSERT_FALSE(sample.rows.empty());
        EXPECT_EQ(sample.rows[0].pid, doc.main);
        for (size_t i = 0; i < sample.rows.size(); ++i) {
            if (sample.rows[i].pid != detached) continue;
            ++seen;
            EXPECT_EQ(sample.rows[i].name, "detached");
            EXPECT_EQ(i, sample.rows.size() - 1);  // after the command's tree
            peakPss = std::max(peakPss, sample.rows[i].pss);
        }
    }
    EXPECT_GT(seen, 10u);
    // The profile's peak against the kernel's own reading, taken while it held still.
    EXPECT_GE(peakPss, 50 * 1024);
    EXPECT_LE(std::labs(peakPss - independentPss), 512) << "profile " << peakPss << " kB, smaps_rollup " << independentPss;
    std::cout << "adopted process: peak Pss " << peakPss << " kB in the profile, " << independentPss
              << " kB in its smaps_rollup\n";
}

// With -a the profile goes on after the command, until the process it left
// behind has ended too; without, it ends with the command.
TEST(Adopted, UntilAdoptedEndGoesOnUntilTheLastOneHasEnded) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-a", "-e", "-i", "20", "-o", file.string(), "sh", "-c", "sleep 0.5 & exit 3"},
                         {.timeout = 30s});
    EXPECT_EQ(r.status, 3) << r.err;  // the command's, collected when it ended
    EXPECT_EQ(r.out, "Child has finished...");
    Document doc = parseDocument(readFile(file));
    ASSERT_TRUE(doc.complete);
    ASSERT_GE(doc.samples.size(), 3u);
    // The samples after the command's end list the adopted sleep alone, to
    // its end; the sample after that one finds it gone.
    size_t alone = 0;
    for (const Sample& sample : doc.samples)
        alone += sample.rows.size() == 1 && sample.rows[0].name == "sleep" && sample.rows[0].pid != doc.main;
    EXPECT_GT(alone, 5u);
    EXPECT_GE(doc.samples.back().time, 400000);
    const Sample& last = doc.samples.back();
    EXPECT_TRUE(last.rows.empty() || (last.rows.size() == 1 && last.rows[0].rss == 0)) << last.rows.size();

    // Without it, the profile ends with the command; the sleep runs on.
    RunResult plain = kelvra({"-i", "20", "-o", file.string(), "sh", "-c", "sleep 5 & exit 0"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    Document ended = parseDocument(readFile(file));
    ASSERT_FALSE(ended.samples.empty());
    for (const Row& row : ended.samples.back().rows)
        if (row.name == "sleep") kill(row.pid, SIGKILL);
}

// With -t a process of many threads is one record per sample, which says
// how many threads it has; the report counts them from it.
TEST(Threads, LeftOutTheProcessRecordCarriesTheirCount) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-t", "-i", "20", "-d", "0.3", "-o", file.string(), WORKLOAD, "threads", "5000", "50"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t full = 0, records = 0;
    for (const XmlElement& element : xmlElements(readFile(file))) {
        if (element.name != "process") continue;
        ++records;
        EXPECT_EQ(element.attributes.count("thread"), 0u);
        full += element.attributes.count("threads") && element.attributes.at("threads") == "51";
    }
    EXPECT_GT(full, 0u) << "no sample holds all the threads";
    EXPECT_EQ(records, parseDocument(readFile(file)).samples.size());  // one record a sample
    RunResult report = kelvraReport({"--json", "-", file.string()});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_NE(report.out.find("\"threads\": 51"), std::string::npos) << report.out;
    // The totals by name count them too: "time_s,name,processes,threads,...".
    RunResult byName = kelvraReport({"--by-name", "--csv", "-", file.string()});
    ASSERT_EQ(byName.status, 0) << byName.err;
    EXPECT_NE(byName.out.find(",threads,1,51,"), std::string::npos) << byName.out;
}

// Attaching to a running tree gives the records that running it gives.
TEST(Attach, GivesTheRecordsThatRunningTheTreeGives) {
    TempDir dir;
    Background tree({WORKLOAD, "tree", "20000", "7"});
    const auto attached = dir.path() / "attached.xml";
    // Until the whole tree has started: seven processes in a sample.
    std::vector<std::string> attachedNames;
    Document a;
    for (int i = 0; i < 50 && attachedNames.size() != 7; ++i) {
        RunResult r = kelvra({"-o", attached.string(), "-i", "20", "-d", "0.1", "-p", std::to_string(tree.pid())});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // the process has not ended
        EXPECT_EQ(r.err, NO_CGROUP_ATTACHED);
        a = parseDocument(readFile(attached));
        ASSERT_TRUE(a.complete);
        ASSERT_FALSE(a.samples.empty());
        attachedNames = names(a.samples.back());
    }
    EXPECT_EQ(a.main, tree.pid());
    EXPECT_EQ(a.samples.back().rows.at(0).pid, tree.pid());

    const auto ran = dir.path() / "ran.xml";
    std::vector<std::string> ranNames;
    for (int i = 0; i < 50 && ranNames.size() != 7; ++i) {
        RunResult r = kelvra({"-o", ran.string(), "-i", "20", "-d", "0.3", WORKLOAD, "tree", "20000", "7"});
        ASSERT_EQ(r.status, 0) << r.err;
        Document doc = parseDocument(readFile(ran));
        ASSERT_TRUE(doc.complete);
        kill(doc.main, SIGKILL);  // left running; its children die with it
        ASSERT_FALSE(doc.samples.empty());
        ranNames = names(doc.samples.back());
    }
    EXPECT_EQ(attachedNames, (std::vector<std::string>{"n0", "n1", "n3", "n4", "n2", "n5", "n6"}));
    EXPECT_EQ(attachedNames, ranNames);
}

// A child of the test's own to attach to, which the test ends by its id.
pid_t startSleeper() {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "30", nullptr);
        _exit(127);
    }
    return pid;
}

// The end is seen at once, not after the pause, and the notice names it.
TEST(Attach, ProcessEndEndsTheProfileWithinOnePause) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    const pid_t target = startSleeper();
    ASSERT_GT(target, 0);
    Clock::time_point ended;
    // A pause far longer than the bound below, which holds however loaded
    // the machine: an end seen only after the pause fails it.
    RunResult r = kelvra({"-o", file.string(), "-i", "60000", "-p", std::to_string(target)},
                         {.timeout = 90s, .whileRunning = [&](pid_t) {
                              EXPECT_TRUE(awaitSamples(file, 1));
                              ended = Clock::now();
                              kill(target, SIGKILL);
                          }});
    const long took = elapsedMs(ended);
    waitpid(target, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(took, 30000);
    EXPECT_EQ(r.out, "Process " + std::to_string(target) + " has finished...");
    Document doc = parseDocument(readFile(file));
    EXPECT_TRUE(doc.complete);
    EXPECT_EQ(doc.main, target);
    EXPECT_EQ(doc.samples.size(), 2u);
    std::cout << "attached process's end to kelvra's exit: " << took << " ms (the runner polls every 5 ms)\n";
}

// A stop signal ends an attached profile as it ends a command's: status
// 128+N, the document closed, and the process left alone.
TEST(Attach, StopSignalClosesTheDocumentAndLeavesTheProcess) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir dir;
        const auto file = dir.path() / "p.xml";
        const pid_t target = startSleeper();
        ASSERT_GT(target, 0);
        RunResult r = kelvra({"-o", file.string(), "-i", "20", "-p", std::to_string(target)},
                             {.whileRunning = [&](pid_t pid) {
                                 EXPECT_TRUE(awaitSamples(file, 2));
                                 kill(pid, sig);
                             }});
        EXPECT_EQ(r.status, 128 + sig) << sig << r.err;
        EXPECT_EQ(r.out, "");  // the process has not finished
        Document doc = parseDocument(readFile(file));
        EXPECT_TRUE(doc.complete) << sig;
        EXPECT_EQ(doc.main, target);
        // Still running, as it was: not ended, not stopped.
        std::optional<char> state = stateOf(target);
        EXPECT_TRUE(state == 'S' || state == 'R') << sig << ": " << state.value_or('?');
        EXPECT_EQ(waitpid(target, nullptr, WNOHANG), 0) << sig;
        kill(target, SIGKILL);
        waitpid(target, nullptr, 0);
    }
}

// Refused before the first sample, with the file left as it was.
TEST(Attach, WhatCannotBeAttachedToIsRefusedBeforeTheDocument) {
    TempDir dir;
    const auto file = dir.path() / "keep.xml";
    std::ofstream(file) << "keep";
    Background thread({WORKLOAD, "threads", "20000", "1"});
    std::string tid;
    for (int i = 0; i < 400 && tid.empty(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(thread.pid()) + "/task"))
            if (entry.path().filename() != std::to_string(thread.pid())) tid = entry.path().filename();
        std::this_thread::sleep_for(5ms);
    }
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = kelvra({}).err;
    const std::vector<Case> cases = {
        {{"-p", "2147483647"}, "kelvra: there is no process 2147483647\n"},
        {{"-p", tid}, "kelvra: " + tid + " is a thread; give its process's id\n"},
        {{"-p", "abc"}, "kelvra: -p needs a process id, a whole number above 0, not \"abc\"\n" + usage},
        {{"-p", "1", "sleep", "1"}, "kelvra: -p profiles a running process and takes no command\n" + usage},
        {{"-e", "-p", "1"}, "kelvra: -e needs a command: only a process's parent learns its exit status\n" + usage},
        {{"-p"}, "kelvra: -p needs a value\n" + usage},
        {{"-d", "soon", "-p", "1"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"soon\"\n" + usage},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-o", file.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = kelvra(args);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(readFile(file), "keep");
    }
}

// A process whose main thread has ended runs on in its other threads: it is
// profiled, with the memory that they hold.
TEST(Attach, ProcessWhoseMainThreadHasEndedIsProfiled) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    Background target({WORKLOAD, "leaderless", "20000", "30"});
    ASSERT_EQ(target.readLine(10s), "ready");
    // Until the main thread has gone: a zombie in the process's own stat.
    const std::string stat = "/proc/" + std::to_string(target.pid()) + "/stat";
    for (int i = 0; i < 400 && readFile(stat).find(") Z ") == std::string::npos; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_NE(readFile(stat).find(") Z "), std::string::npos) << readFile(stat);
    RunResult r = kelvra({"-o", file.string(), "-i", "20", "-d", "0.2", "-p", std::to_string(target.pid())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, NO_CGROUP_ATTACHED);
    Document doc = parseDocument(readFile(file));
    ASSERT_TRUE(doc.complete);
    ASSERT_FALSE(doc.samples.empty());
    for (const Sample& sample : doc.samples) {
        ASSERT_EQ(sample.rows.size(), 2u);  // the process and its running thread
        EXPECT_EQ(sample.rows[0].pid, target.pid());
        EXPECT_GE(sample.rows[0].rss, 30 * 1024);
    }
}

// Another user's process, attached to by an unprivileged user: the reason,
// not a profile of zeros.
TEST(Attach, ProcessWhoseMemoryMayNotBeReadIsRefused) {
    TempDir dir;
    // Open to the unprivileged user, so that only kelvra's check keeps the file.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto file = dir.path() / "keep.xml";
    std::ofstream(file) << "keep";
    std::filesystem::permissions(file, std::filesystem::perms::all);
    Background target({"sleep", "30"});
    RunResult r = runCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KELVRA, "-o", file.string(),
                              "-p", std::to_string(target.pid())});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelvra: cannot read the memory of " + std::to_string(target.pid()) + " (sleep): Permission denied\n");
    EXPECT_EQ(readFile(file), "keep");
}

TEST(Duration, EndsTheProfileAndLeavesTheCommandRunning) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    const auto start = Clock::now();
    RunResult r = kelvra({"-o", file.string(), "-i", "50", "-d", "0.3", "sleep", "30"});
    const long took = elapsedMs(start);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, 300);
    EXPECT_EQ(r.out, "");  // the command has not finished
    Document doc = parseDocument(readFile(file));
    EXPECT_TRUE(doc.complete);
    ASSERT_GE(doc.samples.size(), 3u);
    EXPECT_GE(doc.samples.back().time, 300000);
    EXPECT_LT(doc.samples.back().time, 30000000);  // the duration ended it, not the command
    EXPECT_EQ(doc.samples.back().rows.at(0).name, "sleep");
    EXPECT_EQ(kill(doc.main, SIGKILL), 0);  // still running
    // A command that ends first ends the profile as usual.
    RunResult shorter = kelvra({"-o", file.string(), "-i", "50", "-d", "30", "sleep", "0.1"});
    EXPECT_EQ(shorter.status, 0);
    EXPECT_EQ(shorter.out, "Child has finished...");
}

// With -e, the command's status as a shell reports it; kelvra's own failures
// keep theirs.
TEST(CommandStatus, ExitCodeOrSignalAsAShellReportsThem) {
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    const std::vector<Case> cases = {
        {{"true"}, 0},
        {{"sh", "-c", "exit 7"}, 7},
        {{"sh", "-c", "kill -9 $$"}, 128 + SIGKILL},
        {{"no-such-command-here"}, 127},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-e", "-i", "20"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        RunResult r = kelvra(args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.command) << r.err;
        std::string doc = r.out;
        if (size_t notice = doc.find("Child has finished..."); notice != std::string::npos) doc.erase(notice, 21);
        EXPECT_EQ(structureError(doc), "") << r.out;
    }
    // Without -e the command's status does not matter.
    EXPECT_EQ(kelvra({"-i", "20", "sh", "-c", "exit 7"}).status, 0);
    // A profile that the time ended has no status of the command's.
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    EXPECT_EQ(kelvra({"-e", "-o", file.string(), "-d", "0.1", "sleep", "30"}).status, 0);
    kill(parseDocument(readFile(file)).main, SIGKILL);
}

// -q adds nothing to the command's streams but errors and warnings.
TEST(Quiet, OnlyTheCommandsOwnOutputAndTheErrors) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-q", "-o", file.string(), "-i", "20", "sh", "-c", "echo out; echo err >&2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_TRUE(parseDocument(readFile(file)).complete);
    // On standard output, the document alone.
    RunResult doc = kelvra({"-q", "-i", "20", "true"});
    EXPECT_EQ(structureError(doc.out), "") << doc.out;
    EXPECT_NE(doc.out.find("</memprof>\n<exact "), std::string::npos) << doc.out;
    EXPECT_TRUE(doc.out.ends_with("/>\n</profile>\n")) << doc.out;
    EXPECT_EQ(doc.err, "");
    // Errors and warnings are still said.
    RunResult warned = kelvra({"-q", "-i", "1s", "-o", file.string(), "no-such-command-here"});
    EXPECT_EQ(warned.status, 127);
    EXPECT_EQ(warned.err,
              "kelvra: -i \"1s\" is not a whole number of milliseconds: the interval is 1 ms\n"
              "ERROR EXECVE: no-such-command-here: No such file or directory\n");
}

TEST(Help, ShowsEveryOptionAndAnExampleOfEachMode) {
    RunResult r = kelvra({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"\n  -o outputfile ", "\n  -i interval ", "\n  -p pid ", "\n  -d seconds ", "\n  -e ",
                             "\n  -q ", "\n  -a ", "\n  -t ", "\n  -m size ", " -- ",
                             "\nPhases: any process of the command's tree marks one with a line to the FIFO\n"
                             "that kelvra names in KELVRA_MARK",
                             "\nExample: kelvra -o build.xml", "\nExample: kelvra -e -q ",
                             "\nExample: kelvra -o db.xml -d 60 -p 4242"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

}  // namespace
