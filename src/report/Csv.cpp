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

CsvWriter::CsvWriter(std::ostream& out) : mOut(out) { mOut << "time_s,pid,name,size_kb,rss_kb,pss_kb,thread\n"; }

void CsvWriter::add(const ProfileSample& sample) {
    for (const ProfileRecord& record : sample.records) {
        mText.clear();
        appendSeconds(mText, sample.timeUs);
        mText += ',' + std::to_string(record.pid) + ',';
        appendCsvField(mText, record.name);
        mText += ',' + std::to_string(record.size) + ',' + std::to_string(record.rss) + ',' +
                 std::to_string(record.pss) + (record.thread ? ",1\n" : ",0\n");
        mOut << mText;
    }
}

}  // namespace vemro
