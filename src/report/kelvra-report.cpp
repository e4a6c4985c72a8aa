// kelvra-report: reads profiles written by kelvra and prints what they say
// about the command's memory; optionally a chart, a CSV file and a budget check.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <getopt.h>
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
after --, every word is a profile):
  --svg FILE     write a chart of the tree's Pss and Rss over time; with
                 several profiles, one Pss line for each
  --top N        stack the N processes with the largest peak Pss in the
                 chart (one profile only)
  --csv FILE     write every record of every sample as CSV (one profile only):
                 time_s,pid,name,size_kb,rss_kb,pss_kb,thread
  --budget SIZE  exit with status 1 if a tree's peak Pss exceeds SIZE, such as
                 512M or 2G (K, M and G are KiB, MiB and GiB; a bare number
                 is kB)
  --kb           print exact figures in kB
  -h, --help     print this help and exit
  --version      print the version and exit

Exit status: 0 on success, 1 if a peak Pss exceeds the budget, 2 for a usage
error, a profile that cannot be read or an output that cannot be written.
)";

struct Options {
    std::vector<std::string> profiles;
    std::string svg;
    std::string csv;
    size_t top = 0;
    std::optional<long> budgetKb;
    bool exactKb = false;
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
    // An output written over its own input would lose the profile.
    for (const auto& [option, output] : {std::pair{"--svg", options.svg}, std::pair{"--csv", options.csv}}) {
        std::error_code ignored;
        for (const std::string& profile : options.profiles)
            if (!output.empty() && profile != "-" && std::filesystem::equivalent(output, profile, ignored))
                return usageError(std::string(option) + " " + output + " would overwrite the profile " + profile);
    }
    return std::nullopt;
}

// Reads one profile into `stats` (and `csv`); false, with the reason on
// standard error, if it is not a profile.
bool readOne(const std::string& file, vemro::ProfileStats& stats, vemro::CsvWriter* csv) {
    std::ifstream stream;
    std::istream* in = &std::cin;
    if (file != "-") {
        stream.open(file, std::ios::binary);
        if (!stream) {
            complain(systemError(file));
            return false;
        }
        in = &stream;
    }
    const std::string name = file == "-" ? "standard input" : file;
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](pid_t mainPid) { stats.start(mainPid); };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) {
        stats.add(sample);
        if (csv) csv->add(sample);
    };
    vemro::ProfileReadResult result = vemro::readProfile(*in, name, callbacks);
    if (!result.ok) {
        complain(result.error);
        return false;
    }
    if (!result.complete)
        complain(name + ": the profile is incomplete (it has no end; was kelvra killed?): " +
                 std::to_string(result.samples) + (result.samples == 1 ? " sample" : " samples") + " recovered");
    return true;
}

bool closeOutput(std::ofstream& out, const std::string& path) {
    out.close();
    if (!out) complain(systemError(path));
    return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return closeOutput(out, path);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> done = parseOptions(argc, argv, options)) return *done;

    std::ofstream csvFile;
    std::unique_ptr<vemro::CsvWriter> csv;
    if (!options.csv.empty()) {
        csvFile.open(options.csv, std::ios::binary | std::ios::trunc);
        if (!csvFile) {
            complain(systemError(options.csv));
            return BAD_INPUT;
        }
        csv = std::make_unique<vemro::CsvWriter>(csvFile);
    }

    std::vector<std::unique_ptr<vemro::ProfileStats>> all;
    std::vector<vemro::ChartProfile> chart;
    for (const std::string& file : options.profiles) {
        all.push_back(std::make_unique<vemro::ProfileStats>(options.top > 0));
        if (!readOne(file, *all.back(), csv.get())) {
            // Half a CSV file would pass for a whole one.
            if (csv) std::filesystem::remove(options.csv);
            return BAD_INPUT;
        }
        if (all.size() > 1) std::cout << '\n';
        vemro::printSummary(std::cout, vemro::summarize(file, *all.back()), options.exactKb);
        chart.push_back({file, all.back().get()});
    }
    std::cout.flush();

    if (csv && !closeOutput(csvFile, options.csv)) return BAD_INPUT;
    if (!options.svg.empty() && !writeFile(options.svg, vemro::renderChart(chart, options.top))) return BAD_INPUT;

    int status = 0;
    if (options.budgetKb) {
        std::cout << '\n';
        for (const vemro::ChartProfile& profile : chart) {
            vemro::BudgetVerdict verdict =
                vemro::checkBudget(profile.file, profile.stats->peakPss().kb, *options.budgetKb, options.exactKb);
            std::cout << verdict.message << '\n';
            if (verdict.exceeded) status = OVER_BUDGET;
        }
    }
    return status;
}
