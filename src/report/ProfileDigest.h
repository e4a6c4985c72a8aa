// What the report takes from one profile as it streams by: its stats, the
// growth of its Pss, its Pss over time for a job's peak and, for a
// comparison, each name's peak. Memory grows
// with the number of processes, never with the number of samples.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Baseline.h"
#include "Growth.h"
#include "JobPeak.h"
#include "ProfileStats.h"
#include "ReportOptions.h"
#include "Summary.h"

namespace vemro {

class ProfileDigest {
public:
    // Takes what the options' outputs need: the processes of each chart
    // point for --top, each name's peak for --baseline and --by-name, the
    // command lines for --wide and --json.
    explicit ProfileDigest(const ReportOptions& options);

    void start(const ProfileStart& start);
    void add(const ProfileSample& sample);
    void end(const ProfileEnd& end) { mEnd = end; }

    const ProfileStats& stats() const { return mStats; }
    const NamePeaks& names() const { return mNames; }
    const PssTimeline& timeline() const { return mTimeline; }
    // `complete`: the profile has its end.
    Summary summary(const std::string& file, bool complete) const;

private:
    ProfileStats mStats;
    GrowthTracker mGrowth;
    NamePeaks mNames;
    PssTimeline mTimeline;
    ProfileStart mStart;
    ProfileEnd mEnd;
    bool mWithNames;
    bool mByName;
};

}  // namespace vemro
