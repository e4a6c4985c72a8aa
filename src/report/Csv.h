// The samples as CSV, one row per record per sample, for spreadsheets and
// data frames: time_s,pid,name,size_kb,rss_kb,pss_kb,thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "ProfileReader.h"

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

}  // namespace vemro
