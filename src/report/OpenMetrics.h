// The report's figures as OpenMetrics text, for Prometheus: node_exporter's
// textfile collector reads the file, a Pushgateway takes it by HTTP. Every
// figure is a gauge in bytes or seconds; each profile's series are labelled
// with its host, rank, job (as job_id: Prometheus keeps "job" for the scrape
// job) and command where known, and with its file when there are several.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Budget.h"
#include "JobPeak.h"
#include "Summary.h"

namespace vemro {

struct MetricsReport {
    std::vector<Summary> profiles;
    std::optional<JobSummary> job;  // with several profiles
    std::vector<BudgetVerdict> verdicts;
};

// The exposition, ending with "# EOF".
void printOpenMetrics(std::ostream& out, const MetricsReport& report);

// `text` as a label value, quotes included: backslash, quote and newline
// escaped, and each byte that is not UTF-8 as U+FFFD.
void appendLabelValue(std::string& out, std::string_view text);

}  // namespace vemro
