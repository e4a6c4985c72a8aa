// Workloads for the tests and the benchmark: processes that misbehave the way
// real ones do, and trees that hold still while they are measured. Every mode
// ends by itself after its time; children die with their parent.
//   kelvra-workload churn <ms>             short-lived processes, double forks and threads
//   kelvra-workload named <ms> <name>      the process, a thread and a child named <name>
//   kelvra-workload threads <ms> <count>   a process with <count> extra threads
//   kelvra-workload reserve <ms> <GiB>     named "before"; after <ms> a PROT_NONE reservation
//                                          of <GiB>, then named "reserved" for <ms> more
//   kelvra-workload tree <ms> <count>      <count> processes named n0, n1... (ni's children:
//                                          n2i+1 and n2i+2)
//   kelvra-workload busy <ms> <count>      a tree as above whose processes and their threads
//                                          allocate and free memory all the time
//   kelvra-workload spawn <ms> <count>     <count> idle children; "ready" on standard output
//   kelvra-workload still <ms> <fd>        the process with one more thread, and one child;
//                                          writes the child's id (a pid_t) to <fd> and ends
//                                          once the child has been ended
//   kelvra-workload hold <ms> <fd> <processes> <mappings> <threads>
//                                          a root and <processes> - 1 children of it, each of
//                                          <threads> threads, sharing <mappings> mappings made
//                                          by the root; each writes its id to <fd> once its
//                                          threads run, then waits to be ended
//   kelvra-workload steps <ms> <MiB>      named "steps"; touches <MiB> MiB in four steps, one every
//                                          <ms>, then frees it and ends after <ms> more
//   kelvra-workload detach <ms> <MiB>     a double fork: a grandchild named "detached" that holds
//                                          <MiB> MiB, all touched, and outlives its parent; it
//                                          ends after <ms>, this process once it has been reaped
//   kelvra-workload spike <ms> <MiB>      named "spike": holds 20 MiB for <ms>, then <MiB> MiB more
//                                          for 30 ms, then the 20 MiB for twice <ms> more
//   kelvra-workload marked-spike <ms> <MiB> <document>
//                                          marks "small" ($KELVRA_MARK) and holds 20 MiB for <ms>;
//                                          marks "big" and, once kelvra's <document> has that mark,
//                                          spikes <MiB> MiB more for 30 ms; marks "after", ends <ms> on
//   kelvra-workload detached-spike <ms> <MiB>
//                                          a double fork as detach's, whose re-parented grandchild
//                                          spikes as spike does; this process ends once the
//                                          grandchild has been reaped
//   kelvra-workload leaderless <ms> <MiB> a thread that holds <MiB> MiB, all touched, and runs on for
//                                          <ms> once the main thread has ended (pthread_exit from
//                                          main); "ready" on standard output before it ends
//   kelvra-workload leak <ms> <MiB>        a steady leak: <MiB> MiB more each second, all touched
//   kelvra-workload sharers <ms> <MiB> <children> <gap_us>
//                                          holds <MiB> MiB, all touched, shared copy-on-write with
//                                          <children> forked children; prints "still <kB>", the
//                                          tree's Pss read while it holds still; then for <ms>
//                                          ends its children <gap_us> apart and forks new ones
//                                          <gap_us> apart, again and again
// The program is bound at start (-z now), so that no symbol resolved later
// writes a page while a test reads a tree that holds still.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(2);
}

void setName(const std::string& name) {
    if (prctl(PR_SET_NAME, name.c_str()) != 0) fail("prctl");
}

// Forks a child that runs `body` and then exits. The child dies with its
// parent, so no workload outlives the test that started it.
template <typename Body>
pid_t forkChild(Body body) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);  // the parent ended before the line above
        body();
        _exit(0);
    }
    return pid;
}

void reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs `body` every `period` until `until`, at once when it falls behind.
template <typename Body>
void every(milliseconds period, Clock::time_point until, Body body) {
    for (auto next = Clock::now(); Clock::now() < until; next += period) {
        body();
        std::this_thread::sleep_until(next + period);
    }
}

// Starts hundreds of processes and threads per second until `until`: plain
// children, double forks whose grandchildren are re-parented and outlive
// their parent by a few milliseconds, and threads in two processes.
void churn(Clock::time_point until) {
    auto churnThreads = [until] {
        every(milliseconds(1), until, [] { std::thread([] {}).join(); });
    };
    pid_t keeper = forkChild([&] {
        setName("churn-keeper");
        churnThreads();
    });
    std::thread threads(churnThreads);
    every(milliseconds(2), until, [] {
        reap(forkChild([] {}));
        reap(forkChild([] {
            // No death signal for the grandchild: it must live on re-parented.
            if (fork() == 0) {
                std::this_thread::sleep_for(milliseconds(3));
                _exit(0);
            }
        }));
    });
    threads.join();
    reap(keeper);
}

[[noreturn]] void idle() {
    for (;;) pause();
}

std::atomic<long> gThreadsRunning = 0;

void* idleThread(void*) {
    ++gThreadsRunning;
    idle();
}

// Starts `count` more threads that do nothing, and returns once each of them
// runs: its stack is touched and stays as it is. Small stacks without guard
// pages: 20,000 threads stay well inside the system's limits on memory and
// mappings.
void startThreads(long count) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, static_cast<size_t>(PTHREAD_STACK_MIN));
    pthread_attr_setguardsize(&attr, 0);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const long running = gThreadsRunning + count;
    for (long i = 0; i < count; ++i) {
        pthread_t thread;
        if (int error = pthread_create(&thread, &attr, idleThread, nullptr)) {
            std::fprintf(stderr, "thread %ld: %s\n", i, std::strerror(error));
            std::exit(2);
        }
    }
    pthread_attr_destroy(&attr);
    while (gThreadsRunning < running) std::this_thread::yield();
}

// Ends this process after `life` by the default action of SIGALRM, whatever
// it is doing; a fork does not inherit it.
void endAfter(milliseconds life) { alarm(static_cast<unsigned>((life.count() + 999) / 1000)); }

// Writes this process's id, or the `pid` given, to `fd`.
void announce(int fd, pid_t pid = getpid()) {
    if (write(fd, &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) fail("write");
}

// Makes `count` mappings of two resident pages each, alternately writable
// and read-only so that the kernel cannot merge them.
void makeMappings(long count) {
    if (count <= 0) return;
    const size_t block = 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = block * static_cast<size_t>(count);
    char* region = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) fail("mmap");
    std::memset(region, 1, length);
    for (size_t i = 1; i < static_cast<size_t>(count); i += 2) mprotect(region + i * block, block, PROT_READ);
}

// A tree that holds still until it is ended: the root makes the mappings,
// so that its children share them, then starts the children (first: a fork
// copies only the thread that calls it); every process starts its threads,
// writes its id to `fd` and waits.
void hold(milliseconds life, int fd, long processes, long mappings, long threads) {
    auto holdStill = [=] {
        endAfter(life);
        startThreads(threads - 1);
        announce(fd);
        idle();
    };
    makeMappings(mappings);
    for (long i = 1; i < processes; ++i) forkChild(holdStill);
    holdStill();
}

// A small tree for tests that read live figures: this process with one more
// thread, and one child. Ends once the child has been ended (by its id).
void still(milliseconds life, int fd) {
    endAfter(life);
    startThreads(1);
    pid_t child = forkChild([life] {
        endAfter(life);
        idle();
    });
    announce(fd, child);
    reap(child);
}

// Process `index` of a tree of `count`, shaped like a binary heap: names
// itself, starts its children, runs `activity` and waits for them.
template <typename Activity>
void tree(long index, long count, Activity activity) {
    // A named number: on a literal plus a temporary, GCC 12 warns of an
    // overlap that cannot happen (-Wrestrict, its bug 105651).
    const std::string number = std::to_string(index);
    setName("n" + number);
    std::vector<pid_t> children;
    for (long child : {2 * index + 1, 2 * index + 2})
        if (child < count) children.push_back(forkChild([=] { tree(child, count, activity); }));
    activity();
    for (pid_t child : children) reap(child);
}

// Holds a block of 1 to 8 MiB, all of it touched, that is replaced by one
// of another size every few milliseconds.
void allocate(Clock::time_point until) {
    size_t step = 0;
    std::vector<char> block;
    every(milliseconds(5), until, [&] { block = std::vector<char>(((step++ % 8) + 1) << 20, 1); });
}

// Holds `mibPerSecond` MiB more each second until `until`, a tenth of it at
// a time, all touched, and ends without freeing any, as a leak does.
[[noreturn]] void leak(Clock::time_point until, long mibPerSecond) {
    std::vector<std::vector<char>> blocks;
    every(milliseconds(100), until,
          [&] { blocks.emplace_back(static_cast<size_t>(mibPerSecond) * (1 << 20) / 10, static_cast<char>(1)); });
    _exit(0);
}

// Keeps `count` children that do nothing, and ends them by their ids.
void spawn(long count, milliseconds life) {
    std::vector<pid_t> children;
    for (long i = 0; i < count; ++i) children.push_back(forkChild(idle));
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(life);
    for (pid_t child : children) kill(child, SIGKILL);
    for (pid_t child : children) reap(child);
}

// A daemon's double fork: the grandchild, named `name` from its first
// moment and re-parented once its parent has ended, runs `body` and ends.
// This process ends once whoever adopted the grandchild has reaped it,
// however slowly a loaded machine runs it.
template <typename Body>
void detached(const char* name, Body body) {
    int ids[2];
    if (pipe(ids) != 0) fail("pipe");
    reap(forkChild([&] {
        setName(name);
        // No death signal for the grandchild: it must live on re-parented.
        if (fork() == 0) {
            close(ids[0]);
            announce(ids[1]);
            body();
            _exit(0);
        }
    }));
    close(ids[1]);
    pid_t grandchild = 0;
    if (read(ids[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) fail("read");
    // The pipe is closed as the grandchild exits; a zombie still takes signal 0.
    char ignored;
    while (read(ids[0], &ignored, 1) > 0) {
    }
    while (kill(grandchild, 0) == 0) std::this_thread::sleep_for(milliseconds(1));
}

// A grandchild that holds `mib` MiB, all touched, for `life`.
void detach(milliseconds life, long mib) {
    detached("detached", [=] {
        std::vector<char> block(static_cast<size_t>(mib) << 20, 1);
        std::this_thread::sleep_for(life);
        if (block[0] != 1) _exit(1);
    });
}

// Memory that rises in four steps to `mib` MiB and falls back at once.
void steps(milliseconds pause, long mib) {
    setName("steps");
    std::vector<std::vector<char>> blocks;
    for (int step = 0; step < 4; ++step) {
        blocks.emplace_back(static_cast<size_t>(mib) << 18, 1);
        std::this_thread::sleep_for(pause);
    }
    blocks.clear();
    std::this_thread::sleep_for(pause);
}

// Maps and touches `mib` MiB, all of it resident until it is unmapped.
char* touched(long mib) {
    const size_t bytes = static_cast<size_t>(mib) << 20;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) fail("mmap");
    std::memset(block, 1, bytes);
    return static_cast<char*>(block);
}

// A peak far shorter than an interval: what sampling misses.
void spike(milliseconds life, long mib) {
    setName("spike");
    touched(20);
    std::this_thread::sleep_for(life);
    char* extra = touched(mib);
    std::this_thread::sleep_for(milliseconds(30));
    munmap(extra, static_cast<size_t>(mib) << 20);
    std::this_thread::sleep_for(2 * life);
}

// Marks a phase as any process of the tree may: a line to $KELVRA_MARK.
void markPhase(std::string_view text) {
    const char* fifo = std::getenv("KELVRA_MARK");
    const int fd = fifo ? open(fifo, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) fail("KELVRA_MARK");
    const std::string line = std::string(text) + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
    close(fd);
}

// Waits until the file holds `text`: kelvra has read the mark and ended its
// phase once its document has it.
void awaitText(const char* file, std::string_view text) {
    for (int i = 0; i < 12000; ++i) {
        std::ifstream in(file);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return;
        std::this_thread::sleep_for(milliseconds(5));
    }
    std::fprintf(stderr, "%s never held %.*s\n", file, static_cast<int>(text.size()), text.data());
    std::exit(2);
}

// Three phases whose charged peaks differ: the spike of the second is far
// shorter than an interval, and lies wholly within that phase.
void markedSpike(milliseconds life, long mib, const char* document) {
    setName("marked-spike");
    markPhase("small");
    touched(20);
    std::this_thread::sleep_for(life);
    markPhase("big");
    awaitText(document, ">big</mark>");
    char* extra = touched(mib);
    std::this_thread::sleep_for(milliseconds(30));
    munmap(extra, static_cast<size_t>(mib) << 20);
    markPhase("after");
    std::this_thread::sleep_for(life);
}

// A process whose main thread ends while another runs on holding `mib` MiB:
// its leader is a zombie, the process is not.
[[noreturn]] void leaderless(milliseconds life, long mib) {
    setName("leaderless");
    std::atomic<bool> held = false;
    std::thread([&held, life, mib] {
        std::vector<char> block(static_cast<size_t>(mib) << 20, 1);
        held = true;
        std::this_thread::sleep_for(life);
        std::exit(block[0] == 1 ? 0 : 1);
    }).detach();
    while (!held) std::this_thread::yield();
    std::printf("ready\n");
    std::fflush(stdout);
    pthread_exit(nullptr);
}

// The Pss line of a process's smaps_rollup, in kB; 0 if it cannot be read.
long rollupPss(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* rollup = std::fopen(path.c_str(), "r");
    if (!rollup) return 0;
    long pss = 0;
    char line[256];
    while (std::fgets(line, sizeof line, rollup))
        if (std::strncmp(line, "Pss:", 4) == 0) pss = std::atol(line + 4);
    std::fclose(rollup);
    return pss;
}

// A tree whose processes come and go while they share most of its memory:
// each child's share grows as the others end, and shrinks as new ones come.
void sharers(milliseconds life, long mib, long children, long gapUs) {
    const auto until = Clock::now() + life;
    setName("sharers");
    // In huge pages where the system allows it: the tree is then read in a
    // few milliseconds, faster than its children end.
    const size_t length = static_cast<size_t>(mib) << 20, huge = 2 << 20;
    char* region = static_cast<char*>(
        mmap(nullptr, length + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (region == MAP_FAILED) fail("mmap");
    char* block = region + (huge - reinterpret_cast<uintptr_t>(region) % huge);
    madvise(block, length, MADV_HUGEPAGE);
    std::memset(block, 1, length);
    const std::chrono::microseconds gap(gapUs);
    auto waiter = [] { idle(); };
    std::vector<pid_t> sharing;
    for (long i = 0; i < children; ++i) sharing.push_back(forkChild(waiter));
    std::this_thread::sleep_for(milliseconds(100));
    long still = rollupPss(getpid());
    for (pid_t child : sharing) still += rollupPss(child);
    std::printf("still %ld\n", still);
    std::fflush(stdout);
    std::this_thread::sleep_for(milliseconds(200));
    while (Clock::now() < until) {
        for (pid_t child : sharing) {
            kill(child, SIGKILL);
            std::this_thread::sleep_for(gap);
        }
        for (pid_t child : sharing) reap(child);
        sharing.clear();
        for (long i = 0; i < children; ++i) {
            sharing.push_back(forkChild(waiter));
            std::this_thread::sleep_for(gap);
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    for (pid_t child : sharing) kill(child, SIGKILL);
    for (pid_t child : sharing) reap(child);
    if (block[0] != 1) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 2 ? argv[1] : "";
    const milliseconds life(argc > 2 ? std::atol(argv[2]) : 0);
    const char* arg = argc > 3 ? argv[3] : nullptr;
    const long count = arg ? std::atol(arg) : 0;

    if (mode == "churn") {
        setName("churn");
        churn(Clock::now() + life);
    } else if (mode == "named" && arg) {
        pid_t child = forkChild([&] {
            setName(arg);
            std::this_thread::sleep_for(life);
        });
        setName(arg);
        startThreads(1);
        std::this_thread::sleep_for(life);
        reap(child);
    } else if (mode == "threads" && arg) {
        setName("threads");
        startThreads(count);
        std::this_thread::sleep_for(life);
    } else if (mode == "reserve" && arg) {
        setName("before");
        std::this_thread::sleep_for(life);
        if (mmap(nullptr, static_cast<size_t>(count) << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0) == MAP_FAILED)
            fail("mmap");
        setName("reserved");
        std::this_thread::sleep_for(life);
    } else if (mode == "tree" && arg) {
        tree(0, count, [life] { std::this_thread::sleep_for(life); });
    } else if (mode == "busy" && arg) {
        const auto until = Clock::now() + life;
        tree(0, count, [until] {
            std::thread thread(allocate, until);
            allocate(until);
            thread.join();
        });
    } else if (mode == "spawn" && arg) {
        spawn(count, life);
    } else if (mode == "still" && arg) {
        still(life, std::atoi(arg));
    } else if (mode == "detach" && arg) {
        detach(life, count);
    } else if (mode == "steps" && arg) {
        steps(life, count);
    } else if (mode == "sharers" && argc == 6) {
        sharers(life, count, std::atol(argv[4]), std::atol(argv[5]));
    } else if (mode == "spike" && arg) {
        spike(life, count);
    } else if (mode == "marked-spike" && argc == 5) {
        markedSpike(life, count, argv[4]);
    } else if (mode == "detached-spike" && arg) {
        detached("spike", [=] { spike(life, count); });
    } else if (mode == "leaderless" && arg) {
        leaderless(life, count);
    } else if (mode == "leak" && arg) {
        setName("leak");
        leak(Clock::now() + life, count);
    } else if (mode == "hold" && argc == 7) {
        hold(life, std::atoi(arg), std::atol(argv[4]), std::atol(argv[5]), std::atol(argv[6]));
    } else {
        std::fprintf(stderr,
                     "usage: %s churn|named|threads|reserve|tree|busy|spawn|still|hold|detach|steps|leaderless|"
                     "spike|marked-spike|detached-spike|leak|sharers <ms> [arg...]\n",
                     argv[0]);
        return 2;
    }
    return 0;
}
