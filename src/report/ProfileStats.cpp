#include "ProfileStats.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Saturating.h"

namespace vemro {

// Every document has the first format's figures: without samples, their
// peaks are 0.
ProfileStats::ProfileStats(bool keepProcessPoints, bool keepCommandLines)
    : mKeepProcessPoints(keepProcessPoints), mKeepCommandLines(keepCommandLines) {
    for (const FigureRow& figure : FIGURES)
        if (figure.classic) mPeaks[static_cast<size_t>(figure.figure)].kb = 0;
}

const std::vector<ProcessShare>& ProfileStats::add(const ProfileSample& sample) {
    if (mSamples == 0)
        mFirstUs = sample.timeUs;
    else
        mIntervalsMs[std::lround(static_cast<double>(subtractSaturated(sample.timeUs, mLastUs)) / 1000.0)]++;
    mLastUs = sample.timeUs;
    ++mSamples;
    for (const ProcessInfo& process : sample.newProcesses) addFacts(process);

    const std::vector<ProfileRecord>& records = sample.records;
    mThreads.assign(records.size(), 0);
    for (const ProfileRecord& record : records)
        if (record.thread && record.process < records.size()) ++mThreads[record.process];
    // Every document has the first format's figures: a sample without
    // records holds 0 of them, and none of the others.
    Figures sums;
    for (const FigureRow& figure : FIGURES)
        if (figure.classic) sums[figure.figure] = 0;
    mShares.swap(mPreviousShares);
    mShares.clear();
    mEnded = mEnded || records.empty();
    for (size_t i = 0; i < records.size(); ++i) {
        const ProfileRecord& record = records[i];
        if (record.thread) continue;
        if (record.pid == mMainPid) {
            if (!mFirstCommand) mFirstCommand = record.name;
            mCommand = record.name;
            mEnded = mEnded || (!record.unreadable && record.figures[Figure::Size] == 0);
        }
        size_t row = rowOf(record, mShares.size(), sample.timeUs);
        ProcessRow& process = mRows[row];
        // A profile without thread records gives each process's count.
        const long threads = record.threads.value_or(1 + mThreads[i]);
        process.threads = std::max(process.threads, threads);
        if (record.unreadable) {
            // Its figures are not its memory: they count in no peak and no sum.
            if (mRowUnreadable.size() <= row) mRowUnreadable.resize(row + 1);
            if (!mRowUnreadable[row]) mUnreadableRows.push_back(row);
            mRowUnreadable[row] = true;
            mShares.push_back({row, 0, threads, true});
            continue;
        }
        for (const FigureRow& figure : FIGURES) {
            const long kb = record.figures[figure.figure];
            if (kb == ABSENT) continue;
            process.peak[figure.figure] = std::max(process.peak[figure.figure], kb);
            sums[figure.figure] = addSaturated(std::max(sums[figure.figure], 0L), kb);
        }
        mShares.push_back({row, std::max(record.figures[Figure::Pss], 0L), threads});
    }

    mSums = sums;
    // The first sample that reaches a peak is its moment.
    for (const FigureRow& figure : FIGURES) {
        Peak& peak = mPeaks[static_cast<size_t>(figure.figure)];
        const bool first = peak.kb == ABSENT || mSamples == 1;
        if (sums[figure.figure] == ABSENT || (!first && sums[figure.figure] <= peak.kb)) continue;
        peak = {sums[figure.figure], sample.timeUs};
        if (figure.figure == Figure::Pss) mPeakProcesses = mShares;
    }
    addChartPoint({sample.timeUs, std::max(sums[Figure::Pss], 0L), std::max(sums[Figure::Rss], 0L),
                   mKeepProcessPoints ? mShares : std::vector<ProcessShare>{}});
    return mShares;
}

// A process first listed: under a pid seen before, it is another process,
// whose records start rows of their own. Called while mShares holds the
// sample before, whose places must not lead back to the old rows either.
void ProfileStats::addFacts(const ProcessInfo& process) {
    auto rows = mRowIndex.lower_bound({process.pid, std::string()});
    while (rows != mRowIndex.end() && rows->first.first == process.pid) {
        for (ProcessShare& share : mShares)
            if (share.row == rows->second) share.row = SIZE_MAX;
        rows = mRowIndex.erase(rows);
    }
    std::optional<std::string> commandLine;
    if (mKeepCommandLines) commandLine = process.commandLine;
    mFacts[process.pid] = {process.ppid, process.startUs, std::move(commandLine)};
}

// Most processes stand where they stood in the sample before: the index is
// searched only for those that do not.
size_t ProfileStats::rowOf(const ProfileRecord& record, size_t position, long timeUs) {
    size_t row = position < mPreviousShares.size() ? mPreviousShares[position].row : mRows.size();
    if (row >= mRows.size() || mRows[row].pid != record.pid || mRows[row].name != record.name) {
        auto [entry, added] = mRowIndex.try_emplace({record.pid, record.name}, mRows.size());
        if (added) {
            auto facts = mFacts.find(record.pid);
            mRows.push_back({record.pid, record.name, Figures(), timeUs, timeUs, 1,
                             facts == mFacts.end() ? ProcessFacts() : facts->second});
        }
        row = entry->second;
    }
    mRows[row].lastUs = timeUs;
    return row;
}

// Each point stands for the same number of samples; when the chart is full,
// neighbours merge and that number doubles, so memory stays bounded and the
// highest samples, the peak among them, stay in.
void ProfileStats::addChartPoint(ChartPoint point) {
    if (!mChart.empty() && mInLastPoint < mSamplesPerPoint) {
        ++mInLastPoint;
        if (point.pss > mChart.back().pss) mChart.back() = std::move(point);
        return;
    }
    if (mChart.size() == 2 * CHART_POINTS) {
        for (size_t i = 0; i < CHART_POINTS; ++i) {
            size_t kept = mChart[2 * i + 1].pss > mChart[2 * i].pss ? 2 * i + 1 : 2 * i;
            if (kept != i) mChart[i] = std::move(mChart[kept]);
        }
        mChart.resize(CHART_POINTS);
        mSamplesPerPoint *= 2;
    }
    mChart.push_back(std::move(point));
    mInLastPoint = 1;
}

long ProfileStats::medianIntervalMs() const {
    size_t count = mSamples < 2 ? 0 : mSamples - 1;
    size_t seen = 0;
    for (auto [ms, n] : mIntervalsMs) {
        seen += n;
        if (2 * seen >= count) return ms;
    }
    return 0;
}

std::vector<ProcessShare> ProfileStats::peakProcesses() const {
    std::vector<ProcessShare> shares;
    std::copy_if(mPeakProcesses.begin(), mPeakProcesses.end(), std::back_inserter(shares),
                 [](const ProcessShare& share) { return !share.unreadable; });
    std::stable_sort(shares.begin(), shares.end(),
                     [](const ProcessShare& a, const ProcessShare& b) { return a.pss > b.pss; });
    return shares;
}

}  // namespace vemro
