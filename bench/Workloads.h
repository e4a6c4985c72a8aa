// The benchmark's workloads: process trees of the workload program that it
// starts, that hold still while it measures, and that it ends by their ids.
// Each also ends by itself after a time limit, and with the benchmark should
// that die first.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kelvra_bench {

struct TreeShape {
    int processes = 1;  // a root and processes - 1 children of it
    int mappings = 0;   // separate mappings, made by the root and shared with its children
    int threads = 1;    // threads of each process, its main thread included
};

// Starts the tree and returns once every process and thread exists; the
// root's id first. Exits the benchmark with a message if it cannot.
std::vector<pid_t> startTree(const TreeShape& shape, unsigned limitSeconds);

// Another process for endWorkloads() to end; and one that has been reaped,
// which it must leave alone.
void addWorkload(pid_t pid);
void reapedWorkload(pid_t pid);

// Ends every workload process by its id, and reaps it.
void endWorkloads();

// Ends the workloads on SIGINT, SIGTERM and SIGHUP, then the benchmark.
void endWorkloadsOnSignals();

}  // namespace kelvra_bench
