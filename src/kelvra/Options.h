// The profiler's command line: options, then the command and its arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemro {

struct Options {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    std::optional<std::string> outputFile;  // none: standard output
    long long interval = 1000;  // ms between samples, never negative
    std::vector<std::string> command;
    // Run: what to say on standard error before starting.
    std::vector<std::string> warnings;
};

// Reads the words after the program's name. Options come first, each with
// its value, whatever that word is; "--" or the first word that is not an
// option starts the command. Help and version are recognised only as the
// first word.
Options parseOptions(const std::vector<std::string>& words);

// The usage line, for the program's invocation name.
std::string usageLine(const std::string& program);

}  // namespace vemro
