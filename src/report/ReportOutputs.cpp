/*
 * Makes the writer for each output and judges the figures against the budgets. OUTPUTS ties a file
 * option to a function that builds its OutputWriter, and reportOutputs hands out that table. The
 * CSV and trace writers take samples and marks one by one, while the others do their work in
 * finish, from the ReportFindings. The verdicts of decideVerdicts are part of what the JSON,
 * OpenMetrics and HTML writers print, so they must be decided before those are finished. Writers
 * that keep a reference to their stream need it to outlive them.
 */
#include "ReportOutputs.h"

#include <sstream>

#include "Csv.h"
#include "Html.h"
#include "Json.h"
#include "SummaryText.h"
#include "Units.h"
#include "Trace.h"
#include "OpenMetrics.h"

namespace vemro {
namespace {

// The records of one profile as they are read (or its names', with
// --by-name); the job's table of several once they all are.
template <typename Writer>
class CsvOutput : public OutputWriter {
public:
    CsvOutput(std::ostream& out, bool severalProfiles) : mOut(out) {
        // With several profiles there is no record writer, and mCsv stays empty.
        if (!severalProfiles) mCsv.emplace(out);
    }
    // Requires the single-profile form: mCsv is dereferenced without a test, here and in addMark.
    void addSample(const ProfileSample& sample) override { mCsv->add(sample); }
    void addMark(const ProfileMark& mark) override { mCsv->mark(mark); }
    void finish(const ReportFindings& f) override {
        // Without a job nothing is left to do, as the records went out through mCsv. With one, the
        // table needs all the summaries and so waits until now.
        if (f.job) writeJobCsv(mOut, f.summaries, *f.job);
    }

private:
    std::ostream& mOut;
    std::optional<Writer> mCsv;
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
        // The values are matched by position, so their order must follow the type that printJson
        // takes. HtmlOutput passes the same list, and a change here belongs there too if the page
        // is to show the same data.
        printJson(mOut, {f.summaries, f.baseline, f.comparison, f.verdicts, f.status, f.job});
    }

private:
    std::ostream& mOut;
};

class OpenMetricsOutput : public OutputWriter {
public:
    explicit OpenMetricsOutput(std::ostream& out) : mOut(out) {}
    void finish(const ReportFindings& f) override { printOpenMetrics(mOut, {f.summaries, f.job, f.verdicts}); }

private:
    std::ostream& mOut;
};

class TraceOutput : public OutputWriter {
public:
    explicit TraceOutput(std::ostream& out) : mTrace(out) {}
    void addSample(const ProfileSample& sample) override { mTrace.add(sample); }
    void addMark(const ProfileMark& mark) override { mTrace.addMark(mark); }
    // Needs nothing from the findings: the trace is made of the samples and marks already added.
    void finish(const ReportFindings&) override { mTrace.finish(); }

private:
    TraceWriter mTrace;
};

// The page shows what --json writes, verdicts included.
class HtmlOutput : public OutputWriter {
public:
    explicit HtmlOutput(std::ostream& out) : mOut(out) {}
    void finish(const ReportFindings& f) override {
        // The JSON is collected in a string because writeHtml takes it as one part of the page,
        // beside the chart.
        std::ostringstream json;
        printJson(json, {f.summaries, f.baseline, f.comparison, f.verdicts, f.status, f.job});
        writeHtml(mOut, {json.str(), f.chart, f.baseline.has_value()});
    }

private:
    std::ostream& mOut;
};

// An output option needs a row here as well as in the options table: that one stores the file's
// name, this one makes the writer.
const OutputRow OUTPUTS[] = {
    {&ReportOptions::csv, Written::WhileReading, false,
     [](std::ostream& out, const ReportOptions& options) -> std::unique_ptr<OutputWriter> {
         const bool several = options.profiles.size() > 1;
         // The choice matters for one profile only. With several, neither writer is created, and
         // both forms print the same job table.
         if (options.byName) return std::make_unique<CsvOutput<NameCsvWriter>>(out, several);
         return std::make_unique<CsvOutput<CsvWriter>>(out, several);
     }},
    {&ReportOptions::svg, Written::AfterReading, false,
     [](std::ostream& out, const ReportOptions& options) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<ChartOutput>(out, options.top);
     }},
    {&ReportOptions::trace, Written::WhileReading, false,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<TraceOutput>(out);
     }},
    {&ReportOptions::json, Written::WithVerdicts, false,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<JsonOutput>(out);
     }},
    {&ReportOptions::openmetrics, Written::WithVerdicts, true,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<OpenMetricsOutput>(out);
     }},
    {&ReportOptions::html, Written::WithVerdicts, false,
     [](std::ostream& out, const ReportOptions&) -> std::unique_ptr<OutputWriter> {
         return std::make_unique<HtmlOutput>(out);
     }},
};

// What a verdict on the sampled figures leaves out.
std::string notCounting(const std::vector<UnreadProcess>& unreadable) {
    // Begins with a comma because it is added to the end of a finished message.
    return ", not counting " + unreadableLabel(unreadable) + ", whose memory could not be read";
}

}  // namespace

// The job's verdict comes first, if there is one, then those of each profile in the order of the
// summaries. An option that was not given adds none.
std::vector<BudgetVerdict> decideVerdicts(const ReportOptions& options, const std::vector<Summary>& summaries,
                                          const std::optional<Summary>& baseline,
                                          const std::optional<JobSummary>& job) {
    std::vector<BudgetVerdict> all;
    // With a job, --budget is judged once, on the whole; the loop below applies it to single
    // profiles only when there is no job.
    if (options.budgetKb && job) {
        const std::string what = "the job of " + std::to_string(summaries.size()) + " profiles";
        // Without a common moment the sum of the peaks stands in, and the message says so. It can
        // exceed what was held at once: peaks of 300 and 200 at different times add up to 500,
        // though the job may never have held that much.
        BudgetVerdict verdict =
            job->peak ? checkBudget(what, job->peak->pssKb, *options.budgetKb, options.exactKb)
                      : checkBudget(what + " (the sum of their peaks: they cannot be aligned)", job->sumOfPeaksKb,
                                    *options.budgetKb, options.exactKb);
        // The first argument was a description of the job and not a file, so the field is emptied.
        verdict.file.clear();
        // Gathers the unreadable processes of all profiles, since each of them may be missing from
        // the job's figure.
        std::vector<UnreadProcess> unreadable;
        for (const Summary& summary : summaries)
            unreadable.insert(unreadable.end(), summary.unreadable.begin(), summary.unreadable.end());
        if (!unreadable.empty()) verdict.message += notCounting(unreadable);
        all.push_back(verdict);
    }
    for (const Summary& summary : summaries) {
        // Marks where this profile's verdicts begin. The loop at the end starts here, or it would
        // add this profile's unread processes to the messages of the job and of earlier profiles.
        // With two verdicts per profile and no job verdict, it is 0, then 2.
        const size_t before = all.size();
        if (options.budgetKb && !job) {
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
            // The process is named only if both its pid and its name are known; otherwise the
            // label stays empty.
            const std::string who = exact.largestRssPid && !exact.largestRssName.empty()
                                        ? processLabel(exact.largestRssName, *exact.largestRssPid)
                                        : "";
            all.push_back(checkExactBudget(BudgetVerdict::Kind::Largest, summary.file, exact.largestRssKb, who,
                                           *options.largestBudgetKb, options.exactKb));
        }
        if (options.budgetEachKb)
            all.push_back(
                checkBudget(summary.file, summary.peak(Figure::Pss).kb, *options.budgetEachKb, options.exactKb));
        // The share is measured against the baseline's peak, so without a baseline there is no
        // verdict.
        if (options.relativeBudget && baseline)
            all.push_back(checkRelativeBudget(summary.file, baseline->peak(Figure::Pss).kb, summary.peak(Figure::Pss).kb,
                                              *options.relativeBudget, options.exactKb));
        if (options.maxGrowthKbPerMinute) {
            // A profile without a growth figure still gets a verdict: checkGrowth is called with
            // no rate and an r2 of 0, so the limit is not passed over in silence.
            const std::optional<Growth>& growth = summary.growth;
            all.push_back(checkGrowth(summary.file, growth ? std::optional(growth->kbPerMinute) : std::nullopt,
                                      growth ? growth->r2 : 0, *options.maxGrowthKbPerMinute, options.exactKb));
        }
        // A verdict on sampled figures that leave processes out says which;
        // the kernel's own figures (charged, largest) count every process.
        if (!summary.unreadable.empty())
            for (size_t i = before; i < all.size(); ++i)
                if (all[i].kind != BudgetVerdict::Kind::Charged && all[i].kind != BudgetVerdict::Kind::Largest)
                    all[i].message += notCounting(summary.unreadable);
    }
    return all;
}

// The span refers to the static table, so it stays valid for the whole run.
std::span<const OutputRow> reportOutputs() { return OUTPUTS; }

}  // namespace vemro
