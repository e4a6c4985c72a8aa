// The profile as Chrome's trace event JSON, which Perfetto's UI opens: a
// counter track of each process's figures, its name and its lifetime.
// Written as the samples stream by; times are the profile's microseconds.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <string>

#include "Profile.h"

namespace vemro {

class TraceWriter {
public:
    explicit TraceWriter(std::ostream& out);

    void add(const ProfileSample& sample);
    // A phase's start, as an instant event of the whole trace.
    void addMark(const ProfileMark& mark);
    // The names and lifetimes, and the document's end.
    void finish();

private:
    struct Process {
        long firstUs = 0;
        long lastUs = 0;
        std::string name;  // the last one seen: a process that execs takes its new name
    };

    // Starts an event in the buffer; the buffer goes out once it is large.
    std::string& event();
    void flush();

    std::ostream& mOut;
    bool mFirst = true;
    std::map<pid_t, Process> mProcesses;
    std::string mBuffer;
};

}  // namespace vemro
