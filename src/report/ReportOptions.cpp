/*
 * Turns command-line words into ReportOptions by way of one table, OPTIONS. For each option word
 * parseReportOptions finds the row with findLong or findShort, settles where its value comes from
 * and lets take store it. Once the words are used up, checkCombinations tests the options against
 * each other. A refusal at either stage comes back from refused as options whose action is Usage.
 * The same table gives outputFiles its order and reportHelp its paragraphs. outputOverProfile
 * looks at the file system and is not part of the parsing, so the caller has to ask for it.
 */
#include "ReportOptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Budget.h"
#include "Numbers.h"
#include "Units.h"

namespace vemro {
namespace {

constexpr std::string_view HELP_HEAD = R"(Usage: kelvra-report [options] PROFILE...
       kelvra-report --baseline BASE [options] PROFILE
Reads profiles written by kelvra (a path, or - for standard input; plain or
gzip-compressed) and prints a summary of each: the command, the tree's peak
Pss and the processes that made it up, the peaks of the summed Rss and Size,
the growth of its Pss when it is steady and large enough to matter, and one
row per process. Of several profiles (the ranks of a job), then a table with
one row each, the sum of their peaks and the job's real peak: the most they
held at one moment, aligned on their wall-clock starts.

Options (a value as the next word or after "=", such as --svg=chart.svg;
after --, every word is a profile; an output FILE of - is standard output,
and the summary then goes to standard error):
)";

// The raw string opens with a line break, which leaves an empty line between the last option and
// this text.
constexpr std::string_view HELP_TAIL = R"(
Exit status: 0 on success, 1 if a peak exceeds a budget or the growth its
limit, 2 for a usage error, a profile that cannot be read, a budget on a
figure that a profile does not have or an output that cannot be written.
)";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Parses `value` into `into`; why it is refused, as `option` takes `what`.
template <typename Value, typename Parse>
std::optional<std::string> parsed(std::optional<Value>& into, Parse parse, std::string_view option,
                                  std::string_view what, const std::string& value) {
    // Assigned even when the parse fails, which empties the field. That does no harm, because
    // parseReportOptions then drops these options for those of refused. When an option is given
    // twice, the later value replaces the earlier.
    into = parse(value);
    if (into) return std::nullopt;
    return std::string(option) + " takes " + std::string(what) + ", not " + quoted(value);
}

// A size into `kb`, or why the option refuses the value.
std::optional<std::string> takeSize(std::optional<long>& kb, const std::string& option, const std::string& value) {
    return parsed(kb, parseSize, option, "a size such as 512M or 2G", value);
}

// Takes an option's value (empty for an option that takes none) into the
// options; returns why the value is refused, or nothing.
using Take = std::optional<std::string> (*)(ReportOptions&, const std::string& value);

// One option, with one of three ways to store it. The function take looks at `flag` first, then at
// `output`, and calls the row's own `take` if both are null, so a row with neither must have a
// `take`.
struct OptionRow {
    std::string_view name;   // the long option, without "--"
    char shortName;          // 0: none
    // This decides the parsing too: only a row with a text here makes the parser use the next word
    // as the value.
    std::string_view value;  // what the value is called in the help; empty: the option takes none
    std::string_view help;   // its paragraph, in lines of at most 61 characters
    Take take;
    // An output's file: the value goes there (refused if empty), and
    // `take` is unset.
    std::string ReportOptions::*output = nullptr;
    // A flag: set by the option, which takes no value; `take` is unset.
    bool ReportOptions::*flag = nullptr;
};

// The options, in the order of the help. A new option is a row here, a
// field of ReportOptions and, where it goes with other options, a check in
// checkCombinations; a new output's option names its field as `output`, a
// flag its field as `flag`.
const OptionRow OPTIONS[] = {
    {"svg", 0, "FILE",
     "write a chart of the tree's Pss and Rss over time; with\n"
     "several profiles, one Pss line for each",
     nullptr, &ReportOptions::svg},
    {"top", 0, "N",
     "stack the N processes with the largest peak Pss in the\n"
     "chart (one profile only)",
     [](ReportOptions& o, const std::string& value) -> std::optional<std::string> {
         // from_chars stops at the first character that is no digit and reports overflow in
         // `error`. Comparing `end` with the end of the value refuses "3x", and as the target is
         // unsigned, "-1" is refused as well.
         auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), o.top);
         if (error != std::errc() || end != value.data() + value.size() || value.empty())
             return "--top takes a number of processes, not " + quoted(value);
         // A value of 0 is accepted and is the same as not giving the option, as 0 is the field's
         // default and checkCombinations looks for more than 0.
         return std::nullopt;
     }},
    {"csv", 0, "FILE",
     "write every record of every sample as CSV:\n"
     "time_s,pid,name,size_kb,rss_kb,pss_kb,thread,uss_kb,swap_kb,\n"
     "command_line (in the first row of each process),phase (the\n"
     "mark that began the sample's phase); with --by-name, one row\n"
     "per name per sample instead; with several profiles, one row\n"
     "for each: file,host,rank,\n"
     "start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb",
     nullptr, &ReportOptions::csv},
    {"budget", 0, "SIZE",
     "exit with status 1 if the tree's peak Pss exceeds SIZE, such\n"
     "as 512M or 2g (K, M, G and T are KiB, MiB, GiB and TiB; a\n"
     "bare number is kB); with several profiles, if the job's\n"
     "peak (the most they held at one moment) exceeds it; with\n"
     "--baseline, SIZE may be a share such as +10%: status 1 if\n"
     "the peak exceeds the baseline's by more than that. Both\n"
     "kinds may be given",
     [](ReportOptions& o, const std::string& value) {
         // The last character picks the field: "+10%" goes to relativeBudget, "512M" to budgetKb.
         // That is how --budget can be given twice, once of each kind, without one replacing the
         // other.
         if (value.ends_with('%'))
             return parsed(o.relativeBudget, parsePercent, "--budget", "a share of the baseline such as +10% or +2.5%",
                           value);
         return takeSize(o.budgetKb, "--budget", value);
     }},
    {"budget-each", 0, "SIZE",
     "exit with status 1 if any profile's own peak Pss exceeds\n"
     "SIZE",
     [](ReportOptions& o, const std::string& value) { return takeSize(o.budgetEachKb, "--budget-each", value); }},
    {"budget-charged", 0, "SIZE",
     "exit with status 1 if the exact charged peak of the command's\n"
     "cgroup (page cache and kernel memory included) exceeds SIZE;\n"
     "status 2 if the profile has no such figure",
     [](ReportOptions& o, const std::string& value) { return takeSize(o.chargedBudgetKb, "--budget-charged", value); }},
    {"budget-largest", 0, "SIZE",
     "exit with status 1 if the exact peak Rss of the largest\n"
     "process (the kernel's high-water mark) exceeds SIZE; status 2\n"
     "if the profile has no such figure",
     [](ReportOptions& o, const std::string& value) { return takeSize(o.largestBudgetKb, "--budget-largest", value); }},
    {"baseline", 0, "BASE",
     "compare the profile with BASE, an earlier run: both peaks,\n"
     "the duration, and each process name's peak Pss",
     [](ReportOptions& o, const std::string& value) -> std::optional<std::string> {
         // An empty baseline means none in ReportOptions, so "--baseline=" would otherwise be
         // dropped without a word.
         if (value.empty()) return "--baseline takes a profile";
         o.baseline = value;
         return std::nullopt;
     }},
    {"warmup", 0, "SECONDS",
     "leave the first SECONDS out of the growth (default: the\n"
     "first tenth of the profile)",
     [](ReportOptions& o, const std::string& value) {
         // parsed calls its parser with the value alone, so the lambda supplies the second
         // argument of parseSeconds.
         return parsed(o.warmupUs, [](const std::string& v) { return parseSeconds(v, 6); }, "--warmup",
                       "a number of seconds such as 30 or 1.5", value);
     }},
    {"max-growth", 0, "RATE",
     "exit with status 1 if the tree's Pss grows faster than\n"
     "RATE after the warm-up, such as 1M/min, 512K/s or 2G/h",
     [](ReportOptions& o, const std::string& value) {
         return parsed(o.maxGrowthKbPerMinute, parseRate, "--max-growth", "a rate such as 1M/min, 512K/s or 2G/h",
                       value);
     }},
    {"json", 0, "FILE",
     "write the report's data as JSON to FILE: the summaries,\n"
     "the growth, the comparison and the verdicts",
     nullptr, &ReportOptions::json},
    {"openmetrics", 0, "FILE",
     "write the summary as OpenMetrics text for Prometheus:\n"
     "gauges in bytes and seconds, labelled with the host, rank,\n"
     "job and command; a file is replaced whole, at once, as\n"
     "node_exporter's textfile collector needs",
     nullptr, &ReportOptions::openmetrics},
    {"html", 0, "FILE",
     "write an interactive view to FILE, one HTML file that works\n"
     "offline: the Pss stacked by process, the sums, the summary,\n"
     "the verdicts and a sortable table of the processes; with\n"
     "--baseline, both runs and the comparison",
     nullptr, &ReportOptions::html},
    {"trace", 0, "FILE",
     "write the profile as Chrome trace event JSON, which\n"
     "Perfetto's UI opens: a counter track of each process's\n"
     "figures, its name and lifetime (one profile only)",
     nullptr, &ReportOptions::trace},
    {"by-name", 0, "",
     "total the processes of each name, such as all the cc1plus\n"
     "of a build: how many ran, their threads and the peak of\n"
     "their summed Pss, in the summary, the CSV and the JSON",
     nullptr, nullptr, &ReportOptions::byName},
    {"wide", 0, "",
     "show each process's command line in the process table,\n"
     "and the phases' texts whole",
     nullptr, nullptr, &ReportOptions::wide},
    {"kb", 0, "", "print exact figures in kB",
     nullptr, nullptr, &ReportOptions::exactKb},
    {"help", 'h', "", "print this help and exit",
     [](ReportOptions& o, const std::string&) -> std::optional<std::string> {
         // Any action but Report ends the parser's loop and skips checkCombinations. "--help
         // --nonsense" therefore gives the help, while "--nonsense --help" is refused at its first
         // word.
         o.action = ReportOptions::Action::Help;
         return std::nullopt;
     }},
    {"version", 0, "", "print the version and exit",
     [](ReportOptions& o, const std::string&) -> std::optional<std::string> {
         o.action = ReportOptions::Action::Version;
         return std::nullopt;
     }},
};

std::string longName(const OptionRow& row) { return "--" + std::string(row.name); }

// The row that a long option's name (without "--") names, exactly or as
// the abbreviation of only one; or why there is none.
const OptionRow* findLong(std::string_view name, std::string& why) {
    std::vector<const OptionRow*> matches;
    for (const OptionRow& row : OPTIONS) {
        // An exact name must win over the longer ones it begins: "budget" is also the start of
        // "budget-each", "budget-charged" and "budget-largest", and would otherwise be ambiguous.
        if (row.name == name) return &row;
        // The name is empty for a word such as "--=x". Each row's name starts with the empty
        // string, so without this test the word would be called ambiguous instead of unknown.
        if (!name.empty() && row.name.starts_with(name)) matches.push_back(&row);
    }
    if (matches.size() == 1) return matches[0];
    // Sorted for the message only. "--t" is answered with "--top or --trace", and "--bud" with
    // "--budget, --budget-charged, --budget-each or --budget-largest".
    std::sort(matches.begin(), matches.end(), [](const OptionRow* a, const OptionRow* b) { return a->name < b->name; });
    if (matches.empty()) {
        why = "unknown option --" + std::string(name);
        return nullptr;
    }
    why = "ambiguous option --" + std::string(name) + ": ";
    for (size_t i = 0; i < matches.size(); ++i)
        why += (i == 0 ? "" : i + 1 == matches.size() ? " or " : ", ") + longName(*matches[i]);
    return nullptr;
}

const OptionRow* findShort(char name) {
    // Rows without a short name hold 0 and are passed over.
    for (const OptionRow& row : OPTIONS)
        if (row.shortName != 0 && row.shortName == name) return &row;
    return nullptr;
}

std::optional<std::string> take(const OptionRow& row, ReportOptions& options, const std::string& value) {
    if (row.flag) {
        options.*row.flag = true;
        return std::nullopt;
    }
    if (!row.output) return row.take(options, value);
    // An empty field means that the output was not asked for, so "--svg=" has to be refused here:
    // stored, it would look as if the option had never been given.
    if (value.empty()) return longName(row) + " takes a file, or - for standard output";
    options.*row.output = value;
    return std::nullopt;
}

// The checks of options that go together; why they do not, or nothing.
std::optional<std::string> checkCombinations(const ReportOptions& options) {
    // The first check that fails gives the message, so its place in the order decides what the
    // user is told when several fail.
    if (options.profiles.empty()) return "no profile given";
    const bool withBaseline = !options.baseline.empty();
    if (withBaseline && options.profiles.size() > 1) return "--baseline takes one profile to compare";
    // A share has nothing to be a share of without the earlier run. A size given to --budget is a
    // separate field and needs no baseline.
    if (options.relativeBudget && !withBaseline) return "--budget with a share goes with --baseline";
    if (options.profiles.size() > 1 && !options.trace.empty()) return "--trace takes one profile";
    // The baseline counts as a second profile here, so --top is refused with it even though only
    // one profile is named.
    if ((options.profiles.size() > 1 || withBaseline) && options.top > 0) return "--top takes one profile";
    if (options.top > 0 && options.svg.empty()) return "--top goes with --svg";
    std::string onStandardOutput;
    // Remembers the first output that goes to standard output and refuses the second. The outputs
    // come in table order, so "--json=- --csv=-" is reported as --csv and --json, whichever was
    // typed first.
    for (const NamedOutput& output : outputFiles(options)) {
        if (output.file != STANDARD_STREAM) continue;
        if (!onStandardOutput.empty())
            return onStandardOutput + " and " + output.option + " cannot both write standard output";
        onStandardOutput = output.option;
    }
    // The comparisons add up as 0 or 1. "--baseline=- -" counts one for the baseline and one for
    // the profile, and 2 is refused, because the first reader would leave nothing for the second.
    size_t fromStandardInput = options.baseline == STANDARD_STREAM;
    for (const std::string& profile : options.profiles) fromStandardInput += profile == STANDARD_STREAM;
    if (fromStandardInput > 1) return "standard input (-) can be read only once";
    return std::nullopt;
}

// Starts from fresh options, so that nothing taken from the words before the bad one is left
// beside the error.
ReportOptions refused(std::string why) {
    ReportOptions options;
    options.action = ReportOptions::Action::Usage;
    options.usageError = std::move(why);
    return options;
}

}  // namespace

ReportOptions parseReportOptions(const std::vector<std::string>& words) {
    ReportOptions options;
    // The action changes only through --help and --version, and the loop stops there with the
    // remaining words unread.
    for (size_t i = 0; i < words.size() && options.action == ReportOptions::Action::Report; ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            // The + 1 steps over the "--" itself. The words are added to the profiles named before
            // it, even those that begin with a dash.
            options.profiles.insert(options.profiles.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        // A lone "-" is too short to be an option and so becomes a profile, which stands for
        // standard input.
        if (word.size() < 2 || word[0] != '-') {
            options.profiles.push_back(word);
            continue;
        }
        std::string why;
        const OptionRow* row = nullptr;
        // Unset and empty differ: "--svg=" sets an empty value, which take refuses, while "--svg"
        // leaves it unset, and the next word is used.
        std::optional<std::string> value;  // given with the option's word
        if (word[1] == '-') {
            const size_t equals = word.find('=');
            // Without a "=", `equals` is npos, and npos - 2 is still far longer than a word, so
            // substr takes all that follows the dashes. For "--svg=a.svg" it is 5, and 3
            // characters are taken.
            row = findLong(std::string_view(word).substr(2, equals - 2), why);
            // Only the first "=" divides the word, so a file name may hold others: "--csv=a=b.csv"
            // gives "a=b.csv".
            if (row && equals != std::string::npos) value = word.substr(equals + 1);
        } else {
            // Short options, several to a word as in -hk: only -h has none.
            row = findShort(word[1]);
            // Only the letter after the dash is looked up. In "-hk" the k is never examined, since
            // -h ends the reading.
            if (!row) why = "unknown option -" + word.substr(1, 1);
            else if (word.size() > 2 && !row->value.empty()) value = word.substr(2);
        }
        if (!row) return refused(why);
        // Messages use the full name even if the user abbreviated it: "--bas" as the last word
        // gives "--baseline needs a value".
        const std::string spelled = row->shortName && word[1] != '-' ? std::string("-") + row->shortName : longName(*row);
        // Refuses "--wide=1" rather than setting the flag and dropping the 1.
        if (row->value.empty() && value && word[1] == '-') return refused(spelled + " takes no value");
        if (!row->value.empty() && !value) {
            if (i + 1 == words.size()) return refused(spelled + " needs a value");
            // The next word is the value whatever it looks like, so "--svg -" means standard
            // output and "--svg --csv" a file called "--csv". Advancing i keeps the loop from
            // reading that word again.
            value = words[++i];
        }
        // Options that take no value get an empty string, which flags ignore.
        if (std::optional<std::string> error = take(*row, options, value.value_or(""))) return refused(*error);
    }
    // Help and version need no profile, so they return before the check that would refuse a line
    // without one.
    if (options.action != ReportOptions::Action::Report) return options;
    if (std::optional<std::string> error = checkCombinations(options)) return refused(*error);
    return options;
}

// Walks the table and not the words, which makes the order independent of how the command was
// typed. An output given twice appears once, with its last file.
std::vector<NamedOutput> outputFiles(const ReportOptions& options) {
    std::vector<NamedOutput> outputs;
    for (const OptionRow& row : OPTIONS)
        if (row.output && !(options.*row.output).empty()) outputs.push_back({longName(row), options.*row.output});
    return outputs;
}

bool outputOnStandardOutput(const ReportOptions& options) {
    for (const NamedOutput& output : outputFiles(options))
        if (output.file == STANDARD_STREAM) return true;
    return false;
}

// Compares device and inode numbers, so a symbolic link, a hard link or another spelling of the
// path is recognised. It has to be called before an output is opened for writing, as opening may
// already empty the profile.
std::optional<std::string> outputOverProfile(const ReportOptions& options) {
    struct Input {
        std::string name;
        struct stat status;
    };
    std::vector<Input> inputs;
    // A copy, so that the baseline can be checked along with the profiles: it is read too and must
    // not be overwritten either.
    std::vector<std::string> profiles = options.profiles;
    if (!options.baseline.empty()) profiles.push_back(options.baseline);
    for (const std::string& profile : profiles) {
        Input input{profile, {}};
        // Standard input has no name to look up, so the open descriptor is asked. This finds the
        // file in a command such as "kelvra-report --csv=p - < p".
        const int read = profile == STANDARD_STREAM ? fstat(STDIN_FILENO, &input.status)
                                                    : stat(profile.c_str(), &input.status);
        // An input whose status cannot be had is left out, as there are no numbers to compare.
        if (read == 0) inputs.push_back(input);
    }
    for (const NamedOutput& output : outputFiles(options)) {
        struct stat status;
        // An output that does not exist yet cannot be one of the profiles.
        if (output.file == STANDARD_STREAM || stat(output.file.c_str(), &status) != 0) continue;
        for (const Input& input : inputs)
            if (input.status.st_dev == status.st_dev && input.status.st_ino == status.st_ino)
                return output.option + " " + output.file + " would overwrite the profile " +
                       (input.name == STANDARD_STREAM ? "on standard input" : input.name);
    }
    return std::nullopt;
}

const std::string& reportHelp() {
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string help = [] {
        std::string text(HELP_HEAD);
        // INDENT must hold as many spaces as COLUMN says, or the first line of a paragraph would
        // not line up with the others.
        constexpr size_t COLUMN = 17;  // where the paragraphs start
        constexpr std::string_view INDENT = "                 ";
        for (const OptionRow& row : OPTIONS) {
            std::string label = row.shortName ? std::string("-") + row.shortName + ", " : "";
            label += longName(row);
            if (!row.value.empty()) label.append(" ").append(row.value);
            // Two spaces lead and at least two must follow, hence the 4 below. "--svg FILE" has 10
            // characters: 14 fits in 17, and 5 spaces bring the text to column 17. "--baseline
            // BASE" has 15: 19 does not fit, so its paragraph starts on the next line.
            text += "  " + label;
            // A label too long for its column stands on a line of its own.
            text += label.size() + 4 <= COLUMN ? std::string(COLUMN - 2 - label.size(), ' ') : "\n" + std::string(INDENT);
            // The table's texts hold bare line breaks. Indenting after each one here keeps the
            // column out of the rows.
            for (char c : row.help) {
                text += c;
                if (c == '\n') text += INDENT;
            }
            text += '\n';
        }
        text += HELP_TAIL;
        return text;
    }();
    return help;
}

}  // namespace vemro
