// The exact figures of a profile, gathered beside its samples: the charge of
// the command's cgroup at each sample, the kernel's OOM kills as kelvra reaps
// their processes (a sample's notes), and at the end the kernel's high-water marks, which no
// sample can miss.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Command.h"
#include "MemoryCgroup.h"
#include "Profile.h"
#include "ProcessTable.h"
#include "Sampling.h"

namespace vemro {

class ExactFigures : public SampleSource {
public:
    // The samples of `samples`; `cgroup` (with its limit, if set) and
    // `reaper` may be null: an attached process has neither.
    ExactFigures(SampleSource& samples, const ProcRoot& root, MemoryCgroup* cgroup, const CommandEnd* reaper,
                 std::optional<long long> limitBytes);

    std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) override;

    // Ends the phase under way at a mark: its charged peak, and the start of
    // the next; none without a cgroup.
    std::optional<PhasePeak> endPhase();

    // What is known at the end, the last phase's charged peak among it. The
    // processes of the last sample that are still alive (a command left
    // running, the attached process) give their VmHWM, read now, once. The
    // OOM kills not yet noted go to `notes`.
    ProfileEnd finish(SampleNotes& notes);

private:
    // Counts the cgroup's OOM kills and names the killed processes that
    // kelvra reaped, by the last sample that listed them.
    void countOomKills(SampleNotes& notes);
    std::string nameOf(pid_t pid) const;

    SampleSource& mSamples;
    const ProcRoot& mRoot;
    MemoryCgroup* mCgroup;
    const CommandEnd* mReaper;
    std::optional<long long> mLimitBytes;
    std::optional<long> mChargedSampledKb;
    std::vector<std::pair<pid_t, std::string>> mLastProcesses;  // of the last sample, threads left out
    size_t mKilledSeen = 0;             // of the reaper's SIGKILLed processes
    long long mOomKills = 0;
    std::vector<OomKill> mOomKillList;
    bool mMarked = false;  // a mark has ended a phase: the last one ends at the end
};

}  // namespace vemro
