// Numbers as people and the kernel write them, read once for every room:
// decimal figures, atoi's integers and durations in seconds, all saturating
// instead of overflowing; and times written back as exact seconds.
#pragma once

#include <charconv>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vemro {

namespace numbers {
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace numbers

// The leading decimal digits to a figure, saturating at LONG_MAX; none
// gives 0. Leading zeros are not octal.
inline long parseDecimal(std::string_view digits) {
    long value = 0;
    for (char c : digits) {
        if (!numbers::isDigit(c)) break;
        if (__builtin_mul_overflow(value, 10L, &value) || __builtin_add_overflow(value, c - '0', &value))
            return LONG_MAX;
    }
    return value;
}

// Like atoi: optional leading white space and sign, then the leading decimal
// digits; no digits give 0. Computed in 64 bits and saturating.
inline long long parseLeadingInteger(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    for (; numbers::isDigit(*text); ++text) {
        const int digit = *text - '0';
        if (__builtin_mul_overflow(value, 10LL, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value))
            return negative ? LLONG_MIN : LLONG_MAX;
    }
    return value;
}

// Seconds as digits with an optional fraction ("30", "0.5", ".5", "2."), in
// units of a 10^`decimals`th of a second (3: ms, 6: µs); the digits past
// those are dropped, and a value too large for 64 bits is LLONG_MAX. None
// for any other text: no sign, exponent, unit or white space.
inline std::optional<long long> parseSeconds(std::string_view text, int decimals) {
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
    auto digits = [](std::string_view part) {
        for (char c : part)
            if (!numbers::isDigit(c)) return false;
        return true;
    };
    if (!digits(whole) || !digits(fraction) || (whole.empty() && fraction.empty())) return std::nullopt;
    long long value = parseDecimal(whole);
    for (int place = 0; place < decimals; ++place) {
        const int digit = place < static_cast<int>(fraction.size()) ? fraction[static_cast<size_t>(place)] - '0' : 0;
        if (__builtin_mul_overflow(value, 10LL, &value) || __builtin_add_overflow(value, digit, &value))
            return LLONG_MAX;
    }
    return value;
}

// A whole number's decimal text, without a temporary string.
inline void appendDecimal(std::string& out, long value) {
    char text[24];
    const char* end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, static_cast<size_t>(end - text));
}

// Microseconds as exact seconds ("-1.500000"), without going through
// floating point; every value of `us` has its text, the most negative too.
inline void appendSeconds(std::string& out, long us) {
    const unsigned long magnitude = us < 0 ? 0UL - static_cast<unsigned long>(us) : static_cast<unsigned long>(us);
    char text[32];
    std::snprintf(text, sizeof text, "%s%lu.%06lu", us < 0 ? "-" : "", magnitude / 1000000, magnitude % 1000000);
    out += text;
}

}  // namespace vemro
