// Starting the command to profile: the fork, the two pipes between the
// profiler and its child, and the exec.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sampling.h"

namespace vemro {

class Command {
public:
    // Forks; the child waits for release() before it prints its diagnostics
    // (unless `quiet`) and replaces itself with the command, given the signal
    // mask `mask`. The pid is -1 if the pipes or the fork failed, and error()
    // says why.
    Command(const std::vector<std::string>& command, const sigset_t& mask, bool quiet);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& error() const { return mError; }

    // Lets the child run the command. Without it the child ends, running
    // nothing, once the profiler has gone.
    void release();

    // Waits until the exec has happened; 0 if it succeeded, else its errno.
    int awaitExec();

private:
    pid_t mPid = -1;
    std::string mError;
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
    explicit CommandEnd(pid_t command, bool withAdopted = false) : mCommand(command), mWithAdopted(withAdopted) {}
    // Whether it has ended, leaving its status to collect.
    bool due() override;
    // Collects the command's status once it has ended.
    bool ended(const ProfileSample& last) override;
    // The wait status, once collected; none if something else collected it.
    std::optional<int> status() const { return mStatus; }

private:
    pid_t mCommand;
    bool mWithAdopted;
    bool mEnded = false;  // the command's status has been collected
    std::optional<int> mStatus;
};

}  // namespace vemro
