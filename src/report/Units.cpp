/*
 * Turns sizes, times, rates and names into report text, and parses rates into kB per minute. Sizes
 * and rates choose their unit by magnitude and share format() for the digits. displayWidth() and
 * cutToWidth() both walk a text through firstCharacter(), which looks each code point up in two
 * range tables, so measuring and cutting agree on the columns of a character.
 */
#include "Units.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <utility>

#include "Text.h"

namespace vemro {
namespace {

// The pattern must hold exactly one conversion, for a double; snprintf cuts a result longer than
// 63 characters.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::string formatSize(long kb, bool exactKb) {
    constexpr long MIB = 1024, GIB = 1024 * MIB, TIB = 1024 * GIB;
    // The absolute value chooses the unit, so a negative difference scales like a positive one:
    // 1023 stays "1023 kB", 24883 / 1024 gives "24.3 MiB", and -24883 gives "-24.3 MiB".
    if (exactKb || std::labs(kb) < MIB) return std::to_string(kb) + " kB";
    if (std::labs(kb) < GIB) return format("%.1f MiB", static_cast<double>(kb) / MIB);
    if (std::labs(kb) < TIB) return format("%.2f GiB", static_cast<double>(kb) / GIB);
    return format("%.2f TiB", static_cast<double>(kb) / TIB);
}

std::string formatSeconds(long us) { return format("%.2f s", static_cast<double>(us) / 1e6); }

std::string formatUtc(long long epochUs) {
    // Division truncates toward zero, so a moment before the epoch with a fraction needs one
    // second less, and its remainder is made positive below. For -1 this gives second -1 and 999
    // ms: 1969-12-31 23:59:59.999. Milliseconds are truncated, not rounded, so they never reach
    // 1000.
    const std::time_t seconds = static_cast<std::time_t>(epochUs / 1000000 - (epochUs % 1000000 < 0));
    const long long ms = (epochUs % 1000000 + 1000000) % 1000000 / 1000;
    std::tm utc{};
    char text[32];
    // gmtime_r fails when the year does not fit its field; the caller then gets "?" and no error.
    if (!gmtime_r(&seconds, &utc) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 0) return "?";
    char moment[48];
    std::snprintf(moment, sizeof moment, "%s.%03lld UTC", text, ms);
    return moment;
}

std::string formatRate(double kbPerMinute, bool exactKb) {
    constexpr double MIB = 1024, GIB = 1024 * 1024;
    // Unlike formatSize(), the smallest unit keeps a decimal, because a rate is a fraction: 0.5
    // prints as "0.5 kB/min".
    if (exactKb || std::fabs(kbPerMinute) < MIB) return format("%.1f kB/min", kbPerMinute);
    if (std::fabs(kbPerMinute) < GIB) return format("%.1f MiB/min", kbPerMinute / MIB);
    return format("%.2f GiB/min", kbPerMinute / GIB);
}

std::string formatPercent(double percent, int decimals) {
    char text[64];
    // The plus flag writes the sign of a rise too, and the asterisk takes the precision from
    // `decimals`.
    std::snprintf(text, sizeof text, "%+.*f%%", decimals, percent);
    return text;
}

std::optional<double> parseRate(std::string_view text) {
    const std::pair<std::string_view, double> PER[] = {{"/s", 60}, {"/min", 1}, {"/h", 1.0 / 60}};
    for (const auto& [unit, perMinute] : PER) {
        // No unit is the ending of another, so at most one matches and the order of the table does
        // not matter. "512K/s" becomes 512 * 60 = 30720 kB per minute; a size without a unit of
        // time is not a rate.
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
    std::string_view rest = name;
    while (!rest.empty()) {
        const unsigned char c = static_cast<unsigned char>(rest[0]);
        char32_t code = 0;
        // One byte is consumed unless a whole UTF-8 character is copied. U+0085, the bytes C2 85,
        // is a control character, so C2 is escaped alone and 85, now part of nothing, is escaped
        // in the next round.
        size_t used = 1;
        switch (c) {
            case '\t': text += "\\t"; break;
            case '\n': text += "\\n"; break;
            case '\r': text += "\\r"; break;
            // Doubled, so that a backslash in the name cannot be taken for the start of an escape
            // written here.
            case '\\': text += "\\\\"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    text += static_cast<char>(c);
                } else if (size_t length = c >= 0x80 ? decodeUtf8(rest, code) : 0;
                           length && !(code >= 0x80 && code <= 0x9F)) {
                    text.append(rest.substr(0, length));
                    used = length;
                } else {
                    // A control character, or a byte that is not part of a
                    // character (a file name's may be any): its value.
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                    text += escaped;
                }
        }
        rest.remove_prefix(used);
    }
    return text;
}

namespace {

// Where a character takes no column (combining marks, joiners, variation
// selectors) or two (East Asian wide and full-width forms, emoji), after
// Markus Kuhn's wcwidth and Unicode's East Asian Width table.
struct CodeRange {
    char32_t first, last;
};
constexpr CodeRange ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};
// Both tables must stay sorted and free of overlaps, since within() searches them by halves.
constexpr CodeRange DOUBLE_WIDTH[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F3},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},
    {0x26FA, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
    {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

bool within(const CodeRange* begin, const CodeRange* end, char32_t code) {
    // Finds the first range that does not end before the code, the only one that can contain it.
    // For 0x0400 in ZERO_WIDTH that is 0x0483 to 0x0489, which starts too late, so the answer is
    // no.
    const CodeRange* range = std::lower_bound(begin, end, code, [](const CodeRange& r, char32_t c) { return r.last < c; });
    return range != end && range->first <= code;
}

// The columns of the character that `text` begins with, and its bytes.
std::pair<size_t, size_t> firstCharacter(std::string_view text) {
    char32_t code = 0;
    const size_t length = decodeUtf8(text, code);
    // ASCII, or a byte that is not part of a character
    if (length == 0) return {1, 1};
    if (within(std::begin(DOUBLE_WIDTH), std::end(DOUBLE_WIDTH), code)) return {2, length};
    return {within(std::begin(ZERO_WIDTH), std::end(ZERO_WIDTH), code) ? 0 : 1, length};
}

}  // namespace

size_t displayWidth(std::string_view text) {
    size_t columns = 0;
    while (!text.empty()) {
        const auto [width, length] = firstCharacter(text);
        columns += width;
        // The length is at least 1 even for a stray byte, so the loop ends on malformed text too.
        text.remove_prefix(length);
    }
    return columns;
}

std::string cutToWidth(std::string_view text, size_t columns) {
    if (displayWidth(text) <= columns) return std::string(text);
    std::string_view rest = text;
    size_t used = 0;
    // Room for the ellipsis, and the marks that combine with the last character kept.
    while (!rest.empty()) {
        const auto [width, length] = firstCharacter(rest);
        // The 1 is the ellipsis's column. "abcdef" in 4 columns keeps "abc", as "d" would need 3 +
        // 1 + 1 = 5. A wide character that does not fit is dropped whole, so the result may be a
        // column short.
        if (used + width + 1 > columns) break;
        used += width;
        rest.remove_prefix(length);
    }
    return std::string(text.substr(0, text.size() - rest.size())) + "\u2026";
}

std::string processLabel(const std::string& name, pid_t pid) {
    // The name is escaped first, so a line break in it cannot split the label; an empty one gives
    // "(no name) (42)" for pid 42.
    return printableName(name) + " (" + std::to_string(pid) + ")";
}

}  // namespace vemro
