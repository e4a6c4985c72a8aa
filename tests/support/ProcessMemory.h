// A process's memory as the kernel shows it in /proc/<pid>/status, for the
// tests and the benchmarks that watch a program's own footprint.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kelvra_test {

// VmRSS and VmHWM (the peak resident memory so far) of a running process, in
// kB; -1 once it has ended (a zombie has no memory left to show).
struct Memory {
    long rss = -1;
    long peak = -1;
};

inline Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) memory.rss = std::stol(line.substr(6));
        if (line.starts_with("VmHWM:")) memory.peak = std::stol(line.substr(6));
    }
    return memory;
}

}  // namespace kelvra_test
