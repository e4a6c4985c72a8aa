// The job's real peak: profiles aligned on their wall-clock starts.
#include <gtest/gtest.h>

#include "JobPeak.h"

namespace {

using namespace vemro;

// One sample of a test profile: its time counts from that profile's own start, not from the epoch,
// so it can be negative nowhere in the cases below.
struct Point {
    long timeUs;
    long pssKb;
};

// Adds the points in the order listed; the cases here list them by rising time.
PssTimeline timelineOf(const std::vector<Point>& points) {
    PssTimeline timeline;
    for (const Point& point : points) timeline.add(point.timeUs, point.pssKb);
    return timeline;
}

TEST(JobPeak, LargestSumAtOneMomentOfTheAlignedProfiles) {
    struct Profile {
        std::optional<long long> start;
        std::vector<Point> points;
    };
    // `epochUs` is the wall-clock moment of the peak, and `largest` the index in `profiles` of the
    // one that holds the most then, with its share in `largestPssKb`. Profiles that add nothing
    // still count for the index: in the last case the empty one is 0, so the answer is 1.
    struct Case {
        std::string what;
        std::vector<Profile> profiles;
        long pssKb;
        long long epochUs;
        size_t largest;
        long largestPssKb;
    };
    const long long t0 = 1797861081000000;  // 2026-12-21 13:51:21 UTC
    // For the later start, the first profile's 300 from t0 + 1000 still holds at t0 + 1500, when
    // the second begins with 200: 500 in all. A profile's last sample counts at its own moment but
    // not after it, so a start at t0 + 1000 adds up and one at t0 + 1001 does not.
    const std::vector<Case> cases = {
        {"one profile: its own peak",
         {{t0, {{0, 100}, {1000, 300}, {2000, 50}}}}, 300, t0 + 1000, 0, 300},
        {"the same start: the sums of each moment",
         {{t0, {{0, 100}, {1000, 300}, {2000, 50}}}, {t0, {{0, 250}, {1000, 10}, {2000, 260}}}},
         350, t0, 1, 250},
        {"a later start: each holds its Pss until its next sample",
         {{t0, {{0, 100}, {1000, 300}, {2000, 0}}}, {t0 + 1500, {{0, 200}, {1000, 50}}}},
         500, t0 + 1500, 0, 300},
        {"one after the other: they never add up",
         {{t0, {{0, 100}, {1000, 300}}}, {t0 + 1001, {{0, 200}, {1000, 250}}}},
         300, t0 + 1000, 0, 300},
        {"one's last sample and the other's first at the same moment add up",
         {{t0, {{0, 100}, {1000, 300}}}, {t0 + 1000, {{0, 200}, {1000, 250}}}},
         500, t0 + 1000, 0, 300},
        {"a start before the other's: times since each start",
         {{t0 + 5000, {{0, 100}, {1000, 100}}}, {t0, {{0, 1}, {5500, 40}, {7000, 0}}}},
         140, t0 + 5500, 0, 100},
        {"a profile without a start is left out",
         {{t0, {{0, 100}}}, {std::nullopt, {{0, 1000}}}}, 100, t0, 0, 100},
        {"a profile without samples holds nothing",
         {{t0, {}}, {t0, {{0, 7}}}}, 7, t0, 1, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PssTimeline> timelines;
        // All timelines are built before any address is taken below, as a growing vector may move
        // its elements and leave the pointers dangling.
        for (const Profile& profile : c.profiles) timelines.push_back(timelineOf(profile.points));
        std::vector<AlignedProfile> aligned;
        for (size_t i = 0; i < c.profiles.size(); ++i) aligned.push_back({c.profiles[i].start, &timelines[i]});
        const std::optional<JobPeak> peak = findJobPeak(aligned);
        ASSERT_TRUE(peak);
        EXPECT_EQ(peak->pssKb, c.pssKb);
        EXPECT_EQ(peak->epochUs, c.epochUs);
        EXPECT_EQ(peak->largest, c.largest);
        EXPECT_EQ(peak->largestPssKb, c.largestPssKb);
        EXPECT_TRUE(peak->exact);
    }
}

TEST(JobPeak, NoneWithoutAProfileThatHasAStartAndASample) {
    const PssTimeline empty, some = timelineOf({{0, 5}});
    EXPECT_FALSE(findJobPeak({}));
    EXPECT_FALSE(findJobPeak({{std::nullopt, &some}}));
    // A start of 0 is still a start; it is the lack of samples that leaves no peak here.
    EXPECT_FALSE(findJobPeak({{0, &empty}}));
}

// Past its bound a timeline merges samples: its memory stays the same, and
// the sum of the merged stretches' largest Pss is never below the real one.
TEST(JobPeak, LongTimelinesStayBoundedAndNeverUnderstateThePeak) {
    PssTimeline rising, falling;
    const long samples = 10 * PssTimeline::STRETCHES + 3;
    for (long i = 0; i < samples; ++i) {
        rising.add(i * 1000, i);
        // Mirrors `rising`, so that at each sample time the two add up to i + (samples - i) =
        // samples.
        falling.add(i * 1000, samples - i);
    }
    EXPECT_LE(rising.stretches().size(), 2 * PssTimeline::STRETCHES);
    EXPECT_GE(rising.stretches().size(), PssTimeline::STRETCHES);
    EXPECT_FALSE(rising.exact());
    EXPECT_EQ(rising.stretches().front().firstUs, 0);
    EXPECT_EQ(rising.stretches().back().lastUs, (samples - 1) * 1000);
    const std::optional<JobPeak> peak = findJobPeak({{0, &rising}, {0, &falling}});
    ASSERT_TRUE(peak);
    EXPECT_FALSE(peak->exact);
    EXPECT_GE(peak->pssKb, samples);  // every real moment holds exactly `samples`
    // A stretch merged from samples i to j gives j for `rising` and samples - i for `falling`, so
    // the sum is too large by j - i: by 3 for samples 8 to 11. The bound allows stretches of about
    // twice the average length.
    EXPECT_LE(peak->pssKb, samples + 2 * samples / static_cast<long>(PssTimeline::STRETCHES));
}

}  // namespace
