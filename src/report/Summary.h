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
#include "Phases.h"
#include "ProfileStats.h"

namespace vemro {

// A process's share of the tree's peak Pss.
struct PeakShare {
    pid_t pid = 0;
    std::string name;
    long pssKb = 0;
};

struct UnreadProcess {
    pid_t pid = 0;
    std::string name;
};

// The kernel's exact figures from the profile's end, beside the sampled
// ones; each absent where the profile does not have it.
struct ExactPeaks {
    std::optional<long> largestRssKb;  // the largest single process's high-water mark
    std::optional<pid_t> largestRssPid;
    std::string largestRssName;    // that process's name in the profile; empty where it is not in it
    long sampledLargestRssKb = 0;  // the largest Rss of one process at a sample
    // The tree's cgroup: its high-water mark and the largest charge at a
    // sample, page cache and kernel memory included.
    std::optional<long> chargedPeakKb;
    std::optional<long> chargedSampledKb;
    std::optional<long> limitKb;
    std::optional<long> oomKills;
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
    // The processes whose memory could not be read in some sample (another
    // user's, a setuid program's): not counted in any figure.
    std::vector<UnreadProcess> unreadable;
    bool complete = true;                  // false for a profile cut short
    std::optional<Growth> growth;          // none with too few samples after the warm-up
    ExactPeaks exact;
    std::vector<ProfileMark> marks;  // in the document's order
    std::vector<Phase> phases;       // none without marks
    // With --by-name: each name's processes together, largest peak first.
    std::optional<std::vector<NamePeak>> byName;
};

Summary summarize(const std::string& file, const ProfileStats& stats);

// The processes that could not be read, as the report names them:
// "passwd (820)", "passwd (820) and sudo (821)", "a (1), b (2), ... and 3 more".
std::string unreadableLabel(const std::vector<UnreadProcess>& processes);

}  // namespace vemro
