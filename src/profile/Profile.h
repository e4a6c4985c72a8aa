// The profile document's content, as the profiler writes it and a report
// reads it: samples of records, the facts of the run and of each process,
// with nothing of where the figures came from.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Figures.h"
#include "PhasePeak.h"

namespace vemro {

// One record of a sample: a process, or a thread of the process before it.
struct ProfileRecord {
    pid_t pid = 0;
    Figures figures;  // kB; ABSENT where the document has none
    std::string name;  // raw bytes; the writer escapes them
    // A thread repeats its process's figures; its name is the process's in braces.
    bool thread = false;
    // A thread's process, as the reader found it: the index of its record in
    // the sample. The writer needs only `thread`.
    size_t process = 0;
    // Its memory could not be read: its figures are not its memory and never count.
    bool unreadable = false;
    // A process's threads, the main one included, where the sample leaves
    // the thread records out; none where it lists them.
    std::optional<long> threads;

    bool operator==(const ProfileRecord&) const = default;
};

// What is known of a process once, from when it is first seen.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    // When it started, in microseconds since the profile's start on the
    // samples' clock; negative if it started before the profile.
    std::optional<long> startUs;
    std::string commandLine;  // raw bytes, its words joined by single spaces, at most 4096 bytes

    bool operator==(const ProcessInfo&) const = default;
};

struct ProfileSample {
    long timeUs = 0;  // since the profiler started
    std::vector<ProfileRecord> records;
    // The tree changed while it was read, and no steady reading was had.
    bool changed = false;
    std::vector<ProcessInfo> newProcesses;  // the processes first seen in this sample

    bool operator==(const ProfileSample&) const = default;
};

// The document's start: whose profile it is, and where and when it was taken.
struct ProfileStart {
    pid_t mainPid = 0;
    int format = 1;  // 1: a document without a version mark
    std::string kelvraVersion;  // empty where unknown, as are the texts below
    std::optional<long> intervalMs;
    std::string host;
    std::optional<long long> startEpochUs;  // wall clock, UTC
    std::string rank;
    std::string job;

    bool operator==(const ProfileStart&) const = default;
};

// A line that a process of the tree wrote to mark a phase.
struct ProfileMark {
    long timeUs = 0;
    pid_t pid = 0;  // 0: unknown
    std::string text;
    // The charged peak of the phase that the mark ends; absent where unknown,
    // and for every mark of a batch but the first (read at the same time).
    std::optional<PhasePeak> chargedPeak;

    bool operator==(const ProfileMark&) const = default;
};

// A process that the kernel's OOM killer ended.
struct OomKill {
    long timeUs = 0;
    pid_t pid = 0;
    std::string name;

    bool operator==(const OomKill&) const = default;
};

// What is known exactly only at the end; each figure is absent where unknown.
struct ProfileEnd {
    std::optional<long> largestRssKb;  // the largest single process's high-water mark
    std::optional<pid_t> largestRssPid;
    std::optional<long> chargedPeakKb;     // the tree's cgroup's high-water mark
    std::optional<long> chargedSampledKb;  // the largest charge seen at a sample
    std::optional<long> limitKb;
    std::optional<long> oomKillCount;
    std::vector<OomKill> oomKills;
    std::optional<PhasePeak> lastPhaseChargedPeak;  // from the last mark to the end

    bool operator==(const ProfileEnd&) const = default;
};

inline constexpr std::string_view PROFILE_END = "</profile>\n";

}  // namespace vemro
