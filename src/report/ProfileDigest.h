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
#include "Phases.h"
#include "ProfileStats.h"
#include "ReportOptions.h"
#include "Summary.h"
#include "Timeline.h"

namespace vemro {

class ProfileDigest {
public:
    // Takes what the options' outputs need: the processes of each chart
    // point for --top, each name's peak for --baseline and --by-name, the
    // command lines for --wide, --json and --html, the timeline for --html.
    explicit ProfileDigest(const ReportOptions& options);

    void start(const ProfileStart& start);
    void add(const ProfileSample& sample);
    void addMark(const ProfileMark& mark);
    void end(const ProfileEnd& end) { mEnd = end; }

    const ProfileStats& stats() const { return mStats; }
    const NamePeaks& names() const { return mNames; }
    const PssTimeline& pssTimeline() const { return mPssTimeline; }
    const Timeline* timeline() const { return mTimeline ? &*mTimeline : nullptr; }
    // `complete`: the profile has its end.
    Summary summary(const std::string& file, bool complete) const;

private:
    ProfileStats mStats;
    GrowthTracker mGrowth;
    NamePeaks mNames;
    PssTimeline mPssTimeline;
    ProfileStart mStart;
    bool mWithNames;
    std::optional<Timeline> mTimeline;
    bool mByName;
    ProfileEnd mEnd;
    PhaseTracker mPhases;
};

}  // namespace vemro
