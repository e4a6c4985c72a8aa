// kelvra-bench: what one of kelvra's samples costs, against the floors of the
// system calls and reads that each way of finding the tree needs (walking it
// through its tasks' children files, or scanning all of /proc), on
// workloads that it starts itself.
//
//   kelvra-bench [--short]          measures and prints the figures
//
// Each figure is the processor time of a sample, the median of rounds in which
// every measure of a workload takes its turn, so that a change in the
// machine's load touches them alike.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Marks.h"
#include "MemoryCgroup.h"
#include "ProcessMemory.h"
#include "ProcessTable.h"
#include "ProfileDocument.h"
#include "TreeSampler.h"
#include "Workloads.h"

namespace {

using kelvra_bench::TreeShape;
using vemro::Process;
using vemro::ProcessTable;
using vemro::ProcRoot;

struct Settings {
    int rounds;
    TreeShape heavy;
    TreeShape profiled;           // the small tree profiled beside more processes
    std::vector<int> outside;     // how many more processes, in increasing order
    int manyThreads;              // the profiled process of many threads
    double holdSeconds;           // how long each run of the kelvra binary lasts
    unsigned limitSeconds;        // every workload ends by itself after this
    std::vector<long long> markIntervals;  // kelvra's -i in the rounds with and without marks
    int markRounds;               // of each way, at each of those intervals
    double markSeconds;           // how long each of those rounds lasts
};

const Settings FULL{11, {17, 2000, 4}, {3, 20, 2}, {0, 300, 3000, 20000}, 10000, 3.0, 900, {100, 1000}, 5, 3.0};
const Settings SHORT{3, {5, 200, 2}, {3, 20, 2}, {0, 300}, 1000, 0.3, 120, {100}, 3, 1.0};

// The processor time that `work` costs this thread, in ms: its reads of
// /proc are spent in the kernel on its behalf. Unlike the time on the wall,
// it leaves out what other work on a shared machine takes from it.
double millisecondsOf(const std::function<void()>& work) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs every measure once per round, in an order shuffled anew each round,
// and gives each measure's median in ms. A fixed order would have each
// measure follow the same one every time, and one that sweeps the caches
// (the scan of all of /proc, a whole smaps file) would slow the next. A
// measure shorter than a few milliseconds is repeated within its turn, so
// that the clock's and the machine's jitter weigh little on it.
std::vector<double> interleaved(int rounds, const std::vector<std::function<void()>>& measures) {
    std::vector<std::vector<double>> times(measures.size());
    std::vector<int> repeats;
    for (const auto& measure : measures) {
        measure();  // warms the caches, and what a first sample does once
        const double once = millisecondsOf(measure);
        repeats.push_back(std::clamp(static_cast<int>(5.0 / std::max(once, 1e-3)), 1, 1000));
    }
    std::vector<size_t> order(measures.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(12345);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (size_t which : order) {
            const double total = millisecondsOf([&] {
                for (int i = 0; i < repeats[which]; ++i) measures[which]();
            });
            times[which].push_back(total / repeats[which]);
        }
    }
    std::vector<double> medians;
    for (const auto& t : times) medians.push_back(median(t));
    return medians;
}

// kelvra's whole sample, as its sampling loop takes it: one sampler for
// the whole profile, which learns the tree's size from its samples.
class KelvraSample {
public:
    KelvraSample(const ProcRoot& proc, pid_t command) : mSampler(proc, command, vemro::monotonicNow()) {}
    const std::string& take() {
        mSampler.take(mSample, mNotes);
        mText.clear();
        vemro::appendSample(mText, mSample, vemro::DocumentMode::Current);
        return mText;
    }
    const char* method() const { return mSampler.lastMethod() == vemro::TreeSampler::Method::Walk ? "walk" : "scan"; }

private:
    vemro::TreeSampler mSampler;
    vemro::ProfileSample mSample;
    vemro::SampleNotes mNotes;
    std::string mText;
};

// What the floors read of one process of the profiled tree.
struct FloorProcess {
    pid_t pid;
    std::vector<pid_t> tasks;  // its own id and its threads'
    bool listed;               // its task directory is listed: it has threads
};

std::vector<FloorProcess> floorPlan(const ProcRoot& proc, pid_t command) {
    ProcessTable table(proc);
    table.load();
    std::vector<FloorProcess> plan;
    for (Process* p : table.collectTree(command)) {
        if (!p->isThread()) {
            plan.push_back({p->getPid(), {p->getPid()}, false});
        } else {
            plan.back().tasks.push_back(p->getPid());
            plan.back().listed = true;
        }
    }
    return plan;
}

void readOnce(int procFd, const char* path) {
    static char buffer[8192];
    int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = read(fd, buffer, sizeof buffer);
    (void)ignored;
    close(fd);
}

void listDirectory(int procFd, const char* path) {
    int fd = openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = fdopendir(fd);
    while (readdir(dir)) {
    }
    closedir(dir);
}

// What both ways read of each process of the tree: its task directory if it
// has threads, and its smaps_rollup and statm.
void treeReads(const ProcRoot& proc, const FloorProcess& p) {
    char path[48];
    if (p.listed) {
        std::snprintf(path, sizeof path, "%d/task", p.pid);
        listDirectory(proc.fd(), path);
    }
    std::snprintf(path, sizeof path, "%d/smaps_rollup", p.pid);
    readOnce(proc.fd(), path);
    std::snprintf(path, sizeof path, "%d/statm", p.pid);
    readOnce(proc.fd(), path);
}

// The floors: the system calls and reads that a sample needs, with no
// parsing and no bookkeeping. The scan reads every process's stat (for the
// tree's links); the walk the stat of the tree's processes and the children
// file of each of their tasks, once each.
void scanFloor(const ProcRoot& proc, const std::vector<FloorProcess>& plan) {
    char path[sizeof(dirent::d_name) + 8];
    int fd = openat(proc.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fdopendir(fd);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
        readOnce(proc.fd(), path);
    }
    closedir(dir);
    for (const FloorProcess& p : plan) treeReads(proc, p);
}

void walkFloor(const ProcRoot& proc, const std::vector<FloorProcess>& plan) {
    char path[48];
    for (const FloorProcess& p : plan) {
        std::snprintf(path, sizeof path, "%d/stat", p.pid);
        readOnce(proc.fd(), path);
        treeReads(proc, p);
        for (pid_t task : p.tasks) {
            std::snprintf(path, sizeof path, "%d/task/%d/children", p.pid, task);
            readOnce(proc.fd(), path);
        }
    }
}

// The straightforward sample: the whole table, and every record's own smaps
// file read and summed, threads included.
void everyRecordsSmaps(const ProcRoot& proc, pid_t command) {
    ProcessTable table(proc);
    table.load();
    std::vector<Process*> records;
    table.findById(command)->getAllChildren(&records);
    static char buffer[65536];
    char path[32];
    for (Process* p : records) {
        std::snprintf(path, sizeof path, "%d/smaps", p->getPid());
        vemro::SmapsParser parser;
        int fd = openat(proc.fd(), path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t length;
        while ((length = read(fd, buffer, sizeof buffer)) > 0) parser.feed({buffer, static_cast<size_t>(length)});
        close(fd);
        parser.finish();
    }
}

// Runs the kelvra binary on a process of `threads` threads for `seconds` and
// gives its own peak resident memory in kB, read while it runs (what wait4
// reports would include the command's), and the number of samples it wrote.
std::pair<long, int> kelvraPeak(int threads, double seconds) {
    char file[] = "/tmp/kelvra-bench-XXXXXX";
    int fd = mkstemp(file);
    if (fd < 0) return {-1, 0};
    close(fd);
    const std::string life = std::to_string(static_cast<long>(seconds * 1000)),
                      moreThreads = std::to_string(threads - 1);
    pid_t pid = fork();
    if (pid > 0) kelvra_bench::addWorkload(pid);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(KELVRA_BIN, KELVRA_BIN, "-i", "10", "-o", file, WORKLOAD_BIN, "threads", life.c_str(),
              moreThreads.c_str(), nullptr);
        _exit(127);
    }
    long peak = -1;
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        peak = std::max(peak, kelvra_test::memoryOf(pid).peak);
        usleep(20000);
    }
    if (pid > 0) kelvra_bench::reapedWorkload(pid);
    int samples = 0;
    FILE* document = std::fopen(file, "r");
    char line[256];
    while (document && std::fgets(line, sizeof line, document))
        samples += std::strncmp(line, "<memprof ", 9) == 0;
    if (document) std::fclose(document);
    unlink(file);
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1, samples};
}

void printPeak(const char* what, std::pair<long, int> peak) {
    std::printf("  kelvra's own peak resident memory %s: %.1f MB over %d samples\n", what,
                static_cast<double>(peak.first) / 1024.0, peak.second);
}

// The profiled tree's sample against both floors and, if asked, the
// straightforward path.
struct TreeFigures {
    double sample, walk, scan;
    const char* method;
};

TreeFigures measureTree(const ProcRoot& proc, pid_t root, int rounds, bool straightforward) {
    const std::vector<FloorProcess> plan = floorPlan(proc, root);
    KelvraSample kelvra(proc, root);
    std::vector<std::function<void()>> measures{
        [&] { kelvra.take(); }, [&] { walkFloor(proc, plan); }, [&] { scanFloor(proc, plan); }};
    if (straightforward) measures.emplace_back([&] { everyRecordsSmaps(proc, root); });
    std::vector<double> ms = interleaved(rounds, measures);
    return {ms[0], ms[1], ms[2], kelvra.method()};
}

void printTree(const TreeFigures& f) {
    std::printf("  kelvra's sample %9.3f ms (it walks or scans: %s)\n"
                "  walk floor      %9.3f ms   sample / walk floor %6.3f\n"
                "  scan floor      %9.3f ms   sample / scan floor %6.3f\n"
                "  sample / the better floor %6.3f\n",
                f.sample, f.method, f.walk, f.sample / f.walk, f.scan, f.sample / f.scan,
                f.sample / std::min(f.walk, f.scan));
}

void heavyTree(const ProcRoot& proc, const Settings& s) {
    const TreeShape& shape = s.heavy;
    std::printf("\nHeavy tree: %d processes of %d mappings and %d threads each\n", shape.processes, shape.mappings,
                shape.threads);
    std::vector<pid_t> tree = kelvra_bench::startTree(shape, s.limitSeconds);
    const std::vector<FloorProcess> plan = floorPlan(proc, tree.front());
    KelvraSample kelvra(proc, tree.front());
    std::vector<double> ms = interleaved(s.rounds, {[&] { kelvra.take(); }, [&] { walkFloor(proc, plan); },
                                                    [&] { scanFloor(proc, plan); },
                                                    [&] { everyRecordsSmaps(proc, tree.front()); }});
    printTree({ms[0], ms[1], ms[2], kelvra.method()});
    std::printf("  every record's smaps file %9.2f ms   that / sample %6.1f\n", ms[3], ms[3] / ms[0]);
    kelvra_bench::endWorkloads();
}

// pid_max, and the ids that the system may still give without changing its
// settings: pid_max less the tasks that exist now (/proc/loadavg counts them).
std::pair<long, long> processIds() {
    long pidMax = 0, tasks = 0;
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
        if (std::fscanf(f, "%ld", &pidMax) != 1) pidMax = 0;
        std::fclose(f);
    }
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%*s %*s %*s %*d/%ld", &tasks) != 1) tasks = pidMax;
        std::fclose(f);
    }
    return {pidMax, pidMax - tasks};
}

// The small tree beside more and more sleeping processes: the walk's cost
// stays the tree's, the scan's grows with the machine.
void busyMachine(const ProcRoot& proc, const Settings& s) {
    std::printf("\nA small tree of %d processes of %d threads beside more sleeping processes\n",
                s.profiled.processes, s.profiled.threads);
    std::printf("  %7s %6s %9s %4s %8s %9s %11s %11s %11s %9s\n", "outside", "/proc", "sample ms", "way", "walk ms",
                "scan ms", "sample/walk", "sample/scan", "sample/at 0", "walk/at 0");
    pid_t root = kelvra_bench::startTree(s.profiled, s.limitSeconds).front();
    int started = 0;
    TreeFigures atNone{};
    for (int outside : s.outside) {
        // Room for the machine's own work to go on: a quarter of pid_max.
        const auto [pidMax, left] = processIds();
        if (left - (outside - started) < pidMax / 4) {
            std::printf("  %7d skipped: pid_max %ld leaves %ld more ids\n", outside, pidMax, left);
            break;
        }
        if (outside > started) kelvra_bench::startTree({outside - started, 0, 1}, s.limitSeconds);
        started = outside;
        // The small tree's sample is short, and its ratio to the walk's floor
        // the finest of the benchmark: three times the rounds.
        TreeFigures f = measureTree(proc, root, 3 * s.rounds, false);
        if (outside == 0) atNone = f;
        std::printf("  %7d %6zu %9.3f %4s %8.3f %9.3f %11.3f %11.3f %11.3f %9.3f\n", outside, proc.countProcesses(),
                    f.sample, f.method, f.walk, f.scan, f.sample / f.walk, f.sample / f.scan, f.sample / atNone.sample,
                    f.walk / atNone.walk);
    }
    char what[64];
    std::snprintf(what, sizeof what, "with %d processes outside", started);
    printPeak(what, kelvraPeak(1, s.holdSeconds));
    kelvra_bench::endWorkloads();
}

// Every record's smaps file would take seconds here: 10,000 reads of the
// same map. The thread records are set against what each of them needs:
// one entry of the task directory, and one line of the document.
void manyThreads(const ProcRoot& proc, const Settings& s) {
    std::printf("\nA profiled process of %d threads\n", s.manyThreads);
    pid_t root = kelvra_bench::startTree({1, 0, s.manyThreads}, s.limitSeconds).front();
    TreeFigures figures = measureTree(proc, root, s.rounds, false);
    printTree(figures);
    char task[32];
    std::snprintf(task, sizeof task, "%d/task", root);
    double listing = interleaved(s.rounds, {[&] { listDirectory(proc.fd(), task); }})[0];
    KelvraSample kelvra(proc, root);
    const std::string& text = kelvra.take();
    const double perThread = 1000.0 / s.manyThreads;
    const double floor = std::min(figures.walk, figures.scan);
    std::printf("  each thread record %.3f us over the better floor; its task directory entry %.3f us of it;"
                " the sample's text %zu kB\n",
                (figures.sample - floor) * perThread, listing * perThread, text.size() / 1024);
    printPeak("profiling it", kelvraPeak(s.manyThreads, s.holdSeconds));
    kelvra_bench::endWorkloads();
}

// kelvra's documents on the heavy tree, the same samples into each: the
// current format against the classic one, plain and compressed, their sizes
// and the processor time that composing and writing a sample costs.
void documentSizes(const ProcRoot& proc, const Settings& s) {
    const int samples = s.rounds * 20;
    std::printf("\nDocuments: %d samples of the heavy tree into each\n", samples);
    std::vector<pid_t> tree = kelvra_bench::startTree(s.heavy, s.limitSeconds);
    struct Document {
        const char* name;
        vemro::DocumentMode mode;
        vemro::Output::Format format;
        std::string path;
        int fd = -1;
        std::vector<double> cpuMs;
        long bytes = 0;
    };
    using vemro::DocumentMode;
    using Format = vemro::Output::Format;
    Document documents[] = {{"classic, plain", DocumentMode::Classic, Format::Plain, "/tmp/kelvra-bench-XXXXXX", -1, {}, 0},
                            {"current, plain", DocumentMode::Current, Format::Plain, "/tmp/kelvra-bench-XXXXXX", -1, {}, 0},
                            {"classic, compressed", DocumentMode::Classic, Format::Gzip, "/tmp/kelvra-bench-XXXXXX", -1, {}, 0},
                            {"current, compressed", DocumentMode::Current, Format::Gzip, "/tmp/kelvra-bench-XXXXXX", -1, {}, 0}};
    for (Document& d : documents) {
        d.fd = mkstemp(d.path.data());
        if (d.fd < 0) {
            std::perror(d.path.c_str());
            kelvra_bench::endWorkloads();
            return;
        }
    }
    {
        std::vector<std::unique_ptr<vemro::ProfileDocument>> writers;
        vemro::ProfileStart start;
        start.mainPid = tree.front();
        start.kelvraVersion = "0.2.0";
        start.intervalMs = 1000;
        for (Document& d : documents) {
            writers.push_back(std::make_unique<vemro::ProfileDocument>(d.fd, d.path, d.format, d.mode));
            writers.back()->start(start);
        }
        vemro::TreeSampler sampler(proc, tree.front(), vemro::monotonicNow());
        vemro::ProfileSample sample;
        vemro::SampleNotes notes;
        auto cpuMs = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        for (int i = 0; i < samples; ++i) {
            sampler.take(sample, notes);
            for (size_t turn = 0; turn < writers.size(); ++turn) {
                const size_t which = (static_cast<size_t>(i) + turn) % writers.size();
                const double before = cpuMs();
                writers[which]->sample(sample);
                documents[which].cpuMs.push_back(cpuMs() - before);
            }
        }
        for (auto& writer : writers) writer->end({});
    }
    for (Document& d : documents) {
        struct stat st {};
        fstat(d.fd, &st);
        d.bytes = st.st_size;
        close(d.fd);
        unlink(d.path.c_str());
    }
    kelvra_bench::endWorkloads();
    for (const Document& d : documents)
        std::printf("  %-20s %9.1f kB, %.4f ms a sample\n", d.name, static_cast<double>(d.bytes) / 1024,
                    median(d.cpuMs));
    auto ratio = [&](size_t a, size_t b) {
        return static_cast<double>(documents[a].bytes) / static_cast<double>(documents[b].bytes);
    };
    std::printf("  current against classic: plain %.3fx, compressed %.3fx; compressed %.1f times smaller\n",
                ratio(1, 0), ratio(3, 2), ratio(1, 3));
}

// The marks' writers: 10 processes that write 1,000 lines a second each,
// spread evenly over the millisecond, every line at its own time from
// `start` on, so that the rate holds whatever a late wake costs one of them.
constexpr int MARK_WRITERS = 10, MARKS_A_SECOND_EACH = 1000;

std::string markLine(long writer, long line) {
    return "writer " + std::to_string(writer) + " phase " + std::to_string(line) + "\n";
}

std::vector<pid_t> startMarkWriters(const std::string& path, const timespec& start, long linesEach) {
    std::vector<pid_t> writers;
    for (int w = 0; w < MARK_WRITERS; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            for (long i = 0; i < linesEach && fd >= 0; ++i) {
                const long long ns = static_cast<long long>(start.tv_nsec) + i * 1000000LL +
                                     w * (1000000LL / MARK_WRITERS);
                const timespec at{start.tv_sec + static_cast<time_t>(ns / 1000000000LL),
                                  static_cast<long>(ns % 1000000000LL)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                const std::string line = markLine(w, i);
                if (write(fd, line.data(), line.size()) < 0) break;
            }
            _exit(0);
        }
        if (pid > 0) {
            kelvra_bench::addWorkload(pid);
            writers.push_back(pid);
        }
    }
    return writers;
}

// A source that times each of kelvra's takes, on the wall and in this
// thread's processor time: what the wall adds is the time the take waited
// for a processor.
class TimedTakes : public vemro::SampleSource {
public:
    explicit TimedTakes(vemro::SampleSource& samples) : mSamples(samples) {}
    std::optional<vemro::ScanError> take(vemro::ProfileSample& sample, vemro::SampleNotes& notes) override {
        const timespec start = vemro::monotonicNow();
        std::optional<vemro::ScanError> error;
        cpuMs.push_back(millisecondsOf([&] { error = mSamples.take(sample, notes); }));
        ms.push_back(static_cast<double>(vemro::microsecondsSince(start)) / 1e3);
        return error;
    }
    std::vector<double> ms, cpuMs;

private:
    vemro::SampleSource& mSamples;
};

// A pause that says how late each full pause ended, past its interval.
class TimedPause : public vemro::Pause {
public:
    TimedPause(vemro::Pause& pause, long long intervalMs) : mPause(pause), mIntervalUs(intervalMs * 1000) {}
    int wait() override {
        const timespec start = vemro::monotonicNow();
        const int sig = mPause.wait();
        // A pause that the round's end cut short was not late.
        if (const long waited = vemro::microsecondsSince(start); waited >= mIntervalUs)
            lateMs.push_back(static_cast<double>(waited - mIntervalUs) / 1e3);
        return sig;
    }
    std::vector<double> lateMs;

private:
    vemro::Pause& mPause;
    long mIntervalUs;
};

struct LoopRound {
    std::vector<double> takeMs, takeCpuMs, lateMs;
    double cpuMsPerSecond = 0;
    long marksWritten = 0, marksRead = 0;
};

long linesStartingWith(const std::string& path, const char* prefix) {
    long count = 0;
    FILE* file = std::fopen(path.c_str(), "r");
    char line[256];
    while (file && std::fgets(line, sizeof line, file))
        count += std::strncmp(line, prefix, std::strlen(prefix)) == 0;
    if (file) std::fclose(file);
    return count;
}

// Who writes lines in a round: no one; the writers, to /dev/null (their
// load on the machine without a mark); or the writers, to the FIFO.
enum class Writers { None, Elsewhere, Marks };

// One round of kelvra's sampling loop as it runs it, for `seconds`: the
// small tree's samples and the FIFO's marks into a document in a file, each
// read of marks ending a phase of `cgroup` (where the tree has one) as kelvra
// does. The loop's processor time is this thread's: the writers are
// processes of their own.
LoopRound loopRound(const ProcRoot& proc, pid_t root, vemro::MarkFifo& fifo, long long intervalMs, double seconds,
                    Writers who, vemro::MemoryCgroup* cgroup) {
    LoopRound round;
    std::string path = "/tmp/kelvra-bench-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        std::perror(path.c_str());
        return round;
    }
    // No stop signal: the benchmark's own handlers end it and its workloads.
    vemro::StopSignals none{};
    sigemptyset(&none.set);
    none.fd = signalfd(-1, &none.set, SFD_CLOEXEC | SFD_NONBLOCK);
    {
        vemro::ProfileDocument document(fd, path, vemro::Output::Format::Plain);
        vemro::ProfileStart profileStart;
        profileStart.mainPid = root;
        document.start(profileStart);
        const timespec start = vemro::monotonicNow();
        const long linesEach = static_cast<long>(seconds * MARKS_A_SECOND_EACH);
        std::vector<pid_t> writers;
        if (who != Writers::None)
            writers = startMarkWriters(who == Writers::Marks ? fifo.path() : "/dev/null", start, linesEach);
        if (who == Writers::Marks) round.marksWritten = linesEach * MARK_WRITERS;
        vemro::TreeSampler sampler(proc, root, start);
        TimedTakes takes(sampler);
        vemro::Deadline deadline(start, static_cast<long long>(seconds * 1000));
        vemro::MarkReader reader(
            fifo, start, [&document](const vemro::ProfileMark& mark) { document.mark(mark); },
            [cgroup] { return cgroup ? cgroup->endPhase() : std::nullopt; });
        vemro::FirstEnd end({&deadline, &reader});
        vemro::IntervalPause interval(intervalMs, none, end);
        TimedPause pause(interval, intervalMs);
        const double cpuMs = millisecondsOf([&] {
            vemro::sampleUntilEnd(takes, document, end, pause, [](const std::string&) {});
            reader.drain();
        });
        round.cpuMsPerSecond = cpuMs / seconds;
        // The writers are due to be done: what they wrote after the loop's
        // end is read at the document's end, as kelvra reads it.
        for (pid_t pid : writers) {
            waitpid(pid, nullptr, 0);
            kelvra_bench::reapedWorkload(pid);
        }
        reader.drain();
        document.end({});
        round.takeMs = std::move(takes.ms);
        round.takeCpuMs = std::move(takes.cpuMs);
        round.lateMs = std::move(pause.lateMs);
    }
    close(none.fd);
    close(fd);
    round.marksRead = linesStartingWith(path, "<mark ");
    unlink(path.c_str());
    return round;
}

// What reading and composing a mark costs without the wakes that a stream of
// marks brings: 1,000 lines waiting in the FIFO, read, composed and written
// to /dev/null as the document's. The median of rounds, in us a mark.
double markInBulk(vemro::MarkFifo& fifo, int rounds) {
    constexpr int LINES = 1000;
    const int writer = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string lines;
    for (int i = 0; i < LINES; ++i) lines += markLine(i % MARK_WRITERS, i);
    std::vector<double> us;
    {
        vemro::ProfileDocument document(null, "/dev/null", vemro::Output::Format::Plain);
        const vemro::ProfileSample noRecords;
        vemro::MarkReader reader(fifo, vemro::monotonicNow(), [&document](const vemro::ProfileMark& mark) {
            document.mark(mark);
        });
        for (int r = 0; r < rounds && writer >= 0; ++r) {
            if (write(writer, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
            us.push_back(millisecondsOf([&] {
                reader.drain();
                document.sample(noRecords);
            }) * 1e3 / LINES);
        }
    }
    if (writer >= 0) close(writer);
    if (null >= 0) close(null);
    return us.empty() ? 0 : median(us);
}

// What 10,000 marks a second from 10 writers cost kelvra's sampling loop on
// the small tree: rounds without writers, with the writers writing to
// /dev/null and with them writing marks, each way first in turn; each figure
// the median of its rounds' (the take's and the lateness's over all their
// samples), and the marks' against the other two.
void marksInTheLoop(const ProcRoot& proc, pid_t root, const Settings& s, long long intervalMs, double seconds,
                    vemro::MemoryCgroup* cgroup) {
    vemro::MarkFifo fifo("/tmp", "kelvra-bench-");
    if (!fifo.error().empty()) {
        std::printf("  no marks: %s\n", fifo.error().c_str());
        return;
    }
    if (intervalMs == s.markIntervals.front())
        std::printf("  reading and composing a mark in bulk %.3f us\n", markInBulk(fifo, 30 * s.rounds));
    // Of the rounds of each way, in the order of Writers.
    constexpr Writers WAYS[] = {Writers::None, Writers::Elsewhere, Writers::Marks};
    std::vector<double> takeMs[3], takeCpuMs[3], lateMs[3], cpuMs[3];
    long written = 0, read = 0;
    auto pool = [](std::vector<double>& into, const std::vector<double>& more) {
        into.insert(into.end(), more.begin(), more.end());
    };
    for (int r = 0; r < s.markRounds; ++r) {
        for (int turn = 0; turn < 3; ++turn) {
            const int way = (r + turn) % 3;  // each way first in turn
            LoopRound round = loopRound(proc, root, fifo, intervalMs, seconds, WAYS[way], cgroup);
            pool(takeMs[way], round.takeMs);
            pool(takeCpuMs[way], round.takeCpuMs);
            pool(lateMs[way], round.lateMs);
            cpuMs[way].push_back(round.cpuMsPerSecond);
            written += round.marksWritten;
            read += round.marksRead;
        }
    }
    std::printf("  at -i %lld, %d rounds of %.0f s each way, %zu samples each; without writers, with them writing\n"
                "  elsewhere, and with their marks; ratios: marks / none, and marks / the writers elsewhere\n",
                intervalMs, s.markRounds, seconds, takeMs[2].size());
    // A lateness is also told as a share of the interval.
    auto figure = [](const char* what, const std::vector<double> (&ms)[3], double shareOf) {
        const double none = median(ms[0]), elsewhere = median(ms[1]), marks = median(ms[2]);
        std::printf("    %-30s %8.3f ms %8.3f ms %8.3f ms   ratios %6.3f %6.3f", what, none, elsewhere, marks,
                    marks / none, marks / elsewhere);
        if (shareOf > 0) std::printf("; %+.4f of the interval", (marks - none) / shareOf);
        std::printf("\n");
    };
    figure("the take, on the wall", takeMs, 0);
    figure("the take, its processor time", takeCpuMs, 0);
    figure("the loop's processor a second", cpuMs, 0);
    figure("lateness of a sample", lateMs, static_cast<double>(intervalMs));
    std::printf("    marks written %ld, in the documents %ld, lost %ld\n", written, read, written - read);
}

// What the exact figures and the phases add to the small tree's sample: one
// read of the cgroup's charge per sample, and 10,000 marks a second from 10
// writers in kelvra's sampling loop.
void exactAndMarks(const ProcRoot& proc, const Settings& s) {
    std::printf("\nThe cgroup's charge and the marks, against the small tree of %d processes\n", s.profiled.processes);
    pid_t root = kelvra_bench::startTree(s.profiled, s.limitSeconds).front();
    KelvraSample kelvra(proc, root);
    std::optional<vemro::MemoryCgroup> cgroup;
    if (vemro::CgroupLookup own = vemro::findOwnMemoryCgroup(); own.place)
        cgroup.emplace(*own.place, "kelvra-bench-" + std::to_string(getpid()));
    if (cgroup && cgroup->made()) {
        cgroup->place(root);
        std::vector<double> ms = interleaved(
            3 * s.rounds, {[&] { kelvra.take(); }, [&] { cgroup->chargeKb(); }, [&] { cgroup->endPhase(); }});
        std::printf("  sample %9.4f ms, the charge's read %9.4f ms   read / sample %6.4f (target at most 0.02)\n", ms[0],
                    ms[1], ms[1] / ms[0]);
        // A read of marks ends a phase at most every 10 ms.
        std::printf("  a phase's end (its peak read and reset) %9.4f ms; 100 a second / the samples at -i 100 %6.4f\n",
                    ms[2], 100 * ms[2] / (10 * ms[0]));
    } else {
        std::printf("  no cgroup of the tree's own here: %s\n",
                    cgroup ? cgroup->error().c_str() : vemro::findOwnMemoryCgroup().why.c_str());
    }
    vemro::MemoryCgroup* phases = cgroup && cgroup->made() ? &*cgroup : nullptr;
    std::printf("  10,000 marks a second from %d writers in kelvra's sampling loop (target: ratios at most 1.05)%s:\n",
                MARK_WRITERS, phases ? ",\n  each read of marks ending a phase of the cgroup" : "");
    for (long long intervalMs : s.markIntervals) marksInTheLoop(proc, root, s, intervalMs, s.markSeconds, phases);
    kelvra_bench::endWorkloads();
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc == 2 && std::string_view(argv[1]) == "--short";
    if (argc > 1 && !quick) {
        std::fprintf(stderr, "Usage: %s [--short]\n", argv[0]);
        return 1;
    }
    const Settings& s = quick ? SHORT : FULL;
    kelvra_bench::endWorkloadsOnSignals();
    vemro::keepHeapBetweenSamples();  // as kelvra does before its first sample
    const ProcRoot proc;
    std::printf("kelvra-bench%s: %ld cores, median of %d interleaved rounds\n", quick ? " --short" : "",
                sysconf(_SC_NPROCESSORS_ONLN), s.rounds);

    heavyTree(proc, s);
    busyMachine(proc, s);
    manyThreads(proc, s);
    documentSizes(proc, s);
    exactAndMarks(proc, s);
    return 0;
}
