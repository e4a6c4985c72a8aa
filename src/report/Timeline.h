// The figures of a profile over time, per process, for a view that draws
// them: at most about MAX_POINTS points however long the profile. Samples are
// gathered into buckets of equal length, and each bucket keeps the samples
// that hold its extremes (the lowest Pss sum, the highest sum of each
// figure), so that no peak and no dip of the tree disappears, and every
// value drawn is one that the profile has.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ProfileStats.h"

namespace vemro {

// One sample as the view gets it: the sums over the processes and each
// process's Pss.
struct TimelinePoint {
    long timeUs = 0;
    Figures sums;
    std::vector<ProcessShare> processes;  // rows of the ProfileStats that fed it
};

class Timeline {
public:
    static constexpr size_t MAX_POINTS = 2000;

    // Takes `sample` once `stats` has been given it, and returned `shares`.
    void add(const ProfileSample& sample, const std::vector<ProcessShare>& shares, const ProfileStats& stats);

    // In the order of time.
    std::vector<const TimelinePoint*> points() const;

    // The marks of the phases, each where a phase begins.
    void addMark(const ProfileMark& mark) { mMarks.push_back(mark); }
    const std::vector<ProfileMark>& marks() const { return mMarks; }

private:
    // What a bucket keeps a sample for: the lowest Pss sum, and the highest
    // sum of each figure, in the order of FIGURES.
    static constexpr size_t LOWEST_PSS = 0;
    static constexpr size_t EXTREMES = 1 + FIGURE_COUNT;
    static constexpr size_t BUCKETS = MAX_POINTS / EXTREMES / 2;

    struct Held {
        TimelinePoint point;
        std::uint8_t extremes = 0;  // a bit per extreme that it holds; 0: a free slot
    };
    struct Bucket {
        std::vector<Held> held;  // in no order: a sample that holds nothing leaves its slot to the next
        std::array<std::uint8_t, EXTREMES> holder{};  // of each extreme, its index in `held`
        bool empty = true;
    };

    static bool beats(const Figures& a, const Figures& b, size_t extreme);
    // The extremes that a sample of these sums takes from the bucket's samples.
    static std::uint8_t taken(const Bucket& bucket, const Figures& sums);
    // The slot that a sample taking `extremes` goes to, the others let go of them.
    static Held& slotFor(Bucket& bucket, std::uint8_t extremes);
    static void merge(Bucket& into, Bucket&& later);

    std::vector<Bucket> mBuckets;
    size_t mSamplesPerBucket = 1;
    size_t mInLastBucket = 0;
    std::vector<ProfileMark> mMarks;
};

}  // namespace vemro
