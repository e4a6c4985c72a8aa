#include "Trace.h"

#include "Json.h"

namespace vemro {

TraceWriter::TraceWriter(std::ostream& out) : mOut(out) { mOut << "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"; }

void TraceWriter::event(const std::string& text) {
    if (!mFirst) mOut << ",\n";
    mFirst = false;
    mOut << text;
}

void TraceWriter::add(const ProfileSample& sample) {
    for (const ProfileRecord& record : sample.records) {
        if (record.thread || record.unreadable) continue;
        auto [entry, added] = mProcesses.try_emplace(record.pid, Process{sample.timeUs, sample.timeUs, record.name});
        entry->second.lastUs = sample.timeUs;
        if (!added && entry->second.name != record.name) entry->second.name = record.name;
        // One counter event per sample sets every figure of the process's
        // track, each a counter of its own.
        mEvent = "{\"name\":\"memory\",\"ph\":\"C\",\"ts\":" + std::to_string(sample.timeUs) +
                 ",\"pid\":" + std::to_string(record.pid) + ",\"args\":{";
        bool first = true;
        for (const FigureRow& figure : FIGURES) {
            if (!record.figures.has(figure.figure)) continue;
            mEvent += first ? "\"" : ",\"";
            first = false;
            mEvent.append(figure.attribute).append("_kB\":").append(std::to_string(record.figures[figure.figure]));
        }
        mEvent += "}}";
        event(mEvent);
    }
}

void TraceWriter::addMark(const ProfileMark& mark) {
    mEvent = "{\"name\":";
    appendJsonString(mEvent, mark.text);
    mEvent += ",\"ph\":\"i\",\"s\":\"g\",\"ts\":" + std::to_string(mark.timeUs) + ",\"pid\":" +
              std::to_string(mark.pid) + ",\"tid\":" + std::to_string(mark.pid) + "}";
    event(mEvent);
}

void TraceWriter::finish() {
    for (const auto& [pid, process] : mProcesses) {
        const std::string id = std::to_string(pid);
        std::string name;
        appendJsonString(name, process.name);
        event("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":" + id + ",\"tid\":" + id + ",\"args\":{\"name\":" +
              name + "}}");
        event("{\"name\":" + name + ",\"ph\":\"X\",\"ts\":" + std::to_string(process.firstUs) +
              ",\"dur\":" + std::to_string(process.lastUs - process.firstUs) + ",\"pid\":" + id + ",\"tid\":" + id +
              "}");
    }
    mOut << "\n]}\n";
}

}  // namespace vemro
