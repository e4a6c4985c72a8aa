// Throughput and memory of the profile reader on generated profiles. A raw
// read of the same file, in the same run, is the baseline; the peak resident
// memory of a profile and of one sixteen times smaller shows that memory does
// not grow with the file. The report's own reading (through the input that
// decompresses, with the growth) is set against the plain reader and summary,
// on the plain profile, on the same profile compressed as kelvra compresses
// it, and on two profiles read against each other as a baseline. It is also
// set against its floors, measured in the same run: a scanner that finds the
// same figures with memchr and no checks, and zlib's inflate alone of the
// compressed profile; and against the XML parser alone, without the fast
// scanner. Each figure is the best of three interleaved rounds.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "GzipInput.h"
#include "Html.h"
#include "Json.h"
#include "Output.h"
#include "ProcessMemory.h"
#include "ProfileDigest.h"
#include "ProfileReader.h"
#include "ProfileStats.h"
#include "ProfileWriter.h"

namespace {

using Clock = std::chrono::steady_clock;

// A file removed when the object goes, whatever happens in between.
struct TempFile {
    std::filesystem::path path;
    explicit TempFile(const std::string& name, const std::string& suffix = ".xml")
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + suffix)) {}
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// A build-like tree, as kelvra writes it: the command with two threads and
// twenty children that are replaced by new processes every thousand
// samples, from a pool of a thousand, so that only the number of samples
// grows with the size. The same profile goes to `compressed` as kelvra
// writes it, sample by sample.
size_t generate(const std::filesystem::path& path, const std::filesystem::path& compressed, size_t bytes) {
    const char* const NAMES[] = {"cc1plus", "as", "ld", "c++", "sh"};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const int gzipFd = open(compressed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    vemro::Output gzip(gzipFd, compressed.string(), vemro::Output::Format::Gzip);
    std::string text;
    vemro::ProfileStart start;
    start.mainPid = 1000;
    start.kelvraVersion = "0.2.0";
    start.intervalMs = 100;
    vemro::appendProfileStart(text, start, vemro::DocumentMode::Current);
    size_t compressedUpTo = 0;
    size_t written = 0, samples = 0;
    unsigned seed = 12345;
    auto figure = [&](long base) {
        seed = seed * 1103515245u + 12345u;
        return base + static_cast<long>(seed >> 16) % base;
    };
    vemro::ProfileSample sample;
    auto record = [&](pid_t pid, const char* name, bool thread, long size, long rss, long pss) {
        vemro::ProfileRecord& r = sample.records.emplace_back();
        r.pid = pid;
        r.name = thread ? std::string("{") + name + "}" : name;
        r.thread = thread;
        r.figures[vemro::Figure::Size] = size;
        r.figures[vemro::Figure::Rss] = rss;
        r.figures[vemro::Figure::Pss] = pss;
        r.figures[vemro::Figure::Uss] = pss / 2;
        r.figures[vemro::Figure::Swap] = 0;
    };
    while (written < bytes) {
        sample.timeUs = static_cast<long>(samples * 100000 + samples % 7);
        sample.records.clear();
        sample.newProcesses.clear();
        long size = figure(400000), rss = figure(90000), pss = figure(60000);
        record(1000, "make", false, size, rss, pss);
        record(1001, "make", true, size, rss, pss);
        record(1002, "make", true, size, rss, pss);
        for (long slot = 0; slot < 20; ++slot) {
            const pid_t pid = static_cast<pid_t>(2000 + slot * 1000 + static_cast<long>(samples / 1000 % 50));
            if (samples % 1000 == 0)
                sample.newProcesses.push_back({pid, 1000, sample.timeUs, std::string(NAMES[slot % 5]) + " -c x.c"});
            record(pid, NAMES[slot % 5], false, figure(200000), figure(50000), figure(30000));
        }
        vemro::appendSample(text, sample, vemro::DocumentMode::Current);
        ++samples;
        bool compressedWritten = gzip.write(std::string_view(text).substr(compressedUpTo));
        compressedUpTo = text.size();
        if (text.size() > (1 << 20)) {
            out << text;
            written += text.size();
            text.clear();
            compressedUpTo = 0;
        }
        if (!compressedWritten) break;
    }
    out << text << vemro::PROFILE_END;
    out.close();
    const bool compressedWritten = gzip.write(vemro::PROFILE_END) && gzip.finish();
    if (!out || !compressedWritten || close(gzipFd) != 0) {
        std::fprintf(stderr, "report_bench: cannot write %s or %s\n", path.c_str(), compressed.c_str());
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

// The floor of reading: each line found with memchr, the numbers of each
// record read with from_chars, summed per sample, and nothing checked.
Figures scanFloor(const std::filesystem::path& path, size_t& samples) {
    return measure([&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 18);
        size_t kept = 0;
        long total = 0, largest = 0;
        samples = 0;
        while (in.read(buffer.data() + kept, static_cast<std::streamsize>(buffer.size() - kept)) || in.gcount() > 0) {
            const char* at = buffer.data();
            const char* end = at + kept + static_cast<size_t>(in.gcount());
            while (const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) {
                const std::string_view line(at, static_cast<size_t>(newline - at));
                if (line.starts_with("<process ")) {
                    const char* tagEnd = static_cast<const char*>(std::memchr(at, '>', line.size()));
                    for (const char* quote = at;
                         (quote = static_cast<const char*>(std::memchr(quote, '"', static_cast<size_t>(tagEnd - quote))));) {
                        long value = 0;
                        quote = std::from_chars(quote + 1, tagEnd, value).ptr + 1;
                        total += value;
                    }
                } else if (line.starts_with("</memprof>")) {
                    largest = std::max(largest, total);
                    total = 0;
                    ++samples;
                }
                at = newline + 1;
            }
            kept = static_cast<size_t>(end - at);
            std::memmove(buffer.data(), at, kept);
        }
        if (largest < 0) std::fprintf(stderr, "report_bench: no figures\n");
    });
}

// The floor of reading a compressed profile: zlib's inflate alone.
Figures inflateFloor(const std::filesystem::path& path) {
    return measure([&] {
        std::ifstream in(path, std::ios::binary);
        std::vector<unsigned char> input(1 << 16), output(1 << 18);
        z_stream z{};
        inflateInit2(&z, 16 + MAX_WBITS);
        int result = Z_OK;
        while (result != Z_STREAM_END &&
               (in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size())) ||
                in.gcount() > 0)) {
            z.next_in = input.data();
            z.avail_in = static_cast<uInt>(in.gcount());
            do {
                z.next_out = output.data();
                z.avail_out = static_cast<uInt>(output.size());
                result = inflate(&z, Z_NO_FLUSH);
            } while (result == Z_OK && z.avail_out == 0);
        }
        inflateEnd(&z);
        if (result != Z_STREAM_END) std::fprintf(stderr, "report_bench: cannot inflate %s\n", path.c_str());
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

// What kelvra-report takes from each profile: its stats and growth, and
// with a baseline each name's peak and the comparison; with `html`, the HTML
// view's timeline too, and the page written there.
Figures readAsTheReport(const std::vector<std::filesystem::path>& paths, size_t& samples,
                        vemro::ProfileParser parser = vemro::ProfileParser::Fast,
                        const std::filesystem::path* html = nullptr) {
    return measure([&] {
        const bool baseline = paths.size() == 2;
        std::vector<std::unique_ptr<vemro::ProfileDigest>> digests;
        samples = 0;
        for (const std::filesystem::path& path : paths) {
            vemro::ReportOptions options;
            if (baseline) options.baseline = paths[0].string();
            if (html) options.html = html->string();
            digests.push_back(std::make_unique<vemro::ProfileDigest>(options));
            std::ifstream file(path, std::ios::binary);
            vemro::GzipInput input(file, path.string());
            std::istream in(&input);
            vemro::ProfileCallbacks callbacks;
            callbacks.onSample = [&](const vemro::ProfileSample& sample) { digests.back()->add(sample); };
            vemro::ProfileReadResult result = vemro::readProfile(in, path.string(), callbacks, parser);
            if (!result.ok || !input.error().empty()) {
                std::fprintf(stderr, "report_bench: %s%s\n", result.error.c_str(), input.error().c_str());
                std::exit(1);
            }
            if (!digests.back()->summary(path.string(), true).growth)
                std::fprintf(stderr, "report_bench: no growth measured\n");
            samples += result.samples;
        }
        if (baseline) {
            vemro::BaselineComparison comparison = vemro::compareWithBaseline(
                {paths[0].string(), digests[0]->stats(), digests[0]->names()},
                {paths[1].string(), digests[1]->stats(), digests[1]->names()});
            if (comparison.names.empty()) std::fprintf(stderr, "report_bench: no names compared\n");
        }
        if (html) {
            std::ostringstream json;
            vemro::printJson(json, {{digests[0]->summary(paths[0].string(), true)}, {}, {}, {}, 0, {}});
            std::ofstream out(*html, std::ios::binary | std::ios::trunc);
            vemro::writeHtml(out, {json.str(), {{paths[0].string(), &digests[0]->stats(), "", digests[0]->timeline()}}});
        }
    });
}

// The machine is shared: each measure runs ROUNDS times, every round starting
// with the next one, and keeps its fastest time and its smallest peak.
std::vector<Figures> bestOfRounds(const std::vector<std::function<Figures()>>& measures) {
    constexpr size_t ROUNDS = 3;
    std::vector<Figures> best(measures.size(), Figures{1e300, 1e300});
    for (size_t round = 0; round < ROUNDS; ++round)
        for (size_t i = 0; i < measures.size(); ++i) {
            const size_t which = (i + round) % measures.size();
            Figures f = measures[which]();
            best[which].seconds = std::min(best[which].seconds, f.seconds);
            best[which].peakMb = std::min(best[which].peakMb, f.peakMb);
        }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
    if (megabytes < 16) {
        std::fprintf(stderr, "usage: report_bench [megabytes, at least 16]\n");
        return 2;
    }
    // Peak resident memory of each way of reading, at each size.
    double peak[2][4] = {};
    const char* const WAYS[4] = {"the reader and summary", "the report's reading", "the report's reading, compressed",
                                 "a baseline and a profile"};
    const long sizes[2] = {megabytes / 16, megabytes};
    for (int i = 0; i < 2; ++i) {
        TempFile file("kelvra-report-bench"), compressed("kelvra-report-bench", ".xml.gz"),
            html("kelvra-report-bench", ".html");
        size_t generated = generate(file.path, compressed.path, static_cast<size_t>(sizes[i]) << 20);
        const double mb = static_cast<double>(std::filesystem::file_size(file.path)) / (1 << 20);
        const double compressedMb = static_cast<double>(std::filesystem::file_size(compressed.path)) / (1 << 20);
        size_t samples = 0, reportSamples = 0, floorSamples = 0, xmlSamples = 0, htmlSamples = 0;
        const std::vector<std::function<Figures()>> measures = {
            [&] { return rawRead(file.path); },
            [&] { return readProfile(file.path, false, samples); },
            [&] { return readProfile(file.path, true, samples); },
            [&] { return readAsTheReport({file.path}, reportSamples); },
            [&] { return readAsTheReport({compressed.path}, reportSamples); },
            [&] { return readAsTheReport({file.path, file.path}, reportSamples); },
            [&] { return scanFloor(file.path, floorSamples); },
            [&] { return inflateFloor(compressed.path); },
            [&] { return readAsTheReport({file.path}, xmlSamples, vemro::ProfileParser::Xml); },
            [&] { return readAsTheReport({file.path}, htmlSamples, vemro::ProfileParser::Fast, &html.path); },
        };
        const std::vector<Figures> best = bestOfRounds(measures);
        const Figures &raw = best[0], &reader = best[1], &summary = best[2], &report = best[3], &unpacked = best[4],
                      &baseline = best[5], &scanner = best[6], &inflater = best[7], &xml = best[8],
                      &withHtml = best[9];
        if (samples != generated || reportSamples != 2 * generated || floorSamples != generated ||
            xmlSamples != generated || htmlSamples != generated)
            std::fprintf(stderr, "report_bench: %zu, %zu, %zu, %zu and %zu of %zu samples read\n", samples,
                         reportSamples, floorSamples, xmlSamples, htmlSamples, generated);
        std::printf("profile of %.0f MB, %zu samples; compressed %.1f MB, %.1f times smaller:\n", mb, samples,
                    compressedMb, mb / compressedMb);
        std::printf("  raw read (baseline)  %8.0f MB/s\n", mb / raw.seconds);
        std::printf("  reader               %8.0f MB/s  (%.3f of the raw read)  peak resident %.1f MB\n",
                    mb / reader.seconds, raw.seconds / reader.seconds, reader.peakMb);
        std::printf("  reader and summary   %8.0f MB/s  (%.3f of the raw read)  peak resident %.1f MB\n",
                    mb / summary.seconds, raw.seconds / summary.seconds, summary.peakMb);
        // Against the reader and summary, in MB of the plain profile.
        auto againstSummary = [&](const char* what, const Figures& f, double megabytesRead) {
            std::printf("  %-20s %8.0f MB/s  (%.3f of the reader and summary)  peak resident %.1f MB\n", what,
                        megabytesRead / f.seconds, summary.seconds * megabytesRead / mb / f.seconds, f.peakMb);
        };
        againstSummary("as the report reads", report, mb);
        againstSummary("compressed", unpacked, mb);
        againstSummary("with a baseline", baseline, 2 * mb);
        std::printf("  scanner floor        %8.0f MB/s  the report's reading: %.3f of it\n", mb / scanner.seconds,
                    scanner.seconds / report.seconds);
        std::printf("  inflate floor        %8.0f MB/s  the report's compressed reading: %.3f of it\n",
                    mb / inflater.seconds, inflater.seconds / unpacked.seconds);
        std::printf("  XML parser alone     %8.0f MB/s  the report's reading: %.2f times as fast\n", mb / xml.seconds,
                    xml.seconds / report.seconds);
        std::printf("  with the HTML view   %8.0f MB/s  (%.3f of the time as the report reads)  page %.2f MB\n",
                    mb / withHtml.seconds, withHtml.seconds / report.seconds,
                    static_cast<double>(std::filesystem::file_size(html.path)) / 1e6);
        const Figures* ways[4] = {&summary, &report, &unpacked, &baseline};
        for (int way = 0; way < 4; ++way) peak[i][way] = ways[way]->peakMb;
    }
    for (int way = 0; way < 4; ++way)
        std::printf("peak resident memory of %s, %ld MB profile against %ld MB: %.2f times\n", WAYS[way], sizes[1],
                    sizes[0], peak[1][way] / peak[0][way]);
    return 0;
}
