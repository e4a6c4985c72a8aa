// A sample of one process's tree, from a scan of the proc root: the
// process, its threads and its descendants in pre-order, with their figures,
// then the trees of the processes that the profiler adopted.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <set>
#include <utility>

#include "Sampling.h"

namespace vemro {

class TreeSampler : public SampleSource {
public:
    // Times are taken from `start`; the root outlives the sampler. The
    // trees of `adopter`'s child processes other than the command follow
    // the command's: the descendants that were re-parented to the profiler
    // (`adopter` 0: none).
    TreeSampler(const ProcRoot& root, pid_t command, const timespec& start, pid_t adopter = 0)
        : mRoot(root), mCommand(command), mAdopter(adopter), mStart(start) {}

    // With no such process the sample has no records. Said on standard
    // error, once each: a record whose parent is not in the scan, and a
    // process whose memory may not be read (its figures are 0).
    std::optional<ScanError> take(ProfileSample& sample) override;

private:
    void reportOrphans(const ProcessTable& table);
    void reportUnreadable(Process& p);

    const ProcRoot& mRoot;
    pid_t mCommand;
    pid_t mAdopter;
    timespec mStart;
    std::set<std::pair<pid_t, pid_t>> mOrphansReported;     // (pid, parent id)
    std::set<std::pair<pid_t, long>> mUnreadableReported;   // (pid, start time)
};

}  // namespace vemro
