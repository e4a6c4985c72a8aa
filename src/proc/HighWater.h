// A process's high-water mark of resident memory, as the kernel keeps it: the
// exact peak that samples may miss.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "ProcessTable.h"

namespace vemro {

// The VmHWM line of a /proc/[pid]/status text, in kB.
std::optional<long> parseHighWaterRss(std::string_view status);

// Reads it from the process's status under `root`; none for a process that
// has gone, a zombie (it has no memory left) or one that may not be read.
std::optional<long> readHighWaterRss(const ProcRoot& root, pid_t pid);

}  // namespace vemro
