// kelvra-bench: what one of kelvra's samples costs, against the floor of the
// system calls and reads that it needs, on workloads that it starts itself.
//
//   kelvra-bench [--short]          measures and prints the figures
//
// Each figure is the median of rounds in which every measure of a workload
// takes its turn, so that a change in the machine's load touches them alike.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Output.h"
#include "ProcessMemory.h"
#include "ProcessTable.h"
#include "ProfileWriter.h"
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
    TreeShape profiled;     // the small tree profiled on the big system
    int systemProcesses;   // the big system, at its larger size
    int systemThreads;     // its one process of many threads
    int manyThreads;       // the profiled process of many threads
    double holdSeconds;    // how long each run of the kelvra binary lasts
    unsigned limitSeconds; // every workload ends by itself after this
};

const Settings FULL{11, {17, 2000, 4}, {3, 20, 2}, 3000, 20000, 10000, 3.0, 900};
const Settings SHORT{3, {5, 200, 2}, {3, 20, 2}, 300, 2000, 1000, 0.3, 120};

double millisecondsOf(const std::function<void()>& work) {
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs every measure once per round, each round starting with the next one,
// and gives each measure's median in ms.
std::vector<double> interleaved(int rounds, const std::vector<std::function<void()>>& measures) {
    std::vector<std::vector<double>> times(measures.size());
    for (const auto& measure : measures) measure();  // warm the caches once
    for (int round = 0; round < rounds; ++round)
        for (size_t i = 0; i < measures.size(); ++i) {
            size_t which = (i + static_cast<size_t>(round)) % measures.size();
            times[which].push_back(millisecondsOf(measures[which]));
        }
    std::vector<double> medians;
    for (const auto& t : times) medians.push_back(median(t));
    return medians;
}

// kelvra's whole sample, as its sampling loop takes it.
const std::string& kelvraSample(const ProcRoot& proc, pid_t command) {
    static vemro::ProfileSample sample;
    static std::string text;
    vemro::TreeSampler(proc, command, vemro::monotonicNow()).take(sample);
    text.clear();
    vemro::appendSample(text, sample);
    return text;
}

// What the floor reads of one process of the profiled tree.
struct FloorProcess {
    pid_t pid;
    bool threads;  // its task directory is listed
};

std::vector<FloorProcess> floorPlan(const ProcRoot& proc, pid_t command) {
    ProcessTable table(proc);
    table.loadSubtree(command);
    std::vector<Process*> records;
    table.findById(command)->getAllChildren(&records);
    std::vector<FloorProcess> plan;
    for (Process* p : records) {
        if (p->isThread()) continue;
        const auto& children = *p->getChildren();
        bool threads = std::any_of(children.begin(), children.end(), [](Process* c) { return c->isThread(); });
        plan.push_back({p->getPid(), threads});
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

// The floor: the system calls and reads that the sample needs, with no
// parsing and no bookkeeping. Every process's stat (for the tree's links),
// the task directories of the tree's processes of many threads, and each of
// the tree's processes' smaps_rollup and statm.
void floorReads(const ProcRoot& proc, const std::vector<FloorProcess>& plan) {
    char path[sizeof(dirent::d_name) + 8];
    int fd = openat(proc.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fdopendir(fd);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
        readOnce(proc.fd(), path);
    }
    closedir(dir);
    for (const FloorProcess& p : plan) {
        if (p.threads) {
            std::snprintf(path, sizeof path, "%d/task", p.pid);
            listDirectory(proc.fd(), path);
        }
        std::snprintf(path, sizeof path, "%d/smaps_rollup", p.pid);
        readOnce(proc.fd(), path);
        std::snprintf(path, sizeof path, "%d/statm", p.pid);
        readOnce(proc.fd(), path);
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

size_t recordsOnSystem(const ProcRoot& proc) {
    ProcessTable table(proc);
    table.load();
    return table.getProcesses().size();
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

// The profiled tree's sample against its floor and, if asked, the
// straightforward path.
struct TreeFigures {
    double sample, floor;
};

TreeFigures measureTree(const ProcRoot& proc, pid_t root, int rounds, bool straightforward) {
    const std::vector<FloorProcess> plan = floorPlan(proc, root);
    std::vector<std::function<void()>> measures{[&] { kelvraSample(proc, root); }, [&] { floorReads(proc, plan); }};
    if (straightforward) measures.emplace_back([&] { everyRecordsSmaps(proc, root); });
    std::vector<double> ms = interleaved(rounds, measures);
    std::printf("  kelvra's sample %9.2f ms\n  floor           %9.2f ms   sample / floor %6.3f\n", ms[0], ms[1],
                ms[0] / ms[1]);
    if (straightforward)
        std::printf("  every record's smaps file %9.2f ms   that / sample %6.1f\n", ms[2], ms[2] / ms[0]);
    return {ms[0], ms[1]};
}

void heavyTree(const ProcRoot& proc, const Settings& s) {
    const TreeShape& shape = s.heavy;
    std::printf("\nHeavy tree: %d processes of %d mappings and %d threads each\n", shape.processes, shape.mappings,
                shape.threads);
    std::vector<pid_t> tree = kelvra_bench::startTree(shape, s.limitSeconds);
    measureTree(proc, tree.front(), s.rounds, true);
    kelvra_bench::endWorkloads();
}

// The big system at one size: returns the sample's cost per record of the
// system, in µs.
double bigSystem(const ProcRoot& proc, const Settings& s, int processes, int threads, bool last) {
    std::vector<pid_t> system = kelvra_bench::startTree({processes, 0, 1}, s.limitSeconds);
    kelvra_bench::startTree({1, 0, threads}, s.limitSeconds);
    pid_t root = kelvra_bench::startTree(s.profiled, s.limitSeconds).front();
    const size_t records = recordsOnSystem(proc);
    std::printf("\nBig system: %d more processes and one of %d threads: %zu records; a profiled tree of %d "
                "processes of %d threads\n",
                processes, threads, records, s.profiled.processes, s.profiled.threads);
    TreeFigures figures = measureTree(proc, root, s.rounds, true);

    ProcessTable table(proc);
    table.loadSubtree(root);
    // The narrow load links twice: to find the tree, then with its threads.
    double link = 2 * interleaved(s.rounds, {[&] { table.link(); }})[0];
    double perRecord = figures.sample * 1000.0 / static_cast<double>(records);
    std::printf("  linking %.3f ms, %.1f%% of the sample; the sample per record of the system %.3f us\n", link,
                100.0 * link / figures.sample, perRecord);
    if (last) printPeak("on this system", kelvraPeak(1, s.holdSeconds));
    kelvra_bench::endWorkloads();
    return perRecord;
}

// Every record's smaps file would take seconds here: 10,000 reads of the
// same map. The thread records are set against what each of them needs:
// one entry of the task directory, and one line of the document.
void manyThreads(const ProcRoot& proc, const Settings& s) {
    std::printf("\nA profiled process of %d threads\n", s.manyThreads);
    pid_t root = kelvra_bench::startTree({1, 0, s.manyThreads}, s.limitSeconds).front();
    TreeFigures figures = measureTree(proc, root, s.rounds, false);
    char task[32];
    std::snprintf(task, sizeof task, "%d/task", root);
    double listing = interleaved(s.rounds, {[&] { listDirectory(proc.fd(), task); }})[0];
    const std::string& text = kelvraSample(proc, root);
    const double perThread = 1000.0 / s.manyThreads;
    std::printf("  each thread record %.3f us over the floor; its task directory entry %.3f us of the floor;"
                " the sample's text %zu kB\n",
                (figures.sample - figures.floor) * perThread, listing * perThread, text.size() / 1024);
    printPeak("profiling it", kelvraPeak(s.manyThreads, s.holdSeconds));
    kelvra_bench::endWorkloads();
}

// kelvra's document on the heavy tree, compressed against plain: its size
// after the same samples, and kelvra's CPU time per sample (the scan, its
// text and its write), the two outputs taking turns sample by sample.
void compressedOutput(const ProcRoot& proc, const Settings& s) {
    const int samples = s.rounds * 20;
    std::printf("\nCompressed output: %d samples of the heavy tree into each document\n", samples);
    std::vector<pid_t> tree = kelvra_bench::startTree(s.heavy, s.limitSeconds);
    struct Document {
        vemro::Output::Format format;
        std::string path;
        int fd = -1;
        std::vector<double> cpuMs;
        long bytes = 0;
    };
    Document documents[] = {{vemro::Output::Format::Plain, "/tmp/kelvra-bench-plain-XXXXXX", -1, {}, 0},
                            {vemro::Output::Format::Gzip, "/tmp/kelvra-bench-gzip-XXXXXX", -1, {}, 0}};
    for (Document& d : documents) {
        d.fd = mkstemp(d.path.data());
        if (d.fd < 0) {
            std::perror(d.path.c_str());
            kelvra_bench::endWorkloads();
            return;
        }
    }
    {
        vemro::Output plain(documents[0].fd, documents[0].path, documents[0].format);
        vemro::Output gzip(documents[1].fd, documents[1].path, documents[1].format);
        vemro::Output* outputs[] = {&plain, &gzip};
        vemro::TreeSampler sampler(proc, tree.front(), vemro::monotonicNow());
        vemro::ProfileSample sample;
        std::string text;
        auto cpuMs = [] {
            timespec t{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
        };
        for (int i = 0; i < samples; ++i)
            for (int turn = 0; turn < 2; ++turn) {
                const size_t which = static_cast<size_t>((i + turn) % 2);
                const double start = cpuMs();
                sampler.take(sample);
                text.clear();
                vemro::appendSample(text, sample);
                outputs[which]->write(text);
                documents[which].cpuMs.push_back(cpuMs() - start);
            }
        gzip.finish();
    }
    for (Document& d : documents) {
        struct stat st {};
        fstat(d.fd, &st);
        d.bytes = st.st_size;
        close(d.fd);
        unlink(d.path.c_str());
    }
    kelvra_bench::endWorkloads();
    const Document &plain = documents[0], &gzip = documents[1];
    std::printf("  document: plain %.1f kB, compressed %.1f kB, %.1f times smaller\n",
                static_cast<double>(plain.bytes) / 1024, static_cast<double>(gzip.bytes) / 1024,
                static_cast<double>(plain.bytes) / static_cast<double>(gzip.bytes));
    const double plainMs = median(plain.cpuMs), gzipMs = median(gzip.cpuMs);
    std::printf("  kelvra's CPU per sample: plain %.3f ms, compressed %.3f ms, %+.1f%%\n", plainMs, gzipMs,
                100.0 * (gzipMs - plainMs) / plainMs);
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
    const ProcRoot proc;
    std::printf("kelvra-bench%s: %ld cores, median of %d interleaved rounds\n", quick ? " --short" : "",
                sysconf(_SC_NPROCESSORS_ONLN), s.rounds);

    heavyTree(proc, s);
    double small = bigSystem(proc, s, s.systemProcesses / 10, s.systemThreads / 10, false);
    double large = bigSystem(proc, s, s.systemProcesses, s.systemThreads, true);
    std::printf("  per record at the larger size / at the smaller %.2f\n", large / small);
    manyThreads(proc, s);
    compressedOutput(proc, s);
    return 0;
}
