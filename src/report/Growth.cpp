/*
 * Fits straight lines to memory over time, for the process tree and for single processes, without
 * keeping the samples. GrowthTracker::add() folds each sample into running sums held in time
 * buckets, and neighbouring buckets merge when there are too many, so a long run needs no more of
 * them than a short one. growth() adds up the buckets after the warm-up, fits the line and judges
 * whether the rise is steady and large. Process parts refer to buckets by index, so the two must
 * be renumbered together. Samples must come in time order.
 */
#include "Growth.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Saturating.h"

namespace vemro {
namespace {

// Rounded to a long; the largest either way where it does not fit.
long rounded(double kb) {
    // With a 64-bit long, this maximum becomes 2^63 as a double, one more than a long holds. The
    // test below therefore has to include equality, as lround() could not return that value.
    constexpr double MOST = static_cast<double>(std::numeric_limits<long>::max());
    return kb >= MOST ? std::numeric_limits<long>::max() : kb <= -MOST ? -std::numeric_limits<long>::max() : std::lround(kb);
}

}  // namespace

// These sums are all a line fit needs, so the point itself can be dropped. lastT is simply the
// latest point added, which relies on time order.
void TrendSums::add(double pointT, double pointY) {
    if (n == 0) firstT = pointT;
    lastT = pointT;
    n += 1;
    t += pointT;
    y += pointY;
    tt += pointT * pointT;
    ty += pointT * pointY;
    yy += pointY * pointY;
}

void TrendSums::add(const TrendSums& other) {
    // An empty operand has no meaningful times and would overwrite lastT. Otherwise `other` must
    // hold the later points.
    if (other.n == 0) return;
    if (n == 0) firstT = other.firstT;
    lastT = other.lastT;
    n += other.n;
    t += other.t;
    y += other.y;
    tt += other.tt;
    ty += other.ty;
    yy += other.yy;
}

std::optional<TrendFit> fitTrend(const TrendSums& s) {
    if (s.n < 2 || s.lastT <= s.firstT) return std::nullopt;
    // Least squares from sums taken about the mean. For the points (0,0), (1,10), (2,20): stt = 5
    // - 9/3 = 2, sty = 50 - 90/3 = 20 and syy = 500 - 900/3 = 200, so the slope is 10 and r2 is
    // 400/400 = 1.
    const double stt = s.tt - s.t * s.t / s.n;
    const double sty = s.ty - s.t * s.y / s.n;
    const double syy = s.yy - s.y * s.y / s.n;
    // Rounding can cancel stt to nothing even when the times differ, and it is a divisor below.
    if (stt <= 0) return std::nullopt;
    TrendFit fit;
    fit.kbPerMinute = sty / stt;
    // What is left of syy after the cancellation is rounding: a flat line.
    const bool flat = syy <= 1e-12 * std::max(s.yy, 1.0);
    fit.r2 = flat ? 1.0 : std::clamp(sty * sty / (stt * syy), 0.0, 1.0);
    return fit;
}

double GrowthTracker::minutes(long timeUs) const {
    return static_cast<double>(subtractSaturated(timeUs, mFirstUs)) / 60e6;
}

void GrowthTracker::add(long timeUs, const std::vector<ProcessShare>& shares) {
    if (!mStarted) {
        mStarted = true;
        mFirstUs = timeUs;
    }
    mLastUs = timeUs;
    // A warm-up given in advance leaves its samples out exactly.
    if (mWarmupUs && subtractSaturated(timeUs, mFirstUs) < *mWarmupUs) return;

    long pss = 0;
    for (const ProcessShare& share : shares) pss = addSaturated(pss, share.pss);
    const double t = minutes(timeUs);
    // Measuring from the first kept value changes neither slope nor r2, but keeps the squares
    // small, so fitTrend() loses less to cancellation. This must precede startBucket(), after
    // which mBuckets is no longer empty.
    if (mBuckets.empty()) mOriginKb = static_cast<double>(pss);
    startBucket(timeUs);
    mBuckets.back().sums.add(t, static_cast<double>(pss) - mOriginKb);

    // Taken after startBucket(), because a merge there renumbers the buckets.
    const size_t bucket = mBuckets.size() - 1;
    for (const ProcessShare& share : shares) {
        if (share.row >= mProcesses.size()) mProcesses.resize(share.row + 1);
        ProcessTrend& process = mProcesses[share.row];
        if (!process.started) {
            process.started = true;
            process.originKb = static_cast<double>(share.pss);
        }
        // A process gets a part just for the buckets it appears in, in rising order;
        // mergeBuckets() relies on that order.
        if (process.parts.empty() || process.parts.back().bucket != bucket) process.parts.push_back({bucket, {}});
        process.parts.back().sums.add(t, static_cast<double>(share.pss) - process.originKb);
    }
}

void GrowthTracker::startBucket(long timeUs) {
    if (!mBuckets.empty() && mInLastBucket < mPerBucket) {
        ++mInLastBucket;
        return;
    }
    // This point is reached with the last bucket full, so a merge joins buckets of equal sample
    // counts.
    if (mBuckets.size() == 2 * BUCKETS) mergeBuckets();
    mBuckets.push_back({timeUs, {}});
    mInLastBucket = 1;
}

// Neighbours merge, so that every bucket stands for twice as many samples.
void GrowthTracker::mergeBuckets() {
    for (size_t i = 0; i < BUCKETS; ++i) {
        // The copy keeps the earlier bucket's start time. Writing to i while reading from 2i and
        // 2i + 1 overwrites nothing still to be read.
        Bucket merged = mBuckets[2 * i];
        merged.sums.add(mBuckets[2 * i + 1].sums);
        mBuckets[i] = merged;
    }
    mBuckets.resize(BUCKETS);
    mPerBucket *= 2;
    for (ProcessTrend& process : mProcesses) {
        std::vector<ProcessPart> merged;
        for (ProcessPart& part : process.parts) {
            // Follows the merge above: parts 6 and 7 both become 3 and are joined, while a lone
            // part 7 is just renumbered.
            part.bucket /= 2;
            if (!merged.empty() && merged.back().bucket == part.bucket)
                merged.back().sums.add(part.sums);
            else
                merged.push_back(part);
        }
        process.parts = std::move(merged);
    }
}

std::optional<Growth> GrowthTracker::growth(const ProfileStats& stats) const {
    if (!mStarted) return std::nullopt;
    const long warmupUs =
        mWarmupUs ? *mWarmupUs : rounded(DEFAULT_WARMUP_SHARE * static_cast<double>(subtractSaturated(mLastUs, mFirstUs)));
    auto firstBucketFrom = [&](long us) {
        return static_cast<size_t>(std::find_if(mBuckets.begin(), mBuckets.end(),
                                                [&](const Bucket& b) { return b.firstUs >= us; }) -
                                   mBuckets.begin());
    };
    // The warm-up cuts at bucket borders: a bucket that begins before its end is left out whole,
    // later samples included.
    const size_t first = firstBucketFrom(addSaturated(mFirstUs, warmupUs));
    TrendSums window;
    for (size_t i = first; i < mBuckets.size(); ++i) window.add(mBuckets[i].sums);
    std::optional<TrendFit> fit = fitTrend(window);
    // Also covers a warm-up that leaves no bucket: the empty window has no fit, so mBuckets[first]
    // below is not reached.
    if (window.n < MIN_SAMPLES || !fit) return std::nullopt;

    Growth growth;
    growth.warmupUs = warmupUs;
    growth.fromUs = mBuckets[first].firstUs;
    growth.toUs = mLastUs;
    growth.samples = static_cast<size_t>(window.n);
    growth.kbPerMinute = fit->kbPerMinute;
    growth.r2 = fit->r2;
    // The rise is read off the fitted line, not from the end points, so one odd last sample sways
    // it less: 10 kB per minute over 30 minutes gives 300 kB.
    growth.riseKb = rounded(fit->kbPerMinute * (window.lastT - window.firstT));

    TrendSums secondHalf;
    const long middleUs = addSaturated(growth.fromUs, subtractSaturated(growth.toUs, growth.fromUs) / 2);
    for (size_t i = firstBucketFrom(middleUs); i < mBuckets.size(); ++i)
        secondHalf.add(mBuckets[i].sums);
    std::optional<TrendFit> later = fitTrend(secondHalf);
    // The second half must climb at least half as fast as the whole: at 100 kB per minute overall,
    // it needs 50. An early jump that then levels off fails this.
    growth.steady = growth.kbPerMinute > 0 && growth.r2 >= STEADY_R2 && later &&
                    later->kbPerMinute >= growth.kbPerMinute / 2;
    growth.significant =
        growth.steady && static_cast<double>(growth.riseKb) >= SIGNIFICANT_SHARE * static_cast<double>(stats.peakPss().kb);

    for (size_t row = 0; row < mProcesses.size(); ++row) {
        TrendSums sums;
        for (const ProcessPart& part : mProcesses[row].parts)
            if (part.bucket >= first) sums.add(part.sums);
        std::optional<TrendFit> own = fitTrend(sums);
        if (!own) continue;
        long rise = rounded(own->kbPerMinute * (sums.lastT - sums.firstT));
        if (rise <= 0) continue;
        // Rows of `stats` are looked up by the index the shares carried, so it must describe the
        // same profile.
        const ProcessRow& process = stats.rows()[row];
        growth.processes.push_back({process.pid, process.name, own->kbPerMinute, rise});
    }
    // Sorting comes before the cut, so the largest rises stay; equal rises keep their row order.
    std::stable_sort(growth.processes.begin(), growth.processes.end(),
                     [](const ProcessGrowth& a, const ProcessGrowth& b) { return a.riseKb > b.riseKb; });
    if (growth.processes.size() > PROCESSES) growth.processes.resize(PROCESSES);
    return growth;
}

}  // namespace vemro
