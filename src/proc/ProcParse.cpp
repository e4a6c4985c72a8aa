#include "ProcParse.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <climits>

#include "Saturating.h"

namespace vemro {
namespace {

// One smaps label and the figure that its lines add up to.
struct Pattern {
    std::string_view label;
    Figure figure;
    boost::regex line;  // the whole line: label, colon, digits, "kB"
};

// Built once from the table: compiling a pattern costs more than matching a
// whole file.
const std::vector<Pattern>& patterns() {
    static const std::vector<Pattern> compiled = [] {
        std::vector<Pattern> all;
        for (const FigureRow& row : FIGURES)
            for (std::string_view label : row.smapsLabels)
                if (!label.empty())
                    all.push_back({label, row.figure, boost::regex(std::string(label) + R"(:\s*(\d+)\s*kB)")});
        return all;
    }();
    return compiled;
}

using numbers::isDigit;
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next run of characters other than white space, taken off the front of
// `text` with the white space before it; empty at the end.
std::string_view nextWord(std::string_view& text) {
    size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && !isSpace(text[end])) ++end;
    std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

// Adds the figure of `text` to `total` if the whole line matches `re`.
void addIfMatch(const boost::regex& re, std::string_view text, long& total) {
    boost::cmatch match;
    if (boost::regex_match(text.data(), text.data() + text.size(), match, re))
        total = addSaturated(total, parseDecimal({match[1].first, static_cast<size_t>(match.length(1))}));
}

}  // namespace

void SmapsParser::line(std::string_view text) {
    // A line is matched as a C string: it ends at its first NUL.
    text = text.substr(0, text.find('\0'));
    // Only lines that begin with a label and its colon can match; the regex
    // decides the rest. This keeps the expressions off the other lines.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return;
    for (const Pattern& pattern : patterns())
        if (pattern.label == text.substr(0, colon)) return addIfMatch(pattern.line, text, mTotals[pattern.figure]);
}

void SmapsParser::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        size_t end = chunk.find('\n');
        if (end == std::string_view::npos) {
            mPartial.append(chunk);
            return;
        }
        if (mPartial.empty()) {
            line(chunk.substr(0, end));
        } else {
            mPartial.append(chunk.substr(0, end));
            line(mPartial);
            mPartial.clear();
        }
        chunk.remove_prefix(end + 1);
    }
}

Figures SmapsParser::finish() {
    if (!mPartial.empty()) {
        line(mPartial);
        mPartial.clear();
    }
    Figures totals = mTotals;
    mTotals = Figures::zero();
    return totals;
}

Figures parseSmaps(std::string_view text) {
    SmapsParser parser;
    parser.feed(text);
    return parser.finish();
}

bool parseStatm(std::string_view text, long& totalPages) {
    if (text.empty() || !isDigit(text[0])) return false;
    totalPages = parseDecimal(text);
    return true;
}

long parseGateArea(std::string_view smaps) {
    size_t header = smaps.find(" [vsyscall]\n");
    if (header == std::string_view::npos) return 0;
    // Every mapping's lines begin with its Size.
    size_t size = smaps.find("\nSize:", header);
    if (size == std::string_view::npos) return 0;
    std::string_view line = smaps.substr(size + 1);
    return parseSmaps(line.substr(0, line.find('\n')))[Figure::Size];
}

std::string parseCommandLine(std::string_view text) {
    text = text.substr(0, COMMAND_LINE_MAX);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::string line(text);
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

pid_t parseEntryId(const char* name) {
    if (!isDigit(*name)) return 0;
    long value = parseDecimal(name);
    return value > INT_MAX ? 0 : static_cast<pid_t>(value);
}

void parseChildren(std::string_view text, std::vector<pid_t>& ids) {
    while (!text.empty()) {
        std::string_view word = nextWord(text);
        long id = std::all_of(word.begin(), word.end(), isDigit) ? parseDecimal(word) : 0;
        if (id > 0 && id <= INT_MAX) ids.push_back(static_cast<pid_t>(id));
    }
}

bool parseStat(std::string_view text, StatFields& out) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    out.name.assign(text.substr(open + 1, std::min<size_t>(close - open - 1, 15)));

    // After the name: " S ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice num_threads ..."
    std::string_view rest = text.substr(close + 1);
    auto nextField = [&rest] { return nextWord(rest); };
    std::string_view state = nextField();  // (3) state
    if (state.empty()) return false;
    out.state = state[0];
    std::string_view ppid = nextField();    // (4) ppid
    bool negative = ppid.starts_with('-');
    if (negative) ppid.remove_prefix(1);
    if (ppid.empty() || !isDigit(ppid[0])) return false;
    long parent = parseDecimal(ppid);
    if (parent > INT_MAX) return false;
    out.ppid = static_cast<pid_t>(negative ? -parent : parent);

    auto number = [](std::string_view field) { return !field.empty() && isDigit(field[0]) ? parseDecimal(field) : -1; };
    for (int field = 5; field < 20; ++field) nextField();
    out.threads = number(nextField());  // (20) num_threads
    nextField();                        // (21) itrealvalue
    out.startTime = number(nextField());  // (22) starttime
    return true;
}

}  // namespace vemro
