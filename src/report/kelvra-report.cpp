// kelvra-report: reads profiles written by kelvra and prints what they say
// about the command's memory; optionally a comparison with a baseline, a
// chart, CSV, JSON, an HTML view, a trace, and budget checks on the peak and
// on growth.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "GzipInput.h"
#include "Parallel.h"
#include "ProfileDigest.h"
#include "ProfileReader.h"
#include "Progress.h"
#include "ReportOptions.h"
#include "ReplaceFile.h"
#include "ReportOutputs.h"
#include "SummaryText.h"
#include "Version.h"

namespace {

using vemro::STANDARD_STREAM;

constexpr int OVER_BUDGET = 1;
constexpr int BAD_INPUT = 2;  // also for usage errors and outputs that cannot be written
// Profiles read at once, at most: each reader holds its own buffers (about
// a MB), so that a report of hundreds stays small on a machine of many cores.
constexpr size_t MAX_READERS = 8;

void complain(const std::string& message, std::ostream& to = std::cerr) { to << "kelvra-report: " << message << '\n'; }

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

int usageError(const std::string& message) {
    complain(message + "\nTry 'kelvra-report --help'.");
    return BAD_INPUT;
}

// The size of what an input holds, if it is a regular file.
std::optional<std::uintmax_t> sizeOf(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return static_cast<std::uintmax_t>(status.st_size - std::max<off_t>(at, 0));
}

// Reads one profile, plain or compressed, into `digest`, each sample also
// to `outputs`; whether it is complete, or none, with the reason in
// `messages`, if it is not a profile. With `showProgress`, shows how far the
// read has got to whoever watches standard error.
std::optional<bool> readOne(const std::string& file, vemro::ProfileDigest& digest,
                            const std::vector<vemro::OutputWriter*>& outputs, std::ostream& messages,
                            bool showProgress) {
    std::ifstream stream;
    std::istream* in = &std::cin;
    std::optional<std::uintmax_t> size;
    if (file != STANDARD_STREAM) {
        stream.open(file, std::ios::binary);
        if (!stream) {
            complain(systemError(file), messages);
            return std::nullopt;
        }
        in = &stream;
        std::error_code unknown;
        if (std::uintmax_t bytes = std::filesystem::file_size(file, unknown); !unknown) size = bytes;
    } else {
        size = sizeOf(STDIN_FILENO);
    }
    const std::string name = file == STANDARD_STREAM ? "standard input" : file;
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](const vemro::ProfileStart& start) { digest.start(start); };
    callbacks.onEnd = [&](const vemro::ProfileEnd& end) { digest.end(end); };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) {
        digest.add(sample);
        for (vemro::OutputWriter* output : outputs) output->addSample(sample);
    };
    callbacks.onMark = [&](const vemro::ProfileMark& mark) {
        digest.addMark(mark);
        for (vemro::OutputWriter* output : outputs) output->addMark(mark);
    };
    // Someone may be watching a long read: show how far it has got, in the
    // bytes of the file as it is stored.
    std::optional<vemro::Progress> progress;
    std::optional<vemro::ProgressBuffer> counted;
    std::optional<std::istream> watched;
    if (showProgress && isatty(STDERR_FILENO)) {
        progress.emplace(std::cerr, name, size);
        counted.emplace(*in->rdbuf(), *progress);
        in = &watched.emplace(&*counted);
    }
    vemro::GzipInput input(*in, name);
    std::istream decompressed(&input);
    vemro::ProfileReadResult result = vemro::readProfile(decompressed, name, callbacks);
    if (progress) progress->clear();
    if (!input.error().empty()) {
        complain(input.error(), messages);
        return std::nullopt;
    }
    if (!result.ok) {
        complain(result.error, messages);
        return std::nullopt;
    }
    // A profile still being written reads the same as one whose writer died.
    if (!result.complete)
        complain(name + ": the profile is incomplete (it has no end: kelvra was killed, could not write it, or is " +
                     "still running): " + std::to_string(result.samples) +
                     (result.samples == 1 ? " sample" : " samples") + " recovered",
                 messages);
    if (result.textAfterEnd) complain(name + ": text follows the profile's end; it was not read", messages);
    return result.complete;
}

// Whatever went to standard output has reached it; false, with the reason,
// if it could not be written (a full disk, a closed pipe).
bool flushStandardOutput() {
    std::cout.flush();
    if (std::fflush(stdout) == 0 && std::cout && !std::ferror(stdout)) return true;
    complain(std::string("standard output: ") + std::strerror(errno));
    return false;
}

// An output's file, or standard output for "-", with its writer.
class OpenOutput {
public:
    explicit OpenOutput(std::string path) : mPath(std::move(path)) {}

    bool open(const vemro::OutputRow& row, const vemro::ReportOptions& options) {
        mWhole = row.replacedWhole && !standard();
        if (mWhole) {
            mWriter = row.open(mText, options);
            return true;
        }
        if (!standard()) {
            mFile.open(mPath, std::ios::binary | std::ios::trunc);
            if (!mFile) {
                complain(systemError(mPath));
                return false;
            }
        }
        mWriter = row.open(standard() ? std::cout : mFile, options);
        return true;
    }

    vemro::OutputWriter& writer() { return *mWriter; }

    bool close() {
        if (standard()) return flushStandardOutput();
        if (mWhole) {
            std::optional<std::string> failure = vemro::replaceFile(mPath, mText.str());
            if (failure) complain(*failure);
            return !failure;
        }
        mFile.close();
        if (!mFile) complain(systemError(mPath));
        return static_cast<bool>(mFile);
    }

    // Half a file would pass for a whole one.
    void discard() {
        if (standard() || mWhole) return;
        mFile.close();
        std::filesystem::remove(mPath);
    }

private:
    bool standard() const { return mPath == STANDARD_STREAM; }

    std::string mPath;
    std::ofstream mFile;
    bool mWhole = false;       // replaced whole once written: composed in `mText` first
    std::ostringstream mText;
    std::unique_ptr<vemro::OutputWriter> mWriter;
};

// Writes the outputs asked for that are due `when`: true if each was written.
bool writeOutputs(vemro::Written when, const vemro::ReportOptions& options, const vemro::ReportFindings& findings) {
    for (const vemro::OutputRow& row : vemro::reportOutputs()) {
        if (row.when != when || (options.*row.file).empty()) continue;
        OpenOutput output(options.*row.file);
        if (!output.open(row, options)) return false;
        output.writer().finish(findings);
        if (!output.close()) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using vemro::ReportOptions;
    const ReportOptions options = vemro::parseReportOptions(std::vector<std::string>(argv + 1, argv + argc));
    switch (options.action) {
        case ReportOptions::Action::Help: std::cout << vemro::reportHelp(); return 0;
        case ReportOptions::Action::Version: std::cout << "kelvra-report " << vemro::VERSION << '\n'; return 0;
        case ReportOptions::Action::Usage: return usageError(options.usageError);
        case ReportOptions::Action::Report: break;
    }
    if (std::optional<std::string> overwrite = vemro::outputOverProfile(options)) return usageError(*overwrite);
    // What is read goes to standard output, unless an output takes it.
    const bool textOnStandardOutput = !vemro::outputOnStandardOutput(options);
    std::ostream& text = textOnStandardOutput ? std::cout : std::cerr;
    auto textWritten = [&] { return !textOnStandardOutput || flushStandardOutput(); };

    // The outputs written while the profiles are read.
    std::vector<std::unique_ptr<OpenOutput>> reading;
    std::vector<vemro::OutputWriter*> sampleOutputs;
    for (const vemro::OutputRow& row : vemro::reportOutputs()) {
        if (row.when != vemro::Written::WhileReading || (options.*row.file).empty()) continue;
        reading.push_back(std::make_unique<OpenOutput>(options.*row.file));
        if (!reading.back()->open(row, options)) return BAD_INPUT;
        sampleOutputs.push_back(&reading.back()->writer());
    }
    auto failed = [&] {
        for (auto& output : reading) output->discard();
        return BAD_INPUT;
    };

    const bool withBaseline = !options.baseline.empty();
    vemro::ReportFindings findings;
    std::unique_ptr<vemro::ProfileDigest> base;
    if (withBaseline) {
        base = std::make_unique<vemro::ProfileDigest>(options);
        std::optional<bool> complete = readOne(options.baseline, *base, {}, std::cerr, true);
        if (!complete) return failed();
        findings.baseline = base->summary(options.baseline, *complete);
        findings.chart.push_back({options.baseline, &base->stats(), "baseline", base->timeline()});
    }

    // Profiles are independent until the job's peak: several are read on
    // every core, each summarized by the thread that read it, and printed in
    // order once it is. A digest is kept only while something needs its
    // stats (a chart, the view); the job's peak needs only its timeline.
    const size_t count = options.profiles.size();
    const bool several = count > 1;
    const bool keepDigests = !several || !options.svg.empty() || !options.html.empty();
    std::vector<std::unique_ptr<vemro::ProfileDigest>> digests(count);
    std::vector<std::optional<vemro::Summary>> summaries(count);
    std::vector<std::ostringstream> messages(count);
    std::vector<vemro::PssTimeline> timelines(several ? count : 0);
    bool readAll = true, textOk = true;
    vemro::forEachInParallel(
        count, several ? std::min<size_t>(vemro::usableCores(), MAX_READERS) : 1,
        [&](size_t i) {
            const std::string& file = options.profiles[i];
            auto digest = std::make_unique<vemro::ProfileDigest>(options);
            const std::optional<bool> complete =
                readOne(file, *digest, several ? std::vector<vemro::OutputWriter*>{} : sampleOutputs, messages[i],
                        !several);
            if (!complete) return;
            summaries[i] = digest->summary(file, *complete);
            if (several) timelines[i] = digest->pssTimeline();
            if (keepDigests) digests[i] = std::move(digest);
        },
        [&](size_t i) {
            std::cerr << messages[i].str();
            if (!summaries[i]) return readAll = false;
            findings.summaries.push_back(std::move(*summaries[i]));
            if (i > 0) text << '\n';
            vemro::printSummary(text, findings.summaries.back(), options.exactKb, options.wide);
            if (!textWritten()) return textOk = false;
            if (keepDigests)
                findings.chart.push_back(
                    {options.profiles[i], &digests[i]->stats(), base ? "this run" : "", digests[i]->timeline()});
            return true;
        });
    if (!readAll) return failed();
    if (!textOk) return BAD_INPUT;
    if (several) {
        std::vector<const vemro::PssTimeline*> aligned;
        for (const vemro::PssTimeline& timeline : timelines) aligned.push_back(&timeline);
        findings.job = vemro::summarizeJob(findings.summaries, aligned);
        text << '\n';
        vemro::printJob(text, findings.summaries, *findings.job, options.exactKb);
        if (!textWritten()) return BAD_INPUT;
    }
    if (base) {
        findings.comparison = vemro::compareWithBaseline({options.baseline, base->stats(), base->names()},
                                                         {options.profiles[0], digests[0]->stats(), digests[0]->names()});
        text << '\n';
        vemro::printBaseline(text, *findings.comparison, options.exactKb);
        if (!textWritten()) return BAD_INPUT;
    }

    for (auto& output : reading) {
        output->writer().finish(findings);
        if (!output->close()) return BAD_INPUT;
    }
    if (!writeOutputs(vemro::Written::AfterReading, options, findings)) return BAD_INPUT;

    findings.verdicts = vemro::decideVerdicts(options, findings.summaries, findings.baseline, findings.job);
    if (!findings.verdicts.empty()) text << '\n';
    for (const vemro::BudgetVerdict& verdict : findings.verdicts) {
        text << verdict.message << '\n';
        // A gate that cannot be decided fails as bad input, over any other.
        if (verdict.unknown) findings.status = BAD_INPUT;
        if (verdict.exceeded && findings.status != BAD_INPUT) findings.status = OVER_BUDGET;
    }
    if (!textWritten()) return BAD_INPUT;
    if (!writeOutputs(vemro::Written::WithVerdicts, options, findings)) return BAD_INPUT;
    return findings.status;
}
