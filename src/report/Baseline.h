// A profile against a baseline, an earlier run of the same job: both peaks,
// the duration, and one row per process name, since pids differ between
// runs. A name's peak is the largest sum of its processes' Pss in one
// sample, as the tree's peak is: four compilers at once count four times.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ProfileStats.h"

namespace vemro {

struct NamePeak {
    std::string name;
    long pssKb = 0;
};

// Each name's peak; fed one sample at a time, in memory that grows with the
// number of names.
class NamePeaks {
public:
    // A sample's processes, by their rows in `rows`.
    void add(const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows);
    const std::vector<NamePeak>& names() const { return mNames; }  // in order of first appearance

private:
    std::vector<NamePeak> mNames;
    std::unordered_map<std::string, size_t> mIndex;
    std::vector<size_t> mNameOfRow;  // by row of ProfileStats
    std::vector<long> mSums;         // of the sample being added, by name
    std::vector<size_t> mTouched;
};

struct SizeChange {
    long baseKb = 0;
    long newKb = 0;
    long changeKb() const;
    std::optional<double> percent() const;  // none from a baseline of 0
};

struct NameChange {
    std::string name;
    std::optional<long> baseKb;  // none if no process of the name ran
    std::optional<long> newKb;
    long changeKb() const;
};

struct BaselineComparison {
    std::string baseFile;
    SizeChange peakPss;
    SizeChange peakRss;
    long baseDurationUs = 0;
    long newDurationUs = 0;
    std::vector<NameChange> names;  // largest change first, either way
};

struct ComparedProfile {
    std::string file;
    const ProfileStats& stats;
    const NamePeaks& names;
};

BaselineComparison compareWithBaseline(const ComparedProfile& base, const ComparedProfile& next);

}  // namespace vemro
