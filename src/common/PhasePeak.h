// The charged peak of a phase, from one mark to the next: the high-water
// mark of the memory charged to the command's cgroup (page cache and kernel
// memory included, as a container's limit counts them).
#pragma once

namespace vemro {

struct PhasePeak {
    long kb = 0;
    // The kernel's mark could not be reset at the phase's start: this is the
    // peak since the profile's start, not the phase's own.
    bool sinceStart = false;

    bool operator==(const PhasePeak&) const = default;
};

}  // namespace vemro
