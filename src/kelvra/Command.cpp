#include "Command.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vemro {
namespace {

// The file that an exec of `command` found: the command itself if it names a
// path, else the first entry along `path` (as execvp searches it) that
// exists. Empty if there is none.
std::string foundFile(const std::string& command, std::string_view path) {
    if (command.find('/') != std::string::npos) return command;
    for (size_t start = 0; start <= path.size();) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string_view dir = path.substr(start, end - start);
        // An empty entry is the working directory.
        const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + command;
        if (access(candidate.c_str(), F_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// The interpreter that a script's first line names, or empty if the file is
// no script.
std::string interpreterOf(const std::string& file) {
    char head[256];
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t length = read(fd, head, sizeof head);
    close(fd);
    std::string_view line(head, length > 0 ? static_cast<size_t>(length) : 0);
    if (!line.starts_with("#!")) return {};
    line.remove_prefix(2);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    return std::string(line.substr(0, line.find_first_of(" \t\n")));
}

}  // namespace

std::string execFailure(const std::string& command, int error, std::string_view path) {
    std::string text = command + ": " + std::strerror(error);
    const std::string file = foundFile(command, path);
    struct stat st {};
    if (file.empty() || stat(file.c_str(), &st) != 0) return text;
    if (error == EACCES && S_ISDIR(st.st_mode)) return text + " (it is a directory)";
    if (error != ENOENT) return text;
    // The file is there: what is missing is what it names to run it.
    const std::string interpreter = interpreterOf(file);
    if (!interpreter.empty()) return text + " (the interpreter that its first line names, " + interpreter + ", is missing)";
    return text + " (the file exists; the program loader that it names is missing)";
}

void child(const char* command, char** commandArgs, int started, int execStatus, const sigset_t& mask, bool quiet) {
    // The go comes once the document has begun, so that nothing written here
    // or by the command comes before its declaration. Without it (the
    // profiler could not start the document, or has gone) nothing is run.
    char go = 0;
    ssize_t got;
    while ((got = read(started, &go, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) _exit(1);
    if (!quiet) {
        std::fprintf(stderr, "Running Command: %s\n", command);
        for (int i = 0; commandArgs[i]; ++i) std::fprintf(stderr, "Arg[%d]: %s\n", i, commandArgs[i]);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvp(command, commandArgs);
    int error = errno;
    const char* path = std::getenv("PATH");
    std::fprintf(stderr, "ERROR EXECVE: %s\n", execFailure(command, error, path ? path : "/bin:/usr/bin").c_str());
    ssize_t ignored = write(execStatus, &error, sizeof error);
    (void)ignored;
    _exit(error == ENOENT ? 127 : 126);
}

namespace {

// Forks straight into the cgroup `cgroupFd` where the kernel can (clone3's
// CLONE_INTO_CGROUP, cgroup v2 and Linux 5.7), so that nothing of the child
// is charged elsewhere; else forks plainly. `into` says which.
pid_t forkInto(int cgroupFd, bool& into) {
    into = false;
    if (cgroupFd >= 0) {
        clone_args args{};
        args.flags = CLONE_INTO_CGROUP;
        args.exit_signal = SIGCHLD;
        args.cgroup = static_cast<__u64>(cgroupFd);
        const long pid = syscall(SYS_clone3, &args, sizeof args);
        if (pid >= 0) {
            into = true;
            return static_cast<pid_t>(pid);
        }
    }
    return fork();
}

}  // namespace

Command::Command(const std::vector<std::string>& command, const sigset_t& mask, bool quiet, MemoryCgroup* cgroup) {
    int started[2], execStatus[2];
    if (pipe2(started, O_CLOEXEC) < 0) {
        mError = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    if (pipe2(execStatus, O_CLOEXEC) < 0) {
        mError = std::string("pipe: ") + std::strerror(errno);
        close(started[0]);
        close(started[1]);
        return;
    }
    // Built before the fork: the child only execs.
    std::vector<char*> args;
    for (const std::string& word : command) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);

    bool into = false;
    mPid = forkInto(cgroup && cgroup->version() == CgroupVersion::V2 ? cgroup->dirFd() : -1, into);
    if (mPid == 0) {
        close(started[1]);
        close(execStatus[0]);
        child(args[0], args.data(), started[0], execStatus[1], mask, quiet);
    }
    if (mPid < 0) mError = std::string("Fork Error: ") + std::strerror(errno);
    // The go pipe holds the child back until it is in the cgroup.
    if (mPid > 0 && cgroup && !into) mCgroupError = cgroup->place(mPid);
    close(started[0]);
    close(execStatus[1]);
    mStarted = started[1];
    mExecStatus = execStatus[0];
}

Command::~Command() {
    if (mStarted >= 0) close(mStarted);
    if (mExecStatus >= 0) close(mExecStatus);
}

void Command::release() {
    const char go = 'g';
    // A child that has gone (killed) cannot take it: awaitExec() then sees
    // the pipe closed.
    ssize_t ignored = write(mStarted, &go, 1);
    (void)ignored;
    close(mStarted);
    mStarted = -1;
}

int Command::awaitExec() {
    int error = 0;
    while (read(mExecStatus, &error, sizeof error) < 0 && errno == EINTR) {
    }
    close(mExecStatus);
    mExecStatus = -1;
    return error;
}

void CommandEnd::reaped(pid_t pid, int status, const rusage& usage) {
    const Reaped process{pid, status, usage.ru_maxrss, microsecondsSince(mStart)};
    if (!mLargest || process.maxRssKb > mLargest->maxRssKb) mLargest = process;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) mKilled.push_back(process);
}

// Once the command has ended, the adopted children that end after it are
// left to whoever adopts them when kelvra exits, unless the profile waits
// for them (`withAdopted`).
bool CommandEnd::reapAdopted(pid_t command) {
    for (;;) {
        siginfo_t info{};
        // ECHILD: no child at all, so something else collected the command.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) return errno == ECHILD;
        if (info.si_pid == 0) return false;
        if (info.si_pid == command) return true;
        int status = 0;
        rusage usage{};
        if (wait4(info.si_pid, &status, WNOHANG, &usage) > 0) reaped(info.si_pid, status, usage);
    }
}

// Over only once the pause before the sample saw the end: a sample taken
// while the command (or, with the adopted, the last of them) was still
// running is not the last.
bool CommandEnd::ended(const ProfileSample&) {
    if (!mDue) return false;
    if (!mEnded && reapAdopted(mCommand)) {
        int status = 0;
        rusage usage{};
        pid_t ended = wait4(mCommand, &status, WNOHANG, &usage);
        if (ended > 0) {
            mStatus = status;
            reaped(mCommand, status, usage);
        }
        mEnded = ended != 0;
    }
    return mEnded && (!mWithAdopted || reapAdopted(0));
}

bool CommandEnd::due() {
    mDue = !mEnded ? reapAdopted(mCommand) : !mWithAdopted || reapAdopted(0);
    return mDue;
}

}  // namespace vemro
