// The profile document's text. Every function appends to a buffer, so that a
// sample is composed whole and reaches the output in one write.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vemro {

class Process;
class ProcRoot;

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

// The profiler's whole sample of the process `command`'s tree: a table that
// holds thread records for that tree alone, the tree's records in pre-order,
// and the sample's text, timed by `sampleTime` once the tree is collected.
// With no such process the sample has no process lines.
void appendTreeSample(std::string& out, const ProcRoot& root, pid_t command, const std::function<long()>& sampleTime);

}  // namespace vemro
