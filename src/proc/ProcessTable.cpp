#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "ReadChunks.h"

namespace vemro {
namespace {

// Opens a directory below the root for listing; null if it cannot be opened.
DIR* openDirectory(int rootFd, const char* path) {
    int fd = openat(rootFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) close(fd);
    return dir;
}

// A small /proc file read in one call: the kernel composes the whole text
// for the first read when the buffer holds it.
struct SmallFile {
    bool opened = false;
    ssize_t length = -1;  // -1 if it could not be opened or read; `error` says why
    int error = 0;
};

SmallFile readSmallFile(int rootFd, const char* path, char (&buffer)[8192]) {
    SmallFile file;
    int fd = openat(rootFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        file.error = errno;
        return file;
    }
    file.opened = true;
    file.length = read(fd, buffer, sizeof buffer);
    file.error = errno;
    close(fd);
    return file;
}

enum class StatResult { Missing, Unparsable, Parsed };

// `path` names a stat file below the root: "812/stat", or "812/task/813/stat".
StatResult readStatFile(int rootFd, const char* path, StatFields& fields) {
    char text[8192];
    SmallFile file = readSmallFile(rootFd, path, text);
    if (!file.opened) return StatResult::Missing;  // gone, or not ours to read
    if (file.length < 0) return StatResult::Unparsable;
    return parseStat({text, static_cast<size_t>(file.length)}, fields) ? StatResult::Parsed : StatResult::Unparsable;
}

StatResult readStat(int rootFd, pid_t pid, StatFields& fields) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    return readStatFile(rootFd, path, fields);
}

bool endedState(char state) { return state == 'Z' || state == 'X'; }

const long PAGE_KB = sysconf(_SC_PAGESIZE) / 1024;

}  // namespace

bool readProcessStat(const ProcRoot& root, pid_t pid, StatFields& fields) {
    return readStat(root.fd(), pid, fields) == StatResult::Parsed;
}

std::string readCommandLine(const ProcRoot& root, pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/cmdline", pid);
    const int fd = openat(root.fd(), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[COMMAND_LINE_MAX];
    const ssize_t length = read(fd, text, sizeof text);
    close(fd);
    return length > 0 ? parseCommandLine({text, static_cast<size_t>(length)}) : std::string();
}

long long Process::getStartTimeUs() const {
    static const long TICKS_PER_SECOND = sysconf(_SC_CLK_TCK);
    if (mStartTime < 0 || TICKS_PER_SECOND <= 0) return -1;
    return static_cast<long long>(mStartTime) / TICKS_PER_SECOND * 1000000 +
           static_cast<long long>(mStartTime) % TICKS_PER_SECOND * 1000000 / TICKS_PER_SECOND;
}

bool processRuns(const ProcRoot& root, pid_t pid, const StatFields& stat) {
    if (!endedState(stat.state)) return true;
    char path[48];
    std::snprintf(path, sizeof path, "%d/task", pid);
    DIR* tasks = openDirectory(root.fd(), path);
    if (!tasks) return false;
    bool runs = false;
    StatFields task;
    while (const dirent* entry = readdir(tasks)) {
        const pid_t tid = parseEntryId(entry->d_name);
        if (tid == 0 || tid == pid) continue;
        std::snprintf(path, sizeof path, "%d/task/%d/stat", pid, tid);
        if (readStatFile(root.fd(), path, task) == StatResult::Parsed && !endedState(task.state)) {
            runs = true;
            break;
        }
    }
    closedir(tasks);
    return runs;
}

bool hasAddressSpace(const ProcRoot& root, pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/statm", pid);
    char text[8192];
    const SmallFile statm = readSmallFile(root.fd(), path, text);
    // Where the root serves no statm file, the process is there as long as
    // its directory is.
    if (!statm.opened) {
        std::snprintf(path, sizeof path, "%d", pid);
        return faccessat(root.fd(), path, F_OK, 0) == 0;
    }
    long pages = 0;
    return statm.length > 0 && parseStatm({text, static_cast<size_t>(statm.length)}, pages) && pages > 0;
}

ProcRoot::ProcRoot(std::string path) : mPath(std::move(path)) {
    mFd = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mFd < 0) {
        mOpenError = errno;
        return;
    }
    mHasRollup = faccessat(mFd, "self/smaps_rollup", F_OK, 0) == 0;
    mHasChildren = faccessat(mFd, "thread-self/children", F_OK, 0) == 0;
    std::string self;
    readChunks(mFd, "self/smaps", [&self](std::string_view chunk) { self.append(chunk); });
    mGateKb = parseGateArea(self);
}

ProcRoot::~ProcRoot() {
    if (mFd >= 0) close(mFd);
}

size_t ProcRoot::countProcesses() const {
    DIR* dir = mFd < 0 ? nullptr : openDirectory(mFd, ".");
    if (!dir) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) count += parseEntryId(entry->d_name) != 0;
    closedir(dir);
    return count;
}

pid_t ProcRoot::selfPid() const {
    char target[32];
    ssize_t length = mFd < 0 ? -1 : readlinkat(mFd, "self", target, sizeof target - 1);
    if (length <= 0) return 0;
    target[length] = '\0';
    return parseEntryId(target);
}

const ProcRoot& ProcRoot::system() {
    static const ProcRoot root;
    return root;
}

void Process::readSmaps() {
    char task[32];
    std::snprintf(task, sizeof task, "%d", mPid);
    AddressSpace found = readAddressSpace(task);
    // A process whose main thread has ended (pthread_exit from main) shows
    // no address space in its own files, though its other threads still
    // run in it: read it from one of them, passing over those that have
    // gone since the scan.
    auto settled = [this](AddressSpace space) {
        return space == AddressSpace::Read ||
               (space == AddressSpace::Unreadable && mReadError != ENOENT && mReadError != ESRCH);
    };
    for (auto thread = mChildren.begin(); thread != mChildren.end() && !settled(found); ++thread) {
        if (!(*thread)->mThread) continue;
        std::snprintf(task, sizeof task, "%d/task/%d", mPid, (*thread)->mPid);
        found = readAddressSpace(task);
    }
    mSmapsRead = true;
}

// `task` is the directory below the root of the files to read: "812" for a
// process, or "812/task/813" for one of its threads.
Process::AddressSpace Process::readAddressSpace(const char* task) {
    mReadError = 0;
    if (mRoot->hasRollup())
        if (std::optional<AddressSpace> found = readKernelTotals(task)) return *found;
    return sumSmaps(task);
}

std::optional<Process::AddressSpace> Process::readKernelTotals(const char* task) {
    char statmPath[64];
    std::snprintf(statmPath, sizeof statmPath, "%s/statm", task);
    char text[8192];
    // The address space's Size in kB; none if statm cannot be read or parsed.
    auto readSize = [&]() -> std::optional<long> {
        SmallFile statm = readSmallFile(mRoot->fd(), statmPath, text);
        long pages = 0;
        if (statm.length < 0 || !parseStatm({text, static_cast<size_t>(statm.length)}, pages)) return std::nullopt;
        // statm leaves out the gate area that every smaps lists.
        return pages == 0 ? 0 : pages * PAGE_KB + mRoot->gateKb();
    };
    // statm first: a process that loses its address space between the two
    // reads (it is exiting) then shows none, rather than an Rss above its Size.
    const std::optional<long> size = readSize();
    if (!size) return std::nullopt;
    // A zombie or a kernel thread has no address space: its figures stay 0.
    mFigures = Figures::zero();
    if (*size == 0) return AddressSpace::None;

    char path[64];
    std::snprintf(path, sizeof path, "%s/smaps_rollup", task);
    SmallFile rollup = readSmallFile(mRoot->fd(), path, text);
    // ESRCH, or on older kernels an empty text: the address space has gone.
    if ((rollup.length < 0 && rollup.error == ESRCH) || rollup.length == 0) return AddressSpace::None;
    if (rollup.length < 0) return std::nullopt;
    const Figures totals = parseSmaps({text, static_cast<size_t>(rollup.length)});
    std::optional<long> later = size;
    // It mapped more between the reads (one just exec'd maps its libraries):
    // the Size of after them, which holds the Rss; none if it has gone since.
    if (totals[Figure::Rss] > *size) {
        later = readSize();
        if (!later || *later == 0) return AddressSpace::None;
    }
    mFigures = totals;
    mFigures[Figure::Size] = std::max(*size, *later);
    return AddressSpace::Read;
}

Process::AddressSpace Process::sumSmaps(const char* task) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/smaps", task);
    SmapsParser parser;
    bool empty = true;
    bool opened = readChunks(mRoot->fd(), path, [&parser, &empty](std::string_view chunk) {
        parser.feed(chunk);
        empty = false;
    });
    mFigures = parser.finish();
    if (!opened) {
        mReadError = errno;
        return AddressSpace::Unreadable;
    }
    return empty ? AddressSpace::None : AddressSpace::Read;
}

const Figures& Process::figures() {
    if (!mSmapsRead) {
        // A thread shares its process's memory map: the kernel would serve the
        // same smaps text again, so take the process's figures.
        if (mThread && mParent && !mParent->mThread) {
            mFigures = mParent->figures();
            mReadError = mParent->mReadError;
            mSmapsRead = true;
        } else {
            readSmaps();
        }
    }
    return mFigures;
}

void Process::reuse(const std::string& command, pid_t parentPid) {
    mCommand = command;  // into the buffer it has
    mParentPid = parentPid;
    mParent = nullptr;
    mChildren.clear();
    mFigures = Figures::zero();
    mSmapsRead = false;
    mReadError = 0;
}

void Process::getAllChildren(std::vector<Process*>* list) {
    const size_t first = list->size();
    std::vector<Process*> pending{this};
    while (!pending.empty()) {
        Process* p = pending.back();
        pending.pop_back();
        if (p->mCollected) continue;
        p->mCollected = true;
        list->push_back(p);
        for (auto child = p->mChildren.rbegin(); child != p->mChildren.rend(); ++child)
            if (*child) pending.push_back(*child);
    }
    for (size_t i = first; i < list->size(); ++i) (*list)[i]->mCollected = false;
}

ProcessTable::ProcessTable(std::string procRoot)
    : mOwnedRoot(std::make_unique<ProcRoot>(std::move(procRoot))), mRoot(*mOwnedRoot) {}

ProcessTable::ProcessTable(const ProcRoot& root) : mRoot(root) {}

std::string describe(const ScanError& error) {
    return error.error ? error.path + ": " + std::strerror(error.error) : error.path + " is empty (not mounted ?)";
}

// The records of the last snapshot become the ones to take over, by id;
// the index still holds them in that order.
void ProcessTable::beginLoad() {
    mPrevious.clear();
    mNextPrevious = 0;
    mPrevious.reserve(mIndex.size());
    for (auto& p : mProcesses) p.release();  // owned through the index below
    for (const auto& [pid, p] : mIndex) mPrevious.emplace_back(pid, p);
    mProcesses.clear();
    mIndex.clear();
}

// What no process of the new snapshot took over has gone.
void ProcessTable::endLoad() {
    mPrevious.clear();
    link();
}

std::optional<ScanError> ProcessTable::load() {
    beginLoad();
    mThreadCounts.clear();
    std::optional<ScanError> error = scanProcesses(mThreadCounts);
    mInTree.assign(mThreadCounts.size(), true);
    if (!error) addThreadRecords(mThreadCounts, mInTree);
    endLoad();
    return error;
}

std::optional<ScanError> ProcessTable::loadSubtree(pid_t root, pid_t adopter) {
    beginLoad();
    mThreadCounts.clear();
    std::optional<ScanError> error = scanProcesses(mThreadCounts);
    if (!error) {
        // Thread records have no children of their own, so the processes
        // alone decide which records the tree holds.
        link();
        collectTree(root, adopter, mSubtree);
        std::sort(mSubtree.begin(), mSubtree.end());
        mInTree.assign(mProcesses.size(), false);
        for (size_t i = 0; i < mProcesses.size(); ++i)
            mInTree[i] = std::binary_search(mSubtree.begin(), mSubtree.end(), mProcesses[i].get());
        addThreadRecords(mThreadCounts, mInTree);
    }
    endLoad();
    return error;
}

std::vector<Process*> ProcessTable::collectTree(pid_t root, pid_t adopter) const {
    std::vector<Process*> records;
    collectTree(root, adopter, records);
    return records;
}

void ProcessTable::collectTree(pid_t root, pid_t adopter, std::vector<Process*>& records) const {
    records.clear();
    if (Process* command = findById(root)) command->getAllChildren(&records);
    if (Process* parent = adopter != 0 ? findById(adopter) : nullptr)
        for (Process* child : *parent->getChildren())
            if (!child->isThread() && child->getPid() != root) child->getAllChildren(&records);
}

std::optional<ScanError> ProcessTable::walkSubtree(pid_t root, pid_t adopter) {
    beginLoad();
    mListed = 0;
    if (mRoot.fd() < 0) {
        endLoad();
        return ScanError{mRoot.path(), mRoot.openError()};
    }
    // To visit, the next at the back: a process and the parent it must
    // still have (0: any).
    mPending.clear();
    if (adopter != 0 && walkProcess(adopter, 0, false, mTasks, mChildren))
        for (auto child = mChildren.rbegin(); child != mChildren.rend(); ++child)
            if (*child != root) mPending.emplace_back(*child, adopter);
    mPending.emplace_back(root, 0);
    // A process re-parented while the walk goes may be listed twice.
    mVisited.clear();
    while (!mPending.empty()) {
        const auto [pid, parent] = mPending.back();
        mPending.pop_back();
        if (!mVisited.insert(pid).second || !walkProcess(pid, parent, true, mTasks, mChildren)) continue;
        for (auto child = mChildren.rbegin(); child != mChildren.rend(); ++child) mPending.emplace_back(*child, pid);
    }
    endLoad();
    return std::nullopt;
}

// Makes the record of `pid`, and its thread records if `threads`, unless it
// has gone or its parent is not `parent`; gives its child processes in
// ascending id order.
bool ProcessTable::walkProcess(pid_t pid, pid_t parent, bool threads, std::vector<pid_t>& tasks,
                               std::vector<pid_t>& children) {
    children.clear();
    StatFields stat;
    if (readStat(mRoot.fd(), pid, stat) != StatResult::Parsed || (parent != 0 && stat.ppid != parent)) return false;
    addProcess(stat.name, pid, stat.ppid, false, stat.startTime, endedState(stat.state));
    tasks.clear();
    if (stat.threads == 1) {
        tasks.push_back(pid);
    } else {
        listTasks(pid, tasks);
        if (threads) addThreads(pid, stat.name, tasks);
    }
    char path[48];
    std::string text;
    for (pid_t task : tasks) {
        std::snprintf(path, sizeof path, "%d/task/%d/children", pid, task);
        text.clear();
        if (readChunks(mRoot.fd(), path, [&text](std::string_view chunk) { text.append(chunk); }))
            parseChildren(text, children);
    }
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return true;
}

// Makes a record for every process under the root, in listing order, and
// gives the thread count that each one's stat gives.
std::optional<ScanError> ProcessTable::scanProcesses(std::vector<long>& threads) {
    DIR* dir = mRoot.fd() < 0 ? nullptr : openDirectory(mRoot.fd(), ".");
    if (!dir) return ScanError{mRoot.path(), mRoot.fd() < 0 ? mRoot.openError() : errno};
    bool empty = true;
    StatFields stat;
    while (const dirent* entry = readdir(dir)) {
        pid_t pid = parseEntryId(entry->d_name);
        if (pid == 0) continue;
        StatResult result = readStat(mRoot.fd(), pid, stat);
        if (result == StatResult::Missing) continue;
        empty = false;
        if (result == StatResult::Unparsable) continue;
        addProcess(stat.name, pid, stat.ppid, false, stat.startTime, endedState(stat.state));
        threads.push_back(stat.threads);
    }
    closedir(dir);
    mListed = mProcesses.size();
    if (empty) return ScanError{mRoot.path(), 0};
    return std::nullopt;
}

// Puts each process's thread records just before it, where `inTree` says
// so. A process whose stat says it has one thread has no other task to list.
void ProcessTable::addThreadRecords(const std::vector<long>& threads, const std::vector<bool>& inTree) {
    std::swap(mLoading, mProcesses);
    mProcesses.clear();
    mProcesses.reserve(mLoading.size());
    for (size_t i = 0; i < mLoading.size(); ++i) {
        if (inTree[i] && threads[i] != 1) {
            const pid_t pid = mLoading[i]->getPid();
            listTasks(pid, mTasks);
            addThreads(pid, mLoading[i]->getCommand(), mTasks);
        }
        mProcesses.push_back(std::move(mLoading[i]));
    }
    mLoading.clear();
}

// Every id in the task directory of `pid`, its own included, in listing
// order; none if the directory cannot be listed.
void ProcessTable::listTasks(pid_t pid, std::vector<pid_t>& tasks) const {
    tasks.clear();
    char path[32];
    std::snprintf(path, sizeof path, "%d/task", pid);
    DIR* task = openDirectory(mRoot.fd(), path);
    if (!task) return;
    while (const dirent* entry = readdir(task))
        if (pid_t thread = parseEntryId(entry->d_name)) tasks.push_back(thread);
    closedir(task);
}

void ProcessTable::addThreads(pid_t pid, const std::string& comm, const std::vector<pid_t>& tasks) {
    const std::string threadName = "{" + comm + "}";
    for (pid_t thread : tasks)
        if (thread != pid) addProcess(threadName, thread, pid, true, -1);
}

// Takes over the last snapshot's record of the same process or thread: the
// same id, kind and start (a thread's: the same process).
void ProcessTable::addProcess(const std::string& comm, pid_t pid, pid_t ppid, bool thread, long startTime,
                              bool ended) {
    // A load meets the records in the order of the last one, mostly: the
    // one after the last taken over is looked at first.
    auto found = mNextPrevious < mPrevious.size() && mPrevious[mNextPrevious].first == pid
                     ? mPrevious.begin() + static_cast<long>(mNextPrevious)
                     : std::lower_bound(mPrevious.begin(), mPrevious.end(), pid,
                                        [](const auto& entry, pid_t id) { return entry.first < id; });
    for (; found != mPrevious.end() && found->first == pid; ++found) {
        std::unique_ptr<Process>& p = found->second;
        if (!p || p->isThread() != thread || (thread ? p->getParentPid() != ppid : p->getStartTime() != startTime))
            continue;
        mNextPrevious = static_cast<size_t>(found - mPrevious.begin()) + 1;
        p->reuse(comm, ppid);
        p->setEnded(ended);
        mProcesses.push_back(std::move(p));
        return;
    }
    mProcesses.push_back(std::make_unique<Process>(comm, pid, ppid, mRoot, thread, startTime));
    mProcesses.back()->setEnded(ended);
}

void ProcessTable::link() {
    mIndex.clear();
    mIndex.reserve(mProcesses.size());
    for (const auto& p : mProcesses) {
        mIndex.emplace_back(p->getPid(), p.get());
        p->setParent(nullptr);
        p->getChildren()->clear();
    }
    std::stable_sort(mIndex.begin(), mIndex.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Threads first: a process's thread records come right after it in its
    // subtree, even before a child process listed earlier (a lower id, once
    // the id counter has wrapped), so that a reader tells them by place. A
    // process's thread records stand together: its record is looked up once
    // for all of them.
    pid_t lastId = 0;
    Process* last = nullptr;
    for (bool threads : {true, false})
        for (const auto& p : mProcesses) {
            if (p->isThread() != threads || p->getParentPid() == 0) continue;
            if (p->getParentPid() != lastId) {
                lastId = p->getParentPid();
                last = findById(lastId);
            }
            if (last) {
                p->setParent(last);
                last->getChildren()->push_back(p.get());
            }
        }
}

std::vector<const Process*> ProcessTable::orphans() const {
    std::vector<const Process*> found;
    for (const auto& p : mProcesses)
        if (p->getParentPid() != 0 && !p->getParent()) found.push_back(p.get());
    return found;
}

Process* ProcessTable::findById(pid_t pid) const {
    auto it = std::lower_bound(mIndex.begin(), mIndex.end(), pid,
                               [](const auto& entry, pid_t id) { return entry.first < id; });
    return it != mIndex.end() && it->first == pid ? it->second : nullptr;
}

}  // namespace vemro
