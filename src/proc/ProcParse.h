// Parsers for the texts that the kernel serves under /proc. They take text or a
// stream, never a path, so that tests feed them fixture texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "Figures.h"
#include "Numbers.h"

namespace vemro {

// Sums, for each figure of FIGURES, the smaps lines of its labels (Size, Rss,
// Pss, Private_Clean and Private_Dirty for Uss, Swap). A line counts only
// when it is exactly the label, its colon, optional white space, decimal
// digits, optional white space and "kB"; every other line is ignored. The
// text may be fed in chunks of any size; lines may straddle chunks. Every
// figure starts at 0.
class SmapsParser {
public:
    void feed(std::string_view chunk);
    // Takes a last line that has no newline and returns the sums.
    Figures finish();

private:
    void line(std::string_view text);

    std::string mPartial;  // a line cut by the end of a chunk
    Figures mTotals = Figures::zero();
};

// Also reads a smaps_rollup text: its lines are the kernel's own totals over
// every mapping (it has no Size line, so Size stays 0).
Figures parseSmaps(std::string_view text);

// The first field of /proc/[pid]/statm: the address space's size in pages.
// False when the text does not begin with a number.
bool parseStatm(std::string_view text, long& totalPages);

// The Size, in kB, of the gate area in a smaps text: the page that the kernel
// lists in every address space's smaps but does not count in statm (the
// [vsyscall] page on x86-64). 0 when the text lists none.
long parseGateArea(std::string_view smaps);

// What a sample needs of /proc/[pid]/stat.
struct StatFields {
    std::string name;   // raw bytes between the first "(" and the last ")", at most 15
    char state = 0;     // field 3: its first letter (Z for a zombie)
    pid_t ppid = 0;     // field 4
    long threads = -1;  // field 20; -1 when the text stops before it
    long startTime = -1;  // field 22, in clock ticks since boot; -1 when the text stops before it
};

// The name may hold any byte, ")" and spaces included, so it is taken between
// the first "(" and the last ")"; the fields after it are read from there.
// False when there is no "(...)" or no state and parent id after it.
bool parseStat(std::string_view text, StatFields& out);

// The ids of a /proc/[pid]/task/[tid]/children text ("812 813 "), appended
// to `ids` in the order given. Words that are not ids are passed over.
void parseChildren(std::string_view text, std::vector<pid_t>& ids);

// The most of a command line that a profile keeps, in bytes.
inline constexpr size_t COMMAND_LINE_MAX = 4096;

// A /proc/[pid]/cmdline text (each word ended by a NUL) as one line: the
// words joined by single spaces, raw bytes, at most COMMAND_LINE_MAX of
// them. A process that rewrote its arguments may leave one word without its
// NUL, or NULs of its own; each NUL but the last ones becomes a space. Empty
// for a kernel thread or a zombie, whose text is empty.
std::string parseCommandLine(std::string_view text);

// The id that a /proc or task directory entry names, or 0 if its name does
// not start with a digit or the number is out of pid_t's range.
pid_t parseEntryId(const char* name);

}  // namespace vemro
