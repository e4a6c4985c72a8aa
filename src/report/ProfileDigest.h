// What the report takes from one profile as it streams by: its stats, the
// growth of its Pss and, for a comparison, each name's peak. Memory grows
// with the number of processes, never with the number of samples.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "Baseline.h"
#include "Growth.h"
#include "ProfileStats.h"
#include "Summary.h"
#include "Timeline.h"

namespace vemro {

class ProfileDigest {
public:
    // `keepProcessPoints`: the chart stacks the processes; `withNames`: the
    // profile is compared by names; `withTimeline`: the HTML view shows it.
    ProfileDigest(std::optional<long> warmupUs, bool keepProcessPoints, bool withNames, bool withTimeline = false)
        : mStats(keepProcessPoints), mGrowth(warmupUs), mWithNames(withNames) {
        if (withTimeline) mTimeline.emplace();
    }

    void start(pid_t mainPid) { mStats.start(mainPid); }
    void add(const ProfileSample& sample);

    const ProfileStats& stats() const { return mStats; }
    const NamePeaks& names() const { return mNames; }
    const Timeline* timeline() const { return mTimeline ? &*mTimeline : nullptr; }
    // `complete`: the profile has its end.
    Summary summary(const std::string& file, bool complete) const;

private:
    ProfileStats mStats;
    GrowthTracker mGrowth;
    NamePeaks mNames;
    bool mWithNames;
    std::optional<Timeline> mTimeline;
};

}  // namespace vemro
