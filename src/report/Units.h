// Memory sizes, times and names as the report prints them, and sizes as it
// reads them. Sizes are kB
// throughout; K, M, G and T are binary (KiB, MiB, GiB, TiB).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "Sizes.h"

namespace vemro {

// "512 kB", "24.3 MiB", "1.25 GiB", "2.00 TiB"; with `exactKb`, always "24883 kB".
std::string formatSize(long kb, bool exactKb);

// "2.10 s": seconds with two decimals.
std::string formatSeconds(long us);

// A wall-clock moment in microseconds since the epoch, as
// "2026-12-21 13:51:22.412 UTC".
std::string formatUtc(long long epochUs);

// "1.2 MiB/min"; with `exactKb`, always in kB.
std::string formatRate(double kbPerMinute, bool exactKb);

// "+10.4%", "-3.0%"; "+9.953%" with 3 decimals.
std::string formatPercent(double percent, int decimals = 1);

// A size per second, minute or hour, such as "1M/min", "512K/s" or "2G/h",
// in kB per minute. Empty if not a rate.
std::optional<double> parseRate(std::string_view text);

// A name (a process's, a file's) as it can stand in a column or a label:
// control characters and bytes that are not UTF-8 as C escapes, and
// "(no name)" for an empty one.
std::string printableName(const std::string& name);

// The columns that a UTF-8 text takes on a terminal: two for a wide
// character (CJK, emoji), none for a combining mark.
size_t displayWidth(std::string_view text);
// `text` if it takes at most `columns`, else its start, in whole characters,
// and an ellipsis, in `columns` at most.
std::string cutToWidth(std::string_view text, size_t columns);

// A process as the report names it: "name (pid)".
std::string processLabel(const std::string& name, pid_t pid);

}  // namespace vemro
