/*
 * Builds the tree of processes and threads found under a proc directory, and reads a process's
 * memory figures when they are asked for. load() first lists the directory into records, then
 * link() indexes them by id and joins them to their parents, which needs the whole list in place
 * because a parent may be listed after its child. figures() gets its result on the first request
 * and keeps it. Paths below the root are opened relative to the one directory descriptor that
 * ProcRoot holds.
 */
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vemro {
namespace {

// Opens a directory below the root for listing; null if it cannot be opened.
DIR* openDirectory(int rootFd, const char* path) {
    int fd = openat(rootFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // On success the stream owns `fd` and closedir() closes it; only a failed fdopendir leaves it
    // to be closed here.
    DIR* dir = fdopendir(fd);
    if (!dir) close(fd);
    return dir;
}

// Missing and Unparsable are kept apart because an entry whose stat opens, even if its text cannot
// be used, still shows that the directory is not empty.
enum class StatResult { Missing, Unparsable, Parsed };

StatResult readStat(int rootFd, pid_t pid, StatFields& fields) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    int fd = openat(rootFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return StatResult::Missing;  // gone, or not ours to read
    // The kernel hands out the whole stat text in one read.
    char text[8192];
    ssize_t length = read(fd, text, sizeof text);
    close(fd);
    if (length < 0) return StatResult::Unparsable;
    return parseStat({text, static_cast<size_t>(length)}, fields) ? StatResult::Parsed : StatResult::Unparsable;
}

}  // namespace

ProcRoot::ProcRoot(std::string path) : mPath(std::move(path)) {
    mFd = open(mPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Kept because later calls may overwrite errno, and loadFromProc() reports the failure only
    // afterwards.
    if (mFd < 0) mOpenError = errno;
}

ProcRoot::~ProcRoot() {
    if (mFd >= 0) close(mFd);
}

const ProcRoot& ProcRoot::system() {
    static const ProcRoot root;
    return root;
}

void Process::readSmaps() {
    char path[32];
    std::snprintf(path, sizeof path, "%d/smaps", mPid);
    SmapsParser parser;
    int fd = openat(mRoot->fd(), path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Large reads: the kernel fills each with as many mappings as fit.
        char buffer[65536];
        ssize_t length;
        while ((length = read(fd, buffer, sizeof buffer)) > 0) parser.feed({buffer, static_cast<size_t>(length)});
        close(fd);
    }
    // Also reached when the file could not be opened: the parser then finishes without input, and
    // the flag below keeps figures() from trying again.
    mFigures = parser.finish();
    mSmapsRead = true;
}

const Figures& Process::figures() {
    if (!mSmapsRead) {
        // A thread shares its process's memory map: the kernel would serve the
        // same smaps text again, so take the process's figures.
        if (mThread && mParent && !mParent->mThread) {
            mFigures = mParent->figures();
            mSmapsRead = true;
        } else {
            readSmaps();
        }
    }
    return mFigures;
}

// Appends this process and its descendants in pre-order, with a stack instead of recursion.
// Children are pushed last to first: of A and B, B goes on before A, so A is popped first and its
// whole subtree is listed before B.
void Process::getAllChildren(std::vector<Process*>* list) {
    const size_t first = list->size();
    std::vector<Process*> pending{this};
    while (!pending.empty()) {
        Process* p = pending.back();
        pending.pop_back();
        // The mark stops a cycle of parents, or a child listed twice, from adding a record again.
        if (p->mCollected) continue;
        p->mCollected = true;
        list->push_back(p);
        for (auto child = p->mChildren.rbegin(); child != p->mChildren.rend(); ++child)
            if (*child) pending.push_back(*child);
    }
    // Clears the marks set by this call, from `first` on, so that a later call can collect the
    // same records.
    for (size_t i = first; i < list->size(); ++i) (*list)[i]->mCollected = false;
}

ProcessTable::ProcessTable(std::string procRoot) : mRoot(std::move(procRoot)) {}

void ProcessTable::load() {
    loadFromProc();
    link();
}

void ProcessTable::loadFromProc() {
    DIR* dir = mRoot.fd() < 0 ? nullptr : openDirectory(mRoot.fd(), ".");
    if (!dir) {
        // perror() prints errno, so the error saved when the root was opened is put back first.
        errno = mRoot.fd() < 0 ? mRoot.openError() : errno;
        std::perror(mRoot.path().c_str());
        std::exit(1);
    }
    bool empty = true;
    StatFields stat;
    while (const dirent* entry = readdir(dir)) {
        pid_t pid = parseEntryId(entry->d_name);
        if (pid == 0) continue;
        StatResult result = readStat(mRoot.fd(), pid, stat);
        if (result == StatResult::Missing) continue;
        empty = false;
        if (result == StatResult::Unparsable) continue;
        // A process of one thread has no other task to list.
        if (stat.threads != 1) addThreads(pid, stat.name);
        addProcess(stat.name, pid, stat.ppid, false);
    }
    closedir(dir);
    if (empty) {
        std::fprintf(stderr, "%s is empty (not mounted ?)\n", mRoot.path().c_str());
        std::exit(1);
    }
}

void ProcessTable::addThreads(pid_t pid, const std::string& comm) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/task", pid);
    DIR* task = openDirectory(mRoot.fd(), path);
    if (!task) return;
    const std::string threadName = "{" + comm + "}";
    while (const dirent* entry = readdir(task)) {
        pid_t thread = parseEntryId(entry->d_name);
        // The task directory lists the main thread too, under the process's own id; loadFromProc()
        // adds that record itself.
        if (thread != 0 && thread != pid) addProcess(threadName, thread, pid, true);
    }
    closedir(task);
}

void ProcessTable::addProcess(std::string comm, pid_t pid, pid_t ppid, bool thread) {
    mProcesses.push_back(std::make_unique<Process>(std::move(comm), pid, ppid, mRoot, thread));
}

void ProcessTable::link() {
    mIndex.clear();
    mIndex.reserve(mProcesses.size());
    for (const auto& p : mProcesses) mIndex.emplace_back(p->getPid(), p.get());
    // Stable, so that records with the same id stay in listing order and findById() returns the
    // first of them.
    std::stable_sort(mIndex.begin(), mIndex.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& p : mProcesses) {
        if (p->getParentPid() == 0) continue;
        if (Process* parent = findById(p->getParentPid())) {
            p->setParent(parent);
            parent->getChildren()->push_back(p.get());
        } else {
            std::fprintf(stderr, "process: %d, Parent %d could not be found", p->getPid(), p->getParentPid());
        }
    }
}

Process* ProcessTable::findById(pid_t pid) const {
    auto it = std::lower_bound(mIndex.begin(), mIndex.end(), pid,
                               [](const auto& entry, pid_t id) { return entry.first < id; });
    // The search stops at the first id not below `pid`: with ids 5 and 9, a search for 7 lands on
    // 9, hence the equality test.
    return it != mIndex.end() && it->first == pid ? it->second : nullptr;
}

}  // namespace vemro
