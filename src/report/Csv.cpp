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

void writeJobCsv(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job) {
    out << "file,host,rank,start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb\n";
    std::string text;
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Summary& profile = profiles[i];
        text.clear();
        for (const std::string* field : {&profile.file, &profile.host, &profile.rank}) {
            appendCsvField(text, *field);
            text += ',';
        }
        if (profile.startEpochUs) appendSeconds(text, static_cast<long>(*profile.startEpochUs));
        text += ',' + std::to_string(profile.samples) + ',';
        if (profile.samples > 0) {
            text += std::to_string(profile.peak(Figure::Pss).kb) + ',';
            appendSeconds(text, profile.peak(Figure::Pss).timeUs);
        } else {
            text += ',';
        }
        text += ',';
        if (job.peak && profile.startEpochUs && profile.samples > 0) text += std::to_string(job.peak->heldKb[i]);
        out << text << '\n';
    }
}

}  // namespace vemro
