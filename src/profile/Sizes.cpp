/*
 * Turns a size typed with an optional unit into kB. parseSizeKb does the reading and keeps the
 * fraction; parseSize takes its result and rounds it up, so both accept and refuse the same text.
 */
#include "Sizes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace vemro {

std::optional<double> parseSizeKb(std::string_view text) {
    // Digits first: from_chars would also take "nan" and "inf".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (error != std::errc()) return std::nullopt;
    // Whatever follows the number must be a unit in full: "5MB" and "5 M" match no entry, and the
    // fixed format leaves the "e3" of "1e3" here to be refused.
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
    // The largest long becomes 2^63 as a double where long has 64 bits, so >= refuses every value
    // that parseSize could not cast back.
    if (kb >= static_cast<double>(std::numeric_limits<long>::max())) return std::nullopt;
    return kb;
}

std::optional<long> parseSize(std::string_view text) {
    std::optional<double> kb = parseSizeKb(text);
    if (!kb) return std::nullopt;
    // A part of a kB counts as a whole one: a budget is never rounded to nothing.
    return static_cast<long>(std::ceil(*kb));
}

}  // namespace vemro
