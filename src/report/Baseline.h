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

// The processes of one name taken together.
struct NamePeak {
    std::string name;
    long pssKb = 0;     // the largest sum of their Pss in one sample
    long timeUs = 0;    // the first sample that holds it
    long processes = 0; // all that had the name
    long threads = 0;   // the most in one sample, of all of them, main threads included
};

// Each name's peak; fed one sample at a time, in memory that grows with the
// number of names.
class NamePeaks {
public:
    // The processes of the sample taken at `timeUs`, by their rows in `rows`.
    void add(long timeUs, const std::vector<ProcessShare>& shares, const std::vector<ProcessRow>& rows);
    const std::vector<NamePeak>& names() const { return mNames; }  // in order of first appearance

private:
    struct Sums {
        long pss = 0;
        long threads = 0;
    };

    std::vector<NamePeak> mNames;
    std::unordered_map<std::string, size_t> mIndex;
    std::vector<size_t> mNameOfRow;  // by row of ProfileStats
    std::vector<Sums> mSums;         // of the sample being added, by name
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
