// The profile document's content, as the profiler writes it and a report
// reads it: samples of records, with nothing of where the figures came from.
#pragma once

#include <sys/types.h>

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

    bool operator==(const ProfileRecord&) const = default;
};

struct ProfileSample {
    long timeUs = 0;  // since the profiler started
    std::vector<ProfileRecord> records;

    bool operator==(const ProfileSample&) const = default;
};

inline constexpr std::string_view PROFILE_END = "</profile>\n";

}  // namespace vemro
