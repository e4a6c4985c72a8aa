#include "Timeline.h"

#include <algorithm>
#include <utility>

namespace vemro {
namespace {

constexpr std::uint8_t bitOf(size_t extreme) { return static_cast<std::uint8_t>(1u << extreme); }

}  // namespace

// A sum that a sample does not have is never an extreme.
bool Timeline::beats(const Figures& a, const Figures& b, size_t extreme) {
    if (extreme == LOWEST_PSS) return a.has(Figure::Pss) && a[Figure::Pss] < b[Figure::Pss];
    const Figure figure = FIGURES[extreme - 1].figure;
    return a[figure] > b[figure];
}

// Of two equal samples, the earlier keeps the extreme.
std::uint8_t Timeline::taken(const Bucket& bucket, const Figures& sums) {
    if (bucket.empty) return static_cast<std::uint8_t>(bitOf(EXTREMES) - 1);
    std::uint8_t extremes = 0;
    for (size_t e = 0; e < EXTREMES; ++e)
        if (beats(sums, bucket.held[bucket.holder[e]].point.sums, e)) extremes |= bitOf(e);
    return extremes;
}

Timeline::Held& Timeline::slotFor(Bucket& bucket, std::uint8_t extremes) {
    Held* free = nullptr;
    for (Held& held : bucket.held) {
        held.extremes &= static_cast<std::uint8_t>(~extremes);
        if (held.extremes == 0 && !free) free = &held;
    }
    if (!free) free = &bucket.held.emplace_back();
    free->extremes = extremes;
    const auto slot = static_cast<std::uint8_t>(free - bucket.held.data());
    for (size_t e = 0; e < EXTREMES; ++e)
        if (extremes & bitOf(e)) bucket.holder[e] = slot;
    bucket.empty = false;
    return *free;
}

// The later bucket's samples take what they beat: only an extreme that a
// sample holds in its own bucket can it hold in the merged one.
void Timeline::merge(Bucket& into, Bucket&& later) {
    for (Held& held : later.held) {
        const std::uint8_t extremes = held.extremes & taken(into, held.point.sums);
        if (extremes != 0) slotFor(into, extremes).point = std::move(held.point);
    }
}

void Timeline::add(const ProfileSample& sample, const std::vector<ProcessShare>& shares, const ProfileStats& stats) {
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
    const Figures& sums = stats.sampleSums();
    if (const std::uint8_t extremes = taken(bucket, sums)) {
        // A reused slot keeps its memory: most samples cost no allocation.
        TimelinePoint& point = slotFor(bucket, extremes).point;
        point.timeUs = sample.timeUs;
        point.sums = sums;
        point.processes.assign(shares.begin(), shares.end());
    }
}

std::vector<const TimelinePoint*> Timeline::points() const {
    std::vector<const TimelinePoint*> all;
    for (const Bucket& bucket : mBuckets) {
        const size_t from = all.size();
        for (const Held& held : bucket.held)
            if (held.extremes != 0) all.push_back(&held.point);
        std::sort(all.begin() + static_cast<long>(from), all.end(),
                  [](const TimelinePoint* a, const TimelinePoint* b) { return a->timeUs < b->timeUs; });
    }
    return all;
}

}  // namespace vemro
