#include "Summary.h"

#include "Saturating.h"

namespace vemro {

Summary summarize(const std::string& file, const ProfileStats& stats) {
    Summary summary;
    summary.file = file;
    summary.mainPid = stats.mainPid();
    summary.command = stats.command();
    summary.firstCommand = stats.firstCommand();
    summary.samples = stats.samples();
    summary.durationUs = subtractSaturated(stats.lastUs(), stats.firstUs());
    summary.medianIntervalMs = stats.medianIntervalMs();
    for (const FigureRow& figure : FIGURES) summary.peaks[static_cast<size_t>(figure.figure)] = stats.peak(figure.figure);
    for (const ProcessShare& share : stats.peakProcesses()) {
        const ProcessRow& row = stats.rows()[share.row];
        summary.peakProcesses.push_back({row.pid, row.name, share.pss});
    }
    summary.processes = stats.rows();
    return summary;
}

}  // namespace vemro
