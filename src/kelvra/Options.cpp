#include "Options.h"

#include <algorithm>

#include "ProcParse.h"

namespace vemro {
namespace {

bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The interval is converted as atoi does: the leading digits, or 0.
long long parseInterval(const std::string& text, std::vector<std::string>& warnings) {
    long long interval = std::max(0LL, parseLeadingInteger(text.c_str()));
    if (!isDigits(text))
        warnings.push_back("kelvra: -i " + quoted(text) + " is not a whole number of milliseconds: the interval is " +
                           std::to_string(interval) + " ms");
    return interval;
}

Options usage() {
    Options options;
    options.action = Options::Action::Usage;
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
    size_t word = 0;
    for (; word < words.size(); ++word) {
        const std::string& option = words[word];
        if (option == "--") {
            ++word;
            break;
        }
        if (option != "-o" && option != "-i") break;
        if (word + 1 == words.size()) return usage();  // no value, and so no command either
        const std::string& value = words[++word];
        if (option == "-o")
            options.outputFile = value;
        else
            options.interval = parseInterval(value, options.warnings);
    }
    if (word >= words.size()) return usage();
    options.command.assign(words.begin() + static_cast<long>(word), words.end());
    return options;
}

std::string usageLine(const std::string& program) {
    return "Usage: " + program + " [-o outputfile] [-i interval] <command>";
}

}  // namespace vemro
