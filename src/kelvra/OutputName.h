// The output file's name from a template of where and when kelvra runs:
// the host, the profiled process, the rank and job that a parallel launcher
// (srun, mpirun) gives each of its tasks, and the start time.
#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <map>
#include <string>
#include <string_view>

namespace vemro {

// The launchers' variables that give the rank, the first set one winning,
// and the job's. kelvra reads no others of theirs, and these only for the
// output's name and the document's start.
inline constexpr std::array<std::string_view, 4> RANK_VARIABLES = {"SLURM_PROCID", "OMPI_COMM_WORLD_RANK",
                                                                   "PMIX_RANK", "PMI_RANK"};
inline constexpr std::string_view JOB_VARIABLE = "SLURM_JOB_ID";

// Where a run takes place; empty where unknown.
struct RunPlace {
    std::string host;
    std::string rank;
    std::string job;
};

// The place from the host's name and the launchers' variables, given as a
// map of those that are set.
RunPlace runPlace(std::string host, const std::map<std::string, std::string>& environment);

// The launchers' variables that are set in this process's environment.
std::map<std::string, std::string> launcherEnvironment();

// This machine's host name; empty if it has none.
std::string hostName();

struct OutputName {
    std::string name;
    std::string error;  // why the template is refused; then no name
};

// Expands %h (host), %p (pid), %r (rank), %j (job), %t (`start`, UTC, as
// 20261221T135121Z) and %% in `pattern`. Any other % is an error. A value's
// "/" becomes "_": a rank or job from the environment names a file, never a
// directory.
OutputName expandOutputName(std::string_view pattern, const RunPlace& place, pid_t pid, std::time_t start);

}  // namespace vemro
