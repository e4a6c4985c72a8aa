// The report as one HTML page that works offline: the chart library, the
// page's script and style and the data all inline. The data is JSON inside a
// script element that is not run, escaped so that no name or command line
// can end it, and the page shows every text with textContent.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ProfileStats.h"
#include "Timeline.h"

namespace vemro {

// A profile that the page charts.
struct HtmlRun {
    std::string label;  // "baseline", "this run", or the file
    bool baseline = false;
    const ProfileStats* stats = nullptr;
    const Timeline* timeline = nullptr;
};

struct HtmlReport {
    std::string reportJson;  // what --json writes: the summaries and verdicts, which the page shows
    std::vector<HtmlRun> runs;
};

// The data as the page reads it. Every text is a JSON string.
std::string htmlData(const HtmlReport& report);

// `json` made safe inside a script element: "<" and the line separators
// U+2028 and U+2029 escaped (the JSON means the same).
std::string scriptSafe(std::string_view json);

void writeHtml(std::ostream& out, const HtmlReport& report);

}  // namespace vemro
