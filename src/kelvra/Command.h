// Starting the command to profile: the fork, the two pipes between the
// profiler and its child, and the exec.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vemro {

class Command {
public:
    // Forks; the child prints its diagnostics and waits for release() before
    // it replaces itself with the command, given the signal mask `mask`. The
    // pid is -1 if the pipes or the fork failed, and error() says why.
    Command(const std::vector<std::string>& command, const sigset_t& mask);
    ~Command();
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    pid_t pid() const { return mPid; }
    const std::string& error() const { return mError; }

    // Lets the child run the command.
    void release();

    // Waits until the exec has happened; 0 if it succeeded, else its errno.
    int awaitExec();

private:
    pid_t mPid = -1;
    std::string mError;
    int mStarted = -1;     // closed to release the child
    int mExecStatus = -1;  // closed by a successful exec; carries errno otherwise
};

// Runs in the forked child: replaces it with the command. If that fails, the
// reason goes to the parent through the close-on-exec pipe `execStatus`.
[[noreturn]] void child(const char* command, char** commandArgs, int started, int execStatus, const sigset_t& mask);

}  // namespace vemro
