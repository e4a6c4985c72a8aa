#include "ProfileDigest.h"

namespace vemro {

void ProfileDigest::add(const ProfileSample& sample) {
    const std::vector<ProcessShare>& shares = mStats.add(sample);
    mGrowth.add(sample.timeUs, shares);
    mTimeline.add(sample.timeUs, shares);
    if (mWithNames) mNames.add(shares, mStats.rows());
}

Summary ProfileDigest::summary(const std::string& file, bool complete) const {
    Summary summary = summarize(file, mStats);
    summary.complete = complete;
    summary.growth = mGrowth.growth(mStats);
    return summary;
}

}  // namespace vemro
