// A sample of one process's tree: the process, its threads and its
// descendants in pre-order, with their figures, then the trees of the
// processes that the profiler adopted. Each sample finds the tree the
// cheaper way: by walking it through its tasks' children files, or by
// scanning the whole proc root.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "Sampling.h"

namespace vemro {

class TreeSampler : public SampleSource {
public:
    // Times are taken from `start`; the root outlives the sampler. The
    // trees of `adopter`'s child processes other than the command follow
    // the command's: the descendants that were re-parented to the profiler
    // (`adopter` 0: none).
    TreeSampler(const ProcRoot& root, pid_t command, const timespec& start, pid_t adopter = 0);

    // With no such process the sample has no records. A tree whose
    // processes went while it was read is read again, up to three times in
    // all; the sample is the first reading that held still, or else the
    // smallest, marked `changed`. The facts of each process that the last
    // sample did not list (a new one, or a new one of a reused id) come with
    // it, once. Noted, once each while it lasts: a record that a scan found
    // without its parent, and a process whose memory may not be read
    // (marked `unreadable`).
    std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) override;

    // Leaves the thread records out of the samples: each process record
    // then carries its thread count.
    void leaveOutThreads() { mThreadRecords = false; }

    enum class Method { Scan, Walk };
    // How the last sample found the tree.
    Method lastMethod() const { return mLast; }

private:
    Method choose();
    std::optional<ScanError> read(ProfileSample& sample, SampleNotes& notes);
    void keep(ProfileSample& sample);
    bool heldStill() const;
    // What a reading counts of the tree's Pss: its readable processes'.
    static long countedPss(const ProfileSample& sample);
    void noteOrphans(const ProcessTable& table, SampleNotes& notes);
    void noteUnreadable(Process& p, std::set<std::pair<pid_t, long>>& unreadable, SampleNotes& notes);
    void addNewProcess(const Process& p, ProfileSample& sample);

    const ProcRoot& mRoot;
    pid_t mCommand;
    pid_t mAdopter;
    timespec mStart;
    bool mWalkable;
    bool mThreadRecords = true;
    Method mLast = Method::Scan;
    // Lives across samples, its records too.
    ProcessTable mTable;
    std::vector<Process*> mRecords;  // the last reading's, in the sample's order
    ProfileSample mSmallest;                          // with the processes it lists, as mSeeing
    std::vector<std::pair<pid_t, long>> mSmallestSeeing;
    // What the choice weighs, from what the samples already know: the
    // tree's tasks and processes in the last sample, the processes that the
    // root listed when last counted, and the tasks walked since then.
    size_t mTasks = 1;
    size_t mProcesses = 1;
    size_t mListed = 0;
    size_t mWalkedSinceCount = 0;
    // Named in the last sample that could see them, so named again only
    // after they have been gone for a sample.
    std::set<std::pair<pid_t, pid_t>> mOrphansReported;    // (pid, parent id), of the last scan
    std::set<std::pair<pid_t, long>> mUnreadableReported;  // (pid, start time), of the last sample
    // The processes of the last sample and of this one, (pid, start time)
    // each, sorted: only those that are still there are remembered.
    std::vector<std::pair<pid_t, long>> mSeen;
    std::vector<std::pair<pid_t, long>> mSeeing;
    long long mBootAtStartUs;  // the profile's start on CLOCK_BOOTTIME, which processes' start times use
};

}  // namespace vemro
