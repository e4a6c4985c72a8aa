#include "Units.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

namespace vemro {
namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::string formatSize(long kb, bool exactKb) {
    constexpr long MIB = 1024, GIB = 1024 * MIB, TIB = 1024 * GIB;
    if (exactKb || std::labs(kb) < MIB) return std::to_string(kb) + " kB";
    if (std::labs(kb) < GIB) return format("%.1f MiB", static_cast<double>(kb) / MIB);
    if (std::labs(kb) < TIB) return format("%.2f GiB", static_cast<double>(kb) / GIB);
    return format("%.2f TiB", static_cast<double>(kb) / TIB);
}

std::string formatSeconds(long us) { return format("%.2f s", static_cast<double>(us) / 1e6); }

std::string formatRate(double kbPerMinute, bool exactKb) {
    constexpr double MIB = 1024, GIB = 1024 * 1024;
    if (exactKb || std::fabs(kbPerMinute) < MIB) return format("%.1f kB/min", kbPerMinute);
    if (std::fabs(kbPerMinute) < GIB) return format("%.1f MiB/min", kbPerMinute / MIB);
    return format("%.2f GiB/min", kbPerMinute / GIB);
}

std::string formatPercent(double percent, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%+.*f%%", decimals, percent);
    return text;
}

std::optional<double> parseRate(std::string_view text) {
    const std::pair<std::string_view, double> PER[] = {{"/s", 60}, {"/min", 1}, {"/h", 1.0 / 60}};
    for (const auto& [unit, perMinute] : PER) {
        if (!text.ends_with(unit)) continue;
        std::optional<double> kb = parseSizeKb(text.substr(0, text.size() - unit.size()));
        if (!kb) return std::nullopt;
        return *kb * perMinute;
    }
    return std::nullopt;
}

std::string printableName(const std::string& name) {
    if (name.empty()) return "(no name)";
    std::string text;
    for (char c : name) {
        switch (c) {
            case '\t': text += "\\t"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            case '\\': text += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
                    text += escaped;
                } else {
                    text += c;
                }
        }
    }
    return text;
}

std::string processLabel(const std::string& name, pid_t pid) {
    return printableName(name) + " (" + std::to_string(pid) + ")";
}

}  // namespace vemro
