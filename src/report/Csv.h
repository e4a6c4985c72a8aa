// The samples as CSV, for spreadsheets and data frames: one row per record
// per sample (time_s,pid,name, the figures, thread, command_line, phase), or
// one row per name per sample. The phase is the text of the mark that began
// it, empty before the first mark.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "JobPeak.h"
#include "ProfileReader.h"
#include "Summary.h"

namespace vemro {

// A field quoted as RFC 4180 asks: in double quotes, quotes doubled, when it
// holds a comma, a quote, a carriage return or a newline.
void appendCsvField(std::string& out, std::string_view field);

class CsvWriter {
public:
    // Writes the header line.
    explicit CsvWriter(std::ostream& out);
    void add(const ProfileSample& sample);
    // Begins the phase of the samples that follow.
    void mark(const ProfileMark& mark) { mPhase = mark.text; }

private:
    std::ostream& mOut;
    std::string mText;
    std::string mPhase;
};

// The processes of each name summed in each sample, names in the order the
// sample first lists them: time_s,name,processes,threads, the figures and
// the phase.
class NameCsvWriter {
public:
    // Writes the header line.
    explicit NameCsvWriter(std::ostream& out);
    void add(const ProfileSample& sample);
    // Begins the phase of the samples that follow.
    void mark(const ProfileMark& mark) { mPhase = mark.text; }

private:
    struct Total {
        std::string name;
        long processes = 0;
        long threads = 0;
        Figures figures;
    };

    std::ostream& mOut;
    std::string mText;
    std::string mPhase;
    std::vector<Total> mTotals;  // of the sample being written
    std::vector<size_t> mTotalOf;  // of each of its process records, the index in mTotals
    std::unordered_map<std::string, size_t> mIndex;
};

// A job of several profiles, one row per profile: file,host,rank,
// start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb. The last
// column sums to the job's peak, the one before the time to the sum of
// peaks; a field that the profile does not have is empty.
void writeJobCsv(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job);

}  // namespace vemro
