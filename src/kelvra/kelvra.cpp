// kelvra: runs a command and samples the memory of its whole process tree
// into one XML profile document.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "ProcessTable.h"
#include "ProfileWriter.h"

namespace {

// The document goes out with write(2): a sample leaves in one call, and a
// failed write reports its own reason.
class Output {
public:
    Output(int fd, std::string name) : mFd(fd), mName(std::move(name)) {}

    // A document that cannot be written is fatal: the profile would be lost.
    void write(std::string_view text) const {
        while (!text.empty()) {
            ssize_t written = ::write(mFd, text.data(), text.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                std::fprintf(stderr, "%s: %s\n", mName.c_str(), std::strerror(written < 0 ? errno : EIO));
                std::exit(1);
            }
            text.remove_prefix(static_cast<size_t>(written));
        }
    }

private:
    int mFd;
    std::string mName;
};

// The signals that end the profile early, and the mask to give back to the
// command. A signal that was ignored when kelvra started (nohup) stays ignored.
struct StopSignals {
    sigset_t set;
    sigset_t original;
};

StopSignals blockStopSignals() {
    StopSignals signals;
    sigemptyset(&signals.set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_IGN) sigaddset(&signals.set, sig);
    }
    // Blocked, they wait for the pause between samples, so a sample is
    // never cut in half.
    sigprocmask(SIG_BLOCK, &signals.set, &signals.original);
    return signals;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long microsecondsSince(const timespec& start) {
    timespec t = now();
    return (t.tv_sec - start.tv_sec) * 1000000L + (t.tv_nsec - start.tv_nsec) / 1000L;
}

// Sleeps `interval` ms unless a stop signal arrives; returns that signal or 0.
int pause(long long interval, const sigset_t& stopSignals) {
    timespec deadline = now();
    deadline.tv_sec += static_cast<time_t>(interval / 1000);
    deadline.tv_nsec += static_cast<long>(interval % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec t = now();
        timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) left = {0, 0};
        int sig = sigtimedwait(&stopSignals, nullptr, &left);
        if (sig > 0) return sig;
        if (errno != EINTR) return 0;  // EAGAIN: the pause is over
    }
}

// Runs in the forked child: replaces it with the command once the parent has
// written the document's first lines (closing `startFd`), so that nothing the
// command writes to a shared output comes before them. If the exec fails, the
// reason goes to the parent through the close-on-exec pipe.
[[noreturn]] void child(const char* command, char** commandArgs, int execStatusFd, int startFd, const sigset_t& mask) {
    std::fprintf(stderr, "Running Command: %s\n", command);
    for (int i = 0; commandArgs[i]; ++i) std::fprintf(stderr, "Arg[%d]: %s\n", i, commandArgs[i]);
    char none;
    while (read(startFd, &none, 1) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvp(command, commandArgs);
    int error = errno;
    std::fprintf(stderr, "ERROR EXECVE: %s\n", std::strerror(error));
    ssize_t ignored = write(execStatusFd, &error, sizeof error);
    (void)ignored;
    _exit(error == ENOENT ? 127 : 126);
}

// Runs in the profiler: samples the command's tree until it has ended.
int parent(pid_t childPid, const Output& out, long long interval, int execStatusFd, int startFd,
           const sigset_t& stopSignals) {
    const timespec start = now();
    std::string text;
    vemro::appendProfileStart(text, childPid);
    out.write(text);
    close(startFd);

    // The pipe closes on a successful exec and carries errno otherwise, so
    // the first sample already shows the command, not kelvra's copy.
    int execError = 0;
    while (read(execStatusFd, &execError, sizeof execError) < 0 && errno == EINTR) {
    }
    close(execStatusFd);
    if (execError != 0) {
        int status = 0;
        while (waitpid(childPid, &status, 0) < 0 && errno == EINTR) {
        }
        out.write(vemro::PROFILE_END);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
    }

    std::vector<vemro::Process*> records;
    for (;;) {
        {
            vemro::ProcessTable table;
            table.load();
            records.clear();
            if (vemro::Process* command = table.findById(childPid)) command->getAllChildren(&records);
            text.clear();
            vemro::appendSample(text, microsecondsSince(start), records);
            out.write(text);
        }
        int status = 0;
        rusage usage{};
        pid_t ended = wait4(childPid, &status, WNOHANG, &usage);
        // ECHILD: something else reaped the command, so it has ended too.
        if (ended > 0 || (ended < 0 && errno == ECHILD)) break;
        if (int sig = pause(interval, stopSignals)) {
            out.write(vemro::PROFILE_END);
            return 128 + sig;
        }
    }
    std::printf("Child has finished...");
    std::fflush(stdout);
    out.write(vemro::PROFILE_END);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* outputfile = nullptr;
    long long interval = 1000;
    int first_arg = 1;
    while (first_arg < argc) {
        std::string_view word = argv[first_arg];
        if (word != "-o" && word != "-i") break;
        if (first_arg + 1 < argc) {
            if (word == "-o")
                outputfile = argv[first_arg + 1];
            else
                interval = vemro::parseLeadingInteger(argv[first_arg + 1]);
        }
        first_arg += 2;
    }
    if (first_arg >= argc) {
        std::cerr << "Usage: " << (argc > 0 ? argv[0] : "kelvra") << " [-o outputfile] [-i interval] <command>"
                  << std::endl;
        return 1;
    }
    if (interval < 0) interval = 0;
    char** commandArgs = argv + first_arg;

    // Opened before the fork, so a bad path costs no run; close-on-exec, so
    // the command never holds it.
    int outFd = STDOUT_FILENO;
    if (outputfile) {
        outFd = open(outputfile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (outFd < 0) {
            std::perror(outputfile);
            return 1;
        }
    }
    const Output out(outFd, outputfile ? outputfile : "standard output");

    // With SIGCHLD ignored the system would reap the command behind our back.
    signal(SIGCHLD, SIG_DFL);
    const StopSignals stop = blockStopSignals();
    int execStatus[2];
    int start[2];
    if (pipe2(execStatus, O_CLOEXEC) < 0 || pipe2(start, O_CLOEXEC) < 0) {
        std::perror("pipe");
        return 1;
    }

    pid_t forkres = fork();
    if (forkres < 0) {
        std::fprintf(stderr, "Fork Error: %s\n", std::strerror(errno));
        return 1;
    }
    if (forkres == 0) {
        close(execStatus[0]);
        close(start[1]);
        child(commandArgs[0], commandArgs, execStatus[1], start[0], stop.original);
    }
    close(execStatus[1]);
    close(start[0]);
    // A reader that went away must not kill kelvra silently: the write
    // reports it instead.
    signal(SIGPIPE, SIG_IGN);
    return parent(forkres, out, interval, execStatus[0], start[1], stop.set);
}
