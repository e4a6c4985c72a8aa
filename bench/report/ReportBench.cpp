// Throughput and memory of the profile reader on generated profiles. A raw
// read of the same file, in the same run, is the baseline; the peak resident
// memory of a profile and of one sixteen times smaller shows that memory does
// not grow with the file.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessMemory.h"
#include "ProfileReader.h"
#include "ProfileStats.h"
#include "ProfileWriter.h"
#include "Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file removed when the object goes, whatever happens in between.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".xml")) {}
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// A build-like tree: the command with two threads and twenty children that
// are replaced by new processes every thousand samples, from a pool of a
// thousand, so that only the number of samples grows with the size.
size_t generate(const std::filesystem::path& path, size_t bytes) {
    const char* const NAMES[] = {"cc1plus", "as", "ld", "c++", "sh"};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text;
    vemro::appendProfileStart(text, 1000);
    size_t written = 0, samples = 0;
    unsigned seed = 12345;
    auto figure = [&](long base) {
        seed = seed * 1103515245u + 12345u;
        return base + static_cast<long>(seed >> 16) % base;
    };
    while (written < bytes) {
        text += "<memprof time=\"" + std::to_string(samples * 100000 + samples % 7) + "\">\n";
        auto record = [&](long pid, const std::string& name, long size, long rss, long pss) {
            text += "<process pid=\"" + std::to_string(pid) + "\" size=\"" + std::to_string(size) + "\" rss=\"" +
                    std::to_string(rss) + "\" pss=\"" + std::to_string(pss) + "\">";
            vemro::appendXmlText(text, name);
            text += "</process>\n";
        };
        long size = figure(400000), rss = figure(90000), pss = figure(60000);
        record(1000, "make", size, rss, pss);
        record(1001, "{make}", size, rss, pss);
        record(1002, "{make}", size, rss, pss);
        for (long slot = 0; slot < 20; ++slot) {
            long pid = 2000 + slot * 1000 + static_cast<long>(samples / 1000 % 50);
            record(pid, NAMES[slot % 5], figure(200000), figure(50000), figure(30000));
        }
        text += "</memprof>\n";
        ++samples;
        if (text.size() > (1 << 20)) {
            out << text;
            written += text.size();
            text.clear();
        }
    }
    out << text << vemro::PROFILE_END;
    out.close();
    if (!out) {
        std::fprintf(stderr, "report_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return samples;
}

// The process's peak resident memory, in MB, since the last reset.
double peakResidentMb() { return static_cast<double>(kelvra_test::memoryOf(getpid()).peak) / 1024.0; }

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
    double seconds = 0;
    double peakMb = 0;
};

template <typename Read>
Figures measure(Read read) {
    resetPeakResident();
    auto start = Clock::now();
    read();
    return {std::chrono::duration<double>(Clock::now() - start).count(), peakResidentMb()};
}

Figures rawRead(const std::filesystem::path& path) {
    return measure([&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        }
    });
}

Figures readProfile(const std::filesystem::path& path, bool summarise, size_t& samples) {
    return measure([&] {
        std::ifstream in(path, std::ios::binary);
        vemro::ProfileStats stats;
        vemro::ProfileCallbacks callbacks;
        if (summarise) callbacks.onSample = [&](const vemro::ProfileSample& sample) { stats.add(sample); };
        vemro::ProfileReadResult result = vemro::readProfile(in, path.string(), callbacks);
        if (!result.ok) {
            std::fprintf(stderr, "report_bench: %s\n", result.error.c_str());
            std::exit(1);
        }
        samples = result.samples;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
    if (megabytes < 16) {
        std::fprintf(stderr, "usage: report_bench [megabytes, at least 16]\n");
        return 2;
    }
    double peak[2] = {0, 0};
    const long sizes[2] = {megabytes / 16, megabytes};
    for (int i = 0; i < 2; ++i) {
        TempFile file("kelvra-report-bench");
        size_t generated = generate(file.path, static_cast<size_t>(sizes[i]) << 20);
        const double mb = static_cast<double>(std::filesystem::file_size(file.path)) / (1 << 20);
        size_t samples = 0;
        Figures raw = rawRead(file.path);
        Figures reader = readProfile(file.path, false, samples);
        Figures summary = readProfile(file.path, true, samples);
        if (samples != generated) std::fprintf(stderr, "report_bench: %zu of %zu samples read\n", samples, generated);
        std::printf("profile of %.0f MB, %zu samples:\n", mb, samples);
        std::printf("  raw read (baseline)  %8.0f MB/s\n", mb / raw.seconds);
        std::printf("  reader               %8.0f MB/s  (%.3f of the raw read)  peak resident %.1f MB\n",
                    mb / reader.seconds, raw.seconds / reader.seconds, reader.peakMb);
        std::printf("  reader and summary   %8.0f MB/s  (%.3f of the raw read)  peak resident %.1f MB\n",
                    mb / summary.seconds, raw.seconds / summary.seconds, summary.peakMb);
        peak[i] = summary.peakMb;
    }
    std::printf("peak resident memory of the summary, %ld MB profile against %ld MB: %.2f times\n", sizes[1], sizes[0],
                peak[1] / peak[0]);
    return 0;
}
