// Whether the tree's memory keeps growing: the least-squares trend of its Pss
// after a warm-up, in kB per minute, with the fit's r², and the processes
// that grew most. Fed one sample at a time with its shares from
// ProfileStats; memory is bounded: the samples are kept as sums over at most
// 2 * BUCKETS stretches of consecutive samples, which merge pairwise as the
// profile grows.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "ProfileStats.h"

namespace vemro {

// The least-squares sums of points (t in minutes, y in kB).
struct TrendSums {
    double n = 0, t = 0, y = 0, tt = 0, ty = 0, yy = 0;
    double firstT = 0, lastT = 0;  // of the points, which come in time order

    void add(double pointT, double pointY);
    void add(const TrendSums& other);  // points that follow these
};

struct TrendFit {
    double kbPerMinute = 0;
    double r2 = 0;  // 1 when every point lies on the line, flat ones too
};

// The fit of at least two points at different times; none otherwise.
std::optional<TrendFit> fitTrend(const TrendSums& sums);

struct ProcessGrowth {
    pid_t pid = 0;
    std::string name;
    double kbPerMinute = 0;
    long riseKb = 0;  // the fitted rise from its first to its last sample after the warm-up
};

struct Growth {
    long warmupUs = 0;  // left out from the first sample on
    long fromUs = 0;    // the first and last sample fitted
    long toUs = 0;
    size_t samples = 0;
    double kbPerMinute = 0;
    double r2 = 0;
    long riseKb = 0;  // the fitted rise from `fromUs` to `toUs`
    // Growth, not a climb that levelled off: the line fits (r² at least
    // STEADY_R2) and the second half of the samples grows at least half as
    // fast as all of them.
    bool steady = false;
    // Steady and large enough to matter: the rise is at least
    // SIGNIFICANT_SHARE of the peak Pss. The summary shows only this.
    bool significant = false;
    std::vector<ProcessGrowth> processes;  // those that rose most, largest rise first
};

class GrowthTracker {
public:
    static constexpr double DEFAULT_WARMUP_SHARE = 0.1;  // of the profile's duration
    static constexpr double STEADY_R2 = 0.8;
    static constexpr double SIGNIFICANT_SHARE = 0.05;
    static constexpr size_t MIN_SAMPLES = 3;
    static constexpr size_t BUCKETS = 512;
    static constexpr size_t PROCESSES = 5;  // named in a growth

    // Without a warm-up, the first DEFAULT_WARMUP_SHARE of the profile.
    explicit GrowthTracker(std::optional<long> warmupUs = std::nullopt) : mWarmupUs(warmupUs) {}

    // The processes of the sample taken at `timeUs`, by row of ProfileStats.
    void add(long timeUs, const std::vector<ProcessShare>& shares);

    // None with fewer than MIN_SAMPLES samples after the warm-up. The
    // default warm-up ends at a stretch's first sample once stretches hold
    // several samples: within 1/BUCKETS of the profile's duration.
    std::optional<Growth> growth(const ProfileStats& stats) const;

private:
    struct Bucket {
        long firstUs = 0;
        TrendSums sums;
    };
    struct ProcessPart {
        size_t bucket = 0;
        TrendSums sums;
    };
    struct ProcessTrend {
        bool started = false;
        double originKb = 0;  // the first figure: sums of differences keep their precision
        std::vector<ProcessPart> parts;
    };

    double minutes(long timeUs) const;
    void startBucket(long timeUs);
    void mergeBuckets();

    std::optional<long> mWarmupUs;
    bool mStarted = false;
    long mFirstUs = 0;
    long mLastUs = 0;
    double mOriginKb = 0;
    std::vector<Bucket> mBuckets;
    size_t mPerBucket = 1;
    size_t mInLastBucket = 0;
    std::vector<ProcessTrend> mProcesses;  // by row of ProfileStats
};

}  // namespace vemro
