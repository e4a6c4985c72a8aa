// The profiler's command line: options, then the command and its arguments.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vemro {

struct Options {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    std::optional<std::string> outputFile;  // none: standard output
    long long interval = 1000;              // ms between samples, never negative
    std::optional<pid_t> attach;            // -p: the running process to profile instead of a command
    std::optional<long long> durationMs;    // -d: the profile's length
    bool commandStatus = false;             // -e: exit with the command's status
    bool quiet = false;                     // -q: nothing of kelvra's own on the command's streams
    std::optional<long> memoryLimitKb;      // -m: the limit of the command's cgroup
    bool untilAdoptedEnd = false;           // -a: until the adopted processes have ended too
    bool noThreadRecords = false;           // -t: thread counts on the process records instead
    bool classic = false;                   // --classic: the first format's document, nothing added
    std::vector<std::string> command;
    // Usage: why the words are not a command line, or empty when there was
    // simply nothing to run.
    std::string usageError;
    // Run: what to say on standard error before starting.
    std::vector<std::string> warnings;
};

// Reads the words after the program's name. Options come first; "-o", "-i",
// "-p", "-d" and "-m" take the next word as their value, whatever it is. "--" or
// the first word that is not an option starts the command. Help and version
// are recognised only as the first word.
Options parseOptions(const std::vector<std::string>& words);

// The usage lines, for the program's invocation name, without a last newline.
std::string usageText(const std::string& program);

}  // namespace vemro
