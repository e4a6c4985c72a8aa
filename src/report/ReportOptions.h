// kelvra-report's command line: words in, the options or the reason they are
// refused out. Nothing here prints or exits; the program decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemro {

// "-" for a profile is standard input, for an output standard output.
inline constexpr std::string_view STANDARD_STREAM = "-";

struct ReportOptions {
    enum class Action { Report, Help, Version, Usage };
    Action action = Action::Report;
    std::string usageError;  // Usage: why the words were refused

    std::vector<std::string> profiles;
    std::string baseline;  // empty: none
    // Outputs: a file, "-" for standard output, empty when not asked for.
    std::string svg;
    std::string csv;
    std::string json;
    std::string html;
    std::string trace;
    std::string openmetrics;
    size_t top = 0;
    std::optional<long> budgetKb;      // of the tree, or with several profiles of the job
    std::optional<long> budgetEachKb;  // of each profile's tree
    std::optional<long> relativeBudget;  // hundredths of a percent
    std::optional<long> chargedBudgetKb;  // on the exact charged peak
    std::optional<long> largestBudgetKb;  // on the largest process's exact peak Rss
    std::optional<long> warmupUs;
    std::optional<double> maxGrowthKbPerMinute;
    bool exactKb = false;
    bool wide = false;    // the processes' command lines in the summary
    bool byName = false;  // the processes of each name together
};

// An output that an option names, as the option is spelled ("--csv").
struct NamedOutput {
    std::string option;
    std::string file;
};

// Reads the words after the program's name, as the platform's programs do:
// a value after "=" or as the next word, a unique abbreviation of a long
// option, options before or after the profiles, and every word after "--" a
// profile. Help and version end the reading where they stand.
ReportOptions parseReportOptions(const std::vector<std::string>& words);

// The outputs that the options ask for, in the order of the options table.
std::vector<NamedOutput> outputFiles(const ReportOptions& options);

// Whether an output takes standard output: the summary then goes to
// standard error.
bool outputOnStandardOutput(const ReportOptions& options);

// Why an output would be written over a profile being read (a named one, or
// the file behind standard input); none if no output would be. This looks at
// the files themselves: two names of one file are one file.
std::optional<std::string> outputOverProfile(const ReportOptions& options);

// The text of --help.
const std::string& reportHelp();

}  // namespace vemro
