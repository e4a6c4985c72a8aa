#include "ReportOutputs.h"

#include <sstream>

#include "Csv.h"
#include "Html.h"
#include "Json.h"
#include "SummaryText.h"
#include "Units.h"
#include "Trace.h"

namespace vemro {
namespace {

template <typename Writer>
class CsvOutput : public OutputWriter {
public:
    explicit CsvOutput(std::ostream& out) : mCsv(out) {}
    void addSample(const ProfileSample& sample) override { mCsv.add(sample); }

private:
    Writer mCsv;
};

class ChartOutput : public OutputWriter {
public:
    ChartOutput(std::ostream& out, size_t top) : mOut(out), mTop(top) {}
    void finish(const ReportFindings& findings) override { mOut << renderChart(findings.chart, mTop); }

private:
    std::ostream& mOut;
    size_t mTop;
};

class JsonOutput : public OutputWriter {
public:
    explicit JsonOutput(std::ostream& out) : mOut(out) {}
    void finish(const ReportFindings& f) override {
        printJson(mOut, {f.summaries, f.baseline, f.comparison, f.verdicts, f.status});
    }

private:
    std::ostream& mOut;
};

class TraceOutput : public OutputWriter {
public:
    explicit TraceOutput(std::ostream& out) : mTrace(out) {}
    void addSample(const ProfileSample& sample) override { mTrace.add(sample); }
    void addMark(const ProfileMark& mark) override { mTrace.addMark(mark); }
    void finish(const ReportFindings&) override { mTrace.finish(); }

private:
    TraceWriter mTrace;
};

// The page shows what --json writes, verdicts included.
class HtmlOutput : public OutputWriter {
public:
    explicit HtmlOutput(std::ostream& out) : mOut(out) {}
    void finish(const ReportFindings& f) override {
        std::ostringstream json;
        printJson(json, {f.summaries, f.baseline, f.comparison, f.verdicts, f.status});
        writeHtml(mOut, {json.str(), f.chart, f.baseline.has_value()});
    }

private:
    std::ostream& mOut;
};

const OutputRow OUTPUTS[] = {
    {&ReportOptions::csv, Written::WhileReading,
     [](std::ostream& out, const ReportOptions& options) -> std::unique_ptr<OutputWriter> {
         if (options.byName) return std::make_unique<CsvOutput<NameCsvWriter>>(out);
         return std::make_unique<CsvOutput<CsvWriter>>(out);
     }},
    {&ReportOptions::svg, Written::AfterReading,
     [](std::ostream& out, const ReportOptions& options) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<ChartOutput>(out, options.top);
     }},
    {&ReportOptions::trace, Written::WhileReading,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<TraceOutput>(out);
     }},
    {&ReportOptions::json, Written::WithVerdicts,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<JsonOutput>(out);
     }},
    {&ReportOptions::html, Written::WithVerdicts,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<HtmlOutput>(out);
     }},
};

}  // namespace

std::vector<BudgetVerdict> decideVerdicts(const ReportOptions& options, const std::vector<Summary>& summaries,
                                          const std::optional<Summary>& baseline) {
    std::vector<BudgetVerdict> all;
    for (const Summary& summary : summaries) {
        if (options.budgetKb) {
            BudgetVerdict verdict = checkBudget(summary.file, summary.peak(Figure::Pss).kb, *options.budgetKb, options.exactKb);
            // The sampled peak may be short of the real one: said beside it.
            for (const std::string& miss : samplingMisses(summary, options.exactKb)) verdict.message += "; " + miss;
            all.push_back(std::move(verdict));
        }
        const ExactPeaks& exact = summary.exact;
        if (options.chargedBudgetKb)
            all.push_back(checkExactBudget(BudgetVerdict::Kind::Charged, summary.file, exact.chargedPeakKb, "",
                                           *options.chargedBudgetKb, options.exactKb));
        if (options.largestBudgetKb) {
            const std::string who = exact.largestRssPid && !exact.largestRssName.empty()
                                        ? processLabel(exact.largestRssName, *exact.largestRssPid)
                                        : "";
            all.push_back(checkExactBudget(BudgetVerdict::Kind::Largest, summary.file, exact.largestRssKb, who,
                                           *options.largestBudgetKb, options.exactKb));
        }
        if (options.relativeBudget && baseline)
            all.push_back(checkRelativeBudget(summary.file, baseline->peak(Figure::Pss).kb, summary.peak(Figure::Pss).kb,
                                              *options.relativeBudget, options.exactKb));
        if (options.maxGrowthKbPerMinute) {
            const std::optional<Growth>& growth = summary.growth;
            all.push_back(checkGrowth(summary.file, growth ? std::optional(growth->kbPerMinute) : std::nullopt,
                                      growth ? growth->r2 : 0, *options.maxGrowthKbPerMinute, options.exactKb));
        }
    }
    return all;
}

std::span<const OutputRow> reportOutputs() { return OUTPUTS; }

}  // namespace vemro
