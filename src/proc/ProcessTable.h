// The process model: one record per process and per thread found under /proc,
// linked into a tree by parent id, with memory figures read on first request.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ProcParse.h"

namespace vemro {

// An open handle on the root of a proc file system. Every file of a process is
// opened relative to it, so tests can point a table at a fake tree.
class ProcRoot {
public:
    explicit ProcRoot(std::string path = "/proc");
    ~ProcRoot();
    ProcRoot(const ProcRoot&) = delete;
    ProcRoot& operator=(const ProcRoot&) = delete;

    // The system's /proc, for records made outside a table.
    static const ProcRoot& system();

    const std::string& path() const { return mPath; }
    int fd() const { return mFd; }  // -1 if the root could not be opened
    int openError() const { return mOpenError; }

    // Found once, from the root's "self" entry: whether the kernel serves
    // smaps_rollup files (since Linux 4.14), and the gate area in kB.
    bool hasRollup() const { return mHasRollup; }
    long gateKb() const { return mGateKb; }
    // Found once as well: whether each task lists the child processes it
    // started in a children file (Linux 3.5 and later, CONFIG_PROC_CHILDREN),
    // which a tree can be walked by.
    bool hasChildrenFiles() const { return mHasChildren; }

    // The number of processes that the root lists, from its listing alone.
    size_t countProcesses() const;

    // The process that the root's "self" entry names: the reader's own id if
    // the root is the reader's /proc, another (or 0) if it belongs to another
    // pid namespace or is not a proc file system at all.
    pid_t selfPid() const;

private:
    std::string mPath;
    int mFd = -1;
    int mOpenError = 0;
    bool mHasRollup = false;
    bool mHasChildren = false;
    long mGateKb = 0;
};

// One process or thread. A thread record's parent is its process; its name is
// the process's name in braces.
class Process {
public:
    Process(std::string command, pid_t pid, pid_t parentPid, const ProcRoot& root = ProcRoot::system(),
            bool thread = false, long startTime = -1)
        : mCommand(std::move(command)), mPid(pid), mParentPid(parentPid), mThread(thread), mStartTime(startTime),
          mRoot(&root) {}
    virtual ~Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t getPid() const { return mPid; }
    pid_t getParentPid() const { return mParentPid; }
    const std::string& getCommand() const { return mCommand; }
    bool isThread() const { return mThread; }
    // When the process started, in clock ticks since boot (-1 if unknown):
    // with the id, it tells a process from a later one that reuses the id.
    long getStartTime() const { return mStartTime; }
    // Whether its stat showed it ended (a zombie, or a process whose main
    // thread has ended) when the table found it.
    bool hasEnded() const { return mEnded; }
    void setEnded(bool ended) { mEnded = ended; }
    // The same in microseconds since boot, on CLOCK_BOOTTIME; -1 if unknown.
    long long getStartTimeUs() const;
    Process* getParent() const { return mParent; }
    // Makes this record stand for the same process or thread as found by a
    // later scan: its name and parent as given, no links, and figures that
    // the next request reads anew.
    void reuse(const std::string& command, pid_t parentPid);
    void setParent(Process* p) { mParent = p; }
    std::vector<Process*>* getChildren() { return &mChildren; }

    // The first request of any figure reads them all, once.
    long getSize() { return figures()[Figure::Size]; }
    long getRss() { return figures()[Figure::Rss]; }
    long getPss() { return figures()[Figure::Pss]; }
    const Figures& getFigures() { return figures(); }

    // Reads the figures anew, replacing all of them. All but Size are the
    // kernel's totals in smaps_rollup, Size is statm plus the gate area:
    // two small reads instead of the whole smaps text, which the kernel
    // would have to compose mapping by mapping. Where smaps_rollup is
    // missing or cannot be read, the lines of the full smaps file are
    // summed. A process whose own files show no address
    // space (its main thread has ended) reads those of a thread of its
    // thread records, under task/.
    void readSmaps();

    // Why the memory figures could not be read (the errno of opening the
    // smaps file: EACCES for a process the user may not read, ENOENT or
    // ESRCH for one that has gone), or 0. The figures are then 0.
    int getReadError() { return figures(), mReadError; }

    // Appends this record and its whole subtree to `list` in pre-order,
    // children in link order. Each record is appended at most once, so a
    // cycle of parent links cannot make the walk loop.
    void getAllChildren(std::vector<Process*>* list);

private:
    // What the files of one task showed of the address space.
    enum class AddressSpace { Read, None, Unreadable };
    const Figures& figures();
    AddressSpace readAddressSpace(const char* task);
    std::optional<AddressSpace> readKernelTotals(const char* task);  // none: read the full smaps instead
    AddressSpace sumSmaps(const char* task);

    std::string mCommand;
    pid_t mPid;
    pid_t mParentPid;
    Process* mParent = nullptr;
    std::vector<Process*> mChildren;  // not owned
    Figures mFigures = Figures::zero();
    bool mSmapsRead = false;
    int mReadError = 0;
    bool mThread;
    long mStartTime;
    bool mEnded = false;
    bool mCollected = false;  // set only during getAllChildren
    const ProcRoot* mRoot;
};

// Reads the stat file of the process `pid` below the root. False if it has
// gone, may not be read, or its text does not parse.
bool readProcessStat(const ProcRoot& root, pid_t pid, StatFields& fields);

// The command line of the process `pid` below the root, as
// parseCommandLine gives it: empty for a kernel thread, a zombie, or a
// process that has gone or may not be read. One read, of at most
// COMMAND_LINE_MAX bytes, however long the line is.
std::string readCommandLine(const ProcRoot& root, pid_t pid);

// Whether the process `pid`, whose stat `stat` is, still runs. Its stat
// shows its main thread: one that has ended (pthread_exit from main) is a
// zombie there while the process runs on in its other threads, so those
// are looked at too.
bool processRuns(const ProcRoot& root, pid_t pid, const StatFields& stat);

// Whether the process `pid` has an address space now: its statm file shows
// one. False for a process that has gone, or has ended and let go of it.
bool hasAddressSpace(const ProcRoot& root, pid_t pid);

// Why a scan found no process: the root could not be listed (`error` is the
// errno of that), or it lists no process whose stat file opens (`error` 0).
struct ScanError {
    std::string path;
    int error = 0;
};

// The message for it, as the profiler prints it: "/proc: No such file or
// directory", or "/proc is empty (not mounted ?)".
std::string describe(const ScanError& error);

// A snapshot of every process and thread under a proc root. Owns its records.
// Each load replaces the snapshot, and takes over the records of the last
// one that stand for the same processes and threads: a table that lives
// across samples allocates only for what is new.
class ProcessTable {
public:
    explicit ProcessTable(std::string procRoot = "/proc");
    // Borrows a root that outlives the table, so that what the root found
    // once serves every table made from it.
    explicit ProcessTable(const ProcRoot& root);
    virtual ~ProcessTable() = default;
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Scans the root and links the tree. The error, if the root cannot be
    // listed or holds no process; the table is then empty.
    std::optional<ScanError> load();

    // Like load(), but makes thread records only inside the tree that
    // collectTree(root, adopter) gives: other processes' task directories
    // are not listed. That tree is the one load() gives, record for record.
    std::optional<ScanError> loadSubtree(pid_t root, pid_t adopter = 0);

    // Loads what loadSubtree(root, adopter) gives of the tree, record for
    // record on a tree that holds still, by walking it instead of scanning
    // the whole root: from `root` and from `adopter`, each process's stat,
    // the children files of its tasks and, if it has other threads, its
    // task directory. Children are visited in ascending id order, as the
    // root lists them. The table holds the tree and the adopter's record;
    // the tree's orphans, if any, are its roots. A child that has gone, or
    // that another process has adopted, by the time its stat is read is
    // passed over. The error if the root cannot be opened. Needs the
    // root's children files.
    std::optional<ScanError> walkSubtree(pid_t root, pid_t adopter = 0);

    // The processes that the last scan listed; 0 after a walk.
    size_t listedProcesses() const { return mListed; }

    // What a profile of `root` lists: its subtree, then the subtrees of the
    // processes that `adopter` adopted (its child processes other than
    // `root`) in link order, each in pre-order. `adopter` 0 is none; a
    // missing root gives only the adopted subtrees.
    std::vector<Process*> collectTree(pid_t root, pid_t adopter = 0) const;
    // The same into `records`, replacing what it held.
    void collectTree(pid_t root, pid_t adopter, std::vector<Process*>& records) const;

    // Links every record to its parent anew: the first record in table
    // order whose id is the record's parent id. A record's children are its
    // thread records, then its child processes, each in table order. The
    // loads call it.
    void link();

    // The first record in table order with this id, or null.
    Process* findById(pid_t pid) const;

    // Every record in load order: after a scan a process's threads, then the
    // process; after a walk the process, then its threads.
    const std::vector<std::unique_ptr<Process>>& getProcesses() const { return mProcesses; }

    // The records whose parent id names no record of the table, in table order.
    std::vector<const Process*> orphans() const;

private:
    void beginLoad();
    void endLoad();
    std::optional<ScanError> scanProcesses(std::vector<long>& threads);
    void addThreadRecords(const std::vector<long>& threads, const std::vector<bool>& inTree);
    bool walkProcess(pid_t pid, pid_t parent, bool threads, std::vector<pid_t>& tasks,
                     std::vector<pid_t>& children);
    void listTasks(pid_t pid, std::vector<pid_t>& tasks) const;
    void addThreads(pid_t pid, const std::string& comm, const std::vector<pid_t>& tasks);
    void addProcess(const std::string& comm, pid_t pid, pid_t ppid, bool thread, long startTime, bool ended = false);

    std::unique_ptr<ProcRoot> mOwnedRoot;  // null when the root is borrowed
    const ProcRoot& mRoot;
    std::vector<std::unique_ptr<Process>> mProcesses;
    std::vector<std::pair<pid_t, Process*>> mIndex;  // by id; equal ids in table order
    // During a load, the last snapshot's records by id, each taken over at
    // most once; those left are freed at its end.
    std::vector<std::pair<pid_t, std::unique_ptr<Process>>> mPrevious;
    size_t mNextPrevious = 0;  // the one after the last taken over
    // Kept between loads for their room: what a load works with.
    std::vector<std::unique_ptr<Process>> mLoading;
    std::vector<long> mThreadCounts;
    std::vector<bool> mInTree;
    std::vector<Process*> mSubtree;
    std::vector<pid_t> mTasks, mChildren;
    std::vector<std::pair<pid_t, pid_t>> mPending;
    std::unordered_set<pid_t> mVisited;
    size_t mListed = 0;
};

}  // namespace vemro
