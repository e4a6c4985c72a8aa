#include "TreeSampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "FakeProc.h"
#include "TestSupport.h"
#include "Records.h"

namespace vemro {
namespace {

using kelvra_test::FakeProc;

std::string smaps(long size, long rss, long pss) {
    return "Size: " + std::to_string(size) + " kB\nRss: " + std::to_string(rss) + " kB\nPss: " +
           std::to_string(pss) + " kB\n";
}

// A record as the document shows it.
std::string row(const ProfileRecord& r) {
    return std::to_string(r.pid) + " " + r.name + (r.thread ? " thread " : " ") + std::to_string(r.figures[Figure::Size]) + "/" +
           std::to_string(r.figures[Figure::Rss]) + "/" + std::to_string(r.figures[Figure::Pss]);
}

std::vector<std::string> rows(const ProfileSample& sample) {
    std::vector<std::string> result;
    for (const ProfileRecord& r : sample.records) result.push_back(row(r));
    return result;
}

ProfileSample sampleOf(const ProcRoot& root, pid_t command, pid_t adopter = 0, SampleNotes* notes = nullptr) {
    TreeSampler sampler(root, command, monotonicNow(), adopter);
    ProfileSample sample;
    SampleNotes said;
    EXPECT_FALSE(sampler.take(sample, said));
    if (notes) *notes = said;
    return sample;
}

// kelvra (100) runs cmd (200); daemon (150) and db (250) were re-parented
// to it when their parents ended; 400 is the rest of the system.
void adoptingTree(FakeProc& proc) {
    proc.process(1, "init", 0);
    proc.process(100, "kelvra", 1);
    proc.process(200, "cmd", 100, {201}, smaps(100, 60, 30));
    proc.process(300, "make", 200, {}, smaps(8, 4, 2));
    proc.process(250, "db", 100, {}, smaps(50, 20, 10));
    proc.process(150, "daemon", 100, {151}, smaps(40, 30, 20));
    proc.process(160, "worker", 150, {}, smaps(6, 5, 4));
    proc.process(400, "other", 1, {401}, smaps(1, 1, 1));
}

TEST(TreeSampler, ListsTheCommandsTreeThenTheAdoptedTreesInListingOrder) {
    FakeProc proc;
    adoptingTree(proc);
    ProcRoot root(proc.root());

    const std::vector<std::string> command{"200 cmd 100/60/30", "201 {cmd} thread 100/60/30", "300 make 8/4/2"};
    EXPECT_EQ(rows(sampleOf(root, 200)), command);

    std::vector<std::string> expected = command;
    for (pid_t pid : proc.listing()) {
        if (pid == 150)
            expected.insert(expected.end(), {"150 daemon 40/30/20", "151 {daemon} thread 40/30/20", "160 worker 6/5/4"});
        if (pid == 250) expected.push_back("250 db 50/20/10");
    }
    EXPECT_EQ(rows(sampleOf(root, 200, 100)), expected);

    // The table holds what the full scan gives of the same tree.
    ProcessTable full(root);
    ASSERT_FALSE(full.load());
    std::vector<std::string> scanned;
    for (Process* p : full.collectTree(200, 100))
        scanned.push_back(row(record(p->getPid(), p->getSize(), p->getRss(), p->getPss(), p->getCommand(), p->isThread())));
    EXPECT_EQ(scanned, expected);
}

// Left out, the thread records are counted on their process's record.
TEST(TreeSampler, ThreadsLeftOutAreCountedOnTheirProcess) {
    FakeProc proc;
    adoptingTree(proc);
    proc.process(300, "make", 200, {301, 302}, smaps(8, 4, 2));
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow());
    sampler.leaveOutThreads();
    ProfileSample sample;
    SampleNotes notes;
    ASSERT_FALSE(sampler.take(sample, notes));
    std::vector<std::string> counted;
    for (const ProfileRecord& r : sample.records) counted.push_back(row(r) + " threads " + std::to_string(*r.threads));
    EXPECT_EQ(counted, (std::vector<std::string>{"200 cmd 100/60/30 threads 2", "300 make 8/4/2 threads 3"}));
}

TEST(TreeSampler, AdoptedTreesStandAloneOnceTheCommandHasGone) {
    FakeProc proc;
    adoptingTree(proc);
    std::filesystem::remove_all(proc.root() + "/200");
    ProcRoot root(proc.root());
    EXPECT_EQ(sampleOf(root, 200, 100).records.size(), 4u);
    EXPECT_EQ(sampleOf(root, 200).records.size(), 0u);
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

void outsideProcesses(FakeProc& proc, pid_t first, int count) {
    for (pid_t pid = first; pid < first + count; ++pid) proc.process(pid, "idle", 1);
}

// Three samples of cmd's tree among 50 more processes, on a root that serves
// children files or not: the rows of each, and how each found the tree.
struct BusySamples {
    std::vector<std::vector<std::string>> rows;
    std::vector<TreeSampler::Method> methods;
};

BusySamples busySamples(bool childrenFiles) {
    FakeProc proc;
    if (childrenFiles) proc.serveChildren();
    adoptingTree(proc);
    outsideProcesses(proc, 1000, 50);
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow(), 100);
    BusySamples samples;
    ProfileSample sample;
    SampleNotes notes;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(sampler.take(sample, notes));
        samples.rows.push_back(rows(sample));
        samples.methods.push_back(sampler.lastMethod());
    }
    return samples;
}

TEST(TreeSampler, WalksTheTreeOnARootOfManyProcessesAndScansWithoutChildrenFiles) {
    using Method = TreeSampler::Method;
    const BusySamples walked = busySamples(true);
    EXPECT_EQ(walked.methods, (std::vector<Method>{Method::Walk, Method::Walk, Method::Walk}));
    const std::vector<std::string> expected{
        "200 cmd 100/60/30",   "201 {cmd} thread 100/60/30",    "300 make 8/4/2",
        "150 daemon 40/30/20", "151 {daemon} thread 40/30/20", "160 worker 6/5/4",
        "250 db 50/20/10"};
    for (const auto& rows : walked.rows) EXPECT_EQ(rows, expected);

    // The scan finds the same; the order of its listing may differ here.
    const BusySamples scanned = busySamples(false);
    EXPECT_EQ(scanned.methods, (std::vector<Method>{Method::Scan, Method::Scan, Method::Scan}));
    for (const auto& rows : scanned.rows) EXPECT_EQ(sorted(rows), sorted(expected));
}

TEST(TreeSampler, ScansForATreeOfManyTasks) {
    FakeProc proc;
    proc.serveChildren();
    std::vector<pid_t> threads;
    for (pid_t tid = 201; tid <= 600; ++tid) threads.push_back(tid);
    proc.process(1, "init", 0);
    proc.process(200, "cmd", 1, threads, smaps(100, 60, 30));
    outsideProcesses(proc, 1000, 20);
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow());
    ProfileSample first, second;
    SampleNotes notes;
    ASSERT_FALSE(sampler.take(first, notes));  // the tree's size is not known yet
    ASSERT_FALSE(sampler.take(second, notes));
    EXPECT_EQ(sampler.lastMethod(), TreeSampler::Method::Scan);
    EXPECT_EQ(second.records.size(), 401u);
    EXPECT_EQ(rows(second), rows(first));
}

TEST(TreeSampler, ChoiceFollowsTheRootAsItShrinks) {
    FakeProc proc;
    proc.serveChildren();
    proc.process(1, "init", 0);
    proc.process(200, "cmd", 1, {201, 202});
    outsideProcesses(proc, 1000, 50);
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow());
    ProfileSample sample;
    SampleNotes notes;
    sampler.take(sample, notes);
    EXPECT_EQ(sampler.lastMethod(), TreeSampler::Method::Walk);
    for (pid_t pid = 1000; pid < 1050; ++pid) std::filesystem::remove_all(proc.root() + "/" + std::to_string(pid));
    int samples = 0;
    while (sampler.lastMethod() == TreeSampler::Method::Walk && samples < 10000) {
        sampler.take(sample, notes);
        ++samples;
    }
    EXPECT_EQ(sampler.lastMethod(), TreeSampler::Method::Scan) << samples;
    EXPECT_EQ(rows(sample).size(), 3u);
}

TEST(TreeSampler, NamesEachOrphanOnceAndEachNewOneAsItAppears) {
    FakeProc proc;
    proc.process(200, "cmd", 0);
    proc.process(300, "hidden", 299);
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow());
    ProfileSample sample;
    // Each sample's notes, one line each.
    auto take = [&sampler, &sample] {
        SampleNotes notes;
        EXPECT_FALSE(sampler.take(sample, notes));
        std::string said;
        for (const std::string& note : notes) said += note + "\n";
        return said;
    };
    EXPECT_EQ(take(), "process: 300, Parent 299 could not be found\n");
    EXPECT_EQ(take() + take(), "");
    proc.process(310, "hidden", 299);
    EXPECT_EQ(take(), "process: 310, Parent 299 could not be found\n");
    EXPECT_EQ(take() + take(), "");
    proc.process(300, "hidden", 298);  // the same id under another parent
    EXPECT_EQ(take(), "process: 300, Parent 298 could not be found\n");
}

TEST(TreeSampler, ProcessThatHasGoneIsZeroWithoutAWord) {
    FakeProc proc;
    proc.process(200, "cmd", 0);
    std::filesystem::remove(proc.root() + "/200/smaps");
    ProcRoot root(proc.root());
    SampleNotes notes;
    ProfileSample sample = sampleOf(root, 200, 0, &notes);
    EXPECT_EQ(notes, SampleNotes{});
    EXPECT_EQ(rows(sample), std::vector<std::string>{"200 cmd 0/0/0"});
}

// A tree whose process lost its address space while the tree was read
// (statm shows none, though its stat showed it running) is read again,
// and its sample marked as taken while it changed. A process that had
// ended already when it was found changes nothing, nor does the last one
// read, after which none is read.
TEST(TreeSampler, ReadsAgainATreeWhoseProcessesWentWhileItWasRead) {
    struct Case {
        std::string what;
        pid_t went;  // whose statm shows no address space, in the state given
        char state;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"held still", 0, 'S', false},
        {"went while read", 200, 'S', true},
        {"ended before", 200, 'Z', false},
        {"the last one read went", 300, 'S', false},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        proc.process(200, "cmd", 1, {}, smaps(100, 60, 30));
        proc.process(300, "worker", 200, {}, smaps(8, 4, 2));
        proc.file("200/statm", "100 20 5 1 0 10 0\n");
        proc.file("300/statm", "100 20 5 1 0 10 0\n");
        if (c.went != 0) {
            const std::string id = std::to_string(c.went), parent = c.went == 200 ? "1" : "200";
            proc.file(id + "/statm", "0 0 0 0 0 0 0\n");
            proc.file(id + "/stat", id + " (" + (c.went == 200 ? "cmd" : "worker") + ") " + c.state + " " + parent +
                                        " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 9\n");
        }
        ProcRoot root(proc.root());
        ProfileSample sample;
        sample.changed = !c.changed;  // whatever the last sample was
        SampleNotes notes;
        TreeSampler sampler(root, 200, monotonicNow());
        ASSERT_FALSE(sampler.take(sample, notes)) << c.what;
        EXPECT_EQ(sample.changed, c.changed) << c.what;
        EXPECT_EQ(rows(sample), (std::vector<std::string>{"200 cmd 100/60/30", "300 worker 8/4/2"})) << c.what;
    }
    // One process alone shares with none: nothing to read again.
    FakeProc alone;
    alone.process(200, "cmd", 1, {201}, smaps(100, 60, 30));
    alone.file("200/statm", "0 0 0 0 0 0 0\n");
    ProcRoot root(alone.root());
    ProfileSample sample;
    SampleNotes notes;
    TreeSampler sampler(root, 200, monotonicNow());
    ASSERT_FALSE(sampler.take(sample, notes));
    EXPECT_FALSE(sample.changed);
}

std::string commOf(pid_t pid) {
    std::string comm = kelvra_test::readFile("/proc/" + std::to_string(pid) + "/comm");
    return comm.substr(0, comm.find('\n'));
}

// Another user's process, sampled by an unprivileged one: its zeros stay in
// the sample, marked unreadable, and the reason is noted once, however many
// samples there are.
TEST(TreeSampler, SaysOnceThatAProcessMayNotBeRead) {
    kelvra_test::Background root({"sleep", "60"});
    for (int i = 0; i < 500 && commOf(root.pid()) != "sleep"; ++i) usleep(2000);
    ASSERT_EQ(commOf(root.pid()), "sleep");

    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        close(err[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const ProcRoot proc;
        TreeSampler sampler(proc, root.pid(), monotonicNow());
        ProfileSample sample;
        SampleNotes notes;
        bool zeros = true;
        for (int i = 0; i < 3; ++i) {
            if (sampler.take(sample, notes) || sample.records.size() != 1) _exit(3);
            const Figures& figures = sample.records[0].figures;
            zeros = zeros && figures[Figure::Size] == 0 && figures[Figure::Rss] == 0 && figures[Figure::Pss] == 0 &&
                    sample.records[0].unreadable;
            for (const std::string& note : notes)
                if (write(err[1], (note + "\n").data(), note.size() + 1) < 0) _exit(5);
        }
        _exit(zeros ? 0 : 4);
    }
    close(err[1]);
    std::string said;
    char buffer[256];
    ssize_t length;
    while ((length = read(err[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(length));
    close(err[0]);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "cannot read the memory of " + std::to_string(root.pid()) +
                        " (sleep): Permission denied; the profile marks it unreadable, and its memory is not counted\n");
}

// Each process's facts come with the first sample that lists it, once; a
// new process that reuses an id is new; a process that is gone is forgotten.
TEST(TreeSampler, ProcessFactsOnceForEachProcessFirstSeen) {
    FakeProc proc;
    proc.process(200, "cmd", 1, {201});
    proc.file("200/cmdline", std::string("make\0-j4\0", 9));
    proc.process(300, "cc1plus", 200);
    proc.file("300/cmdline", std::string("cc1plus\0-O2\0a b.c\0", 18));
    ProcRoot root(proc.root());
    TreeSampler sampler(root, 200, monotonicNow());
    ProfileSample sample;
    SampleNotes notes;
    auto facts = [&] {
        EXPECT_FALSE(sampler.take(sample, notes));
        std::string text;
        for (const ProcessInfo& info : sample.newProcesses)
            text += std::to_string(info.pid) + "<" + std::to_string(info.ppid) + " " + info.commandLine +
                    (info.startUs ? "" : " (no start)") + ";";
        return text;
    };
    EXPECT_EQ(facts(), "200<1 make -j4;300<200 cc1plus -O2 a b.c;");
    EXPECT_EQ(facts(), "");
    proc.process(300, "cc1plus", 200, {}, "", 12);  // its id taken by a new process
    proc.file("300/cmdline", std::string("cc1plus\0-O0\0", 12));
    EXPECT_EQ(facts(), "300<200 cc1plus -O0;");
    std::filesystem::remove_all(proc.root() + "/300");
    proc.children(200, 200, "");
    EXPECT_EQ(facts(), "");
    proc.process(300, "cc1plus", 200, {}, "", 12);  // gone for a sample: the same process is new again
    proc.file("300/cmdline", std::string("cc1plus\0-O0\0", 12));
    EXPECT_EQ(facts(), "300<200 cc1plus -O0;");
}

// A start time in ticks since boot becomes microseconds since the profile's
// start, on the clock of the samples: a process started before it is negative.
TEST(TreeSampler, ProcessStartsOnTheSamplesClock) {
    kelvra_test::Background child({"sleep", "60"});
    for (int i = 0; i < 500 && commOf(child.pid()) != "sleep"; ++i) usleep(2000);
    usleep(30000);
    const ProcRoot proc;
    const timespec start = monotonicNow();
    TreeSampler sampler(proc, child.pid(), start);
    ProfileSample sample;
    SampleNotes notes;
    ASSERT_FALSE(sampler.take(sample, notes));
    ASSERT_EQ(sample.newProcesses.size(), 1u);
    const ProcessInfo& info = sample.newProcesses[0];
    EXPECT_EQ(info.pid, child.pid());
    EXPECT_EQ(info.ppid, getpid());
    ASSERT_TRUE(info.startUs);
    // Before the profile started, by at least the 30 ms slept; a tick is 10 ms at most.
    EXPECT_LT(*info.startUs, -30000 + 10000);
    EXPECT_GT(*info.startUs, -60L * 1000000);
    EXPECT_EQ(info.commandLine, "sleep 60");
}

}  // namespace
}  // namespace vemro
