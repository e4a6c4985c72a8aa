// kelvra-report's outputs that options ask for (a chart, CSV, JSON), each
// one row of a table that the program walks: what the report has found goes
// in, each output's text comes out on the stream it is given.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "Baseline.h"
#include "Budget.h"
#include "Chart.h"
#include "JobPeak.h"
#include "ReportOptions.h"
#include "Summary.h"

namespace vemro {

// Everything the report has found, as far as it has got.
struct ReportFindings {
    std::vector<Summary> summaries;  // of the profiles, in their order
    std::optional<Summary> baseline;
    std::optional<BaselineComparison> comparison;
    std::vector<ChartProfile> chart;  // the baseline first, if any
    std::optional<JobSummary> job;    // with several profiles
    std::vector<BudgetVerdict> verdicts;
    int status = 0;  // the exit status the verdicts give
};

// The budget verdicts that the options ask for: of each profile, and with
// several of the job (its real peak, or where that is unknown the sum of
// their peaks, which is never below it). A verdict of the job has no file.
std::vector<BudgetVerdict> decideVerdicts(const ReportOptions& options, const std::vector<Summary>& summaries,
                                          const std::optional<Summary>& baseline,
                                          const std::optional<JobSummary>& job);

// When an output is written.
enum class Written {
    WhileReading,  // opened before the first profile, fed each of its samples (not the baseline's)
    AfterReading,  // once every profile is read and compared
    WithVerdicts,  // once the verdicts are decided
};

// An output being written, on the stream it was opened with.
class OutputWriter {
public:
    virtual ~OutputWriter() = default;
    virtual void addSample(const ProfileSample&) {}
    virtual void addMark(const ProfileMark&) {}
    // At the output's time: what it writes of the findings.
    virtual void finish(const ReportFindings&) {}
};

struct OutputRow {
    std::string ReportOptions::*file;  // empty: not asked for; "-": standard output
    Written when;
    // A file that is read while it is written (a collector's) is written
    // beside it and renamed over it, so that it is never seen half made.
    bool replacedWhole;
    std::unique_ptr<OutputWriter> (*open)(std::ostream& out, const ReportOptions& options);
};

// In the order they are written when several are due at once. A new output
// is a row here, a writer, and a row of the options table whose `output` is
// its file.
std::span<const OutputRow> reportOutputs();

}  // namespace vemro
