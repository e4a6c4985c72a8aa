// The profile document's text. Every function appends to a buffer, so that a
// sample is composed whole and reaches the output in one write.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vemro {

class Process;

inline constexpr std::string_view PROFILE_END = "</profile>\n";

// Appends a process name as XML character data: markup characters as
// entities, tab, newline and carriage return as character references, and
// every other control character or byte that is not valid UTF-8 as U+FFFD.
void appendEscapedName(std::string& out, std::string_view name);

// The declaration and the profile start line.
void appendProfileStart(std::string& out, pid_t mainPid);

// One sample: its start line, one line per record (asking each record for
// its figures), and its end line.
void appendSample(std::string& out, long timeUs, const std::vector<Process*>& records);

}  // namespace vemro
