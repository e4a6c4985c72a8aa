/*
 * Feeds one profile, as it is read, to the trackers that the report needs and gathers their
 * results into a Summary. Each sample goes to the stats first, and the process shares they return
 * are what the other trackers work from. summary reads what start and end stored, so a full one
 * comes after both.
 */
#include "ProfileDigest.h"

#include <algorithm>

namespace vemro {

ProfileDigest::ProfileDigest(const ReportOptions& options)
    : mStats(options.top > 0, options.wide || !options.json.empty() || !options.html.empty()),
      mGrowth(options.warmupUs),
      mWithNames(!options.baseline.empty() || options.byName),
      mByName(options.byName) {
    if (!options.html.empty()) mTimeline.emplace();
}

void ProfileDigest::start(const ProfileStart& start) {
    mStart = start;
    mStats.start(start.mainPid);
}

void ProfileDigest::add(const ProfileSample& sample) {
    // The stats must come first: ended and rows then speak of this sample, and the shares index
    // into those rows.
    const std::vector<ProcessShare>& shares = mStats.add(sample);
    // The samples after the command's end hold nothing of it: no growth.
    if (!mStats.ended()) mGrowth.add(sample.timeUs, shares);
    mPssTimeline.add(sample.timeUs, shares);
    if (mWithNames) mNames.add(sample.timeUs, shares, mStats.rows());
    if (mTimeline) mTimeline->add(sample, shares, mStats);
    mPhases.add(sample.timeUs, shares, mStats.rows());
}

void ProfileDigest::addMark(const ProfileMark& mark) {
    if (mTimeline) mTimeline->addMark(mark);
    mPhases.mark(mark);
}

Summary ProfileDigest::summary(const std::string& file, bool complete) const {
    Summary summary = summarize(file, mStats);
    summary.complete = complete;
    summary.growth = mGrowth.growth(mStats);
    summary.marks = mPhases.marks();
    summary.phases = mPhases.phases(mStats.samples() ? mStats.lastUs() : 0, mEnd.lastPhaseChargedPeak);
    summary.host = mStart.host;
    summary.rank = mStart.rank;
    summary.job = mStart.job;
    summary.startEpochUs = mStart.startEpochUs;
    ExactPeaks& exact = summary.exact;
    exact.largestRssKb = mEnd.largestRssKb;
    exact.largestRssPid = mEnd.largestRssPid;
    // The kernel's figure is of the process as it ended: of a pid seen under
    // several names (a launcher that execs), the name it had last.
    long namedUs = -1;
    for (const ProcessRow& row : summary.processes) {
        if (row.peak.has(Figure::Rss)) exact.sampledLargestRssKb = std::max(exact.sampledLargestRssKb, row.peak[Figure::Rss]);
        // Of that pid's rows the one seen last wins: sh until 2 s and python until 9 s gives
        // python. Starting from -1 lets a row last seen at time 0 count.
        if (mEnd.largestRssPid && row.pid == *mEnd.largestRssPid && row.lastUs > namedUs) {
            exact.largestRssName = row.name;
            namedUs = row.lastUs;
        }
    }
    exact.chargedPeakKb = mEnd.chargedPeakKb;
    exact.chargedSampledKb = mEnd.chargedSampledKb;
    exact.limitKb = mEnd.limitKb;
    exact.oomKills = mEnd.oomKillCount;
    // Names are also tracked for a baseline alone, but the summary lists them only for this
    // option.
    if (mByName) {
        summary.byName = mNames.names();
        // Largest Pss first; names with equal peaks keep the order that names() gave them.
        std::stable_sort(summary.byName->begin(), summary.byName->end(),
                         [](const NamePeak& a, const NamePeak& b) { return a.pssKb > b.pssKb; });
    }
    return summary;
}

}  // namespace vemro
