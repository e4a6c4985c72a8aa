// What a profile says about the command's tree: its peaks, one row per
// process and a timeline for the chart. Thread records repeat their process's
// figures, so they only count as threads; totals sum the process records.
// Memory grows with the number of processes, never with the number of samples.
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ProfileReader.h"

namespace vemro {

// What a document says of a process once, when it first lists it; none of
// it in documents of the first format.
struct ProcessFacts {
    std::optional<pid_t> ppid;
    std::optional<long> startUs;  // since the profile's start; negative: before it
    std::optional<std::string> commandLine;  // raw bytes; kept only when asked for
};

// One process, told apart by pid and name: a pid reused by another name, or
// that a document says is a new process, is another process.
struct ProcessRow {
    pid_t pid = 0;
    std::string name;
    Figures peak;  // of each figure, over its records; ABSENT where none had it
    long firstUs = 0;
    long lastUs = 0;
    long threads = 1;  // the most seen in one sample, the main thread included
    ProcessFacts facts;  // as first seen, for each name the process had
};

// A process in one sample.
struct ProcessShare {
    size_t row;  // index in `rows`
    long pss;
    long threads;  // the main thread included
    bool unreadable = false;  // its memory could not be read: `pss` is not its own
};

struct Peak {
    long kb = ABSENT;  // until a sample has the figure
    long timeUs = 0;
};

// One point of the chart: a sample, or the sample with the largest Pss among
// the consecutive samples that it stands for once a long profile is thinned.
struct ChartPoint {
    long timeUs = 0;
    long pss = 0;
    long rss = 0;
    std::vector<ProcessShare> processes;  // only if asked for
};

class ProfileStats {
public:
    // The chart keeps at most twice this many points.
    static constexpr size_t CHART_POINTS = 1000;

    // `keepCommandLines`: the rows keep the processes' command lines, which
    // may take kilobytes each.
    explicit ProfileStats(bool keepProcessPoints = false, bool keepCommandLines = false);

    void start(pid_t mainPid) { mMainPid = mainPid; }
    // Returns the sample's processes, in its order, for the consumers that
    // follow each sample (growth, names); valid until the next sample.
    const std::vector<ProcessShare>& add(const ProfileSample& sample);

    pid_t mainPid() const { return mMainPid; }
    // The main record's name in the last sample that has it, and in the
    // first (a launcher that execs the real command); none until it is seen.
    // An empty name is a name.
    const std::optional<std::string>& command() const { return mCommand; }
    const std::optional<std::string>& firstCommand() const { return mFirstCommand; }
    size_t samples() const { return mSamples; }
    // Whether the command (or the attached process) had ended by the sample
    // added last: kelvra's last sample lists an ended command with figures
    // 0 (a live process always has an address space), and an attached
    // process that has ended not at all.
    bool ended() const { return mEnded; }
    long firstUs() const { return mFirstUs; }
    long lastUs() const { return mLastUs; }
    long medianIntervalMs() const;  // 0 with fewer than two samples

    // Of the per-sample sums over the processes, for each figure. A sample's
    // sum is over the processes that have the figure; it has none if none has.
    const Peak& peak(Figure figure) const { return mPeaks[static_cast<size_t>(figure)]; }
    const Peak& peakPss() const { return peak(Figure::Pss); }
    // The processes of the peak Pss sample whose memory was read, largest first.
    std::vector<ProcessShare> peakProcesses() const;
    // The rows of the processes whose memory could not be read in some
    // sample, in the order first seen so: their figures count nowhere.
    const std::vector<size_t>& unreadableRows() const { return mUnreadableRows; }

    const std::vector<ProcessRow>& rows() const { return mRows; }  // in order of first appearance
    // The sums over the processes of the sample added last.
    const Figures& sampleSums() const { return mSums; }
    const std::vector<ChartPoint>& chart() const { return mChart; }

private:
    void addFacts(const ProcessInfo& process);
    // `position`: among the sample's processes.
    size_t rowOf(const ProfileRecord& record, size_t position, long timeUs);
    void addChartPoint(ChartPoint point);

    bool mKeepProcessPoints;
    pid_t mMainPid = 0;
    std::optional<std::string> mCommand;
    std::optional<std::string> mFirstCommand;
    size_t mSamples = 0;
    bool mEnded = false;
    long mFirstUs = 0;
    long mLastUs = 0;
    std::map<long, size_t> mIntervalsMs;  // interval to the millisecond -> count
    std::array<Peak, FIGURE_COUNT> mPeaks;
    std::vector<ProcessShare> mPeakProcesses;
    std::vector<ProcessRow> mRows;
    std::vector<size_t> mUnreadableRows;
    std::vector<bool> mRowUnreadable;  // by row: in mUnreadableRows
    std::map<std::pair<pid_t, std::string>, size_t> mRowIndex;
    bool mKeepCommandLines;
    std::unordered_map<pid_t, ProcessFacts> mFacts;  // of the process each pid stands for
    std::vector<ProcessShare> mShares;  // of the sample being added
    Figures mSums;                      // of it
    std::vector<ProcessShare> mPreviousShares;
    std::vector<long> mThreads;         // of each of its records, as a process
    std::vector<ChartPoint> mChart;
    size_t mSamplesPerPoint = 1;
    size_t mInLastPoint = 0;
};

}  // namespace vemro
