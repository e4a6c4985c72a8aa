#include "Units.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <iterator>
#include <limits>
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

std::string formatUtc(long long epochUs) {
    const std::time_t seconds = static_cast<std::time_t>(epochUs / 1000000 - (epochUs % 1000000 < 0));
    const long long ms = (epochUs % 1000000 + 1000000) % 1000000 / 1000;
    std::tm utc{};
    char text[32];
    if (!gmtime_r(&seconds, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) return "?";
    char moment[48];
    std::snprintf(moment, sizeof moment, "%s.%03lld UTC", text, ms);
    return moment;
}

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

std::optional<double> parseSizeKb(std::string_view text) {
    // Digits first: from_chars would also take "nan" and "inf".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc()) return std::nullopt;
    std::string_view unit = text.substr(static_cast<size_t>(end - text.data()));
    const std::pair<std::string_view, double> UNITS[] = {
        {"", 1}, {"K", 1}, {"KiB", 1}, {"M", 1024}, {"MiB", 1024}, {"G", 1024.0 * 1024}, {"GiB", 1024.0 * 1024},
        {"T", 1024.0 * 1024 * 1024}, {"TiB", 1024.0 * 1024 * 1024}};
    auto known = std::find_if(std::begin(UNITS), std::end(UNITS), [&](const auto& u) {
        return std::equal(u.first.begin(), u.first.end(), unit.begin(), unit.end(),
                          [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
    });
    if (known == std::end(UNITS)) return std::nullopt;
    double kb = value * known->second;
    if (kb >= static_cast<double>(std::numeric_limits<long>::max())) return std::nullopt;
    return kb;
}

std::optional<long> parseSize(std::string_view text) {
    std::optional<double> kb = parseSizeKb(text);
    if (!kb) return std::nullopt;
    // A part of a kB counts as a whole one: a budget is never rounded to nothing.
    return static_cast<long>(std::ceil(*kb));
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
