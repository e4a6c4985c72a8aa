/*
 * Gathers a profile's statistics into the Summary that the printers read, and puts the processes
 * that could not be read into words. summarize copies only what ProfileStats gives it: host, rank,
 * job, start time, exact peaks, marks, phases and growth keep their defaults here.
 */
#include "Summary.h"

#include "Saturating.h"
#include "Units.h"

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
        // A share holds an index into rows(), not a pid, and its order is kept.
        const ProcessRow& row = stats.rows()[share.row];
        summary.peakProcesses.push_back({row.pid, row.name, share.pss});
    }
    summary.processes = stats.rows();
    for (size_t row : stats.unreadableRows())
        summary.unreadable.push_back({stats.rows()[row].pid, stats.rows()[row].name});
    return summary;
}

std::string unreadableLabel(const std::vector<UnreadProcess>& processes) {
    // Never "and 1 more": that one is named instead.
    constexpr size_t NAMED = 5;
    // Six processes are all named; of seven, five are named and "and 2 more" follows.
    const size_t named = processes.size() <= NAMED + 1 ? processes.size() : NAMED;
    std::string text;
    for (size_t i = 0; i < named; ++i) {
        if (i > 0) text += i + 1 == named && named == processes.size() ? " and " : ", ";
        text += processLabel(processes[i].name, processes[i].pid);
    }
    if (named < processes.size()) text += " and " + std::to_string(processes.size() - named) + " more";
    return text;
}

}  // namespace vemro
