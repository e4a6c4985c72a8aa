/*
 * Collects a process's whole status text, since a chunk may end mid-line, then scans it for one
 * label; a missing or malformed line gives no value rather than 0.
 */
#include "HighWater.h"

#include <string>

#include "Numbers.h"
#include "ReadChunks.h"

namespace vemro {

std::optional<long> parseHighWaterRss(std::string_view status) {
    constexpr std::string_view LABEL = "VmHWM:";
    for (size_t at = 0; at < status.size();) {
        const size_t newline = status.find('\n', at);
        const size_t lineEnd = newline == std::string_view::npos ? status.size() : newline;
        std::string_view line = status.substr(at, lineEnd - at);
        // Steps on before the label test, so that continue cannot loop on the same line.
        at = lineEnd + 1;
        if (!line.starts_with(LABEL)) continue;
        line.remove_prefix(LABEL.size());
        const size_t digits = line.find_first_not_of(" \t");
        if (digits == std::string_view::npos) return std::nullopt;
        line.remove_prefix(digits);
        const size_t end = line.find_first_not_of("0123456789");
        // "1234 kB" gives end 4 and the rest " kB"; a bare "1234" gives npos, which substr would
        // throw on, so the size stands in and the empty rest is refused.
        if (end == 0 || line.substr(end == std::string_view::npos ? line.size() : end) != " kB") return std::nullopt;
        return parseDecimal(line.substr(0, end));
    }
    return std::nullopt;
}

std::optional<long> readHighWaterRss(const ProcRoot& root, pid_t pid) {
    const std::string path = std::to_string(pid) + "/status";
    std::string text;
    if (!readChunks(root.fd(), path.c_str(), [&text](std::string_view chunk) { text.append(chunk); }))
        return std::nullopt;
    return parseHighWaterRss(text);
}

}  // namespace vemro
