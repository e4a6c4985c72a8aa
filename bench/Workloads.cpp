#include "Workloads.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvra_bench {
namespace {

// Every workload process, for the signal handler too: filled before the
// count that makes an entry visible.
constexpr int MAX_WORKLOADS = 16384;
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

[[noreturn]] void holdStill(int threads, int readyFd) {
    if (!holdThreads(threads)) _exit(1);
    pid_t self = getpid();
    if (write(readyFd, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) _exit(1);
    for (;;) pause();
}

void* pauseForGood(void*) {
    for (;;) pause();
}

}  // namespace

void becomeWorkload(pid_t parent, unsigned limitSeconds) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the parent ended before the line above
    alarm(limitSeconds);
}

bool holdThreads(int threads) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Small stacks without guard pages: 20,000 threads stay well inside the
    // system's limits on memory and mappings.
    pthread_attr_setstacksize(&attr, static_cast<size_t>(PTHREAD_STACK_MIN));
    pthread_attr_setguardsize(&attr, 0);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool ok = true;
    for (int i = 1; i < threads && ok; ++i) {
        pthread_t thread;
        ok = pthread_create(&thread, &attr, pauseForGood, nullptr) == 0;
    }
    pthread_attr_destroy(&attr);
    return ok;
}

void makeMappings(int count) {
    if (count <= 0) return;
    const size_t block = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = block * static_cast<size_t>(count);
    char* region = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) _exit(1);
    std::memset(region, 1, length);
    for (size_t i = 1; i < static_cast<size_t>(count); i += 2) mprotect(region + i * block, block, PROT_READ);
}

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
    const pid_t bench = getpid();
    pid_t root = fork();
    if (root < 0) fail("fork");
    if (root == 0) {
        close(ready[0]);
        becomeWorkload(bench, limitSeconds);
        const pid_t self = getpid();
        makeMappings(shape.mappings);
        // Children first: a fork copies only the thread that calls it.
        for (int i = 1; i < shape.processes; ++i) {
            pid_t child = fork();
            if (child < 0) _exit(1);
            if (child == 0) {
                becomeWorkload(self, limitSeconds);
                holdStill(shape.threads, ready[1]);
            }
        }
        holdStill(shape.threads, ready[1]);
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
