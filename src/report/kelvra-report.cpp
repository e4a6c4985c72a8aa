// kelvra-report: reads profiles written by kelvra and prints what they say
// about the command's memory; optionally a comparison with a baseline, a
// chart, CSV, JSON, and budget checks on the peak and on growth.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Baseline.h"
#include "Budget.h"
#include "Chart.h"
#include "Csv.h"
#include "Growth.h"
#include "GzipInput.h"
#include "Json.h"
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
       kelvra-report --baseline BASE [options] PROFILE
Reads profiles written by kelvra (a path, or - for standard input; plain or
gzip-compressed) and prints a summary of each: the command, the tree's peak
Pss and the processes that made it up, the peaks of the summed Rss and Size,
the growth of its Pss when it is steady and large enough to matter, and one
row per process.

Options (a value as the next word or after "=", such as --svg=chart.svg;
after --, every word is a profile; an output FILE of - is standard output,
and the summary then goes to standard error):
  --svg FILE     write a chart of the tree's Pss and Rss over time; with
                 several profiles, one Pss line for each
  --top N        stack the N processes with the largest peak Pss in the
                 chart (one profile only)
  --csv FILE     write every record of every sample as CSV (one profile only):
                 time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb
  --budget SIZE  exit with status 1 if a tree's peak Pss exceeds SIZE, such as
                 512M or 2g (K, M, G and T are KiB, MiB, GiB and TiB; a bare
                 number is kB); with --baseline, SIZE may be a share such as
                 +10%: status 1 if the peak exceeds the baseline's by more
                 than that. Both kinds may be given
  --baseline BASE
                 compare the profile with BASE, an earlier run: both peaks,
                 the duration, and each process name's peak Pss
  --warmup SECONDS
                 leave the first SECONDS out of the growth (default: the
                 first tenth of the profile)
  --max-growth RATE
                 exit with status 1 if the tree's Pss grows faster than
                 RATE after the warm-up, such as 1M/min, 512K/s or 2G/h
  --json FILE    write the report's data as JSON to FILE: the summaries,
                 the growth, the comparison and the verdicts
  --kb           print exact figures in kB
  -h, --help     print this help and exit
  --version      print the version and exit

Exit status: 0 on success, 1 if a peak Pss exceeds a budget or the growth its
limit, 2 for a usage error, a profile that cannot be read or an output that
cannot be written.
)";

// "-" for a profile is standard input, for an output standard output.
constexpr std::string_view STANDARD_STREAM = "-";

struct Options {
    std::vector<std::string> profiles;
    std::string svg;
    std::string csv;
    std::string json;
    std::string baseline;
    size_t top = 0;
    std::optional<long> budgetKb;
    std::optional<long> relativeBudget;  // hundredths of a percent
    std::optional<long> warmupUs;
    std::optional<double> maxGrowthKbPerMinute;
    bool exactKb = false;

    // The summary and the verdicts give way to an output written there.
    bool outputOnStandardOutput() const {
        return svg == STANDARD_STREAM || csv == STANDARD_STREAM || json == STANDARD_STREAM;
    }
};

void complain(const std::string& message) { std::cerr << "kelvra-report: " << message << '\n'; }

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

int usageError(const std::string& message) {
    complain(message + "\nTry 'kelvra-report --help'.");
    return BAD_INPUT;
}

// The options, each with what it takes. A new option is a row here, a case
// in parseOptions and a paragraph of HELP.
enum OptionId {
    PROFILE = 1,
    HELP_OPTION = 'h',
    SVG = 256,
    TOP,
    CSV,
    BUDGET,
    BASELINE,
    WARMUP,
    MAX_GROWTH,
    JSON,
    KB,
    VERSION_OPTION
};

const option LONG_OPTIONS[] = {
    {"svg", required_argument, nullptr, SVG},
    {"top", required_argument, nullptr, TOP},
    {"csv", required_argument, nullptr, CSV},
    {"budget", required_argument, nullptr, BUDGET},
    {"baseline", required_argument, nullptr, BASELINE},
    {"warmup", required_argument, nullptr, WARMUP},
    {"max-growth", required_argument, nullptr, MAX_GROWTH},
    {"json", required_argument, nullptr, JSON},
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

// Seconds such as "30" or "1.5", in microseconds; none if not such a number.
std::optional<long> parseSeconds(const std::string& text) {
    double seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size() || seconds > 1e9)
        return std::nullopt;
    return std::lround(seconds * 1e6);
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
                if (value.ends_with('%')) {
                    options.relativeBudget = vemro::parsePercent(value);
                    if (!options.relativeBudget)
                        return usageError("--budget takes a share of the baseline such as +10% or +2.5%, not \"" +
                                          value + "\"");
                } else {
                    options.budgetKb = vemro::parseSize(value);
                    if (!options.budgetKb)
                        return usageError("--budget takes a size such as 512M or 2G, not \"" + value + "\"");
                }
                break;
            case BASELINE:
                if (value.empty()) return usageError("--baseline takes a profile");
                options.baseline = value;
                break;
            case WARMUP:
                options.warmupUs = parseSeconds(value);
                if (!options.warmupUs)
                    return usageError("--warmup takes a number of seconds such as 30 or 1.5, not \"" + value + "\"");
                break;
            case MAX_GROWTH:
                options.maxGrowthKbPerMinute = vemro::parseRate(value);
                if (!options.maxGrowthKbPerMinute)
                    return usageError("--max-growth takes a rate such as 1M/min, 512K/s or 2G/h, not \"" + value +
                                      "\"");
                break;
            case JSON:
                if (value.empty()) return usageError("--json takes a file, or - for standard output");
                options.json = value;
                break;
            case ':': return usageError(optionName(optopt) + " needs a value");
            default: return usageError(refusal(argv[optind - 1], optopt));
        }
    }
    // After "--", every word is a profile.
    for (int i = optind; i < argc; ++i) options.profiles.push_back(argv[i]);
    if (options.profiles.empty()) return usageError("no profile given");
    const bool withBaseline = !options.baseline.empty();
    if (withBaseline && options.profiles.size() > 1) return usageError("--baseline takes one profile to compare");
    if (options.relativeBudget && !withBaseline) return usageError("--budget with a share goes with --baseline");
    if (options.profiles.size() > 1 && !options.csv.empty()) return usageError("--csv takes one profile");
    if ((options.profiles.size() > 1 || withBaseline) && options.top > 0) return usageError("--top takes one profile");
    if (options.top > 0 && options.svg.empty()) return usageError("--top goes with --svg");
    const std::pair<const char*, std::string> outputs[] = {
        {"--svg", options.svg}, {"--csv", options.csv}, {"--json", options.json}};
    std::string onStandardOutput;
    for (const auto& [option, output] : outputs) {
        if (output != STANDARD_STREAM) continue;
        if (!onStandardOutput.empty())
            return usageError(onStandardOutput + " and " + option + " cannot both write standard output");
        onStandardOutput = option;
    }
    // An output written over its own input would lose the profile.
    std::vector<std::string> inputs = options.profiles;
    if (withBaseline) inputs.push_back(options.baseline);
    for (const auto& [option, output] : outputs) {
        std::error_code ignored;
        for (const std::string& profile : inputs)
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

// What the report takes from one profile, as it streams by.
struct Profile {
    explicit Profile(const Options& options) : stats(options.top > 0), growth(options.warmupUs) {}
    vemro::ProfileStats stats;
    vemro::GrowthTracker growth;
    vemro::NamePeaks names;
    bool complete = false;

    vemro::Summary summary(const std::string& file) const {
        vemro::Summary summary = vemro::summarize(file, stats);
        summary.complete = complete;
        summary.growth = growth.growth(stats);
        return summary;
    }
};

// Reads one profile, plain or compressed (`csv` takes every sample); false,
// with the reason on standard error, if it is not a profile.
bool readOne(const std::string& file, Profile& profile, bool withNames, vemro::CsvWriter* csv) {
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
    callbacks.onStart = [&](pid_t mainPid) { profile.stats.start(mainPid); };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) {
        profile.stats.add(sample);
        profile.growth.add(sample.timeUs, profile.stats);
        if (withNames) profile.names.add(profile.stats);
        if (csv) csv->add(sample);
    };
    // Someone may be watching a long read: show how far it has got, in the
    // bytes of the file as it is stored.
    std::optional<vemro::Progress> progress;
    std::optional<vemro::ProgressBuffer> counted;
    std::optional<std::istream> watched;
    if (isatty(STDERR_FILENO)) {
        progress.emplace(std::cerr, name, size);
        counted.emplace(*in->rdbuf(), *progress);
        in = &watched.emplace(&*counted);
    }
    vemro::GzipInput input(*in, name);
    std::istream decompressed(&input);
    vemro::ProfileReadResult result = vemro::readProfile(decompressed, name, callbacks);
    if (progress) progress->clear();
    if (!input.error().empty()) {
        complain(input.error());
        return false;
    }
    if (!result.ok) {
        complain(result.error);
        return false;
    }
    if (!result.complete)
        complain(name + ": the profile is incomplete (it has no end; was kelvra killed?): " +
                 std::to_string(result.samples) + (result.samples == 1 ? " sample" : " samples") + " recovered");
    profile.complete = result.complete;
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

// The budget verdicts that the options ask for, of each profile.
std::vector<vemro::BudgetVerdict> verdicts(const Options& options, const std::vector<vemro::Summary>& summaries,
                                           const std::optional<vemro::Summary>& baseline) {
    std::vector<vemro::BudgetVerdict> all;
    for (const vemro::Summary& summary : summaries) {
        if (options.budgetKb)
            all.push_back(vemro::checkBudget(summary.file, summary.peak(vemro::Figure::Pss).kb, *options.budgetKb, options.exactKb));
        if (options.relativeBudget && baseline)
            all.push_back(vemro::checkRelativeBudget(summary.file, baseline->peak(vemro::Figure::Pss).kb, summary.peak(vemro::Figure::Pss).kb,
                                                     *options.relativeBudget, options.exactKb));
        if (options.maxGrowthKbPerMinute) {
            const std::optional<vemro::Growth>& growth = summary.growth;
            all.push_back(vemro::checkGrowth(summary.file, growth ? std::optional(growth->kbPerMinute) : std::nullopt,
                                             growth ? growth->r2 : 0, *options.maxGrowthKbPerMinute,
                                             options.exactKb));
        }
    }
    return all;
}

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
    auto failed = [&] {
        if (csv) csvOutput.discard();
        return BAD_INPUT;
    };

    const bool withBaseline = !options.baseline.empty();
    std::unique_ptr<Profile> base;
    std::optional<vemro::Summary> baseSummary;
    if (withBaseline) {
        base = std::make_unique<Profile>(options);
        if (!readOne(options.baseline, *base, true, nullptr)) return failed();
        baseSummary = base->summary(options.baseline);
    }

    std::vector<std::unique_ptr<Profile>> all;
    std::vector<vemro::Summary> summaries;
    std::vector<vemro::ChartProfile> chart;
    if (base) chart.push_back({options.baseline, &base->stats, "baseline"});
    for (const std::string& file : options.profiles) {
        all.push_back(std::make_unique<Profile>(options));
        if (!readOne(file, *all.back(), withBaseline, csv.get())) return failed();
        summaries.push_back(all.back()->summary(file));
        if (all.size() > 1) text << '\n';
        vemro::printSummary(text, summaries.back(), options.exactKb);
        if (!textWritten()) return BAD_INPUT;
        chart.push_back({file, &all.back()->stats, base ? "this run" : ""});
    }
    std::optional<vemro::BaselineComparison> comparison;
    if (base) {
        comparison = vemro::compareWithBaseline({options.baseline, base->stats, base->names},
                                                {options.profiles[0], all[0]->stats, all[0]->names});
        text << '\n';
        vemro::printBaseline(text, *comparison, options.exactKb);
        if (!textWritten()) return BAD_INPUT;
    }

    if (csv && !csvOutput.close()) return BAD_INPUT;
    if (!options.svg.empty()) {
        Output svg(options.svg);
        if (!svg.open()) return BAD_INPUT;
        svg.stream() << vemro::renderChart(chart, options.top);
        if (!svg.close()) return BAD_INPUT;
    }

    int status = 0;
    const std::vector<vemro::BudgetVerdict> checked = verdicts(options, summaries, baseSummary);
    if (!checked.empty()) text << '\n';
    for (const vemro::BudgetVerdict& verdict : checked) {
        text << verdict.message << '\n';
        if (verdict.exceeded) status = OVER_BUDGET;
    }
    if (!textWritten()) return BAD_INPUT;
    if (!options.json.empty()) {
        Output json(options.json);
        if (!json.open()) return BAD_INPUT;
        vemro::printJson(json.stream(), {summaries, baseSummary, comparison, checked, status});
        if (!json.close()) return BAD_INPUT;
    }
    return status;
}
