#include "ProcessTable.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "TestSupport.h"

namespace vemro {
namespace {

using kelvra_test::TempDir;

// A fake /proc tree in a temporary directory.
class FakeProc {
public:
    void process(pid_t pid, const std::string& name, pid_t ppid, std::vector<pid_t> threads = {},
                 const std::string& smaps = "") {
        const std::string dir = std::to_string(pid);
        threads.insert(threads.begin(), pid);
        mDir.write(dir + "/stat", dir + " (" + name + ") S " + std::to_string(ppid) +
                                      " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 " + std::to_string(threads.size()) + " 0 9\n");
        for (pid_t tid : threads) mDir.write(dir + "/task/" + std::to_string(tid) + "/stat", "");
        mDir.write(dir + "/smaps", smaps);
    }
    void file(const std::string& relative, const std::string& text) { mDir.write(relative, text); }
    std::string root() const { return mDir.path().string(); }

    // Entries of a directory below the root, in the order the system lists them.
    std::vector<pid_t> listing(const std::string& relative = ".") const {
        std::vector<pid_t> ids;
        DIR* dir = opendir((mDir.path() / relative).c_str());
        while (const dirent* entry = readdir(dir))
            if (pid_t id = parseEntryId(entry->d_name)) ids.push_back(id);
        closedir(dir);
        return ids;
    }

private:
    TempDir mDir;
};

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

TEST(ProcessTable, ChildrenStandInTableOrder) {
    FakeProc proc;
    proc.process(10, "shell", 0, {11});
    for (pid_t pid : {20, 30, 40, 5}) proc.process(pid, "job", 10);
    ProcessTable table(proc.root());
    table.load();

    std::vector<pid_t> expected;
    for (pid_t id : tableIds(table))
        if (table.findById(id)->getParentPid() == 10) expected.push_back(id);
    EXPECT_EQ(ids(*table.findById(10)->getChildren()), expected);

    std::vector<Process*> subtree;
    table.findById(10)->getAllChildren(&subtree);
    EXPECT_EQ(subtree.size(), 6u);
    EXPECT_EQ(subtree.front()->getPid(), 10);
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

TEST(ProcessTableDeathTest, EmptyOrMissingRootEndsTheProgram) {
    FakeProc empty;
    empty.file("self/stat", "1 (x) S 0");
    EXPECT_EXIT(ProcessTable(empty.root()).load(), testing::ExitedWithCode(1),
                "^" + empty.root() + " is empty \\(not mounted \\?\\)\n$");
    EXPECT_EXIT(ProcessTable(empty.root() + "/none").load(), testing::ExitedWithCode(1),
                "/none: No such file or directory");
}

TEST(ProcessTable, UnknownParentIsReportedAndLeftARoot) {
    FakeProc proc;
    proc.process(1, "init", 0);
    proc.process(300, "orphan", 299);
    ProcessTable table(proc.root());
    testing::internal::CaptureStderr();
    table.load();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "process: 300, Parent 299 could not be found");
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
