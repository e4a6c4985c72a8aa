#include "TreeSampler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Saturating.h"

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

// How many times a sample reads a tree that changes while it is read.
const int READINGS = 3;

// Its memory may not be read: its figures are not its memory. One that has
// gone is another matter.
bool mayNotRead(Process& p) {
    const int error = p.getReadError();
    return error == EACCES || error == EPERM;
}

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// `start` on CLOCK_BOOTTIME, which processes' start times use: in
// nanoseconds until the end, so that a start on one of its ticks stays
// there rather than a microsecond after it, and the boot clock first, so
// that the time found is never after start's.
long long boottimeAtUs(const timespec& start) {
    timespec boot{}, now{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (nanoseconds(boot) - (nanoseconds(now) - nanoseconds(start))) / 1000;
}

}  // namespace

TreeSampler::TreeSampler(const ProcRoot& root, pid_t command, const timespec& start, pid_t adopter)
    : mRoot(root), mCommand(command), mAdopter(adopter), mStart(start), mWalkable(root.hasChildrenFiles()),
      mTable(root), mBootAtStartUs(boottimeAtUs(start)) {}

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
    for (int reading = 1;; ++reading) {
        if (std::optional<ScanError> error = read(sample, notes)) return error;
        if (heldStill()) break;
        // The smallest reading so far is kept in mSmallest, whose buffers
        // the next reading then fills.
        if (reading == 1 || countedPss(sample) < countedPss(mSmallest)) {
            std::swap(sample, mSmallest);
            mSeeing.swap(mSmallestSeeing);
        }
        if (reading == READINGS) {
            std::swap(sample, mSmallest);
            mSeeing.swap(mSmallestSeeing);
            sample.changed = true;
            break;
        }
    }
    keep(sample);
    return std::nullopt;
}

std::optional<ScanError> TreeSampler::read(ProfileSample& sample, SampleNotes& notes) {
    mLast = choose();
    if (mLast == Method::Walk) {
        if (std::optional<ScanError> error = mTable.walkSubtree(mCommand, mAdopter)) return error;
        mWalkedSinceCount += mTasks;
    } else {
        if (std::optional<ScanError> error = mTable.loadSubtree(mCommand, mAdopter)) return error;
        mListed = mTable.listedProcesses();
        noteOrphans(mTable, notes);
    }
    mTable.collectTree(mCommand, mAdopter, mRecords);
    mTasks = mRecords.size() + (mAdopter != 0);
    mProcesses = mAdopter != 0;
    for (const Process* p : mRecords) mProcesses += !p->isThread();

    // Timed once the tree is known; the figures are read after it.
    sample.timeUs = microsecondsSince(mStart);
    sample.changed = false;
    sample.records.resize(mThreadRecords ? mRecords.size() : mProcesses - (mAdopter != 0));
    sample.newProcesses.clear();
    mSeeing.clear();
    std::set<std::pair<pid_t, long>> unreadable;
    size_t written = 0;
    for (Process* p : mRecords) {
        noteUnreadable(*p, unreadable, notes);
        if (!p->isThread()) addNewProcess(*p, sample);
        if (!mThreadRecords && p->isThread()) {
            if (written > 0) ++*sample.records[written - 1].threads;  // a thread follows its process
            continue;
        }
        ProfileRecord& record = sample.records[written++];  // reused from the last sample, its name's buffer too
        record.pid = p->getPid();
        record.figures = p->getFigures();
        record.name = p->getCommand();
        record.thread = p->isThread();
        record.unreadable = mayNotRead(*p);
        record.threads = mThreadRecords ? std::nullopt : std::optional<long>(1);
    }
    std::sort(mSeeing.begin(), mSeeing.end());
    mUnreadableReported = std::move(unreadable);
    return std::nullopt;
}

// Takes the reading as the sample: the command lines of its new processes
// (read once the figures are, so that the reading takes no longer), and its
// processes as those the next sample knows.
void TreeSampler::keep(ProfileSample& sample) {
    for (ProcessInfo& info : sample.newProcesses) info.commandLine = readCommandLine(mRoot, info.pid);
    mSeen.swap(mSeeing);
}

// A process that ends once it has been read leaves its shared pages to the
// others: those read after it count in full what it counted its share of.
// One that ends before it is read counts nothing, and processes that came
// after the tree was found are not in the reading: neither counts a page
// twice. So each process that ran when it was found must still have its
// address space, but the last one read, after which none is read.
bool TreeSampler::heldStill() const {
    const Process* last = nullptr;
    for (const Process* p : mRecords)
        if (!p->isThread()) last = p;
    for (const Process* p : mRecords)
        if (p != last && !p->isThread() && !p->hasEnded() && !hasAddressSpace(mRoot, p->getPid())) return false;
    return true;
}

long TreeSampler::countedPss(const ProfileSample& sample) {
    long total = 0;
    for (const ProfileRecord& r : sample.records)
        if (!r.thread && !r.unreadable) total = addSaturated(total, r.figures[Figure::Pss]);
    return total;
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
    if (p.isThread() || !mayNotRead(p)) return;
    const int error = p.getReadError();
    const std::pair<pid_t, long> key{p.getPid(), p.getStartTime()};
    unreadable.insert(key);
    if (!mUnreadableReported.contains(key))
        notes.push_back("cannot read the memory of " + std::to_string(p.getPid()) + " (" + p.getCommand() +
                        "): " + std::strerror(error) + "; the profile marks it unreadable, and its memory is not counted");
}

}  // namespace vemro
