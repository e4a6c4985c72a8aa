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
#include "Summary.h"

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
    std::vector<long> heldKb;  // what each profile held then, by index (0: left out)
    bool exact = true;         // false when a timeline merged samples: the sum may be above the real one
};

// A profile's Pss holds from one stretch to the next and through its last
// sample; before its first and after its last, the profile holds nothing.
// None when no profile has both a start time and a sample. Profiles without
// a start time are left out.
std::optional<JobPeak> findJobPeak(const std::vector<AlignedProfile>& profiles);

// What the report says of a job of several profiles.
struct JobSummary {
    long sumOfPeaksKb = 0;         // of the profiles' own peak Pss
    std::optional<JobPeak> peak;   // none if no profile can be aligned
    long long firstStartEpochUs = 0;  // with `peak`: the earliest start of the profiles aligned
    std::vector<size_t> unaligned; // profiles with samples but no start time: left out of `peak`
};

// `timelines` go with `summaries`, index by index.
JobSummary summarizeJob(const std::vector<Summary>& summaries, const std::vector<const PssTimeline*>& timelines);

}  // namespace vemro
