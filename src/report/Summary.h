// What the summary of a profile says, apart from how it is printed: the
// plain text (SummaryText.h) and any other format print this same data.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Baseline.h"
#include "Growth.h"
#include "ProfileStats.h"

namespace vemro {

// A process's share of the tree's peak Pss.
struct PeakShare {
    pid_t pid = 0;
    std::string name;
    long pssKb = 0;
};

struct Summary {
    std::string file;  // the profile as it was named
    // Where and when it ran, as its start says; empty where unknown.
    std::string host;
    std::string rank;
    std::string job;
    std::optional<long long> startEpochUs;  // the wall clock (UTC) at its time 0
    pid_t mainPid = 0;
    // The name the command ended with, and the first it was seen with (the
    // same unless it changed); none if the command's record was never seen.
    std::optional<std::string> command;
    std::optional<std::string> firstCommand;
    size_t samples = 0;
    long durationUs = 0;        // from the first sample to the last
    long medianIntervalMs = 0;  // 0 with fewer than two samples
    std::array<Peak, FIGURE_COUNT> peaks;  // of each figure's per-sample sums
    const Peak& peak(Figure figure) const { return peaks[static_cast<size_t>(figure)]; }
    std::vector<PeakShare> peakProcesses;  // every process of the peak Pss sample, largest first
    std::vector<ProcessRow> processes;     // in order of first appearance
    bool complete = true;                  // false for a profile cut short
    std::optional<Growth> growth;          // none with too few samples after the warm-up
    // With --by-name: each name's processes together, largest peak first.
    std::optional<std::vector<NamePeak>> byName;
};

Summary summarize(const std::string& file, const ProfileStats& stats);

}  // namespace vemro
