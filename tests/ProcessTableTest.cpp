#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <cstdio>
#include <sstream>
#include <thread>

#include "FakeProc.h"
#include "TestSupport.h"

namespace vemro {
namespace {

using kelvra_test::FakeProc;
using kelvra_test::TempDir;

std::vector<pid_t> ids(const std::vector<Process*>& records) {
    std::vector<pid_t> result;
    for (const Process* p : records) result.push_back(p->getPid());
    return result;
}

std::vector<pid_t> tableIds(const ProcessTable& table) {
    std::vector<pid_t> result;
    for (const auto& p : table.getProcesses()) result.push_back(p->getPid());
    return result;
}

TEST(ProcessTable, ThreadRecordsPrecedeTheirProcessAndBecomeItsChildren) {
    FakeProc proc;
    proc.process(500, "srv", 1, {501, 502});
    proc.process(1, "init", 0);
    ProcessTable table(proc.root());
    table.load();

    std::vector<pid_t> expected;
    for (pid_t pid : proc.listing()) {
        if (pid == 500)
            for (pid_t tid : proc.listing("500/task"))
                if (tid != 500) expected.push_back(tid);
        expected.push_back(pid);
    }
    EXPECT_EQ(tableIds(table), expected);

    Process* srv = table.findById(500);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->getCommand(), "srv");
    EXPECT_EQ(srv->getParent(), table.findById(1));
    for (pid_t tid : {501, 502}) {
        Process* thread = table.findById(tid);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(thread->getCommand(), "{srv}");
        EXPECT_EQ(thread->getParentPid(), 500);
        EXPECT_EQ(thread->getParent(), srv);
        EXPECT_TRUE(thread->isThread());
    }
    std::vector<pid_t> children = ids(*srv->getChildren());
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<pid_t>{501, 502}));
}

// Whatever the listing order, and ids below the parent's as after the id
// counter wrapped: the threads come right after their process.
TEST(ProcessTable, ThreadsThenChildProcessesEachInTableOrder) {
    FakeProc proc;
    for (pid_t pid : {20, 30, 50, 5}) proc.process(pid, "job", 40);
    proc.process(3, "grandchild", 30);
    proc.process(40, "shell", 0, {41, 42});
    ProcessTable table(proc.root());
    table.load();

    std::vector<pid_t> threads, processes;
    for (pid_t id : tableIds(table))
        if (table.findById(id)->getParentPid() == 40) (id == 41 || id == 42 ? threads : processes).push_back(id);
    std::vector<pid_t> expected = threads;
    expected.insert(expected.end(), processes.begin(), processes.end());
    EXPECT_EQ(ids(*table.findById(40)->getChildren()), expected);

    std::vector<pid_t> subtree = threads;
    subtree.insert(subtree.begin(), 40);
    for (pid_t pid : processes) {
        subtree.push_back(pid);
        if (pid == 30) subtree.push_back(3);
    }
    std::vector<Process*> records;
    table.findById(40)->getAllChildren(&records);
    EXPECT_EQ(ids(records), subtree);
}

TEST(ProcessTable, SkipsUnreadableAndUnparsableEntries) {
    FakeProc proc;
    proc.process(1, "init", 0);
    proc.file("77/stat", "77 (srv S 1");       // no ")"
    proc.file("77/task/78/stat", "");
    proc.file("88/stat", "88 (srv)");          // nothing after the name
    proc.file("99/cmdline", "");               // no stat file at all
    proc.file("self/stat", "5 (self) S 1");    // not a process id
    proc.file("sys/x", "");
    ProcessTable table(proc.root());
    table.load();
    EXPECT_EQ(tableIds(table), (std::vector<pid_t>{1}));
}

TEST(ProcessTable, NamesThatLookLikeSyntaxKeepTheirProcesses) {
    FakeProc proc;
    proc.process(1, "init", 0);
    proc.process(40, ")", 1, {41});
    proc.process(50, "", 1, {51});
    proc.process(60, "a) S 9 (b", 1);
    ProcessTable table(proc.root());
    table.load();
    EXPECT_EQ(table.findById(40)->getCommand(), ")");
    EXPECT_EQ(table.findById(41)->getCommand(), "{)}");
    EXPECT_EQ(table.findById(50)->getCommand(), "");
    EXPECT_EQ(table.findById(51)->getCommand(), "{}");
    EXPECT_EQ(table.findById(60)->getCommand(), "a) S 9 (b");
    EXPECT_EQ(table.findById(60)->getParentPid(), 1);
}

TEST(ProcessTable, UnparsableStatTextsGiveAnEmptyTableWithoutMessage) {
    FakeProc proc;
    proc.file("77/stat", "garbage");
    ProcessTable table(proc.root());
    testing::internal::CaptureStderr();
    table.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(table.getProcesses().empty());
}

TEST(ProcessTable, EmptyOrMissingRootIsAnErrorAndNothingIsPrinted) {
    FakeProc empty;
    empty.file("self/stat", "1 (x) S 0");
    testing::internal::CaptureStderr();
    std::optional<ScanError> none = ProcessTable(empty.root()).load();
    std::optional<ScanError> missing = ProcessTable(empty.root() + "/none").loadSubtree(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(none && missing);
    EXPECT_EQ(describe(*none), empty.root() + " is empty (not mounted ?)");
    EXPECT_EQ(describe(*missing), empty.root() + "/none: No such file or directory");
}

TEST(ProcessTable, UnknownParentIsReportedAndLeftARoot) {
    FakeProc proc;
    proc.process(1, "init", 0);
    proc.process(300, "orphan", 299);
    ProcessTable table(proc.root());
    table.load();
    EXPECT_EQ(table.orphans(), std::vector<const Process*>{table.findById(300)});
    EXPECT_EQ(table.findById(300)->getParent(), nullptr);
    EXPECT_EQ(table.findById(299), nullptr);
}

TEST(ProcessTable, FindByIdGivesTheFirstRecordInTableOrder) {
    FakeProc proc;
    // A thread id that equals a process id, as after a reuse mid-scan.
    proc.process(600, "a", 0, {700});
    proc.process(700, "b", 0);
    ProcessTable table(proc.root());
    table.load();
    for (pid_t id : {600, 700}) {
        const auto& all = table.getProcesses();
        auto first = std::find_if(all.begin(), all.end(), [id](const auto& p) { return p->getPid() == id; });
        EXPECT_EQ(table.findById(id), first->get());
    }
}

TEST(ProcessTable, ParentCycleIsCollectedOnce) {
    FakeProc proc;
    proc.process(10, "a", 11);
    proc.process(11, "b", 10);
    ProcessTable table(proc.root());
    table.load();
    std::vector<Process*> subtree;
    table.findById(10)->getAllChildren(&subtree);
    EXPECT_EQ(ids(subtree), (std::vector<pid_t>{10, 11}));
}

const char* const PROCESS_SMAPS = "Size: 100 kB\nRss: 60 kB\nPss: 30 kB\n";

TEST(ProcessFigures, ReadOnFirstRequestOnceAndAnewByReadSmaps) {
    FakeProc proc;
    proc.process(1, "init", 0, {}, PROCESS_SMAPS);
    ProcessTable table(proc.root());
    table.load();
    Process* init = table.findById(1);

    proc.file("1/smaps", "Size: 8 kB\nRss: 4 kB\nPss: 2 kB\n");  // after the scan: read lazily
    EXPECT_EQ(init->getPss(), 2);
    proc.file("1/smaps", PROCESS_SMAPS);
    EXPECT_EQ(init->getRss(), 4);  // not read a second time
    EXPECT_EQ(init->getSize(), 8);
    init->readSmaps();
    EXPECT_EQ(init->getSize(), 100);
    EXPECT_EQ(init->getRss(), 60);
    EXPECT_EQ(init->getPss(), 30);
}

TEST(ProcessFigures, ThreadsTakeTheirProcessFigures) {
    FakeProc proc;
    proc.process(500, "srv", 0, {501}, PROCESS_SMAPS);
    proc.file("501/smaps", "Size: 1 kB\n");  // never read: the thread shares its process's map
    ProcessTable table(proc.root());
    table.load();
    Process* thread = table.findById(501);
    EXPECT_EQ(thread->getSize(), 100);
    EXPECT_EQ(thread->getRss(), 60);
    EXPECT_EQ(thread->getPss(), 30);

    // Outside a table, a thread record reads its own file.
    ProcRoot root(proc.root());
    Process alone("{srv}", 501, 500, root, true);
    EXPECT_EQ(alone.getSize(), 1);
}

TEST(ProcessFigures, MissingOrEmptySmapsGivesZeros) {
    FakeProc proc;
    proc.process(1, "init", 0);  // empty smaps
    ProcRoot root(proc.root());
    for (pid_t pid : {1, 2}) {
        Process p("x", pid, 0, root);
        EXPECT_EQ(p.getSize() + p.getRss() + p.getPss(), 0) << pid;
    }
}

const long PAGE_KB = sysconf(_SC_PAGESIZE) / 1024;
const char* const GATE_SMAPS = "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]\nSize: 4 kB\nRss: 0 kB\n";
const char* const ROLLUP = "00400000-7ffd1a002000 ---p 00000000 00:00 0  [rollup]\nRss: 58 kB\nPss: 29 kB\nPss_Anon: 3 kB\n";

TEST(ProcessFigures, ReadErrorSaysWhyTheFiguresAreZero) {
    FakeProc proc;
    proc.process(10, "gone", 1);
    std::filesystem::remove(proc.root() + "/10/smaps");
    proc.process(20, "readable", 1, {21}, "Size: 8 kB\n");
    ProcessTable table(proc.root());
    table.load();
    EXPECT_EQ(table.findById(10)->getReadError(), ENOENT);
    EXPECT_EQ(table.findById(10)->getPss(), 0);
    EXPECT_EQ(table.findById(20)->getReadError(), 0);
    EXPECT_EQ(table.findById(21)->getReadError(), 0);

    // Another user's process, read by an unprivileged one.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        Process init("init", 1, 0);
        _exit(init.getReadError() == EACCES && init.getRss() == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcRoot, SelfNamesTheReaderOnlyInItsOwnProc) {
    EXPECT_EQ(ProcRoot().selfPid(), getpid());
    FakeProc proc;
    EXPECT_EQ(ProcRoot(proc.root()).selfPid(), 0);
    std::filesystem::create_directory_symlink("4242", proc.root() + "/self");
    EXPECT_EQ(ProcRoot(proc.root()).selfPid(), 4242);
}

TEST(ProcessFigures, KernelTotalsStandInForTheSmapsSums) {
    FakeProc proc;
    proc.serveRollups(GATE_SMAPS);
    proc.process(500, "srv", 0, {501}, PROCESS_SMAPS);  // read by neither record
    proc.kernelTotals(500, ROLLUP, "25 14 3 1 0 9 0\n");
    ProcessTable table(proc.root());
    table.load();
    for (pid_t id : {500, 501}) {
        Process* p = table.findById(id);
        EXPECT_EQ(p->getSize(), 25 * PAGE_KB + 4) << id;  // statm plus the gate area
        EXPECT_EQ(p->getRss(), 58) << id;
        EXPECT_EQ(p->getPss(), 29) << id;
    }
}

TEST(ProcessFigures, FullSmapsWhereKernelTotalsCannotBeRead) {
    struct Case {
        const char* what;
        bool rootServesRollups;
        const char* rollup;  // null: no such file; "/": a directory, which cannot be read
        const char* statm;
        long size, rss, pss;
    };
    const Case cases[] = {
        {"kernel without smaps_rollup", false, ROLLUP, "25 14 3 1 0 9 0\n", 100, 60, 30},
        {"no smaps_rollup for this process", true, nullptr, "25 14 3 1 0 9 0\n", 100, 60, 30},
        {"unreadable smaps_rollup", true, "/", "25 14 3 1 0 9 0\n", 100, 60, 30},
        {"no statm", true, ROLLUP, nullptr, 100, 60, 30},
        {"unparsable statm", true, ROLLUP, "x\n", 100, 60, 30},
        {"no address space: empty smaps_rollup", true, "", "0 0 0 0 0 0 0\n", 0, 0, 0},
        // The process exited between the reads: no Rss above a Size of nothing.
        {"address space gone by the statm read", true, ROLLUP, "0 0 0 0 0 0 0\n", 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        if (c.rootServesRollups) proc.serveRollups();
        proc.process(1, "init", 0, {}, PROCESS_SMAPS);
        if (c.rollup && std::string(c.rollup) == "/")
            proc.file("1/smaps_rollup/x", "");
        else if (c.rollup)
            proc.file("1/smaps_rollup", c.rollup);
        if (c.statm) proc.file("1/statm", c.statm);
        ProcRoot root(proc.root());
        Process p("init", 1, 0, root);
        EXPECT_EQ(p.getSize(), c.size) << c.what;
        EXPECT_EQ(p.getRss(), c.rss) << c.what;
        EXPECT_EQ(p.getPss(), c.pss) << c.what;
    }
}

// A file of a fake root whose text changes from one read to the next, as a
// live process's does: a FIFO that a thread fills with each text in turn,
// the last one again for every read after it, until the object goes. Each
// reader gets a FIFO of its own, put in place while the one before waits
// for its text.
class ChangingFile {
public:
    ChangingFile(std::string path, std::vector<std::string> texts) : mPath(std::move(path)) {
        EXPECT_EQ(mkfifo(mPath.c_str(), 0600), 0);
        mServer = std::thread([this, texts = std::move(texts)] {
            const std::string next = mPath + ".next";
            for (size_t reads = 0;; ++reads) {
                const int fd = open(mPath.c_str(), O_WRONLY | O_CLOEXEC);  // once a reader has opened it
                if (fd >= 0 && !mDone) {
                    EXPECT_EQ(mkfifo(next.c_str(), 0600), 0);
                    EXPECT_EQ(rename(next.c_str(), mPath.c_str()), 0);
                    const std::string& text = texts[std::min(reads, texts.size() - 1)];
                    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                }
                if (fd >= 0) close(fd);
                if (fd < 0 || mDone) break;
            }
            mEnded = true;
        });
    }
    ~ChangingFile() {
        mDone = true;
        // A reader that reads nothing lets the server's open return.
        while (!mEnded) {
            const int fd = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (fd >= 0) close(fd);
        }
        mServer.join();
    }
    ChangingFile(const ChangingFile&) = delete;
    ChangingFile& operator=(const ChangingFile&) = delete;

private:
    std::string mPath;
    std::atomic<bool> mDone = false;
    std::atomic<bool> mEnded = false;
    std::thread mServer;
};

// The process maps more between its statm and smaps_rollup reads: Size is
// read again, so that it holds the Rss; one that has gone by then shows none.
TEST(ProcessFigures, KernelTotalsOfAProcessThatGrowsWhileItIsRead) {
    struct Case {
        const char* what;
        std::vector<std::string> statms;  // the texts of the statm reads, in turn
        long size, rss, pss;
    };
    const Case cases[] = {
        {"grows", {"1 1 0 1 0 1 0\n", "250 150 3 1 0 9 0\n"}, 250 * PAGE_KB + 4, 600, 300},
        {"shrinks: the first Size holds the Rss", {"250 150 3 1 0 9 0\n", "200 150 3 1 0 9 0\n"}, 250 * PAGE_KB + 4, 600, 300},
        {"grows, then goes", {"1 1 0 1 0 1 0\n", "0 0 0 0 0 0 0\n"}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        proc.serveRollups(GATE_SMAPS);
        proc.process(1, "init", 0, {}, PROCESS_SMAPS);
        proc.file("1/smaps_rollup", "Rss: 600 kB\nPss: 300 kB\n");
        ChangingFile statm(proc.root() + "/1/statm", c.statms);
        ProcRoot root(proc.root());
        Process p("init", 1, 0, root);
        EXPECT_EQ(p.getSize(), c.size) << c.what;
        EXPECT_EQ(p.getRss(), c.rss) << c.what;
        EXPECT_EQ(p.getPss(), c.pss) << c.what;
    }
}

// The main thread has ended: the process's own files show no address
// space, its other threads' files under task/ do.
TEST(ProcessFigures, ProcessWhoseMainThreadEndedReadsAThreadsTask) {
    struct Case {
        const char* what;
        bool rootServesRollups;
        std::vector<pid_t> withFiles;  // the threads whose task files show the address space
        long size, rss, pss;
    };
    const Case cases[] = {
        {"kernel totals", true, {501, 502}, 25 * PAGE_KB + 4, 58, 29},
        {"full smaps", false, {501, 502}, 100, 60, 30},
        {"first thread gone since the scan", true, {502}, 25 * PAGE_KB + 4, 58, 29},
        {"every thread gone", true, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        if (c.rootServesRollups) proc.serveRollups(GATE_SMAPS);
        proc.process(500, "srv", 1, {501, 502});  // empty smaps
        proc.kernelTotals(500, "", "0 0 0 0 0 0 0\n");
        for (pid_t tid : c.withFiles) {
            const std::string task = "500/task/" + std::to_string(tid);
            proc.file(task + "/statm", "25 14 3 1 0 9 0\n");
            proc.file(task + "/smaps_rollup", ROLLUP);
            proc.file(task + "/smaps", PROCESS_SMAPS);
        }
        ProcessTable table(proc.root());
        table.load();
        for (pid_t id : {500, 501, 502}) {
            Process* p = table.findById(id);
            EXPECT_EQ(p->getSize(), c.size) << c.what << " " << id;
            EXPECT_EQ(p->getRss(), c.rss) << c.what << " " << id;
            EXPECT_EQ(p->getPss(), c.pss) << c.what << " " << id;
        }
    }
}

TEST(ProcessFigures, GateAreaIsFoundOnceWhenTheRootOpens) {
    FakeProc proc;
    proc.serveRollups();  // a machine without a gate area
    proc.process(1, "init", 0);
    proc.kernelTotals(1, ROLLUP, "25 14 3 1 0 9 0\n");
    ProcRoot root(proc.root());
    proc.file("self/smaps", GATE_SMAPS);  // too late for this root
    EXPECT_EQ(Process("init", 1, 0, root).getSize(), 25 * PAGE_KB);
    ProcRoot later(proc.root());
    EXPECT_EQ(later.gateKb(), 4);
    EXPECT_EQ(Process("init", 1, 0, later).getSize(), 25 * PAGE_KB + 4);
}

// What the document shows of a record.
std::string describe(Process* p) {
    std::ostringstream text;
    text << p->getPid() << " " << p->getCommand() << " parent " << p->getParentPid() << (p->isThread() ? " thread" : "")
         << " " << p->getSize() << "/" << p->getRss() << "/" << p->getPss();
    return text.str();
}

std::vector<std::string> describeSubtree(ProcessTable& table, pid_t pid) {
    std::vector<std::string> result;
    std::vector<Process*> subtree;
    if (Process* root = table.findById(pid)) root->getAllChildren(&subtree);
    for (Process* p : subtree) result.push_back(describe(p));
    return result;
}

TEST(NarrowLoad, GivesTheSameSubtreeAndListsNoOtherTasks) {
    FakeProc proc;
    proc.serveRollups(GATE_SMAPS);
    proc.process(1, "init", 0, {2000, 2001});  // outside: its tasks stay unlisted
    proc.process(40, "cmd", 1, {41, 42}, PROCESS_SMAPS);
    proc.kernelTotals(40, ROLLUP, "25 14 3 1 0 9 0\n");
    proc.process(30, "older", 40, {31});  // a reused, lower id: listed before its parent
    proc.process(50, "child", 40, {}, "Size: 8 kB\nRss: 4 kB\nPss: 2 kB\n");
    proc.process(60, "grandchild", 50, {61, 62, 63});
    proc.process(70, "sibling", 1, {71});
    proc.process(80, "orphan", 79);

    ProcessTable full(proc.root());
    ProcessTable narrow(proc.root());
    full.load();
    narrow.loadSubtree(40);
    auto orphanIds = [](const ProcessTable& table) {
        std::vector<pid_t> found;
        for (const Process* p : table.orphans()) found.push_back(p->getPid());
        return found;
    };
    EXPECT_EQ(orphanIds(narrow), orphanIds(full));

    std::vector<std::string> subtree = describeSubtree(full, 40);
    EXPECT_EQ(subtree.size(), 10u);
    EXPECT_EQ(describeSubtree(narrow, 40), subtree);
    for (pid_t outside : {2000, 2001, 71}) {
        EXPECT_NE(full.findById(outside), nullptr) << outside;
        EXPECT_EQ(narrow.findById(outside), nullptr) << outside;
    }
    EXPECT_EQ(describeSubtree(narrow, 1).front(), describeSubtree(full, 1).front());

    ProcessTable none(proc.root());
    none.loadSubtree(99);
    EXPECT_EQ(none.findById(99), nullptr);
    EXPECT_EQ(none.findById(2000), nullptr);
}

std::vector<std::string> describeTree(ProcessTable& table, pid_t root, pid_t adopter) {
    std::vector<std::string> result;
    for (Process* p : table.collectTree(root, adopter)) result.push_back(describe(p));
    return result;
}

std::vector<std::string> sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A process's id, then its other tasks' ids as its task directory lists them.
std::vector<pid_t> withThreads(const FakeProc& proc, pid_t pid) {
    std::vector<pid_t> result{pid};
    for (pid_t tid : proc.listing(std::to_string(pid) + "/task"))
        if (tid != pid) result.push_back(tid);
    return result;
}

std::vector<pid_t> concatenated(const std::vector<std::vector<pid_t>>& parts) {
    std::vector<pid_t> result;
    for (const auto& part : parts) result.insert(result.end(), part.begin(), part.end());
    return result;
}

std::vector<pid_t> treeIds(ProcessTable& table, pid_t root, pid_t adopter) {
    return ids(table.collectTree(root, adopter));
}

// kelvra (100) runs cmd (40): its main thread started 50 and 30 (a lower
// id, after the counter wrapped), its thread 41 started 45. 150 was
// re-parented to kelvra; the rest is outside.
void walkableTree(FakeProc& proc) {
    proc.serveRollups(GATE_SMAPS);
    proc.serveChildren();
    proc.process(1, "init", 0, {2000, 2001});
    proc.process(100, "kelvra", 1);
    proc.process(40, "cmd", 100, {41, 42}, PROCESS_SMAPS);
    proc.kernelTotals(40, ROLLUP, "25 14 3 1 0 9 0\n");
    proc.process(50, "child", 40, {}, "Size: 8 kB\nRss: 4 kB\nPss: 2 kB\n");
    proc.process(30, "older", 40, {31});
    proc.process(45, "byThread", 40);
    proc.children(40, 40, "50 30 ");  // in the order they were started
    proc.children(40, 41, "45 ");
    proc.process(60, "grandchild", 50, {61, 62, 63});
    proc.process(150, "adopted", 100, {}, "Size: 6 kB\n");
    proc.process(160, "its child", 150);
    proc.process(70, "sibling", 1, {71});
    proc.process(80, "orphan", 79);
}

TEST(TreeWalk, FindsWhatTheScanFindsInAscendingOrder) {
    FakeProc proc;
    walkableTree(proc);
    ProcRoot root(proc.root());
    ASSERT_TRUE(root.hasChildrenFiles());
    ProcessTable full(root), walked(root);
    ASSERT_FALSE(full.load());
    ASSERT_FALSE(walked.walkSubtree(40, 100));

    // Records, names, parents, thread flags and figures: the scan's. Their
    // order: the listing's, which on a real /proc is ascending.
    EXPECT_EQ(sorted(describeTree(walked, 40, 100)), sorted(describeTree(full, 40, 100)));
    EXPECT_EQ(treeIds(walked, 40, 100),
              concatenated({withThreads(proc, 40), withThreads(proc, 30), {45, 50}, withThreads(proc, 60), {150, 160}}));
    EXPECT_EQ(describeTree(walked, 40, 100).front(), "40 cmd parent 100 " + std::to_string(25 * PAGE_KB + 4) + "/58/29");

    // Only the tree and the adopter: no other task, no other process.
    EXPECT_EQ(walked.getProcesses().size(), 14u);
    for (pid_t outside : {1, 2000, 70, 71, 80}) EXPECT_EQ(walked.findById(outside), nullptr) << outside;
    EXPECT_EQ(walked.orphans().size(), 1u);  // the adopter, whose parent is not walked
    EXPECT_EQ(walked.listedProcesses(), 0u);

    ProcessTable alone(root);
    ASSERT_FALSE(alone.walkSubtree(40));
    EXPECT_EQ(treeIds(alone, 40, 0), treeIds(walked, 40, 0));
    // A root that has gone: what the adopter holds, cmd now among it.
    ProcessTable gone(root);
    EXPECT_FALSE(gone.walkSubtree(999, 100));
    EXPECT_EQ(treeIds(gone, 999, 100), treeIds(walked, 40, 100));
}

TEST(TreeWalk, PassesOverWhatItCannotFollow) {
    FakeProc proc;
    walkableTree(proc);
    proc.children(40, 40, "77 50 70 ");   // 77 has gone; 70 is another's child by now
    std::filesystem::remove(proc.root() + "/40/task/41/children");
    proc.children(40, 42, "50 ");         // 50 listed twice
    proc.children(50, 50, "");            // an empty file: 60 not (yet) listed
    ProcessTable walked(proc.root());
    ASSERT_FALSE(walked.walkSubtree(40));
    EXPECT_EQ(treeIds(walked, 40, 0), concatenated({withThreads(proc, 40), {50}}));

    EXPECT_TRUE(ProcessTable(proc.root() + "/none").walkSubtree(40));
    FakeProc without;
    without.process(1, "init", 0);
    EXPECT_FALSE(ProcRoot(without.root()).hasChildrenFiles());
}

TEST(ProcessTable, RelinkingGivesTheSameTree) {
    FakeProc proc;
    proc.process(1, "init", 0, {2});
    proc.process(10, "a", 1, {11});
    proc.process(20, "b", 10);
    ProcessTable table(proc.root());
    table.load();
    std::vector<std::string> before = describeSubtree(table, 1);
    table.link();
    EXPECT_EQ(describeSubtree(table, 1), before);
}

// A small live tree that holds still: a process with a thread and a child,
// started afresh so that it shares no written page with the test. Ended by
// id when the test ends.
class LiveTree : public testing::Test {
protected:
    void SetUp() override {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        mPid = fork();
        ASSERT_GE(mPid, 0);
        if (mPid == 0) {
            close(ready[0]);
            execl(WORKLOAD_BIN, WORKLOAD_BIN, "still", "60000", std::to_string(ready[1]).c_str(), nullptr);
            _exit(127);
        }
        close(ready[1]);
        ASSERT_EQ(read(ready[0], &mChild, sizeof mChild), static_cast<ssize_t>(sizeof mChild));
        close(ready[0]);
    }
    void TearDown() override {
        if (mChild > 0) kill(mChild, SIGKILL);  // its parent reaps it and exits
        if (mPid > 0) waitpid(mPid, nullptr, 0);
    }
    pid_t mPid = -1;
    pid_t mChild = -1;
};

struct SmapsSums {
    bool read = false;
    Figures figures;
    long mappings = 0;
    // Each mapping's line of addresses, offset, device and path: the kernel
    // hands the text out a page at a time, so a process that remaps while it
    // is read can be read with a mapping missed even though its totals hold.
    std::string layout;
};

// The straightforward figures: the full smaps text of `pid`, summed.
SmapsSums sumSmaps(pid_t pid) {
    SmapsSums sums;
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/smaps").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sums;
    char buffer[65536];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(length));
    close(fd);
    sums.read = length == 0;
    sums.figures = parseSmaps(text);
    for (const std::string& line : kelvra_test::lines(text)) {
        sums.mappings += line.starts_with("Size:");
        if (line.find('-') < line.find(' ')) sums.layout += line + "\n";  // "start-end perms ..."
    }
    return sums;
}

// The processor time that all the threads of `pid` have had, in
// nanoseconds; none if it cannot be read or one of them is running now,
// whose time the kernel adds up only when it stops. A process whose figure
// is the same before and after a reading did not run while it was read: it
// held still.
std::optional<long long> processorNs(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        const std::string stat = kelvra_test::readFile(task.path() / "stat");
        const size_t state = stat.rfind(')') + 2;  // proc(5): (3) state
        if (state >= stat.size() || stat[state] == 'R') return std::nullopt;
        std::istringstream schedstat(kelvra_test::readFile(task.path() / "schedstat"));
        long long ns = 0;
        if (!(schedstat >> ns)) return std::nullopt;
        total += ns;
    }
    if (error) return std::nullopt;
    return total;
}

const char* const UNSTABLE = "unstable";

// Compares the kernel's totals with the smaps sums read just before and just
// after them: "" when they agree, else what differs. Size and Rss must be
// equal: the kernel's totals are sums of the same figures. Pss may be up to
// 1 kB per mapping more, the fractions that each mapping's line drops and
// the total keeps; and as it moves whenever another process maps or drops a
// page that this one shares, it must lie between the two readings, give or
// take that much, unless `pssStill` asks for readings that agree. UNSTABLE
// when the readings disagree: the comparison proves nothing.
std::string compareTotals(const Figures& totals, const SmapsSums& before, const SmapsSums& after, bool pssStill) {
    if (!before.read || !after.read || before.figures[Figure::Size] != after.figures[Figure::Size] ||
        before.figures[Figure::Rss] != after.figures[Figure::Rss] || (pssStill && before.figures[Figure::Pss] != after.figures[Figure::Pss]) ||
        before.layout != after.layout)
        return UNSTABLE;
    const long low = std::min(before.figures[Figure::Pss], after.figures[Figure::Pss]) - before.mappings;
    const long high = std::max(before.figures[Figure::Pss], after.figures[Figure::Pss]) + before.mappings;
    if (totals[Figure::Size] == before.figures[Figure::Size] && totals[Figure::Rss] == before.figures[Figure::Rss] && totals[Figure::Pss] >= low &&
        totals[Figure::Pss] <= high)
        return "";
    std::ostringstream text;
    text << "totals " << totals[Figure::Size] << "/" << totals[Figure::Rss] << "/" << totals[Figure::Pss] << ", smaps sums " << before.figures[Figure::Size]
         << "/" << before.figures[Figure::Rss] << "/" << before.figures[Figure::Pss] << " then " << after.figures[Figure::Pss] << " over "
         << before.mappings << " mappings";
    return text.str();
}

// Live processes change while they are read; a real difference shows in
// every try.
const int TRIES = 5;

TEST_F(LiveTree, KernelTotalsMatchTheFullSmapsSumsOnEveryLiveProcess) {
    ASSERT_TRUE(ProcRoot::system().hasRollup()) << "this kernel serves no smaps_rollup";
    int compared = 0;  // processes with an address space
    DIR* dir = opendir("/proc");
    while (const dirent* entry = readdir(dir)) {
        pid_t pid = parseEntryId(entry->d_name);
        if (pid == 0 || pid == getpid()) continue;
        // A real difference shows the same figures in every try; a process
        // that changes between the reads (another test's churning workload)
        // gives different ones, or none that agree.
        std::string mismatch;
        bool sameEveryTry = true;
        std::minstd_rand pauses(static_cast<unsigned>(pid));
        auto kernelTotals = [pid] {
            Process record("x", pid, 0);
            return Figures{record.getSize(), record.getRss(), record.getPss()};
        };
        for (int attempt = 0; attempt < TRIES; ++attempt) {
            // Only a process that held still is compared: the kernel's
            // totals the same before and after the first smaps reading, and
            // the smaps sums the same before and after the second totals. A
            // process that forks or whose children end sees its Pss jump
            // back and forth; one that maps and drops memory, all of them.
            // A process that ran while it was read (one in the middle of
            // unmapping a block, which statm counts until it is done while
            // smaps no longer lists it) did not hold still either.
            const std::optional<long long> ranBefore = processorNs(pid);
            const Figures first = kernelTotals();
            SmapsSums before = sumSmaps(pid);
            const Figures totals = kernelTotals();
            SmapsSums after = sumSmaps(pid);
            const std::optional<long long> ranAfter = processorNs(pid);
            const bool ran = !ranBefore || !ranAfter || *ranAfter != *ranBefore;
            std::string result = first == totals && !ran ? compareTotals(totals, before, after, true) : UNSTABLE;
            if (result.empty()) {
                mismatch.clear();
                compared += before.mappings > 0;
                break;
            }
            if (result != UNSTABLE) {
                sameEveryTry = sameEveryTry && (mismatch.empty() || mismatch == result);
                mismatch = result;
            }
            // Pauses of differing lengths: a process that remaps on a fixed
            // period (every 5 ms) is not met at the same moment of it each try.
            usleep(static_cast<useconds_t>(1000 + pauses() % 9000));
        }
        if (sameEveryTry) {
            EXPECT_EQ(mismatch, "") << "process " << pid;
        }
    }
    closedir(dir);
    EXPECT_GE(compared, 1);
}

TEST_F(LiveTree, ProfilersNarrowLoadShowsWhatTheStraightforwardPathShows) {
    std::string mismatch = "no stable try";
    for (int attempt = 0; attempt < TRIES && !mismatch.empty(); ++attempt) {
        if (attempt > 0) usleep(5000);
        // The straightforward path: the whole table, and every record's own
        // smaps file summed.
        ProcessTable full;
        full.load();
        std::vector<Process*> records;
        full.findById(mPid)->getAllChildren(&records);
        std::vector<SmapsSums> before;
        for (Process* p : records) before.push_back(sumSmaps(p->getPid()));

        // The profiler's path: the narrow table, and the kernel's totals.
        ProcessTable narrow(ProcRoot::system());
        ASSERT_FALSE(narrow.loadSubtree(mPid));
        std::vector<Process*> rows;
        narrow.findById(mPid)->getAllChildren(&rows);
        ASSERT_EQ(rows.size(), records.size());
        ASSERT_EQ(rows.size(), 3u);  // the process, its thread and its child
        mismatch.clear();
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i]->getPid(), records[i]->getPid());
            EXPECT_EQ(rows[i]->getCommand(), records[i]->getCommand());
            Figures totals{rows[i]->getSize(), rows[i]->getRss(), rows[i]->getPss()};
            std::string result = compareTotals(totals, before[i], sumSmaps(rows[i]->getPid()), false);
            if (mismatch.empty()) mismatch = result;
        }
    }
    EXPECT_EQ(mismatch, "");
}

// A live process whose main thread has ended, with its memory in
// the thread that runs on. Ended by its id.
TEST(ProcessFigures, LiveProcessWhoseMainThreadEndedShowsItsMemory) {
    const size_t bytes = 32 << 20;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (block == MAP_FAILED) _exit(2);
        std::thread([] {
            for (;;) pause();
        }).detach();
        if (write(ready[1], "x", 1) != 1) _exit(2);
        // What pthread_exit does to the kernel's view, without unwinding
        // through the test framework: only this thread ends.
        syscall(SYS_exit, 0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // The main thread has ended once the process reads as a zombie.
    std::string stat;
    for (int i = 0; i < 500; ++i) {
        stat = kelvra_test::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.find(") Z ") != std::string::npos) break;
        usleep(2000);
    }
    EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;

    ProcessTable table(ProcRoot::system());
    ASSERT_FALSE(table.loadSubtree(pid));
    std::vector<Process*> records = table.collectTree(pid);
    std::vector<Figures> figures;
    for (Process* p : records) figures.push_back({p->getSize(), p->getRss(), p->getPss()});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(records.size(), 2u);  // the process and its thread
    for (const Figures& f : figures) {
        EXPECT_GE(f[Figure::Size], static_cast<long>(bytes / 1024));
        EXPECT_GE(f[Figure::Rss], static_cast<long>(bytes / 1024));
        EXPECT_GE(f[Figure::Pss], static_cast<long>(bytes / 1024));
    }
}

// A live tree that holds still, made by an adopter (a child subreaper, as
// kelvra makes itself): it runs a command whose main thread started one
// child and whose other thread started another, and it adopted a process
// whose parent ended. Ended by their ids.
class AdoptingTree : public testing::Test {
protected:
    void SetUp() override {
        int pids[2];
        ASSERT_EQ(pipe(pids), 0);
        mReport = pids[1];
        pid_t adopter = fork();
        ASSERT_GE(adopter, 0);
        if (adopter == 0) {
            close(pids[0]);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            if (fork() == 0) {
                std::thread([this] {
                    if (fork() == 0) hold('B');
                    for (;;) pause();
                }).detach();
                if (fork() == 0) hold('C');
                hold('X');
            }
            const pid_t self = getpid();
            pid_t parent = fork();
            if (parent == 0) {
                if (fork() == 0) {
                    while (getppid() != self) usleep(1000);  // adopted once its parent has ended
                    hold('E');
                }
                _exit(0);
            }
            waitpid(parent, nullptr, 0);
            report('A');
            for (;;)  // reaps what it runs and adopts as they are ended
                if (wait(nullptr) < 0 && errno == ECHILD) pause();
        }
        close(pids[1]);
        for (int i = 0; i < 5; ++i) {
            std::pair<char, pid_t> entry;
            ASSERT_EQ(read(pids[0], &entry, sizeof entry), static_cast<ssize_t>(sizeof entry));
            mPids[entry.first] = entry.second;
        }
        close(pids[0]);
    }
    void TearDown() override {
        for (char role : {'B', 'C', 'E', 'X'})
            if (mPids.count(role)) kill(mPids[role], SIGKILL);
        // The adopter reaps them; then it goes too.
        for (char role : {'B', 'C', 'E', 'X'})
            for (int i = 0; i < 1000 && mPids.count(role) && kill(mPids[role], 0) == 0; ++i) usleep(1000);
        if (mPids.count('A')) {
            kill(mPids['A'], SIGKILL);
            waitpid(mPids['A'], nullptr, 0);
        }
    }
    void report(char role) {
        alarm(60);
        std::pair<char, pid_t> entry{role, getpid()};
        if (write(mReport, &entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) _exit(2);
    }
    [[noreturn]] void hold(char role) {
        report(role);
        for (;;) pause();
    }
    int mReport = -1;
    std::map<char, pid_t> mPids;
};

TEST_F(AdoptingTree, WalkAndScanFindTheSameTree) {
    if (!ProcRoot::system().hasChildrenFiles()) GTEST_SKIP() << "this kernel serves no children files";
    auto shape = [](ProcessTable& table, pid_t root, pid_t adopter) {
        std::vector<std::string> rows;
        for (Process* p : table.collectTree(root, adopter))
            rows.push_back(std::to_string(p->getPid()) + " " + p->getCommand() + " parent " +
                           std::to_string(p->getParentPid()) + (p->isThread() ? " thread" : ""));
        return rows;
    };
    const pid_t command = mPids['X'], adopter = mPids['A'];
    ProcessTable full, narrow(ProcRoot::system()), walked(ProcRoot::system());
    ASSERT_FALSE(full.load());
    ASSERT_FALSE(narrow.loadSubtree(command, adopter));
    ASSERT_FALSE(walked.walkSubtree(command, adopter));
    const std::vector<std::string> scanned = shape(full, command, adopter);
    EXPECT_EQ(scanned.size(), 5u);  // the command, its thread, its two children, the adopted process
    EXPECT_EQ(shape(narrow, command, adopter), scanned);
    EXPECT_EQ(shape(walked, command, adopter), scanned);
    EXPECT_EQ(walked.collectTree(command, adopter).back()->getPid(), mPids['E']);
}

TEST(Subtree, PreOrderInLinkOrderSkippingNullsAndRepeats) {
    Process root("root", 1, 0), a("a", 2, 1), b("b", 3, 1), c("c", 4, 2);
    root.getChildren()->push_back(&a);
    root.getChildren()->push_back(nullptr);
    root.getChildren()->push_back(&b);
    a.getChildren()->push_back(&c);

    std::vector<Process*> leaf{&root};  // entries already there are kept
    c.getAllChildren(&leaf);
    EXPECT_EQ(ids(leaf), (std::vector<pid_t>{1, 4}));

    std::vector<Process*> all;
    root.getAllChildren(&all);
    EXPECT_EQ(ids(all), (std::vector<pid_t>{1, 2, 4, 3}));

    c.getChildren()->push_back(&root);  // a cycle
    b.getChildren()->push_back(&c);     // and a record under two parents
    std::vector<Process*> guarded;
    root.getAllChildren(&guarded);
    EXPECT_EQ(ids(guarded), (std::vector<pid_t>{1, 2, 4, 3}));
    std::vector<Process*> again;  // the guard leaves no mark behind
    root.getAllChildren(&again);
    EXPECT_EQ(ids(again), ids(guarded));
}

TEST(Subtree, DeepChainDoesNotExhaustTheStack) {
    std::vector<std::unique_ptr<Process>> chain;
    for (pid_t pid = 1; pid <= 200000; ++pid) {
        chain.push_back(std::make_unique<Process>("p", pid, pid - 1));
        if (pid > 1) chain[static_cast<size_t>(pid) - 2]->getChildren()->push_back(chain.back().get());
    }
    std::vector<Process*> all;
    chain.front()->getAllChildren(&all);
    EXPECT_EQ(all.size(), chain.size());
    EXPECT_EQ(all.back()->getPid(), 200000);
}

}  // namespace
}  // namespace vemro
