#include "Workloads.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvra_bench {
namespace {

// Every workload process, for the signal handler too: filled before the
// count that makes an entry visible.
constexpr int MAX_WORKLOADS = 32768;
pid_t gWorkloads[MAX_WORKLOADS];
volatile sig_atomic_t gWorkloadCount = 0;

// Async-signal-safe, for the handler too. The benchmark is the children's
// subreaper: once their root has been reaped, they are its own children, and
// each is reaped by its id.
// An entry of 0 was reaped already: its id may belong to another process.
void killAndReapWorkloads() {
    for (int i = 0; i < gWorkloadCount; ++i)
        if (gWorkloads[i] > 0) kill(gWorkloads[i], SIGKILL);
    for (int i = 0; i < gWorkloadCount; ++i)
        while (gWorkloads[i] > 0 && waitpid(gWorkloads[i], nullptr, 0) < 0 && errno == EINTR) {
        }
    gWorkloadCount = 0;
}

void onStopSignal(int sig) {
    killAndReapWorkloads();
    _exit(128 + sig);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kelvra-bench: %s: %s\n", what, std::strerror(errno));
    endWorkloads();
    std::exit(1);
}

}  // namespace

void addWorkload(pid_t pid) {
    if (gWorkloadCount >= MAX_WORKLOADS) {
        kill(pid, SIGKILL);
        fail("too many workload processes");
    }
    gWorkloads[gWorkloadCount] = pid;
    gWorkloadCount = gWorkloadCount + 1;
}

void reapedWorkload(pid_t pid) {
    for (int i = 0; i < gWorkloadCount; ++i)
        if (gWorkloads[i] == pid) gWorkloads[i] = 0;
}

std::vector<pid_t> startTree(const TreeShape& shape, unsigned limitSeconds) {
    int ready[2];
    if (pipe(ready) < 0) fail("pipe");
    const std::string words[] = {std::to_string(limitSeconds * 1000), std::to_string(ready[1]),
                                 std::to_string(shape.processes), std::to_string(shape.mappings),
                                 std::to_string(shape.threads)};
    const pid_t bench = getpid();
    pid_t root = fork();
    if (root < 0) fail("fork");
    if (root == 0) {
        close(ready[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != bench) _exit(1);  // the benchmark ended before the line above
        execl(WORKLOAD_BIN, WORKLOAD_BIN, "hold", words[0].c_str(), words[1].c_str(), words[2].c_str(),
              words[3].c_str(), words[4].c_str(), nullptr);
        _exit(127);
    }
    close(ready[1]);

    // The processes write their ids once their threads exist; the root's
    // own id is known already, so it is put first.
    std::vector<pid_t> pids{root};
    addWorkload(root);
    for (int got = 0; got < shape.processes;) {
        pollfd waiting{ready[0], POLLIN, 0};
        pid_t pid = 0;
        if (poll(&waiting, 1, 120000) != 1 || read(ready[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
            errno = errno ? errno : ETIMEDOUT;
            close(ready[0]);
            fail("a workload did not start");
        }
        ++got;
        if (pid == root) continue;
        addWorkload(pid);
        pids.push_back(pid);
    }
    close(ready[0]);
    return pids;
}

void endWorkloads() { killAndReapWorkloads(); }

void endWorkloadsOnSignals() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
}

}  // namespace kelvra_bench
