// kelvra-report: reads profiles written by kelvra and prints what they say
// about the command's memory; optionally a chart, a CSV file and a budget check.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Budget.h"
#include "Chart.h"
#include "Csv.h"
#include "ProfileReader.h"
#include "ProfileStats.h"
#include "Progress.h"
#include "Summary.h"
#include "SummaryText.h"
#include "Units.h"
#include "Version.h"

namespace {

constexpr int OVER_BUDGET = 1;
constexpr int BAD_INPUT = 2;  // also for usage errors and outputs that cannot be written

constexpr const char* HELP = R"(Usage: kelvra-report [options] PROFILE...
Reads profiles written by kelvra (a path, or - for standard input) and prints
a summary of each: the command, the tree's peak Pss and the processes that
made it up, the peaks of the summed Rss and Size, and one row per process.

Options (a value as the next word or after "=", such as --svg=chart.svg;
after --, every word is a profile; an output FILE of - is standard output,
and the summary then goes to standard error):
  --svg FILE     write a chart of the tree's Pss and Rss over time; with
                 several profiles, one Pss line for each
  --top N        stack the N processes with the largest peak Pss in the
                 chart (one profile only)
  --csv FILE     write every record of every sample as CSV (one profile only):
                 time_s,pid,name,size_kb,rss_kb,pss_kb,thread
  --budget SIZE  exit with status 1 if a tree's peak Pss exceeds SIZE, such as
                 512M or 2g (K, M and G are KiB, MiB and GiB; a bare number
                 is kB)
  --kb           print exact figures in kB
  -h, --help     print this help and exit
  --version      print the version and exit

Exit status: 0 on success, 1 if a peak Pss exceeds the budget, 2 for a usage
error, a profile that cannot be read or an output that cannot be written.
)";

// "-" for a profile is standard input, for an output standard output.
constexpr std::string_view STANDARD_STREAM = "-";

struct Options {
    std::vector<std::string> profiles;
    std::string svg;
    std::string csv;
    size_t top = 0;
    std::optional<long> budgetKb;
    bool exactKb = false;

    // The summary and the verdicts give way to an output written there.
    bool outputOnStandardOutput() const { return svg == STANDARD_STREAM || csv == STANDARD_STREAM; }
};

void complain(const std::string& message) { std::cerr << "kelvra-report: " << message << '\n'; }

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

int usageError(const std::string& message) {
    complain(message + "\nTry 'kelvra-report --help'.");
    return BAD_INPUT;
}

// The options, each with what it takes. A new option is a row here, a case
// in parseOptions and a paragraph of HELP.
enum OptionId { PROFILE = 1, HELP_OPTION = 'h', SVG = 256, TOP, CSV, BUDGET, KB, VERSION_OPTION };

const option LONG_OPTIONS[] = {
    {"svg", required_argument, nullptr, SVG},
    {"top", required_argument, nullptr, TOP},
    {"csv", required_argument, nullptr, CSV},
    {"budget", required_argument, nullptr, BUDGET},
    {"kb", no_argument, nullptr, KB},
    {"help", no_argument, nullptr, HELP_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

// "-": profiles come back in their place, as PROFILE, and no environment
// variable changes the order; ":": a missing value is told apart.
constexpr const char* SHORT_OPTIONS = "-:h";

const option* optionOf(int id) {
    for (const option& o : LONG_OPTIONS)
        if (o.name && o.val == id) return &o;
    return nullptr;
}

std::string optionName(int id) {
    const option* o = optionOf(id);
    return o ? std::string("--") + o->name : std::string("-") + static_cast<char>(id);
}

// What was wrong with an option that getopt_long refused: `id` is an option
// given a value although it takes none, a short option that does not exist,
// or 0 for a long option that names none (or, abbreviated, several).
std::string refusal(const char* word, int id) {
    if (optionOf(id)) return optionName(id) + " takes no value";
    if (id != 0) return "unknown option " + optionName(id);
    std::string name = word;
    return "unknown option " + name.substr(0, name.find('='));
}

// Returns an exit status if the program is done, such as after --help.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    opterr = 0;  // the messages are ours
    optind = 1;
    int id;
    while ((id = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        switch (id) {
            case PROFILE: options.profiles.push_back(value); break;
            case HELP_OPTION: std::cout << HELP; return 0;
            case VERSION_OPTION: std::cout << "kelvra-report " << vemro::VERSION << '\n'; return 0;
            case KB: options.exactKb = true; break;
            case SVG: options.svg = value; break;
            case CSV: options.csv = value; break;
            case TOP: {
                auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), options.top);
                if (error != std::errc() || end != value.data() + value.size() || value.empty())
                    return usageError("--top takes a number of processes, not \"" + value + "\"");
                break;
            }
            case BUDGET:
                options.budgetKb = vemro::parseSize(value);
                if (!options.budgetKb)
                    return usageError("--budget takes a size such as 512M or 2G, not \"" + value + "\"");
                break;
            case ':': return usageError(optionName(optopt) + " needs a value");
            default: return usageError(refusal(argv[optind - 1], optopt));
        }
    }
    // After "--", every word is a profile.
    for (int i = optind; i < argc; ++i) options.profiles.push_back(argv[i]);
    if (options.profiles.empty()) return usageError("no profile given");
    if (options.profiles.size() > 1 && !options.csv.empty()) return usageError("--csv takes one profile");
    if (options.profiles.size() > 1 && options.top > 0) return usageError("--top takes one profile");
    if (options.top > 0 && options.svg.empty()) return usageError("--top goes with --svg");
    const std::pair<const char*, std::string> outputs[] = {{"--svg", options.svg}, {"--csv", options.csv}};
    std::string onStandardOutput;
    for (const auto& [option, output] : outputs) {
        if (output != STANDARD_STREAM) continue;
        if (!onStandardOutput.empty())
            return usageError(onStandardOutput + " and " + option + " cannot both write standard output");
        onStandardOutput = option;
    }
    // An output written over its own input would lose the profile.
    for (const auto& [option, output] : outputs) {
        std::error_code ignored;
        for (const std::string& profile : options.profiles)
            if (!output.empty() && output != STANDARD_STREAM && profile != STANDARD_STREAM &&
                std::filesystem::equivalent(output, profile, ignored))
                return usageError(std::string(option) + " " + output + " would overwrite the profile " + profile);
    }
    return std::nullopt;
}

// The size of what an input holds, if it is a regular file.
std::optional<std::uintmax_t> sizeOf(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return static_cast<std::uintmax_t>(status.st_size - std::max<off_t>(at, 0));
}

// Reads one profile into `stats` (and `csv`); false, with the reason on
// standard error, if it is not a profile.
bool readOne(const std::string& file, vemro::ProfileStats& stats, vemro::CsvWriter* csv) {
    std::ifstream stream;
    std::istream* in = &std::cin;
    std::optional<std::uintmax_t> size;
    if (file != STANDARD_STREAM) {
        stream.open(file, std::ios::binary);
        if (!stream) {
            complain(systemError(file));
            return false;
        }
        in = &stream;
        std::error_code unknown;
        if (std::uintmax_t bytes = std::filesystem::file_size(file, unknown); !unknown) size = bytes;
    } else {
        size = sizeOf(STDIN_FILENO);
    }
    const std::string name = file == STANDARD_STREAM ? "standard input" : file;
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](pid_t mainPid) { stats.start(mainPid); };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) {
        stats.add(sample);
        if (csv) csv->add(sample);
    };
    // Someone may be watching a long read: show how far it has got.
    std::optional<vemro::Progress> progress;
    std::optional<vemro::ProgressBuffer> counted;
    std::optional<std::istream> watched;
    if (isatty(STDERR_FILENO)) {
        progress.emplace(std::cerr, name, size);
        counted.emplace(*in->rdbuf(), *progress);
        in = &watched.emplace(&*counted);
    }
    vemro::ProfileReadResult result = vemro::readProfile(*in, name, callbacks);
    if (progress) progress->clear();
    if (!result.ok) {
        complain(result.error);
        return false;
    }
    if (!result.complete)
        complain(name + ": the profile is incomplete (it has no end; was kelvra killed?): " +
                 std::to_string(result.samples) + (result.samples == 1 ? " sample" : " samples") + " recovered");
    return true;
}

// Whatever went to standard output has reached it; false, with the reason,
// if it could not be written (a full disk, a closed pipe).
bool flushStandardOutput() {
    std::cout.flush();
    if (std::fflush(stdout) == 0 && std::cout && !std::ferror(stdout)) return true;
    complain(std::string("standard output: ") + std::strerror(errno));
    return false;
}

// An output that an option names: a file, or standard output for "-".
class Output {
public:
    explicit Output(std::string path) : mPath(std::move(path)) {}

    bool open() {
        if (standard()) return true;
        mFile.open(mPath, std::ios::binary | std::ios::trunc);
        if (!mFile) complain(systemError(mPath));
        return static_cast<bool>(mFile);
    }

    std::ostream& stream() { return standard() ? std::cout : mFile; }

    bool close() {
        if (standard()) return flushStandardOutput();
        mFile.close();
        if (!mFile) complain(systemError(mPath));
        return static_cast<bool>(mFile);
    }

    // Half a file would pass for a whole one.
    void discard() {
        if (standard()) return;
        mFile.close();
        std::filesystem::remove(mPath);
    }

private:
    bool standard() const { return mPath == STANDARD_STREAM; }

    std::string mPath;
    std::ofstream mFile;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> done = parseOptions(argc, argv, options)) return *done;
    // What is read goes to standard output, unless an output takes it.
    const bool textOnStandardOutput = !options.outputOnStandardOutput();
    std::ostream& text = textOnStandardOutput ? std::cout : std::cerr;
    auto textWritten = [&] { return !textOnStandardOutput || flushStandardOutput(); };

    Output csvOutput(options.csv);
    std::unique_ptr<vemro::CsvWriter> csv;
    if (!options.csv.empty()) {
        if (!csvOutput.open()) return BAD_INPUT;
        csv = std::make_unique<vemro::CsvWriter>(csvOutput.stream());
    }

    std::vector<std::unique_ptr<vemro::ProfileStats>> all;
    std::vector<vemro::ChartProfile> chart;
    for (const std::string& file : options.profiles) {
        all.push_back(std::make_unique<vemro::ProfileStats>(options.top > 0));
        if (!readOne(file, *all.back(), csv.get())) {
            if (csv) csvOutput.discard();
            return BAD_INPUT;
        }
        if (all.size() > 1) text << '\n';
        vemro::printSummary(text, vemro::summarize(file, *all.back()), options.exactKb);
        if (!textWritten()) return BAD_INPUT;
        chart.push_back({file, all.back().get()});
    }

    if (csv && !csvOutput.close()) return BAD_INPUT;
    if (!options.svg.empty()) {
        Output svg(options.svg);
        if (!svg.open()) return BAD_INPUT;
        svg.stream() << vemro::renderChart(chart, options.top);
        if (!svg.close()) return BAD_INPUT;
    }

    int status = 0;
    if (options.budgetKb) {
        text << '\n';
        for (const vemro::ChartProfile& profile : chart) {
            vemro::BudgetVerdict verdict =
                vemro::checkBudget(profile.file, profile.stats->peakPss().kb, *options.budgetKb, options.exactKb);
            text << verdict.message << '\n';
            if (verdict.exceeded) status = OVER_BUDGET;
        }
        if (!textWritten()) return BAD_INPUT;
    }
    return status;
}
