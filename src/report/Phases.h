// Phases: from one mark of the profile to the next, each with its duration
// and the sampled peak of the tree's Pss, and the process that held most of
// it then, and, from the command's cgroup, its exact charged peak.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Profile.h"
#include "ProfileStats.h"

namespace vemro {

// Every member has an initializer, so that a phase is built naming only what it sets.
struct Phase {
    std::string text{};    // the mark that began it; empty for the samples before the first mark
    bool beforeMarks = false;
    long startUs = 0;
    long endUs = 0;        // the next mark's time, or the last sample's
    size_t samples = 0;
    long peakPssKb = 0;    // of the tree, at one sample
    long peakTimeUs = 0;
    pid_t pid = 0;         // the largest share of that sample
    std::string name{};
    std::optional<PhasePeak> chargedPeak{};  // from the mark that ends it, or the profile's end
};

class PhaseTracker {
public:
    // A sample, as the stats took it.
    void add(long timeUs, const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows);
    void mark(const ProfileMark& mark);

    const std::vector<ProfileMark>& marks() const { return mMarks; }
    // The phases up to `endUs`, the last one's charged peak `lastPeak`;
    // none for a profile without marks.
    std::vector<Phase> phases(long endUs, const std::optional<PhasePeak>& lastPeak) const;

private:
    std::vector<ProfileMark> mMarks;
    std::vector<Phase> mPhases;  // the last is open
};

}  // namespace vemro
