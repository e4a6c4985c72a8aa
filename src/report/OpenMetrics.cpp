/*
 * Turns the figures of a report into OpenMetrics text. A table of gauges pairs each profile figure
 * with a function that reads it from a Summary; printOpenMetrics walks that table gauge by gauge,
 * and profile by profile within each, because the format wants the samples of one family together.
 * The job's figures and the budget verdicts follow. All of them go through Exposition, where
 * family must be called before the samples it describes.
 */
#include "OpenMetrics.h"

#include <charconv>
#include <functional>
#include <utility>

#include "Text.h"

namespace vemro {
namespace {

// The factor is applied to a double, so a large count cannot overflow a long: 2 kB gives 2048. The
// optional return type matches std::nullopt in the conditionals that call this.
std::optional<double> bytes(long kb) { return static_cast<double>(kb) * 1024.0; }

// A gauge of each profile: its name, its unit (a suffix of the name; empty
// for none), its help and its value, if the profile has one.
struct ProfileGauge {
    std::string name;
    std::string_view unit;
    std::string help;
    std::function<std::optional<double>(const Summary&)> value;
};

// Each figure's peak, then the times and the growth.
std::vector<ProfileGauge> profileGauges() {
    std::vector<ProfileGauge> gauges;
    for (const FigureRow& row : FIGURES)
        gauges.push_back({"kelvra_peak_" + std::string(row.attribute) + "_bytes", "bytes",
                          "The largest " + std::string(row.label) + " of the process tree in one sample.",
                          [figure = row.figure](const Summary& s) {
                              const long kb = s.peak(figure).kb;
                              // ProfileStats starts some peaks at 0 before the first sample, so
                              // the sample count is tested as well as ABSENT: a profile without
                              // samples has no peak to give, not one of 0.
                              return s.samples > 0 && kb != ABSENT ? bytes(kb) : std::nullopt;
                          }});
    // What the kernel counted exactly, where the profile's end says.
    auto known = [](const std::optional<long>& kb) { return kb ? bytes(*kb) : std::nullopt; };
    gauges.push_back({"kelvra_charged_peak_bytes", "bytes",
                      "The high-water mark of the memory charged to the tree's cgroup, page cache and kernel "
                      "memory included: its exact peak.",
                      [known](const Summary& s) { return known(s.exact.chargedPeakKb); }});
    gauges.push_back({"kelvra_largest_process_rss_bytes", "bytes",
                      "The largest high-water mark of one process's Rss.",
                      [known](const Summary& s) { return known(s.exact.largestRssKb); }});
    gauges.push_back({"kelvra_memory_limit_bytes", "bytes", "The memory limit of the tree's cgroup.",
                      [known](const Summary& s) { return known(s.exact.limitKb); }});
    gauges.push_back({"kelvra_oom_kills", "", "The processes of the tree that the kernel's OOM killer ended.",
                      [](const Summary& s) {
                          // A count of 0 is a value and is printed; only an unknown count leaves
                          // the series out.
                          return s.exact.oomKills ? std::optional(static_cast<double>(*s.exact.oomKills))
                                                    : std::nullopt;
                      }});
    gauges.push_back({"kelvra_duration_seconds", "seconds", "The time from the profile's first sample to its last.",
                      [](const Summary& s) { return std::optional(static_cast<double>(s.durationUs) / 1e6); }});
    gauges.push_back({"kelvra_pss_growth_bytes_per_second", "bytes_per_second",
                      "The trend of the process tree's Pss after the warm-up.", [](const Summary& s) {
                          // From kB per minute to bytes per second: 120 kB a minute gives 2048.
                          return s.growth ? std::optional(s.growth->kbPerMinute * 1024.0 / 60.0) : std::nullopt;
                      }});
    return gauges;
}

using Labels = std::vector<std::pair<std::string_view, std::string>>;

class Exposition {
public:
    explicit Exposition(std::ostream& out) : mOut(out) {}

    void family(std::string_view name, std::string_view unit, std::string_view help) {
        mText.clear();
        mText.append("# TYPE ").append(name).append(" gauge\n");
        if (!unit.empty()) mText.append("# UNIT ").append(name).append(" ").append(unit).append("\n");
        mText.append("# HELP ").append(name).append(" ").append(help).append("\n");
        mOut << mText;
    }

    void sample(std::string_view name, const Labels& labels, double value) {
        mText.assign(name);
        // The separator also tells whether a label was written: it stays { until the first one.
        // Rank 3 alone gives {rank="3"}, and with no label known there are no braces.
        const char* separator = "{";
        for (const auto& [label, text] : labels) {
            if (text.empty()) continue;  // unknown: no label
            mText.append(separator).append(label).append("=");
            appendLabelValue(mText, text);
            separator = ",";
        }
        if (*separator == ',') mText += '}';
        char digits[32];
        // to_chars writes the shortest digits that read back as the same double, whatever the
        // locale; that takes at most 24 characters, so the buffer is large enough.
        auto result = std::to_chars(digits, digits + sizeof digits, value);
        mText.append(" ").append(digits, result.ptr).append("\n");
        mOut << mText;
    }

private:
    std::ostream& mOut;
    std::string mText;
};

}  // namespace

void appendLabelValue(std::string& out, std::string_view text) {
    out += '"';
    appendUtf8(out, text, [](std::string& to, char c) {
        // An unescaped quote would end the value early, and a raw newline would end the sample's
        // line: a"b becomes a\"b.
        if (c == '"' || c == '\\') {
            to += '\\';
            to += c;
        } else if (c == '\n') {
            to += "\\n";
        } else {
            to += c;
        }
    });
    out += '"';
}

void printOpenMetrics(std::ostream& out, const MetricsReport& report) {
    Exposition metrics(out);
    // Several profiles of one job may share host, rank and command: their
    // files tell their series apart.
    const bool several = report.profiles.size() > 1;
    auto labelsOf = [&](const Summary& s) {
        return Labels{{"host", s.host},
                      {"rank", s.rank},
                      {"job_id", s.job},
                      {"command", s.command.value_or("")},
                      {"file", several ? s.file : ""}};
    };
    for (const ProfileGauge& gauge : profileGauges()) {
        bool begun = false;
        for (const Summary& summary : report.profiles) {
            const std::optional<double> value = gauge.value(summary);
            if (!value) continue;
            // The header is written with the first value found, so a gauge that no profile has
            // leaves no empty family behind, and later profiles do not repeat it.
            if (!std::exchange(begun, true)) metrics.family(gauge.name, gauge.unit, gauge.help);
            metrics.sample(gauge.name, labelsOf(summary), *value);
        }
    }
    // The job's series, and its verdict's, carry the job of its profiles.
    std::string job;
    // The first job id found stands for all the profiles; if none has one, sample drops the empty
    // label.
    for (const Summary& summary : report.profiles)
        if (job.empty()) job = summary.job;
    const Labels jobLabels{{"job_id", job}};
    if (report.job) {
        const Labels& labels = jobLabels;
        if (report.job->peak) {
            metrics.family("kelvra_job_peak_pss_bytes", "bytes",
                           "The largest sum of the profiles' Pss at one moment, aligned on their starts.");
            metrics.sample("kelvra_job_peak_pss_bytes", labels, *bytes(report.job->peak->pssKb));
        }
        metrics.family("kelvra_job_sum_of_peaks_bytes", "bytes", "The sum of the profiles' own peak Pss.");
        metrics.sample("kelvra_job_sum_of_peaks_bytes", labels, *bytes(report.job->sumOfPeaksKb));
    }
    if (!report.verdicts.empty()) {
        metrics.family("kelvra_budget_exceeded", "", "1 if the figure is over its budget, else 0.");
        for (const BudgetVerdict& verdict : report.verdicts) {
            Labels labels = jobLabels;
            // A verdict on one file takes that profile's labels, so its series lines up with the
            // profile's gauges; one without a file, or with a file not among the profiles, keeps
            // the job's.
            for (const Summary& summary : report.profiles)
                if (!verdict.file.empty() && summary.file == verdict.file) labels = labelsOf(summary);
            // Without this label, two budgets on one profile would give two samples with equal
            // labels.
            labels.emplace_back("budget", budgetKindName(verdict.kind));
            metrics.sample("kelvra_budget_exceeded", labels, verdict.exceeded ? 1 : 0);
        }
    }
    out << "# EOF\n";
}

}  // namespace vemro
