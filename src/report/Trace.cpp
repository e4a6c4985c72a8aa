/*
 * Turns samples and marks into trace events, gathered in one buffer that goes to the stream in
 * pieces. add() writes counters as samples come but only notes each process's first and last time
 * and latest name; finish() writes those, since they are settled only after the last sample. The
 * constructor opens the JSON document and finish() closes it, so finish() is called once, after
 * everything else.
 */
#include "Trace.h"

#include "Json.h"
#include "Numbers.h"

namespace vemro {

TraceWriter::TraceWriter(std::ostream& out) : mOut(out) { mBuffer = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"; }

std::string& TraceWriter::event() {
    if (mBuffer.size() > (1 << 16)) flush();
    // The flag decides the comma, not an empty buffer: a flush also empties the buffer in the
    // middle of the array.
    if (!mFirst) mBuffer += ",\n";
    mFirst = false;
    return mBuffer;
}

void TraceWriter::flush() {
    mOut << mBuffer;
    mBuffer.clear();
}

void TraceWriter::add(const ProfileSample& sample) {
    for (const ProfileRecord& record : sample.records) {
        if (record.thread || record.unreadable) continue;
        // A first sighting sets both times, so a process seen in a single sample gets a duration
        // of 0; later samples move only lastUs.
        auto [entry, added] = mProcesses.try_emplace(record.pid, Process{sample.timeUs, sample.timeUs, record.name});
        entry->second.lastUs = sample.timeUs;
        if (!added && entry->second.name != record.name) entry->second.name = record.name;
        // One counter event per sample sets every figure of the process's
        // track, each a counter of its own.
        std::string& out = event();
        out += "{\"name\":\"memory\",\"ph\":\"C\",\"ts\":";
        appendDecimal(out, sample.timeUs);
        out += ",\"pid\":";
        appendDecimal(out, record.pid);
        out += ",\"args\":{";
        bool first = true;
        for (const FigureRow& figure : FIGURES) {
            // A figure that the record lacks is left out, not written as 0, so the comma follows
            // what was written, not the place in the table.
            if (!record.figures.has(figure.figure)) continue;
            out += first ? "\"" : ",\"";
            first = false;
            out.append(figure.attribute).append("_kB\":");
            appendDecimal(out, record.figures[figure.figure]);
        }
        out += "}}";
    }
}

void TraceWriter::addMark(const ProfileMark& mark) {
    std::string& out = event();
    out += "{\"name\":";
    appendJsonString(out, mark.text);
    out += ",\"ph\":\"i\",\"s\":\"g\",\"ts\":";
    appendDecimal(out, mark.timeUs);
    out += ",\"pid\":";
    appendDecimal(out, mark.pid);
    out += ",\"tid\":";
    appendDecimal(out, mark.pid);
    out += '}';
}

void TraceWriter::finish() {
    for (const auto& [pid, process] : mProcesses) {
        std::string& name = event();
        name += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":";
        appendDecimal(name, pid);
        name += ",\"tid\":";
        appendDecimal(name, pid);
        name += ",\"args\":{\"name\":";
        appendJsonString(name, process.name);
        name += "}}";
        // Both references are to the same buffer, which event() may flush and clear, so the name
        // event has to be complete before this call.
        std::string& lifetime = event();
        lifetime += "{\"name\":";
        appendJsonString(lifetime, process.name);
        lifetime += ",\"ph\":\"X\",\"ts\":";
        appendDecimal(lifetime, process.firstUs);
        lifetime += ",\"dur\":";
        appendDecimal(lifetime, process.lastUs - process.firstUs);
        lifetime += ",\"pid\":";
        appendDecimal(lifetime, pid);
        lifetime += ",\"tid\":";
        appendDecimal(lifetime, pid);
        lifetime += '}';
    }
    mBuffer += "\n]}\n";
    flush();
}

}  // namespace vemro
