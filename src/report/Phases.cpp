#include "Phases.h"

#include "Saturating.h"

namespace vemro {

void PhaseTracker::add(long timeUs, const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows) {
    if (mPhases.empty()) mPhases.push_back({"", true, timeUs, timeUs, 0, 0, 0, 0, ""});
    Phase& phase = mPhases.back();
    long total = 0;
    const ProcessShare* largest = nullptr;
    for (const ProcessShare& share : shares) {
        total = addSaturated(total, share.pss);
        if (!largest || share.pss > largest->pss) largest = &share;
    }
    ++phase.samples;
    phase.endUs = timeUs;
    if (phase.samples > 1 && total <= phase.peakPssKb) return;
    phase.peakPssKb = total;
    phase.peakTimeUs = timeUs;
    phase.pid = largest ? rows[largest->row].pid : 0;
    phase.name = largest ? rows[largest->row].name : "";
}

void PhaseTracker::mark(const ProfileMark& mark) {
    mMarks.push_back(mark);
    if (!mPhases.empty()) mPhases.back().endUs = mark.timeUs;
    // The samples before the first mark are a phase only if there are any.
    if (mPhases.size() == 1 && mPhases[0].samples == 0) mPhases.clear();
    mPhases.push_back({mark.text, false, mark.timeUs, mark.timeUs, 0, 0, 0, 0, ""});
}

std::vector<Phase> PhaseTracker::phases(long endUs) const {
    if (mMarks.empty()) return {};
    std::vector<Phase> all = mPhases;
    if (all.back().endUs < endUs) all.back().endUs = endUs;
    return all;
}

}  // namespace vemro
