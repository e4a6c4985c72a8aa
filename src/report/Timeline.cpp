#include "Timeline.h"

#include <algorithm>
#include <utility>

namespace vemro {
namespace {

constexpr std::uint8_t bitOf(size_t extreme) { return static_cast<std::uint8_t>(1u << extreme); }

}  // namespace

// A sum that a sample does not have is never an extreme.
bool Timeline::beats(const TimelinePoint& a, const TimelinePoint& b, size_t extreme) {
    if (extreme == LOWEST_PSS) return a.sums.has(Figure::Pss) && a.sums[Figure::Pss] < b.sums[Figure::Pss];
    const Figure figure = FIGURES[extreme - 1].figure;
    return a.sums[figure] > b.sums[figure];
}

// Of two equal samples, the earlier keeps the extreme.
std::uint8_t Timeline::taken(Bucket& bucket, const TimelinePoint& point) {
    std::uint8_t extremes = 0;
    for (size_t e = 0; e < EXTREMES; ++e) {
        auto holder = std::find_if(bucket.held.begin(), bucket.held.end(),
                                   [e](const Held& held) { return held.extremes & bitOf(e); });
        if (holder == bucket.held.end() || beats(point, holder->point, e)) extremes |= bitOf(e);
    }
    return extremes;
}

// The samples that hold no extreme any more are let go.
void Timeline::keep(Bucket& bucket, TimelinePoint&& point, std::uint8_t extremes) {
    for (Held& held : bucket.held) held.extremes &= static_cast<std::uint8_t>(~extremes);
    std::erase_if(bucket.held, [](const Held& held) { return held.extremes == 0; });
    bucket.held.push_back({std::move(point), extremes});
}

void Timeline::merge(Bucket& into, Bucket&& later) {
    for (Held& held : later.held) {
        const std::uint8_t extremes = taken(into, held.point) & held.extremes;
        if (extremes != 0) keep(into, std::move(held.point), extremes);
    }
}

void Timeline::add(const ProfileSample& sample, const std::vector<ProcessShare>& shares, const ProfileStats& stats) {
    TimelinePoint point{sample.timeUs, stats.sampleSums(), {}};
    if (mBuckets.empty() || mInLastBucket == mSamplesPerBucket) {
        // Full: neighbours merge, and each bucket stands for twice the samples.
        if (mBuckets.size() == 2 * BUCKETS) {
            for (size_t i = 0; i < BUCKETS; ++i) {
                Bucket merged = std::move(mBuckets[2 * i]);
                merge(merged, std::move(mBuckets[2 * i + 1]));
                mBuckets[i] = std::move(merged);
            }
            mBuckets.resize(BUCKETS);
            mSamplesPerBucket *= 2;
        }
        mBuckets.emplace_back();
        mInLastBucket = 0;
    }
    ++mInLastBucket;
    Bucket& bucket = mBuckets.back();
    if (const std::uint8_t extremes = taken(bucket, point)) {
        point.processes = shares;
        keep(bucket, std::move(point), extremes);
    }
}

std::vector<const TimelinePoint*> Timeline::points() const {
    std::vector<const TimelinePoint*> all;
    for (const Bucket& bucket : mBuckets)
        for (const Held& held : bucket.held) all.push_back(&held.point);
    return all;
}

}  // namespace vemro
