// A sample of one process's tree, from a scan of the proc root: the
// process, its threads and its descendants in pre-order, with their figures.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "Sampling.h"

namespace vemro {

class TreeSampler : public SampleSource {
public:
    // Times are taken from `start`; the root outlives the sampler.
    TreeSampler(const ProcRoot& root, pid_t command, const timespec& start)
        : mRoot(root), mCommand(command), mStart(start) {}

    // With no such process the sample has no records. A record whose parent
    // is not in the scan is named on standard error.
    std::optional<ScanError> take(ProfileSample& sample) override;

private:
    const ProcRoot& mRoot;
    pid_t mCommand;
    timespec mStart;
};

}  // namespace vemro
