/*
 * Cuts the profile at its marks: add counts each sample in the open last phase, and mark closes
 * that phase and opens the next. phases closes the last one in a copy, so tracking can go on.
 */
#include "Phases.h"

#include "Saturating.h"

namespace vemro {

void PhaseTracker::add(long timeUs, const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows) {
    if (mPhases.empty()) mPhases.push_back({.beforeMarks = true, .startUs = timeUs, .endUs = timeUs});
    Phase& phase = mPhases.back();
    long total = 0;
    const ProcessShare* largest = nullptr;
    for (const ProcessShare& share : shares) {
        total = addSaturated(total, share.pss);
        if (!largest || share.pss > largest->pss) largest = &share;
    }
    ++phase.samples;
    phase.endUs = timeUs;
    // The first sample sets the peak even at 0; after it only a larger total does, so totals of
    // 200, 300 and 300 keep the second sample's time and process.
    if (phase.samples > 1 && total <= phase.peakPssKb) return;
    phase.peakPssKb = total;
    phase.peakTimeUs = timeUs;
    phase.pid = largest ? rows[largest->row].pid : 0;
    phase.name = largest ? rows[largest->row].name : "";
}

void PhaseTracker::mark(const ProfileMark& mark) {
    mMarks.push_back(mark);
    // The time before the first mark is a phase where it has samples or a
    // charged peak.
    if (mPhases.empty() && mark.chargedPeak) mPhases.push_back({.beforeMarks = true});
    if (!mPhases.empty()) {
        mPhases.back().endUs = mark.timeUs;
        mPhases.back().chargedPeak = mark.chargedPeak;
    }
    mPhases.push_back({.text = mark.text, .startUs = mark.timeUs, .endUs = mark.timeUs});
}

std::vector<Phase> PhaseTracker::phases(long endUs, const std::optional<PhasePeak>& lastPeak) const {
    if (mMarks.empty()) return {};
    std::vector<Phase> all = mPhases;
    // A last mark later than the last sample keeps its own time as the end.
    if (all.back().endUs < endUs) all.back().endUs = endUs;
    all.back().chargedPeak = lastPeak;
    return all;
}

}  // namespace vemro
