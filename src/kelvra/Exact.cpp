/*
 * Wraps another sample source and gathers, beside each sample, the cgroup's charge and the
 * kernel's OOM kills. Each take() first notes the kills among newly reaped processes, then fetches
 * the sample and keeps its process names for the next round. finish() counts the kills still
 * outstanding and combines the reaper's largest process, the high-water marks of the last listed
 * processes and the cgroup's own figures. The cgroup and the reaper may each be null, and their
 * figures then stay unset.
 */
#include "Exact.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "HighWater.h"

namespace vemro {
namespace {

// "400 MiB" where it is whole MiB, else kB.
std::string limitText(long long bytes) {
    // 419430400 bytes read "400 MiB"; 1536000 bytes are not whole MiB and read "1500 kB".
    if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes / 1024) + " kB";
}


}  // namespace

ExactFigures::ExactFigures(SampleSource& samples, const ProcRoot& root, MemoryCgroup* cgroup,
                           const CommandEnd* reaper, std::optional<long long> limitBytes)
    : mSamples(samples), mRoot(root), mCgroup(cgroup), mReaper(reaper), mLimitBytes(limitBytes) {}

void ExactFigures::countOomKills(SampleNotes& notes) {
    if (!mCgroup) return;
    std::optional<long long> kills = mCgroup->oomKills();
    // The counter is cumulative, so only its rise since the last call is news. Returning here
    // leaves mKilledSeen alone: a process reaped before the counter rises can still be named
    // later.
    if (!kills || *kills <= mOomKills) return;
    const std::string limit = mLimitBytes ? ", the tree's limit being " + limitText(*mLimitBytes) : "";
    // The newest SIGKILLed processes that kelvra reaped are the kernel's;
    // a kill of a process that another reaped is only counted.
    long long unnamed = *kills - mOomKills;
    const std::vector<Reaped>& killed = mReaper ? mReaper->killed() : std::vector<Reaped>{};
    // With 3 new kills and 2 newly reaped processes, both are named and "1 process" is counted
    // below. The unsigned subtraction relies on the reaper's list never shrinking.
    const size_t named = std::min(killed.size() - mKilledSeen, static_cast<size_t>(unnamed));
    for (size_t i = killed.size() - named; i < killed.size(); ++i) {
        const Reaped& process = killed[i];
        const OomKill kill{process.timeUs, process.pid, nameOf(process.pid)};
        char at[32];
        std::snprintf(at, sizeof at, "%.2f s", static_cast<double>(kill.timeUs) / 1e6);
        notes.push_back("the kernel's OOM killer ended process " + std::to_string(kill.pid) + " (" + kill.name +
                        ") at " + at + limit);
        mOomKillList.push_back(kill);
    }
    unnamed -= static_cast<long long>(named);
    if (unnamed > 0)
        notes.push_back("the kernel's OOM killer ended " + std::to_string(unnamed) +
                        (unnamed == 1 ? " process" : " processes") + " of the tree" + limit);
    mKilledSeen = killed.size();
    mOomKills = *kills;
}

std::optional<ScanError> ExactFigures::take(ProfileSample& sample, SampleNotes& notes) {
    // Before the new sample, while the last one still names the processes
    // reaped since.
    SampleNotes kills;
    if (mReaper && mReaper->killed().size() > mKilledSeen) countOomKills(kills);
    std::optional<ScanError> error = mSamples.take(sample, notes);
    // Added even when the sample failed: mKilledSeen has already moved on, so these notes would
    // not be made again.
    notes.insert(notes.end(), kills.begin(), kills.end());
    if (error) return error;
    if (mCgroup)
        if (std::optional<long> charge = mCgroup->chargeKb())
            mChargedSampledKb = std::max(mChargedSampledKb.value_or(0), *charge);
    // Assigned in place: the strings keep their buffers from sample to sample.
    size_t count = 0;
    for (const ProfileRecord& record : sample.records) {
        if (record.thread) continue;
        if (count == mLastProcesses.size()) mLastProcesses.emplace_back();
        mLastProcesses[count].first = record.pid;
        mLastProcesses[count++].second = record.name;
    }
    // Drops what a longer previous sample left: after five processes, a sample of three overwrites
    // three entries and cuts two.
    mLastProcesses.resize(count);
    return std::nullopt;
}

std::string ExactFigures::nameOf(pid_t pid) const {
    for (const auto& [process, name] : mLastProcesses)
        if (process == pid) return name;
    // A process that began and was killed between two samples was never listed, so its name is
    // empty.
    return {};
}

std::optional<PhasePeak> ExactFigures::endPhase() {
    if (!mCgroup) return std::nullopt;
    mMarked = true;
    return mCgroup->endPhase();
}

ProfileEnd ExactFigures::finish(SampleNotes& notes) {
    // Not tied to the reaper as in take(), so kills of processes that kelvra did not reap are
    // counted too.
    countOomKills(notes);
    ProfileEnd end;
    if (mReaper && mReaper->largest()) {
        end.largestRssKb = mReaper->largest()->maxRssKb;
        end.largestRssPid = mReaper->largest()->pid;
    }
    // A tie keeps the reaped process; the -1 lets a first reading of 0 count.
    for (const auto& [pid, name] : mLastProcesses)
        if (std::optional<long> kb = readHighWaterRss(mRoot, pid); kb && *kb > end.largestRssKb.value_or(-1)) {
            end.largestRssKb = *kb;
            end.largestRssPid = pid;
        }
    if (mCgroup) {
        // Without a mark there was only one phase, and no last phase is reported.
        if (mMarked) end.lastPhaseChargedPeak = mCgroup->endPhase();
        end.chargedPeakKb = mCgroup->peakKb();
        end.chargedSampledKb = mChargedSampledKb;
        if (mLimitBytes) end.limitKb = static_cast<long>(*mLimitBytes / 1024);
        if (std::optional<long long> kills = mCgroup->oomKills()) end.oomKillCount = static_cast<long>(*kills);
        end.oomKills = mOomKillList;
    }
    return end;
}

}  // namespace vemro
