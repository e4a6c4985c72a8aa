/*
 * Turns the program's words into an Options value, or into a usage error that carries its reason.
 * parseOptions reads options until "--" or the first word that is not one, takes the rest as the
 * command, and only then checks which options go together. Values are converted on the way: a bad
 * interval merely adds a warning, while any other bad value ends the parse.
 */
#include "Options.h"

#include <algorithm>
#include <climits>

#include "Numbers.h"
#include "OutputName.h"
#include "Sizes.h"

namespace vemro {
namespace {

// The test for emptiness is needed because all_of is true of an empty text. A sign or a space
// fails, so "-5" and "+5" are not digits.
bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The interval is converted as atoi does: the leading digits, or 0.
long long parseInterval(const std::string& text, std::vector<std::string>& warnings) {
    // "250ms" gives 250 and "-5" gives 0, each with a warning that states the interval used.
    long long interval = std::max(0LL, parseLeadingInteger(text.c_str()));
    if (!isDigits(text))
        warnings.push_back("kelvra: -i " + quoted(text) + " is not a whole number of milliseconds: the interval is " +
                           std::to_string(interval) + " ms");
    return interval;
}

std::optional<pid_t> parsePid(const std::string& text) {
    if (!isDigits(text)) return std::nullopt;
    long value = parseDecimal(text);
    // The upper bound keeps the cast to pid_t from changing the number.
    if (value < 1 || value > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The options that take no value, and what each sets.
const std::pair<std::string_view, bool Options::*> FLAGS[] = {
    {"-e", &Options::commandStatus},  {"-q", &Options::quiet}, {"--classic", &Options::classic},
    {"-a", &Options::untilAdoptedEnd}, {"-t", &Options::noThreadRecords},
};

// Starts from fresh Options, so nothing parsed before the fault, warnings included, reaches the
// caller.
Options usageError(std::string why) {
    Options options;
    options.action = Options::Action::Usage;
    options.usageError = std::move(why);
    return options;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& words) {
    Options options;
    if (!words.empty()) {
        if (words[0] == "-h" || words[0] == "--help") {
            options.action = Options::Action::Help;
            return options;
        }
        if (words[0] == "--version") {
            options.action = Options::Action::Version;
            return options;
        }
    }
    // Declared outside the loop because its final value marks where the command starts.
    size_t word = 0;
    for (; word < words.size(); ++word) {
        const std::string& option = words[word];
        // Steps past the "--" itself, so that a command whose name begins with a dash can follow:
        // "-q -- -x" runs "-x".
        if (option == "--") {
            ++word;
            break;
        }
        if (auto flag = std::find_if(std::begin(FLAGS), std::end(FLAGS), [&](const auto& f) { return f.first == option; });
            flag != std::end(FLAGS)) {
            // Sets the member that the table entry points to; repeating a flag changes nothing.
            options.*flag->second = true;
            continue;
        }
        // Leaves `word` on the command's first word. An unknown option lands here too: "-q --help"
        // sets quiet and takes "--help" as the command.
        if (option != "-o" && option != "-i" && option != "-p" && option != "-d" && option != "-m") break;
        if (word + 1 == words.size()) return usageError("kelvra: " + option + " needs a value");
        // Moves onto the value; the loop's own step then passes it. A repeated option overwrites
        // the earlier value.
        const std::string& value = words[++word];
        if (option == "-o") {
            // The values are known once the run starts; the template's fault now.
            if (std::string error = expandOutputName(value, {}, 0, 0).error; !error.empty()) return usageError(error);
            options.outputFile = value;
        } else if (option == "-i") {
            options.interval = parseInterval(value, options.warnings);
        } else if (option == "-p") {
            options.attach = parsePid(value);
            if (!options.attach)
                return usageError("kelvra: -p needs a process id, a whole number above 0, not " + quoted(value));
        } else if (option == "-m") {
            options.memoryLimitKb = parseSize(value);
            if (!options.memoryLimitKb || *options.memoryLimitKb == 0)
                return usageError("kelvra: -m needs a size above 0, such as 400M or 2G, not " + quoted(value));
        } else {
            // Only -d is left here, because the test above let no other option through. An option
            // added to that test needs its own branch before this one.
            options.durationMs = parseSeconds(value, 3);
            if (!options.durationMs)
                return usageError("kelvra: -d needs a number of seconds, such as 30 or 0.5, not " + quoted(value));
        }
    }
    options.command.assign(words.begin() + static_cast<long>(word), words.end());
    // Checked after the loop, since options may come in any order: "-e -p 5" and "-p 5 -e" are
    // refused alike.
    if (options.attach && !options.command.empty())
        return usageError("kelvra: -p profiles a running process and takes no command");
    if (options.attach && options.commandStatus)
        return usageError("kelvra: -e needs a command: only a process's parent learns its exit status");
    if (options.attach && options.untilAdoptedEnd)
        return usageError("kelvra: -a needs a command: kelvra adopts only the descendants of a command it runs");
    if (options.attach && options.memoryLimitKb)
        return usageError("kelvra: -m needs a command: a running process stays in its own cgroup");
    // The empty reason tells the caller that there was simply nothing to run.
    if (!options.attach && options.command.empty()) return usageError("");
    return options;
}

// The second form omits -m, -a and -e, which parseOptions refuses together with -p; the two must
// change together.
std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [-o outputfile] [-i interval] [-d seconds] [-m size] [-a] [-e] [-q] [-t] [--classic] [--] <command> "
           "[args...]\n"
           "       " + program + " [-o outputfile] [-i interval] [-d seconds] [-q] [-t] [--classic] -p pid";
}

}  // namespace vemro
