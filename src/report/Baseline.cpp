/*
 * Reduces the samples of a run to one peak per process name, then sets two such reductions side by
 * side. NamePeaks::add sums the shares of a sample by name and keeps the highest sum;
 * compareWithBaseline joins the peaks of both runs by name and orders them by change. Samples must
 * be added in time order for a peak's time to be that of the first sample holding it.
 */
#include "Baseline.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "Saturating.h"

namespace vemro {

void NamePeaks::add(long timeUs, const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows) {
    // A row's name is looked up once, when the row first appears.
    for (size_t row = mNameOfRow.size(); row < rows.size(); ++row) {
        // mNames and mSums grow together and share the index kept in mIndex. Rows must keep their
        // places between calls, since a row is never looked up again.
        auto [entry, added] = mIndex.try_emplace(rows[row].name, mNames.size());
        if (added) {
            mNames.push_back({rows[row].name, 0, 0, 0, 0});
            mSums.push_back({});
        }
        ++mNames[entry->second].processes;
        mNameOfRow.push_back(entry->second);
    }
    for (const ProcessShare& share : shares) {
        Sums& sums = mSums[mNameOfRow[share.row]];
        // A thread count of 0 marks a name not yet met in this sample; only the names listed here
        // are visited and set back to zero below.
        if (sums.threads == 0) mTouched.push_back(mNameOfRow[share.row]);
        sums.pss = addSaturated(sums.pss, share.pss);
        sums.threads = addSaturated(sums.threads, share.threads);
    }
    for (size_t name : mTouched) {
        NamePeak& peak = mNames[name];
        // The first sample of the name, or one above its peak, is the peak's moment.
        if (peak.threads == 0 || mSums[name].pss > peak.pssKb) {
            peak.pssKb = mSums[name].pss;
            peak.timeUs = timeUs;
        }
        peak.threads = std::max(peak.threads, mSums[name].threads);
        mSums[name] = {};
    }
    mTouched.clear();
}

long SizeChange::changeKb() const { return subtractSaturated(newKb, baseKb); }

// A name absent from one run counts as 0 there, so its whole peak is the change.
long NameChange::changeKb() const { return subtractSaturated(newKb.value_or(0), baseKb.value_or(0)); }

std::optional<double> SizeChange::percent() const {
    if (baseKb == 0) return std::nullopt;
    return 100.0 * static_cast<double>(changeKb()) / static_cast<double>(baseKb);
}

BaselineComparison compareWithBaseline(const ComparedProfile& base, const ComparedProfile& next) {
    BaselineComparison comparison;
    comparison.baseFile = base.file;
    comparison.peakPss = {base.stats.peakPss().kb, next.stats.peakPss().kb};
    comparison.peakRss = {base.stats.peak(Figure::Rss).kb, next.stats.peak(Figure::Rss).kb};
    comparison.baseDurationUs = subtractSaturated(base.stats.lastUs(), base.stats.firstUs());
    comparison.newDurationUs = subtractSaturated(next.stats.lastUs(), next.stats.firstUs());

    std::map<std::string, NameChange> byName;
    for (const NamePeak& peak : base.names.names()) byName[peak.name].baseKb = peak.pssKb;
    for (const NamePeak& peak : next.names.names()) byName[peak.name].newKb = peak.pssKb;
    for (auto& [name, change] : byName) {
        change.name = name;
        comparison.names.push_back(change);
    }
    // Ties stay in the order of the names.
    std::stable_sort(comparison.names.begin(), comparison.names.end(), [](const NameChange& a, const NameChange& b) {
        // By size whatever the sign: a drop of 300 kB comes before a rise of 200 kB.
        return std::labs(a.changeKb()) > std::labs(b.changeKb());
    });
    return comparison;
}

}  // namespace vemro
