// Starting the command to profile: the fork, the two pipes between the
// profiler and its child, and the exec.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MemoryCgroup.h"
#include "Sampling.h"

namespace vemro {

class Command {
public:
    // Forks; the child waits for release() before it prints its diagnostics
    // (unless `quiet`) and replaces itself with the command, given the signal
    // mask `mask`. The pid is -1 if the pipes or the fork failed, and error()
    // says why. Given a cgroup, the child starts in it, or is moved into it
    // before it is released; cgroupError() says why it could not be.
    Command(const std::vector<std::string>& command, const sigset_t& mask, bool quiet,
            MemoryCgroup* cgroup = nullptr);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& error() const { return mError; }
    const std::optional<std::string>& cgroupError() const { return mCgroupError; }

    // Lets the child run the command. Without it the child ends, running
    // nothing, once the profiler has gone.
    void release();

    // Waits until the exec has happened; 0 if it succeeded, else its errno.
    int awaitExec();

private:
    pid_t mPid = -1;
    std::string mError;
    std::optional<std::string> mCgroupError;
    int mStarted = -1;     // the go for the child: one byte
    int mExecStatus = -1;  // closed by a successful exec; carries errno otherwise
};

// Why an exec of `command` failed with `error`, as "COMMAND: REASON", and
// what lies behind a reason that misleads: a directory reads "Permission
// denied", a script whose interpreter is missing "No such file or
// directory". `path` is the search path of a command without a slash.
std::string execFailure(const std::string& command, int error, std::string_view path);

// Runs in the forked child: on the go from the profiler through `started`,
// replaces it with the command. If that fails, the reason goes to the parent
// through the close-on-exec pipe `execStatus`.
[[noreturn]] void child(const char* command, char** commandArgs, int started, int execStatus, const sigset_t& mask,
                        bool quiet);

// A process that kelvra reaped, with the kernel's exact high-water mark of
// its resident memory: wait4's ru_maxrss, the largest of the process's own
// and of every descendant that it waited for.
struct Reaped {
    pid_t pid = 0;
    int status = 0;  // its wait status
    long maxRssKb = 0;
    long timeUs = 0;  // when it was reaped, on the samples' clock
};

// The profile of a command is over once the command has ended. Its record
// stays in /proc until its status is collected, so that the last sample,
// taken after the end, still lists it. kelvra is the subreaper of the
// command's descendants: the orphans that it adopted and that have ended are
// reaped whenever the end is asked for, never waited for. `withAdopted`:
// the profile goes on after the command has ended, and is over once every
// process that kelvra adopted has ended too (with their descendants, which
// kelvra adopts in turn as their parents end); otherwise those that end
// after the command are left to whoever adopts them when kelvra exits.
class CommandEnd : public EndCondition {
public:
    CommandEnd(pid_t command, const timespec& start, bool withAdopted = false)
        : mCommand(command), mStart(start), mWithAdopted(withAdopted) {}
    // Whether it has ended, leaving its status to collect.
    bool due() override;
    // Collects the command's status once due() has seen its end.
    bool ended(const ProfileSample& last) override;
    // The wait status, once collected; none if something else collected it.
    std::optional<int> status() const { return mStatus; }
    // The reaped process of the largest high-water mark so far.
    const std::optional<Reaped>& largest() const { return mLargest; }
    // The reaped processes that a SIGKILL ended, in the order reaped: the
    // OOM killer's, or another's.
    const std::vector<Reaped>& killed() const { return mKilled; }

private:
    // Reaps every child that has ended but the command, whose status is left
    // to collect; whether the command has ended. With no command (0),
    // whether no child is left at all.
    bool reapAdopted(pid_t command);
    void reaped(pid_t pid, int status, const rusage& usage);

    pid_t mCommand;
    timespec mStart;
    bool mWithAdopted;
    bool mEnded = false;  // the command's status has been collected
    bool mDue = false;    // what due() said last
    std::optional<int> mStatus;
    std::optional<Reaped> mLargest;
    std::vector<Reaped> mKilled;
};

}  // namespace vemro
