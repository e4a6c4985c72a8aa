// The samples as CSV, one row per record per sample, for spreadsheets and
// data frames: time_s,pid,name,size_kb,rss_kb,pss_kb,thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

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

private:
    std::ostream& mOut;
    std::string mText;
};

// A job of several profiles, one row per profile: file,host,rank,
// start_unix_s,samples,peak_pss_kb,peak_pss_s,pss_at_job_peak_kb. The last
// column sums to the job's peak, the one before the time to the sum of
// peaks; a field that the profile does not have is empty.
void writeJobCsv(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job);

}  // namespace vemro
