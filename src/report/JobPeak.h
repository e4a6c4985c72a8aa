// The real peak of a job of many profiles (one per rank, node or shard): the
// largest sum of their trees' Pss at one moment, with the profiles aligned
// on their wall-clock starts. Each profile keeps a timeline of bounded size
// as it streams by, so profiles are read apart, on any thread, and only
// their timelines meet.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ProfileStats.h"

namespace vemro {

// A profile's tree Pss over time, as stretches of consecutive samples. Up to
// 2 * STRETCHES samples each is one; past that, neighbours merge pairwise
// and a stretch holds the largest Pss of its samples.
class PssTimeline {
public:
    static constexpr size_t STRETCHES = 1024;

    struct Stretch {
        long firstUs = 0;  // its first sample's time, since the profile's start
        long lastUs = 0;   // its last sample's
        long pssKb = 0;    // the largest of its samples
    };

    // The processes of the sample taken at `timeUs`, as ProfileStats gives them.
    void add(long timeUs, const std::vector<ProcessShare>& shares);
    void add(long timeUs, long pssKb);

    const std::vector<Stretch>& stretches() const { return mStretches; }
    // Whether each stretch is one sample, so that the sums are exact.
    bool exact() const { return mSamplesPerStretch == 1; }

private:
    std::vector<Stretch> mStretches;
    size_t mSamplesPerStretch = 1;
    size_t mInLast = 0;
};

// A profile as the alignment takes it: its wall-clock start (none: it
// cannot be aligned) and its timeline.
struct AlignedProfile {
    std::optional<long long> startEpochUs;
    const PssTimeline* timeline = nullptr;
};

struct JobPeak {
    long pssKb = 0;            // the largest sum at one moment
    long long epochUs = 0;     // that moment, on the wall clock (UTC)
    size_t largest = 0;        // the profile that held most then, as an index of the input
    long largestPssKb = 0;     // and what it held
    bool exact = true;         // false when a timeline merged samples: the sum may be above the real one
};

// A profile's Pss holds from one stretch to the next and through its last
// sample; before its first and after its last, the profile holds nothing.
// None when no profile has both a start time and a sample. Profiles without
// a start time are left out.
std::optional<JobPeak> findJobPeak(const std::vector<AlignedProfile>& profiles);

}  // namespace vemro
