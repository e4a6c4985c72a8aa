/*
 * Writes the whole report as one indented JSON document. printJson drives it: it opens the top
 * object and hands one JsonWriter to the write functions for profiles, baseline, job and budget
 * verdicts, which nest their objects in it. The writer streams directly and remembers only which
 * containers are open and whether a key waits, so calls must come in document order, with a key
 * before each member's value and each begin matched by its end. A value that is not known is
 * written as null under its key instead of being dropped. appendJsonString does the quoting and
 * also serves callers outside.
 */
#include "Json.h"

#include <cstdio>
#include <cstdlib>

#include "Numbers.h"
#include "Text.h"

namespace vemro {
namespace {

// Writes one document, two spaces of indent per level, each member and
// element on its own line; the commas are its business.
class JsonWriter {
public:
    explicit JsonWriter(std::ostream& out) : mOut(out) {}
    // Ends the document with a newline, so the writer must go out of scope before anything else is
    // written to the stream.
    ~JsonWriter() { mOut << '\n'; }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Must be followed by exactly one value or container. The comma and indent come before the
    // key, and mKeyed tells the value's own call to element() to add none. Returns the writer so
    // that the value can be chained.
    JsonWriter& key(std::string_view name) {
        element();
        std::string text;
        appendJsonString(text, name);
        mOut << text << ": ";
        mKeyed = true;
        return *this;
    }

    void string(std::string_view text) {
        std::string quoted;
        appendJsonString(quoted, text);
        raw(quoted);
    }
    // An int fits this overload and the size_t one equally well, which would be ambiguous; that is
    // why pids and the status are cast to long by the callers.
    void number(long value) { raw(std::to_string(value)); }
    void number(size_t value) { raw(std::to_string(value)); }
    void number(double value, const char* format) {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        raw(text);
    }
    // Microseconds as exact seconds.
    void seconds(long us) {
        std::string text;
        appendSeconds(text, us);
        raw(text);
    }
    void boolean(bool value) { raw(value ? "true" : "false"); }
    void null() { raw("null"); }

private:
    // Runs before every key and value. After a key it only clears the flag, since the value stays
    // on the key's line; at the top level there is nothing to separate. Otherwise it ends the
    // previous line, with a comma unless this is the container's first element, and indents by
    // depth: in an array inside the top object, two containers are open and the element starts at
    // column 4.
    void element() {
        if (mKeyed) {
            mKeyed = false;
            return;
        }
        if (mFirst.empty()) return;
        mOut << (mFirst.back() ? "\n" : ",\n") << std::string(2 * mFirst.size(), ' ');
        mFirst.back() = false;
    }
    void raw(std::string_view text) {
        element();
        mOut << text;
    }
    void open(char bracket) {
        // The bracket is a value of the outer container, so it goes out before the new level is
        // pushed; the other way round it would be indented as its own first element.
        raw(std::string_view(&bracket, 1));
        mFirst.push_back(true);
    }
    void close(char bracket) {
        bool empty = mFirst.back();
        // Popped before the indent is worked out, so that the bracket lines up with the line that
        // opened the container. An empty container gets no line break and stays as [] or {}.
        mFirst.pop_back();
        if (!empty) mOut << '\n' << std::string(2 * mFirst.size(), ' ');
        mOut << bracket;
    }

    std::ostream& mOut;
    std::vector<bool> mFirst;  // per open container: nothing in it yet
    bool mKeyed = false;       // a key waits for its value
};

// Adds members to an object that the caller has opened and will close, so that more can follow
// them.
void writePeak(JsonWriter& json, const Peak& peak) {
    json.key("kb").number(peak.kb);
    json.key("time_s").seconds(peak.timeUs);
}

void writeGrowth(JsonWriter& json, const Growth& growth) {
    json.beginObject();
    json.key("warmup_s").seconds(growth.warmupUs);
    json.key("from_s").seconds(growth.fromUs);
    json.key("to_s").seconds(growth.toUs);
    json.key("samples").number(growth.samples);
    json.key("pss_kb_per_min").number(growth.kbPerMinute, "%.3f");
    json.key("r2").number(growth.r2, "%.6f");
    json.key("rise_kb").number(growth.riseKb);
    json.key("steady").boolean(growth.steady);
    json.key("significant").boolean(growth.significant);
    json.key("processes").beginArray();
    for (const ProcessGrowth& process : growth.processes) {
        json.beginObject();
        json.key("pid").number(static_cast<long>(process.pid));
        json.key("name").string(process.name);
        json.key("pss_kb_per_min").number(process.kbPerMinute, "%.3f");
        json.key("rise_kb").number(process.riseKb);
        json.endObject();
    }
    json.endArray();
    json.endObject();
}

// `profiles` must be the list that `job` was made from, in the same order, since `largest` and
// `unaligned` are indexes into it.
void writeJob(JsonWriter& json, const std::vector<Summary>& profiles, const JobSummary& job) {
    json.beginObject();
    json.key("sum_of_peaks_kb").number(job.sumOfPeaksKb);
    if (job.peak) {
        const JobPeak& peak = *job.peak;
        json.key("peak_pss_kb").number(peak.pssKb);
        json.key("time_unix_s").seconds(static_cast<long>(peak.epochUs));
        // Both are microseconds on the wall clock: a first start at 1,000,000 and a peak at
        // 3,500,000 give 2.5 seconds.
        json.key("after_first_start_s").seconds(static_cast<long>(peak.epochUs - job.firstStartEpochUs));
        json.key("largest").beginObject();
        json.key("file").string(profiles[peak.largest].file);
        json.key("pss_kb").number(peak.largestPssKb);
        json.endObject();
        json.key("exact").boolean(peak.exact);
    } else {
        // The same keys as in the branch above, so that a reader finds each of them in either
        // case; a key added there belongs here too.
        for (const char* key : {"peak_pss_kb", "time_unix_s", "after_first_start_s", "largest", "exact"})
            json.key(key).null();
    }
    json.key("unaligned").beginArray();
    for (size_t i : job.unaligned) json.string(profiles[i].file);
    json.endArray();
    json.endObject();
}

void numberOrNull(JsonWriter& json, std::string_view key, std::optional<long> value) {
    json.key(key);
    if (value)
        json.number(*value);
    else
        json.null();
}

// The kernel's exact figures from the profile's end; the charged ones count
// page cache and kernel memory.
void writeExact(JsonWriter& json, const ExactPeaks& exact) {
    json.beginObject();
    numberOrNull(json, "largest_rss_kb", exact.largestRssKb);
    if (exact.largestRssPid)
        json.key("largest_rss_pid").number(static_cast<long>(*exact.largestRssPid));
    else
        json.key("largest_rss_pid").null();
    // An empty name means that none is known, and null keeps that apart from a real text.
    if (exact.largestRssName.empty())
        json.key("largest_rss_name").null();
    else
        json.key("largest_rss_name").string(exact.largestRssName);
    numberOrNull(json, "charged_peak_kb", exact.chargedPeakKb);
    numberOrNull(json, "charged_sampled_kb", exact.chargedSampledKb);
    numberOrNull(json, "limit_kb", exact.limitKb);
    numberOrNull(json, "oom_kills", exact.oomKills);
    json.endObject();
}

// Serves the report's profiles and the baseline alike, and writes the complete object, so a caller
// has to supply only the key or the array around it.
void writeProfile(JsonWriter& json, const Summary& summary) {
    json.beginObject();
    json.key("file").string(summary.file);
    // Where and when it ran; null where the profile does not say.
    for (const auto& [key, text] : {std::pair{"host", &summary.host}, {"rank", &summary.rank}, {"job", &summary.job}})
        if (text->empty())
            json.key(key).null();
        else
            json.key(key).string(*text);
    if (summary.startEpochUs)
        json.key("start_unix_s").seconds(static_cast<long>(*summary.startEpochUs));
    else
        json.key("start_unix_s").null();
    if (summary.samples > 0)
        json.key("peak_pss_kb").number(summary.peak(Figure::Pss).kb);
    else
        json.key("peak_pss_kb").null();
    if (summary.command)
        json.key("command").string(*summary.command);
    else
        json.key("command").null();
    json.key("main_pid").number(static_cast<long>(summary.mainPid));
    json.key("complete").boolean(summary.complete);
    json.key("samples").number(summary.samples);
    json.key("duration_s").seconds(summary.durationUs);
    json.key("median_interval_ms").number(summary.medianIntervalMs);
    // The first format's peaks as they always came, with the processes that
    // made up the Pss peak, then the others in the table's order; null
    // without samples or without the figure.
    std::vector<Figure> peaks{Figure::Pss, Figure::Rss, Figure::Size};
    // Relies on `classic` marking exactly the three figures listed above: another classic figure
    // would be missing from the output, and one of the three without the mark would come twice.
    for (const FigureRow& figure : FIGURES)
        if (!figure.classic) peaks.push_back(figure.figure);
    for (Figure figure : peaks) {
        json.key("peak_" + std::string(rowOf(figure).attribute));
        // The sample count is tested first, so that the peak of a profile without samples is not
        // looked at.
        if (summary.samples == 0 || summary.peak(figure).kb == ABSENT) {
            json.null();
            continue;
        }
        json.beginObject();
        writePeak(json, summary.peak(figure));
        // Only the Pss peak carries its processes, inside the same object as its size and time,
        // which is why writePeak leaves the object open.
        if (figure == Figure::Pss) {
            json.key("processes").beginArray();
            for (const PeakShare& share : summary.peakProcesses) {
                json.beginObject();
                json.key("pid").number(static_cast<long>(share.pid));
                json.key("name").string(share.name);
                json.key("pss_kb").number(share.pssKb);
                json.endObject();
            }
            json.endArray();
        }
        json.endObject();
    }
    // The processes whose memory could not be read, counted in no figure.
    json.key("unreadable").beginArray();
    for (const UnreadProcess& process : summary.unreadable) {
        json.beginObject();
        json.key("pid").number(static_cast<long>(process.pid));
        json.key("name").string(process.name);
        json.endObject();
    }
    json.endArray();
    // The key waits in the writer until writeExact opens its object, which then becomes this
    // member's value.
    json.key("exact");
    writeExact(json, summary.exact);
    json.key("marks").beginArray();
    for (const ProfileMark& mark : summary.marks) {
        json.beginObject();
        json.key("time_s").seconds(mark.timeUs);
        if (mark.pid)
            json.key("pid").number(static_cast<long>(mark.pid));
        else
            json.key("pid").null();
        json.key("text").string(mark.text);
        json.endObject();
    }
    json.endArray();
    // From one mark to the next; the time before the first mark has a
    // null text. A phase without samples has null sampled peaks.
    json.key("phases").beginArray();
    for (const Phase& phase : summary.phases) {
        json.beginObject();
        if (phase.beforeMarks)
            json.key("text").null();
        else
            json.key("text").string(phase.text);
        json.key("start_s").seconds(phase.startUs);
        json.key("duration_s").seconds(phase.endUs - phase.startUs);
        json.key("samples").number(phase.samples);
        // Without samples the phase's peak fields hold nothing measured, and null keeps their
        // defaults from being read as a peak of 0 kB.
        if (phase.samples) {
            json.key("peak_pss_kb").number(phase.peakPssKb);
            json.key("peak_time_s").seconds(phase.peakTimeUs);
            json.key("pid").number(static_cast<long>(phase.pid));
            json.key("name").string(phase.name);
        } else {
            for (const char* key : {"peak_pss_kb", "peak_time_s", "pid", "name"}) json.key(key).null();
        }
        // The phase's own charged peak, or, where the kernel could not reset
        // it at the phase's start, the one since the start: never the one for the other.
        const std::optional<PhasePeak>& peak = phase.chargedPeak;
        // One figure goes under one of two keys, chosen by its flag. A peak of 5000 kB with
        // `sinceStart` set gives a null charged_peak_kb and a charged_since_start_kb of 5000;
        // without a peak both are null.
        for (const auto& [key, sinceStart] : {std::pair{"charged_peak_kb", false}, {"charged_since_start_kb", true}}) {
            json.key(key);
            if (peak && peak->sinceStart == sinceStart)
                json.number(peak->kb);
            else
                json.null();
        }
        json.endObject();
    }
    json.endArray();
    json.key("processes").beginArray();
    for (const ProcessRow& row : summary.processes) {
        json.beginObject();
        json.key("pid").number(static_cast<long>(row.pid));
        json.key("name").string(row.name);
        for (const FigureRow& figure : FIGURES) {
            if (figure.figure == Figure::Size) continue;  // a process's Size was never reported
            json.key("peak_" + std::string(figure.column));
            // Asked per figure, as a process may lack some of them; a 0 here would claim a
            // measurement.
            if (row.peak.has(figure.figure))
                json.number(row.peak[figure.figure]);
            else
                json.null();
        }
        json.key("first_s").seconds(row.firstUs);
        json.key("last_s").seconds(row.lastUs);
        json.key("threads").number(row.threads);
        // What the document says of the process once; null in a document
        // of the first format.
        const ProcessFacts& facts = row.facts;
        if (facts.ppid)
            json.key("ppid").number(static_cast<long>(*facts.ppid));
        else
            json.key("ppid").null();
        if (facts.startUs)
            json.key("start_s").seconds(*facts.startUs);
        else
            json.key("start_s").null();
        if (facts.commandLine)
            json.key("command_line").string(*facts.commandLine);
        else
            json.key("command_line").null();
        json.endObject();
    }
    json.endArray();
    // With --by-name; null without.
    if (!summary.byName) {
        json.key("by_name").null();
    } else {
        json.key("by_name").beginArray();
        for (const NamePeak& name : *summary.byName) {
            json.beginObject();
            json.key("name").string(name.name);
            // How many processes and threads stand behind the name comes with its peak, as several
            // processes can share one name.
            json.key("processes").number(name.processes);
            json.key("threads").number(name.threads);
            json.key("peak_pss_kb").number(name.pssKb);
            json.key("peak_time_s").seconds(name.timeUs);
            json.endObject();
        }
        json.endArray();
    }
    if (summary.growth)
        writeGrowth(json.key("growth"), *summary.growth);
    else
        json.key("growth").null();
    json.endObject();
}

// The absolute change is always a number, while the percentage is optional and becomes null when
// percent() gives none.
void writeChange(JsonWriter& json, const SizeChange& change) {
    json.beginObject();
    json.key("baseline_kb").number(change.baseKb);
    json.key("new_kb").number(change.newKb);
    json.key("change_kb").number(change.changeKb());
    if (std::optional<double> percent = change.percent())
        json.key("change_percent").number(*percent, "%.3f");
    else
        json.key("change_percent").null();
    json.endObject();
}

// Puts the baseline's whole profile beside the comparison, so the document shows both sides of
// each change without the baseline's own file.
void writeBaseline(JsonWriter& json, const Summary& base, const BaselineComparison& comparison) {
    json.beginObject();
    json.key("profile");
    writeProfile(json, base);
    json.key("peak_pss");
    writeChange(json, comparison.peakPss);
    json.key("peak_rss");
    writeChange(json, comparison.peakRss);
    json.key("duration").beginObject();
    json.key("baseline_s").seconds(comparison.baseDurationUs);
    json.key("new_s").seconds(comparison.newDurationUs);
    // New minus baseline, so a run that got faster has a negative change: 8 s after 10 s gives -2
    // s.
    json.key("change_s").seconds(comparison.newDurationUs - comparison.baseDurationUs);
    json.endObject();
    json.key("names").beginArray();
    for (const NameChange& name : comparison.names) {
        json.beginObject();
        json.key("name").string(name.name);
        // Either side may be absent for a name, and its key is then null. The change below is
        // written in both cases.
        for (const auto& [key, kb] : {std::pair{"baseline_kb", name.baseKb}, std::pair{"new_kb", name.newKb}}) {
            if (kb)
                json.key(key).number(*kb);
            else
                json.key(key).null();
        }
        json.key("change_kb").number(name.changeKb());
        json.endObject();
    }
    json.endArray();
    json.endObject();
}

// The kind decides under which keys the limit and the value appear and how they are printed, so
// that the unit shows in the key. A Size verdict with a limit of 2048 gives "limit_kb": 2048
// without decimals, a Relative one of 5 gives "limit_percent": 5.000.
void writeVerdict(JsonWriter& json, const BudgetVerdict& verdict) {
    struct Keys {
        const char *limit, *value, *format;
    };
    // The keys of a Growth verdict, whose case below changes nothing. A new kind without a case of
    // its own would be reported under these.
    Keys keys{"limit_kb_per_min", "pss_kb_per_min", "%.3f"};
    switch (verdict.kind) {
        case BudgetVerdict::Kind::Size: keys = {"limit_kb", "peak_pss_kb", "%.0f"}; break;
        case BudgetVerdict::Kind::Relative: keys = {"limit_percent", "change_percent", "%.3f"}; break;
        case BudgetVerdict::Kind::Charged: keys = {"limit_kb", "charged_peak_kb", "%.0f"}; break;
        case BudgetVerdict::Kind::Largest: keys = {"limit_kb", "largest_rss_kb", "%.0f"}; break;
        case BudgetVerdict::Kind::Growth: break;
    }
    json.beginObject();
    if (verdict.file.empty())  // the job's, of several profiles
        json.key("file").null();
    else
        json.key("file").string(verdict.file);
    json.key("kind").string(budgetKindName(verdict.kind));
    json.key(keys.limit).number(verdict.limit, keys.format);
    // A verdict can lack a measured value; its key still appears, with null, next to the limit.
    if (verdict.value)
        json.key(keys.value).number(*verdict.value, keys.format);
    else
        json.key(keys.value).null();
    json.key("exceeded").boolean(verdict.exceeded);
    json.key("message").string(verdict.message);
    json.endObject();
}

}  // namespace

// Appends to `out`, quotes included, without clearing it. appendUtf8 walks the text and hands
// characters to the callback, which escapes those that JSON does not allow bare in a string, and
// DEL as well.
void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    appendUtf8(out, text, [](std::string& to, char c) {
        if (c == '"' || c == '\\') {
            to += '\\';
            to += c;
        } else if (c == '\n') {
            to += "\\n";
        } else if (c == '\t') {
            to += "\\t";
        } else if (c == '\r') {
            // Compared as unsigned, because where char is signed the bytes of a multibyte
            // character are negative and would be escaped as control characters.
            to += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            to += escaped;
        } else {
            to += c;
        }
    });
    out += '"';
}

// The members come in a fixed order, and baseline and job are null when the report has none. The
// last newline is written when `json` is destroyed on return.
void printJson(std::ostream& out, const JsonReport& report) {
    JsonWriter json(out);
    json.beginObject();
    json.key("profiles").beginArray();
    for (const Summary& summary : report.profiles) writeProfile(json, summary);
    json.endArray();
    // Both parts are needed, the comparison and the profile it was made against; with only one of
    // them the baseline is null.
    if (report.baseline && report.baselineProfile) {
        json.key("baseline");
        writeBaseline(json, *report.baselineProfile, *report.baseline);
    } else {
        json.key("baseline").null();
    }
    if (report.job)
        writeJob(json.key("job"), report.profiles, *report.job);
    else
        json.key("job").null();
    json.key("budgets").beginArray();
    for (const BudgetVerdict& verdict : report.verdicts) writeVerdict(json, verdict);
    json.endArray();
    json.key("status").number(static_cast<long>(report.status));
    json.endObject();
}

}  // namespace vemro
