// What the reader's two parsers (the fast scanner of the writer's own lines
// and the XML parser) share, so that they read a document alike.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "Profile.h"

namespace vemro {

inline constexpr long PID_MAX = std::numeric_limits<pid_t>::max();

// Reads the decimal number at the start of `text`, with a minus sign only
// where allowed, into `value`: the bytes it takes, or 0 if there is none or
// it does not fit. A loop of its own, inline, rather than from_chars: it is
// the hottest part of reading a profile, and this is some times faster.
inline size_t readNumber(std::string_view text, bool allowNegative, long& value) {
    const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    if (sign && !allowNegative) return 0;
    // The magnitude may reach one more than LONG_MAX, for LONG_MIN.
    const unsigned long most = static_cast<unsigned long>(LONG_MAX) + sign;
    auto digitAt = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(text[at]) - '0'); };
    // Eighteen digits cannot reach it: only those after them are checked.
    const size_t safeEnd = std::min(text.size(), sign + 18);
    unsigned long magnitude = 0;
    size_t at = sign;
    for (; at < safeEnd && digitAt(at) <= 9; ++at) magnitude = magnitude * 10 + digitAt(at);
    for (; at < text.size() && digitAt(at) <= 9; ++at) {
        if (magnitude > (most - digitAt(at)) / 10) return 0;
        magnitude = magnitude * 10 + digitAt(at);
    }
    if (at == sign) return 0;
    value = sign ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
    return at;
}

// Decimal digits, with a minus sign only where allowed, and nothing else.
inline std::optional<long> parseNumber(std::string_view text, bool allowNegative) {
    long value = 0;
    if (text.empty() || readNumber(text, allowNegative, value) != text.size()) return std::nullopt;
    return value;
}

// Sets `record.process` from the records before it in its sample, and
// `record.thread` where the document says it by names alone: a document
// without the version mark (format 1) names a thread after its process, in
// braces; a later one marks it, and leaves out the figures that it repeats
// from its process, which this copies.
void findProcess(ProfileRecord& record, std::span<const ProfileRecord> earlier, int format);

}  // namespace vemro
