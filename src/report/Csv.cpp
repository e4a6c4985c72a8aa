#include "Csv.h"

#include <cstdio>
#include <cstdlib>

namespace vemro {
namespace {

// Exact seconds from microseconds, without going through floating point.
void appendSeconds(std::string& out, long us) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%ld.%06ld", us < 0 ? "-" : "", std::labs(us / 1000000),
                  std::labs(us % 1000000));
    out += text;
}

}  // namespace

void appendCsvField(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The first format's figures stand before `thread`, the others after it:
// columns are only ever added at the end.
CsvWriter::CsvWriter(std::ostream& out) : mOut(out) {
    std::string header = "time_s,pid,name";
    for (bool classic : {true, false}) {
        for (const FigureRow& figure : FIGURES)
            if (figure.classic == classic) header += "," + std::string(figure.column);
        if (classic) header += ",thread";
    }
    mOut << header << '\n';
}

void CsvWriter::add(const ProfileSample& sample) {
    for (const ProfileRecord& record : sample.records) {
        mText.clear();
        appendSeconds(mText, sample.timeUs);
        mText += ',' + std::to_string(record.pid) + ',';
        appendCsvField(mText, record.name);
        // An absent figure is an empty field.
        for (bool classic : {true, false}) {
            for (const FigureRow& figure : FIGURES) {
                if (figure.classic != classic) continue;
                mText += ',';
                if (record.figures.has(figure.figure)) mText += std::to_string(record.figures[figure.figure]);
            }
            if (classic) mText += record.thread ? ",1" : ",0";
        }
        mText += '\n';
        mOut << mText;
    }
}

}  // namespace vemro
