#include "TreeSampler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vemro {

namespace {

// What one read costs, in the same unit: a children file of a task for the
// walk, against a stat file and a listing entry of a process for the scan.
const size_t WALK_READ = 3;
const size_t SCAN_READ = 4;

// Walking, the root's processes are counted again once the walk has read
// this many times their number: the listing, about a tenth of a stat read
// per process, then costs the walk under one percent.
const size_t RECOUNT = 16;

}  // namespace

namespace {

long long boottimeUs() {
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

TreeSampler::TreeSampler(const ProcRoot& root, pid_t command, const timespec& start, pid_t adopter)
    : mRoot(root), mCommand(command), mAdopter(adopter), mStart(start), mWalkable(root.hasChildrenFiles()),
      mBootAtStartUs(boottimeUs() - microsecondsSince(start)) {}

// The walk reads a children file per task of the tree (and of the adopter);
// the scan a stat file per process of the machine outside the tree. Both
// read the tree's own stat, task directories and figures.
TreeSampler::Method TreeSampler::choose() {
    if (!mWalkable) return Method::Scan;
    if (mListed == 0 || mWalkedSinceCount >= RECOUNT * mListed) {
        mListed = mRoot.countProcesses();
        mWalkedSinceCount = 0;
    }
    const size_t outside = mListed - std::min(mListed, mProcesses);
    return mTasks * WALK_READ < outside * SCAN_READ ? Method::Walk : Method::Scan;
}

std::optional<ScanError> TreeSampler::take(ProfileSample& sample, SampleNotes& notes) {
    notes.clear();
    ProcessTable table(mRoot);
    mLast = choose();
    if (mLast == Method::Walk) {
        if (std::optional<ScanError> error = table.walkSubtree(mCommand, mAdopter)) return error;
        mWalkedSinceCount += mTasks;
    } else {
        if (std::optional<ScanError> error = table.loadSubtree(mCommand, mAdopter)) return error;
        mListed = table.listedProcesses();
        noteOrphans(table, notes);
    }
    const std::vector<Process*> records = table.collectTree(mCommand, mAdopter);
    mTasks = records.size() + (mAdopter != 0);
    mProcesses = mAdopter != 0;
    for (const Process* p : records) mProcesses += !p->isThread();

    // Timed once the tree is known; the figures are read after it.
    sample.timeUs = microsecondsSince(mStart);
    sample.records.resize(records.size());
    sample.newProcesses.clear();
    mSeeing.clear();
    std::set<std::pair<pid_t, long>> unreadable;
    for (size_t i = 0; i < records.size(); ++i) {
        Process& p = *records[i];
        ProfileRecord& record = sample.records[i];  // reused from the last sample, its name's buffer too
        record.pid = p.getPid();
        record.figures = p.getFigures();
        record.name = p.getCommand();
        record.thread = p.isThread();
        const int error = p.getReadError();
        record.unreadable = error == EACCES || error == EPERM;
        noteUnreadable(p, unreadable, notes);
        if (!p.isThread()) addNewProcess(p, sample);
    }
    // Read once the figures are, so that the sample's reading takes no longer.
    for (ProcessInfo& info : sample.newProcesses) info.commandLine = readCommandLine(mRoot, info.pid);
    std::sort(mSeeing.begin(), mSeeing.end());
    mSeen.swap(mSeeing);
    mUnreadableReported = std::move(unreadable);
    return std::nullopt;
}

// A process is new unless the last sample listed it: keyed by its start time
// too, so that a new process of a reused id is new.
void TreeSampler::addNewProcess(const Process& p, ProfileSample& sample) {
    const std::pair<pid_t, long> key{p.getPid(), p.getStartTime()};
    mSeeing.push_back(key);
    if (std::binary_search(mSeen.begin(), mSeen.end(), key)) return;
    ProcessInfo& info = sample.newProcesses.emplace_back();
    info.pid = p.getPid();
    info.ppid = p.getParentPid();
    if (const long long startUs = p.getStartTimeUs(); startUs >= 0)
        info.startUs = static_cast<long>(startUs - mBootAtStartUs);
}

// Under hidepid=2 every process whose parent is hidden is such a record, at
// every sample: each is named once while it stays one. Only the last scan's
// are remembered, so a long run under churn keeps no growing list.
void TreeSampler::noteOrphans(const ProcessTable& table, SampleNotes& notes) {
    std::set<std::pair<pid_t, pid_t>> orphans;
    for (const Process* orphan : table.orphans()) {
        const std::pair<pid_t, pid_t> key{orphan->getPid(), orphan->getParentPid()};
        if (!mOrphansReported.contains(key))
            notes.push_back("process: " + std::to_string(key.first) + ", Parent " + std::to_string(key.second) +
                            " could not be found");
        orphans.insert(key);
    }
    mOrphansReported = std::move(orphans);
}

// Zeros for a process the user may not read would pass a budget silently. A
// process that has gone is not worth a word. Its threads say nothing more.
// Named once while it stays in the tree: `unreadable` collects this sample's.
void TreeSampler::noteUnreadable(Process& p, std::set<std::pair<pid_t, long>>& unreadable, SampleNotes& notes) {
    const int error = p.getReadError();
    if (p.isThread() || (error != EACCES && error != EPERM)) return;
    const std::pair<pid_t, long> key{p.getPid(), p.getStartTime()};
    unreadable.insert(key);
    if (!mUnreadableReported.contains(key))
        notes.push_back("cannot read the memory of " + std::to_string(p.getPid()) + " (" + p.getCommand() +
                        "): " + std::strerror(error) + "; its figures are 0");
}

}  // namespace vemro
