// The SVG chart of one or more profiles: the tree's Pss and Rss totals over
// time, the peak marked, and optionally the largest processes stacked under
// the total. Self-contained: no scripts, fonts or style sheets from outside.
#pragma once

#include <string>
#include <vector>

#include "ProfileStats.h"
#include "Timeline.h"

namespace vemro {

struct ChartProfile {
    std::string file;
    const ProfileStats* stats;
    std::string heading = {};  // above its line in the legend, such as "baseline"
    const Timeline* timeline = nullptr;  // its points for the HTML view, where that is asked for
};

// With one profile: its Pss and Rss totals, and the `top` processes with the
// largest peak Pss as stacked areas. With several: one Pss line per profile.
std::string renderChart(const std::vector<ChartProfile>& profiles, size_t top);

}  // namespace vemro
