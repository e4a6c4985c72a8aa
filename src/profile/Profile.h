// The profile document's content, as the profiler writes it and a report
// reads it: samples of records, with nothing of where the figures came from.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemro {

// One record of a sample: a process, or a thread of the process before it.
struct ProfileRecord {
    pid_t pid = 0;
    long size = 0;  // kB
    long rss = 0;
    long pss = 0;
    std::string name;  // raw bytes; the writer escapes them
    // A thread repeats its process's figures; its name is the process's in braces.
    bool thread = false;
    // A thread's process, as the reader found it: the index of its record in
    // the sample. The writer needs only `thread`.
    size_t process = 0;
};

struct ProfileSample {
    long timeUs = 0;  // since the profiler started
    std::vector<ProfileRecord> records;
};

// A line that a process of the tree wrote to mark a phase.
struct ProfileMark {
    long timeUs = 0;
    pid_t pid = 0;  // 0: unknown
    std::string text;
};

// A process that the kernel's OOM killer ended.
struct OomKill {
    long timeUs = 0;
    pid_t pid = 0;
    std::string name;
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
};

inline constexpr std::string_view PROFILE_END = "</profile>\n";

}  // namespace vemro
