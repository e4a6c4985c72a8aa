/*
 * Turns profile structures into the XML text that the reader parses back, by appending to a string
 * the caller owns; nothing is kept between calls. A document is one start, then samples and marks,
 * then the end, and the caller keeps that order. Small helpers build attributes and one-line
 * elements, and the functions for the document's parts combine them. Classic mode leaves out
 * whatever the first format lacks, while Current mode also writes facts that may be unknown, an
 * unknown one as a missing attribute. The two time functions convert between epoch microseconds
 * and the text of the start attribute.
 */
#include "ProfileWriter.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#include "Text.h"

namespace vemro {
namespace {

template <typename Number>
void appendNumber(std::string& out, Number value) {
    // Enough for any 64-bit integer, whose longest text has 20 characters, so the result's error
    // code needs no check. to_chars writes no terminating null, hence the append up to result.ptr.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// ` name="value"`, the value a number or escaped text.
template <typename Value>
void appendAttribute(std::string& out, std::string_view name, const Value& value) {
    out += ' ';
    out += name;
    out += "=\"";
    if constexpr (std::is_arithmetic_v<Value>)
        appendNumber(out, value);
    else
        appendXmlText(out, value);
    out += '"';
}

// An unknown value leaves no attribute, so the reader can tell it from a known 0.
template <typename Number>
void appendKnown(std::string& out, std::string_view name, const std::optional<Number>& value) {
    if (value) appendAttribute(out, name, *value);
}

// An empty string is left out; the reader gives an empty string for a missing attribute, so both
// sides agree.
void appendKnown(std::string& out, std::string_view name, const std::string& value) {
    if (!value.empty()) appendAttribute(out, name, value);
}

// A phase's charged peak, its name saying whether it is the phase's own or
// the peak since the start, so that no reader takes the one for the other.
void appendPhasePeak(std::string& out, const std::string& prefix, const std::optional<PhasePeak>& peak) {
    // With the prefix "last_phase_", a peak of 2048 since the start becomes
    // last_phase_charged_since_start="2048".
    if (peak) appendAttribute(out, prefix + (peak->sinceStart ? "charged_since_start" : "charged_peak"), peak->kb);
}

// `<element attributes>text</element>` on a line of its own.
template <typename Attributes>
void appendElement(std::string& out, std::string_view element, std::string_view text, Attributes attributes) {
    out += '<';
    out += element;
    // The callback runs while the start tag is still open, so it must append only attributes, and
    // to this same string.
    attributes();
    out += '>';
    appendXmlText(out, text);
    out += "</";
    out += element;
    out += ">\n";
}

// A record's figures: the first format's in every record, 0 where the
// memory could not be read; the others where known, but not for a thread,
// which repeats its process's figures, nor for an unreadable record.
void appendFigures(std::string& out, const ProfileRecord& record, DocumentMode mode) {
    for (const FigureRow& row : FIGURES) {
        // Classic figures are written for threads too: the reader requires them and refuses a
        // record without them.
        if (row.classic)
            appendAttribute(out, row.attribute, record.unreadable ? 0 : record.figures[row.figure]);
        else if (mode == DocumentMode::Current && !record.thread && !record.unreadable &&
                 record.figures.has(row.figure))
            appendAttribute(out, row.attribute, record.figures[row.figure]);
    }
}

void appendProcessInfo(std::string& out, const ProcessInfo& info) {
    appendElement(out, "proc", info.commandLine, [&] {
        appendAttribute(out, "pid", info.pid);
        appendAttribute(out, "ppid", info.ppid);
        appendKnown(out, "start", info.startUs);
    });
}

}  // namespace

// One microsecond before the epoch, -1, divides into 0 seconds and -1 micros, which becomes -1 and
// 999999: 1969-12-31T23:59:59.999999Z. The result is empty if gmtime_r cannot represent the time.
std::string utcTime(long long epochUs) {
    // Floored, so that a time before the epoch still has microseconds from 0 to 999999.
    long long seconds = epochUs / 1000000, micros = epochUs % 1000000;
    if (micros < 0) {
        seconds -= 1;
        micros += 1000000;
    }
    const time_t t = static_cast<time_t>(seconds);
    tm utc{};
    if (!gmtime_r(&t, &utc)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900LL, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
    return text;
}

std::optional<long long> parseUtcTime(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    char micros[7] = {};
    // sscanf needs a terminating null, which a string_view does not promise.
    const std::string copy(text);
    // %n stores its count only once the Z has matched, so used stays 0 when the Z is missing; 27
    // means the whole text was consumed.
    if (text.size() != 27 || std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6[0-9]Z%n", &year, &month, &day, &hour,
                                         &minute, &second, micros, &used) != 7 || used != 27)
        return std::nullopt;
    // Second 60 allows for a leap second; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    tm utc{};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    return static_cast<long long>(timegm(&utc)) * 1000000 + std::atoll(micros);
}

void appendProfileStart(std::string& out, const ProfileStart& start, DocumentMode mode) {
    // An XML declaration is valid only at the very start of a document, so nothing may be appended
    // before this.
    out += "<?xml version=\"1.0\"?>\n<profile";
    appendAttribute(out, "main", start.mainPid);
    if (mode == DocumentMode::Current) {
        appendAttribute(out, "format", CURRENT_FORMAT);
        appendKnown(out, "kelvra", start.kelvraVersion);
        appendKnown(out, "interval", start.intervalMs);
        appendKnown(out, "host", start.host);
        // Should utcTime return an empty text, the reader takes the empty start as none.
        if (start.startEpochUs) appendAttribute(out, "start", utcTime(*start.startEpochUs));
        appendKnown(out, "rank", start.rank);
        appendKnown(out, "job", start.job);
    }
    out += ">\n";
}

void appendSample(std::string& out, const ProfileSample& sample, DocumentMode mode) {
    const bool current = mode == DocumentMode::Current;
    // Process facts go before the sample's tag: the reader gathers them for the next sample it
    // meets, and fails on a proc element inside one.
    if (current)
        for (const ProcessInfo& info : sample.newProcesses) appendProcessInfo(out, info);
    out += "<memprof";
    appendAttribute(out, "time", sample.timeUs);
    if (current && sample.changed) out += " changed=\"1\"";
    out += ">\n";
    for (const ProfileRecord& record : sample.records) {
        appendElement(out, "process", record.name, [&] {
            appendAttribute(out, "pid", record.pid);
            appendFigures(out, record, mode);
            if (current && record.thread) out += " thread=\"1\"";
            if (current && record.unreadable) out += " unreadable=\"1\"";
            if (current) appendKnown(out, "threads", record.threads);
        });
    }
    // The newline counts: in an input that ends without it, the reader drops this line as cut, and
    // the sample with it.
    out += "</memprof>\n";
}

void appendMark(std::string& out, const ProfileMark& mark, DocumentMode mode) {
    if (mode == DocumentMode::Classic) return;
    appendElement(out, "mark", mark.text, [&] {
        appendAttribute(out, "time", mark.timeUs);
        // A pid of 0 is left out, and the reader gives 0 for a missing one.
        if (mark.pid != 0) appendAttribute(out, "pid", mark.pid);
        appendPhasePeak(out, "", mark.chargedPeak);
    });
}

// Must come last, since the reader hands out nothing that follows the profile's end.
void appendProfileEnd(std::string& out, const ProfileEnd& end, DocumentMode mode) {
    appendEndFacts(out, end, mode);
    out += PROFILE_END;
}

void appendEndFacts(std::string& out, const ProfileEnd& end, DocumentMode mode) {
    if (mode == DocumentMode::Current) {
        for (const OomKill& kill : end.oomKills)
            appendElement(out, "oom", kill.name, [&] {
                appendAttribute(out, "time", kill.timeUs);
                appendAttribute(out, "pid", kill.pid);
            });
        // Built apart from the output so that no exact element appears when nothing is known. Each
        // attribute brings its own leading space, so the text can follow the element's name
        // directly.
        std::string exact;
        appendKnown(exact, "largest_rss", end.largestRssKb);
        appendKnown(exact, "largest_pid", end.largestRssPid);
        appendKnown(exact, "charged_peak", end.chargedPeakKb);
        appendKnown(exact, "charged_sampled", end.chargedSampledKb);
        appendKnown(exact, "limit", end.limitKb);
        appendKnown(exact, "oom_kills", end.oomKillCount);
        appendPhasePeak(exact, "last_phase_", end.lastPhaseChargedPeak);
        if (!exact.empty()) out += "<exact" + exact + "/>\n";
    }
}

}  // namespace vemro
