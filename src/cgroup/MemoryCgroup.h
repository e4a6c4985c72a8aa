// A memory cgroup of the command's own: the kernel's exact charge of the
// whole tree (page cache and kernel memory included, as a container's limit
// counts them), its high-water mark, its OOM kills and a limit. cgroup v2
// where the memory controller is on the unified hierarchy, else the v1
// memory hierarchy.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "PhasePeak.h"

namespace vemro {

enum class CgroupVersion { V1, V2 };

// kelvra's own memory cgroup: the directory of the cgroup that it runs in,
// and the root of its hierarchy's mount (as kelvra's cgroup namespace shows it).
struct CgroupPlace {
    CgroupVersion version = CgroupVersion::V2;
    std::string dir;
    std::string mount;
};

// Finds it under the cgroup root (where the cgroup file systems are
// mounted) from the text of /proc/self/cgroup: v2 where the root, or its
// "unified" folder on a hybrid system, is a cgroup2 mount whose controllers
// include memory; else the v1 hierarchy mounted at "memory". Without one,
// `why` says what is missing.
struct CgroupLookup {
    std::optional<CgroupPlace> place;
    std::string why;
};
CgroupLookup findMemoryCgroup(std::string_view selfCgroup, const std::string& root = "/sys/fs/cgroup");

// Reads /proc/self/cgroup under the proc root and finds the cgroup there.
CgroupLookup findOwnMemoryCgroup(const std::string& root = "/sys/fs/cgroup", const std::string& proc = "/proc");

// The first number of a cgroup file's text ("123\n"), or "max" as none.
std::optional<long long> parseCgroupNumber(std::string_view text);

// The value of `key` in a flat keyed text ("oom_kill 2\n", as memory.events
// and memory.oom_control have them).
std::optional<long long> parseKeyed(std::string_view text, std::string_view key);

// Where the command's cgroup is made: the directory that holds it, and
// whether the memory controller must first be passed down from there.
struct CgroupSite {
    std::string dir;
    bool enableMemory = false;
};
struct SiteChoice {
    std::optional<CgroupSite> site;
    std::string why;
};

// Chooses it from kelvra's own cgroup, the text of that cgroup's
// cgroup.subtree_control and whether it has a cgroup.type (every cgroup
// but the hierarchy's real root has). v1: inside kelvra's own. v2 below the
// mount's root: beside kelvra's own, in its parent, which already passes
// memory down to its children (kelvra's own has it); inside, the kernel
// would refuse to pass it down from a cgroup that has a process of its own
// (kelvra). v2 at the real root: inside, which may have both processes and
// children. The root of a cgroup namespace that is not the real root:
// none, as neither is open to kelvra.
SiteChoice chooseCgroupSite(const CgroupPlace& own, std::string_view ownSubtreeControl, bool ownHasType);

// The same, from the files of kelvra's own cgroup.
SiteChoice findCgroupSite(const CgroupPlace& own);

// Removes the empty cgroups named `prefix` and a pid where the command's
// cgroup of a run in `own` is made, whose kelvra has gone without removing
// them (SIGKILL leaves no time to). A cgroup still in use, or of a process
// still alive, is left alone.
void removeAbandoned(const CgroupPlace& own, const std::string& prefix);

class MemoryCgroup {
public:
    // Makes the cgroup `name` where findCgroupSite(own) says; error() says
    // why it could not.
    MemoryCgroup(const CgroupPlace& own, const std::string& name);
    // Removes it, as remove() does.
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    bool made() const { return mDirFd >= 0; }
    const std::string& error() const { return mError; }
    CgroupVersion version() const { return mOwn.version; }
    const std::string& path() const { return mPath; }
    // Its directory, for clone3's CLONE_INTO_CGROUP (v2 only).
    int dirFd() const { return mDirFd; }

    // Moves the process `pid` into it; the reason if it cannot.
    std::optional<std::string> place(pid_t pid);
    // Sets the limit of its charge; the reason if it cannot.
    std::optional<std::string> limit(long long bytes);

    // The charge now, in kB: one read.
    std::optional<long> chargeKb() const;
    // The high-water mark of the charge since it was made, in kB: also
    // where endPhase() has reset the kernel's.
    std::optional<long> peakKb() const;

    // Ends the phase under way, the first one beginning when the cgroup was
    // made: its peak, and the reset that begins the next. Without a reset at
    // a phase's start, its figure is the peak since the cgroup was made
    // (sinceStart), which is only the first phase's own. v1 resets the
    // cgroup's own mark (writing it); v2 resets only what a descriptor of
    // its own reads (Linux 6.12 on; earlier, it cannot be written, and every
    // later phase has the peak since the start).
    std::optional<PhasePeak> endPhase();
    // How many processes the kernel's OOM killer has ended in it.
    std::optional<long long> oomKills() const;

    // Moves every process left in it back to kelvra's own cgroup and removes
    // it; the reason if it could not. Done once: later calls do nothing.
    std::optional<std::string> remove();

private:
    std::optional<long long> readNumber(int fd) const;
    // The descriptor `fd` of the file `name`, opened on first use.
    int file(int& fd, const char* name) const;

    CgroupPlace mOwn;
    std::string mPath;
    std::string mError;
    int mDirFd = -1;
    mutable int mChargeFd = -1;  // memory.current / memory.usage_in_bytes
    mutable int mPeakFd = -1;    // memory.peak / memory.max_usage_in_bytes
    int mPhaseFd = -1;           // the same, read-write, for the phases' resets
    bool mResets = true;         // until a reset fails
    size_t mPhasesEnded = 0;
    // The largest phase peak read: a v1 reset loses the mark of the phases before.
    std::optional<long> mPhasesPeakKb;
};

}  // namespace vemro
