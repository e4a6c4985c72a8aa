// The report as one HTML page that works offline: the chart library, the
// page's script and style and the data all inline. The data is JSON inside a
// script element that is not run, escaped so that no name or command line
// can end it, and the page shows every text with textContent.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Chart.h"

namespace vemro {

struct HtmlReport {
    std::string reportJson;  // what --json writes: the summaries and verdicts, which the page shows
    std::vector<ChartProfile> runs;  // each with its timeline, in the order of the JSON's summaries
    bool withBaseline = false;       // the first run is the baseline
};

// The data as the page reads it. Every text is a JSON string.
std::string htmlData(const HtmlReport& report);

// `json` made safe inside a script element: "<" and the line separators
// U+2028 and U+2029 escaped (the JSON means the same).
std::string scriptSafe(std::string_view json);

void writeHtml(std::ostream& out, const HtmlReport& report);

}  // namespace vemro
