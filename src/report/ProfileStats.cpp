#include "ProfileStats.h"

#include <algorithm>
#include <cmath>

#include "Saturating.h"

namespace vemro {

void ProfileStats::add(const ProfileSample& sample) {
    if (mSamples == 0)
        mFirstUs = sample.timeUs;
    else
        mIntervalsMs[std::lround(static_cast<double>(subtractSaturated(sample.timeUs, mLastUs)) / 1000.0)]++;
    mLastUs = sample.timeUs;
    ++mSamples;

    const std::vector<ProfileRecord>& records = sample.records;
    mThreads.assign(records.size(), 0);
    for (const ProfileRecord& record : records)
        if (record.thread && record.process < records.size()) ++mThreads[record.process];
    long pss = 0, rss = 0, size = 0;
    mShares.clear();
    for (size_t i = 0; i < records.size(); ++i) {
        const ProfileRecord& record = records[i];
        if (record.thread) continue;
        if (record.pid == mMainPid) {
            if (mFirstCommand.empty()) mFirstCommand = record.name;
            mCommand = record.name;
        }
        size_t row = rowOf(record, sample.timeUs);
        ProcessRow& process = mRows[row];
        process.threads = std::max(process.threads, 1 + mThreads[i]);
        process.peakRss = std::max(process.peakRss, record.rss);
        process.peakPss = std::max(process.peakPss, record.pss);
        pss = addSaturated(pss, record.pss);
        rss = addSaturated(rss, record.rss);
        size = addSaturated(size, record.size);
        mShares.push_back({row, record.pss});
    }

    mSums = {pss, rss, size};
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
