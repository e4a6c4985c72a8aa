// The report as one JSON document, for dashboards and scripts: the data of
// every summary, the growth, the comparison with a baseline and the budget
// verdicts. Sizes are kB, times seconds since the profile's start, rates kB
// per minute; the keys are listed in kelvra-report(1).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "Baseline.h"
#include "Budget.h"
#include "JobPeak.h"
#include "Summary.h"

namespace vemro {

struct JsonReport {
    std::vector<Summary> profiles;
    std::optional<Summary> baselineProfile;  // with `baseline`
    std::optional<BaselineComparison> baseline;
    std::vector<BudgetVerdict> verdicts;
    int status = 0;
    std::optional<JobSummary> job;  // with several profiles
};

void printJson(std::ostream& out, const JsonReport& report);

// `text` as a JSON string, quotes included: quotes, backslashes and control
// characters escaped, and each byte that is not UTF-8 as U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace vemro
