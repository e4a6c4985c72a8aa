/*
 * Builds the output file's name from a pattern whose % signs stand for facts of the run.
 * launcherEnvironment collects the variables that are set, runPlace picks the rank and job from
 * such a map, and expandOutputName fills the pattern in. A faulty pattern gives an empty name and
 * a reason, which lets parseOptions check it before those facts are known.
 */
#include "OutputName.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vemro {
namespace {

// A value as one component of the path.
std::string component(std::string value) {
    // "a/b" becomes "a_b", so a value cannot add a directory level to the path.
    std::replace(value.begin(), value.end(), '/', '_');
    return value;
}

std::string utcStamp(std::time_t start) {
    std::tm utc{};
    char text[32];
    // A start of 0 gives "19700101T000000Z"; a time that cannot be converted gives an empty text.
    if (!gmtime_r(&start, &utc) || std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0) return "";
    return text;
}

}  // namespace

RunPlace runPlace(std::string host, const std::map<std::string, std::string>& environment) {
    RunPlace place{std::move(host), "", ""};
    for (std::string_view variable : RANK_VARIABLES)
        if (auto found = environment.find(std::string(variable)); found != environment.end()) {
            // The first variable in the list's order wins, even if its value is empty.
            place.rank = found->second;
            break;
        }
    if (auto found = environment.find(std::string(JOB_VARIABLE)); found != environment.end()) place.job = found->second;
    return place;
}

std::map<std::string, std::string> launcherEnvironment() {
    std::map<std::string, std::string> set;
    auto take = [&](std::string_view variable) {
        const std::string name(variable);
        // Unset variables stay out of the map, so that runPlace goes on to the next one.
        if (const char* value = std::getenv(name.c_str())) set[name] = value;
    };
    for (std::string_view variable : RANK_VARIABLES) take(variable);
    take(JOB_VARIABLE);
    return set;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is withheld and stays zero, so even a truncated name is terminated.
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

OutputName expandOutputName(std::string_view pattern, const RunPlace& place, pid_t pid, std::time_t start) {
    OutputName out;
    for (size_t at = 0; at < pattern.size(); ++at) {
        if (pattern[at] != '%') {
            out.name += pattern[at];
            continue;
        }
        // Steps onto the letter after the %: with host "n1" and pid 42, "%h-%p" becomes "n1-42".
        if (++at == pattern.size())
            return {"", "kelvra: -o " + std::string(pattern) + ": ends with a lone %; write %% for a per cent sign"};
        switch (pattern[at]) {
            case 'h': out.name += component(place.host); break;
            case 'p': out.name += std::to_string(pid); break;
            case 'r': out.name += component(place.rank); break;
            case 'j': out.name += component(place.job); break;
            case 't': out.name += utcStamp(start); break;
            case '%': out.name += '%'; break;
            default:
                return {"", "kelvra: -o " + std::string(pattern) + ": %" + pattern[at] +
                                " names nothing (%h host, %p pid, %r rank, %j job, %t start time, %% a per cent sign)"};
        }
    }
    return out;
}

}  // namespace vemro
