#include "Options.h"

#include <algorithm>

#include "ProcParse.h"

namespace vemro {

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
    for (; word < words.size() && (words[word] == "-o" || words[word] == "-i"); word += 2) {
        if (word + 1 == words.size()) continue;  // no value, and so no command either
        if (words[word] == "-o")
            options.outputFile = words[word + 1];
        else
            options.interval = std::max(0LL, parseLeadingInteger(words[word + 1].c_str()));
    }
    if (word >= words.size()) {
        options.action = Options::Action::Usage;
        return options;
    }
    options.command.assign(words.begin() + static_cast<long>(word), words.end());
    return options;
}

std::string usageLine(const std::string& program) {
    return "Usage: " + program + " [-o outputfile] [-i interval] <command>";
}

}  // namespace vemro
