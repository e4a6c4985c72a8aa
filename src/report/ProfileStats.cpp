#include "ProfileStats.h"

#include <algorithm>
#include <cmath>

namespace vemro {

void ProfileStats::add(const ProfileSample& sample) {
    if (mSamples == 0)
        mFirstUs = sample.timeUs;
    else
        mIntervalsMs[std::lround(static_cast<double>(sample.timeUs - mLastUs) / 1000.0)]++;
    mLastUs = sample.timeUs;
    ++mSamples;

    long pss = 0, rss = 0, size = 0;
    mShares.clear();
    ProcessRow* process = nullptr;
    long threads = 0;
    auto countThreads = [&] {
        if (process) process->threads = std::max(process->threads, 1 + threads);
    };
    for (const ProfileRecord& record : sample.records) {
        if (record.thread) {
            ++threads;
            continue;
        }
        countThreads();
        if (mCommand.empty() && record.pid == mMainPid) mCommand = record.name;
        size_t row = rowOf(record, sample.timeUs);
        process = &mRows[row];
        threads = 0;
        process->peakRss = std::max(process->peakRss, record.rss);
        process->peakPss = std::max(process->peakPss, record.pss);
        pss += record.pss;
        rss += record.rss;
        size += record.size;
        mShares.push_back({row, record.pss});
    }
    countThreads();

    // The first sample that reaches a peak is its moment.
    if (mSamples == 1 || pss > mPeakPss.kb) {
        mPeakPss = {pss, sample.timeUs};
        mPeakProcesses = mShares;
    }
    if (mSamples == 1 || rss > mPeakRss.kb) mPeakRss = {rss, sample.timeUs};
    if (mSamples == 1 || size > mPeakSize.kb) mPeakSize = {size, sample.timeUs};
    addChartPoint({sample.timeUs, pss, rss, mKeepProcessPoints ? mShares : std::vector<ProcessShare>{}});
}

size_t ProfileStats::rowOf(const ProfileRecord& record, long timeUs) {
    auto [entry, added] = mRowIndex.try_emplace({record.pid, record.name}, mRows.size());
    if (added) mRows.push_back({record.pid, record.name, 0, 0, timeUs, timeUs, 1});
    mRows[entry->second].lastUs = timeUs;
    return entry->second;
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
    std::vector<ProcessShare> shares = mPeakProcesses;
    std::stable_sort(shares.begin(), shares.end(),
                     [](const ProcessShare& a, const ProcessShare& b) { return a.pss > b.pss; });
    return shares;
}

}  // namespace vemro
