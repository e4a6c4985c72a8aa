/*
 * Reduces each profile to a bounded timeline of its Pss and finds the moment when the timelines
 * together hold most. PssTimeline::add takes samples in time order and halves its resolution
 * whenever it is full. findJobPeak turns the stretches into changes on the wall clock and sweeps
 * over them twice: for the peak, then for what each profile held at it. summarizeJob prepares the
 * input and adds what needs no alignment.
 */
#include "JobPeak.h"

#include <algorithm>
#include <limits>

#include "Saturating.h"

namespace vemro {

void PssTimeline::add(long timeUs, const std::vector<ProcessShare>& shares) {
    long pss = 0;
    for (const ProcessShare& share : shares) pss = addSaturated(pss, share.pss);
    add(timeUs, pss);
}

void PssTimeline::add(long timeUs, long pssKb) {
    // Room is left in the last stretch, so the sample only extends it. With one sample per stretch
    // this is never taken, and each sample gets its own.
    if (mInLast > 0 && mInLast < mSamplesPerStretch) {
        Stretch& last = mStretches.back();
        last.lastUs = timeUs;
        last.pssKb = std::max(last.pssKb, pssKb);
        ++mInLast;
        return;
    }
    mStretches.push_back({timeUs, timeUs, pssKb});
    mInLast = 1;
    if (mStretches.size() < 2 * STRETCHES) return;
    // Full: neighbours merge, and each stretch stands for twice the samples.
    for (size_t i = 0; i < STRETCHES; ++i) {
        // Merging in place works because stretch i is written only after 2i and 2i + 1 are read,
        // and later rounds read further on.
        const Stretch& a = mStretches[2 * i];
        const Stretch& b = mStretches[2 * i + 1];
        mStretches[i] = {a.firstUs, b.lastUs, std::max(a.pssKb, b.pssKb)};
    }
    mStretches.resize(STRETCHES);
    mSamplesPerStretch *= 2;
    // Counts the last stretch as full, so that the next sample opens a new one.
    mInLast = mSamplesPerStretch;
}

namespace {

// A profile's Pss changes to `pssKb` at `epochUs`.
struct Change {
    long long epochUs;
    size_t profile;
    long pssKb;
};

}  // namespace

std::optional<JobPeak> findJobPeak(const std::vector<AlignedProfile>& profiles) {
    std::vector<Change> changes;
    for (size_t p = 0; p < profiles.size(); ++p) {
        const AlignedProfile& profile = profiles[p];
        if (!profile.startEpochUs || !profile.timeline || profile.timeline->stretches().empty()) continue;
        for (const PssTimeline::Stretch& stretch : profile.timeline->stretches())
            changes.push_back({*profile.startEpochUs + stretch.firstUs, p, stretch.pssKb});
        // Nothing is held past the last sample.
        changes.push_back({*profile.startEpochUs + profile.timeline->stretches().back().lastUs + 1, p, 0});
    }
    if (changes.empty()) return std::nullopt;
    // Stable, so that of two changes of one profile at the same moment the later sample still
    // comes last and decides what is held.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const Change& a, const Change& b) { return a.epochUs < b.epochUs; });

    // The sum of figures of `long` fits in 128 bits.
    __extension__ using Wide = __int128;
    std::vector<long> held(profiles.size(), 0);
    // Applies the changes of the moment at `changes[i]`; the next index.
    auto apply = [&](size_t i, Wide& sum) {
        const long long at = changes[i].epochUs;
        for (; i < changes.size() && changes[i].epochUs == at; ++i) {
            // Only the difference counts: a profile going from 100 to 300 kB beside another's 200
            // lifts the sum from 300 to 500.
            sum += static_cast<Wide>(changes[i].pssKb) - held[changes[i].profile];
            held[changes[i].profile] = changes[i].pssKb;
        }
        return i;
    };
    Wide sum = 0, best = -1;
    JobPeak peak;
    for (size_t i = 0; i < changes.size();) {
        const long long at = changes[i].epochUs;
        i = apply(i, sum);
        // Strictly greater, so the earliest of equal peaks is kept; starting from -1 lets a sum of
        // 0 count as well.
        if (sum > best) {
            best = sum;
            peak.epochUs = at;
        }
    }
    // Once more up to that moment, for what each profile held then.
    std::fill(held.begin(), held.end(), 0);
    sum = 0;
    for (size_t i = 0; i < changes.size() && changes[i].epochUs <= peak.epochUs;) i = apply(i, sum);
    peak.largest = static_cast<size_t>(std::max_element(held.begin(), held.end()) - held.begin());
    peak.largestPssKb = held[peak.largest];
    peak.heldKb = held;
    peak.pssKb = best > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max() : static_cast<long>(best);
    for (const AlignedProfile& profile : profiles)
        if (profile.startEpochUs && profile.timeline && !profile.timeline->exact()) peak.exact = false;
    return peak;
}

JobSummary summarizeJob(const std::vector<Summary>& summaries, const std::vector<const PssTimeline*>& timelines) {
    JobSummary job;
    std::vector<AlignedProfile> aligned;
    std::optional<long long> first;
    for (size_t i = 0; i < summaries.size(); ++i) {
        const Summary& summary = summaries[i];
        if (summary.samples == 0) {
            // An empty entry keeps the indexes of `aligned` equal to those of `summaries`, which
            // `largest`, `heldKb` and `unaligned` refer to.
            aligned.push_back({});
            continue;
        }
        job.sumOfPeaksKb = addSaturated(job.sumOfPeaksKb, summary.peak(Figure::Pss).kb);
        if (!summary.startEpochUs) job.unaligned.push_back(i);
        if (summary.startEpochUs && (!first || *summary.startEpochUs < *first)) first = summary.startEpochUs;
        aligned.push_back({summary.startEpochUs, timelines[i]});
    }
    job.peak = findJobPeak(aligned);
    job.firstStartEpochUs = first.value_or(0);
    return job;
}

}  // namespace vemro
