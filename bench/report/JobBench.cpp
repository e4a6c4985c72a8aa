// kelvra-report on the profiles of a job: many profiles of one size, read
// as one report, against the same profiles read one after another on one
// core, in the same run, as the report reads each (the baseline), and read
// by one kelvra-report each. The merged report runs on one core and on four
// (as its affinity allows); each figure is the best of three interleaved
// rounds, and the peak resident memory of each report is its own. The
// profiles share one body of samples behind starts a few milliseconds apart,
// so they are quick to make and the files stay hot in the page cache: the
// figures are of the report's work, not of the disk.
//   job_bench [profiles] [megabytes per profile]   (256 and 10 unless given)
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "GzipInput.h"
#include "ProfileDigest.h"
#include "ProfileReader.h"
#include "ProfileWriter.h"
#include "ReportOptions.h"

namespace {

using Clock = std::chrono::steady_clock;

// A directory removed with its contents when the object goes.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelvra-job-bench-" + std::to_string(getpid()));
    TempDir() { std::filesystem::create_directory(path); }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Samples of a tree of a command and eight children, twice a second, until
// they take `bytes`; each profile differs only in its start.
std::string body(size_t bytes) {
    std::string text;
    vemro::ProfileSample sample;
    unsigned seed = 12345;
    for (long n = 0; text.size() < bytes; ++n) {
        sample.timeUs = n * 500000;
        sample.records.clear();
        for (pid_t pid = 1000; pid < 1009; ++pid) {
            vemro::ProfileRecord record;
            record.pid = pid;
            record.name = pid == 1000 ? "solver" : "worker";
            seed = seed * 1103515245u + 12345u;
            const long pss = 20000 + static_cast<long>(seed >> 20);
            record.figures[vemro::Figure::Size] = 4 * pss;
            record.figures[vemro::Figure::Rss] = 2 * pss;
            record.figures[vemro::Figure::Pss] = pss;
            sample.records.push_back(record);
        }
        vemro::appendSample(text, sample, vemro::DocumentMode::Current);
    }
    return text + std::string(vemro::PROFILE_END);
}

std::vector<std::string> makeProfiles(const std::filesystem::path& dir, size_t count, size_t bytes) {
    const std::string samples = body(bytes);
    std::vector<std::string> files;
    for (size_t i = 0; i < count; ++i) {
        vemro::ProfileStart facts;
        facts.mainPid = 1000;
        facts.format = vemro::CURRENT_FORMAT;
        facts.host = "node" + std::to_string(i / 16);
        facts.rank = std::to_string(i);
        facts.startEpochUs = 1797861081000000 + static_cast<long long>(i) * 3917;
        std::string start;
        vemro::appendProfileStart(start, facts, vemro::DocumentMode::Current);
        files.push_back((dir / ("p-" + std::to_string(i) + ".xml")).string());
        std::ofstream out(files.back(), std::ios::binary);
        out << start << samples;
        if (!out) throw std::runtime_error("cannot write " + files.back());
    }
    return files;
}

struct Run {
    double seconds = 0;
    double peakMb = 0;  // none for the baseline, which runs in this process
};

bool pinTo(size_t cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t cpu = 0; cpu < cores; ++cpu) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Each profile read and summarized as the report does, one after another,
// on one core.
Run readOneAfterAnother(const std::vector<std::string>& profiles) {
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    if (!pinTo(1)) throw std::runtime_error("cannot run on one processor");
    const vemro::ReportOptions options = vemro::parseReportOptions(profiles);
    const auto start = Clock::now();
    for (const std::string& profile : profiles) {
        vemro::ProfileDigest digest(options);
        vemro::ProfileCallbacks callbacks;
        callbacks.onStart = [&](const vemro::ProfileStart& facts) { digest.start(facts); };
        callbacks.onSample = [&](const vemro::ProfileSample& sample) { digest.add(sample); };
        std::ifstream file(profile, std::ios::binary);
        vemro::GzipInput input(file, profile);
        std::istream in(&input);
        const vemro::ProfileReadResult result = vemro::readProfile(in, profile, callbacks);
        if (!result.ok || digest.summary(profile, result.complete).samples == 0)
            throw std::runtime_error(profile + ": " + result.error);
    }
    const Run run{std::chrono::duration<double>(Clock::now() - start).count(), 0};
    sched_setaffinity(0, sizeof all, &all);
    return run;
}

// Runs kelvra-report on `profiles` on the first `cores` processors, its
// output to /dev/null.
Run report(const std::vector<std::string>& profiles, size_t cores) {
    std::vector<std::string> words{KELVRA_REPORT_BIN};
    words.insert(words.end(), profiles.begin(), profiles.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!pinTo(cores) || !freopen("/dev/null", "w", stdout)) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("kelvra-report failed");
    return {std::chrono::duration<double>(Clock::now() - start).count(), static_cast<double>(usage.ru_maxrss) / 1024};
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 256;
    const long megabytes = argc > 2 ? std::atol(argv[2]) : 10;
    if (count < 2 || megabytes < 1) {
        std::fprintf(stderr, "usage: job_bench [profiles, at least 2] [megabytes per profile, at least 1]\n");
        return 2;
    }
    TempDir dir;
    // A failure throws, so that the profiles go with `dir`.
    try {
        const std::vector<std::string> profiles =
            makeProfiles(dir.path, static_cast<size_t>(count), static_cast<size_t>(megabytes) << 20);
        const std::vector<std::function<Run()>> measures = {
            [&] { return readOneAfterAnother(profiles); },
            [&] {
                Run all;
                for (const std::string& profile : profiles) {
                    const Run one = report({profile}, 1);
                    all.seconds += one.seconds;
                    all.peakMb = std::max(all.peakMb, one.peakMb);
                }
                return all;
            },
            [&] { return report(profiles, 1); },
            [&] { return report(profiles, 4); },
        };
        // The machine is shared: each round starts with the next measure.
        std::vector<Run> best(measures.size(), Run{1e300, 1e300});
        for (size_t round = 0; round < 3; ++round)
            for (size_t i = 0; i < measures.size(); ++i) {
                const size_t which = (i + round) % measures.size();
                const Run run = measures[which]();
                best[which].seconds = std::min(best[which].seconds, run.seconds);
                best[which].peakMb = std::min(best[which].peakMb, run.peakMb);
            }
        const Run &baseline = best[0], &apart = best[1], &oneCore = best[2], &fourCores = best[3];
        std::printf("%ld profiles of %ld MB:\n", count, megabytes);
        std::printf("  read one after another, one core (baseline)  %7.2f s\n", baseline.seconds);
        auto line = [&](const char* what, const Run& run) {
            std::printf("  %-44s %7.2f s  (%.2f of the baseline)  peak resident %.1f MB\n", what, run.seconds,
                        run.seconds / baseline.seconds, run.peakMb);
        };
        line("one kelvra-report each, one after another", apart);
        line("one kelvra-report of all, one core", oneCore);
        line("one kelvra-report of all, four cores", fourCores);
    } catch (const std::runtime_error& failure) {
        std::fprintf(stderr, "job_bench: %s\n", failure.what());
        return 1;
    }
    return 0;
}
