/*
 * Lays out a summary, a job of several profiles and a comparison with a baseline as plain text on
 * a stream. The printers turn figures into rows of finished strings; printTable then measures the
 * columns and writes them, so a new column needs its header, its cell in each row and its
 * alignment flag together. printSummary goes from the command and the peaks through the exact
 * figures and growth to the tables of processes, phases and names. The caller's `exactKb` goes
 * with each size to formatSize, so that one report keeps to one style. Nothing is kept from one
 * call to the next.
 */
#include "SummaryText.h"

#include <algorithm>
#include <cstdio>

#include "Saturating.h"
#include "Units.h"

namespace vemro {
namespace {

// The largest shares of the peak that the summary names; the rest are summed.
constexpr size_t PEAK_PROCESSES = 10;

// Columns, not bytes, so that UTF-8 names line up.
std::string padded(const std::string& text, size_t columns, bool right) {
    size_t width = displayWidth(text);
    // The test comes before the subtraction because size_t is unsigned: text wider than its column
    // would otherwise wrap round to an enormous count of spaces. Such text is returned whole, not
    // cut.
    std::string space(columns > width ? columns - width : 0, ' ');
    return right ? space + text : text + space;
}

// Columns separated by two spaces, numbers right-aligned.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& table, const std::string& indent,
                const std::vector<bool>& leftAligned) {
    // One flag per column sets the number of columns. A row may have fewer cells, but one with
    // more would index past the end of both vectors. All rows are measured before the first is
    // written, the header among them, since a late wide cell moves every line.
    std::vector<size_t> widths(leftAligned.size(), 0);
    for (const auto& row : table)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
    for (const auto& row : table) {
        std::string line = indent;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "  " : "") + padded(row[i], widths[i], !leftAligned[i]);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // By now the blanks at the end are gone, both those that pad a left-aligned last column
        // and those that empty last cells leave. A row of nothing but empty cells comes out as an
        // empty line.
        out << line << '\n';
    }
}

// A change with its sign: "+412 kB", "-2.0 MiB", "0 kB".
std::string signedText(long change, const std::string& text) { return change > 0 ? "+" + text : text; }

void printGrowth(std::ostream& out, const Growth& growth, bool exactKb) {
    // The two escaped bytes are the superscript two in UTF-8, for the coefficient of determination
    // of the fit. The rate has a fixed "+", while the rise takes its sign from its value.
    out << "growth     +" << formatRate(growth.kbPerMinute, exactKb) << " from " << formatSeconds(growth.fromUs)
        << " to " << formatSeconds(growth.toUs) << ", " << signedText(growth.riseKb, formatSize(growth.riseKb, exactKb))
        << " in all (r\xC2\xB2 ";
    // A value such as 0.97 needs five bytes with its terminator; snprintf would cut a longer text
    // rather than write past the buffer.
    char r2[16];
    std::snprintf(r2, sizeof r2, "%.2f", growth.r2);
    out << r2 << " over " << growth.samples << " samples)\n";
    std::vector<std::vector<std::string>> processes;
    for (const ProcessGrowth& process : growth.processes) {
        // A named rate: on a literal plus a temporary, GCC 12 warns of an
        // overlap that cannot happen (-Wrestrict, its bug 105651).
        const std::string rate = formatRate(process.kbPerMinute, exactKb);
        processes.push_back({"+" + rate, processLabel(process.name, process.pid)});
    }
    printTable(out, processes, "             ", {false, true});
}

// The exact figures and what the samples saw of them.
void printExact(std::ostream& out, const Summary& summary, bool exactKb) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    const ExactPeaks& exact = summary.exact;
    // The lines are collected before any is written, because which of them comes first, and so
    // carries the label, depends on what the profile has.
    std::vector<std::string> lines;
    // The size, the pid and the name can each be missing on their own: without a pid no process is
    // named, and a pid without a name is shown with "?".
    if (exact.largestRssKb) {
        std::string line = "largest process " + size(*exact.largestRssKb) + " Rss";
        if (exact.largestRssPid)
            line += ", " + processLabel(exact.largestRssName.empty() ? "?" : exact.largestRssName, *exact.largestRssPid);
        // The command's figure comes from wait4, which folds in every
        // descendant that it waited for.
        const bool command = exact.largestRssPid && *exact.largestRssPid == summary.mainPid;
        // Both openings of the bracket are closed by the same sampled figure. For an ordinary
        // process this reads "largest process 321 MiB Rss, cc1 (820) (its high-water mark; 20 MiB
        // at a sample)".
        lines.push_back(line + (command ? " (the high-water mark of it or of a descendant that it waited for; "
                                        : " (its high-water mark; ") +
                        size(exact.sampledLargestRssKb) + " at a sample)");
    }
    if (exact.chargedPeakKb) {
        std::string line = "charged " + size(*exact.chargedPeakKb) + " at its peak";
        if (exact.chargedSampledKb) line += ", " + size(*exact.chargedSampledKb) + " at a sample";
        lines.push_back(line + " (the cgroup's: page cache and kernel memory included)");
    }
    // A limit or at least one kill brings this line. A count of 0 is shown only beside a limit;
    // two kills without one give "no limit, 2 OOM kills".
    if (exact.limitKb || exact.oomKills.value_or(0) > 0) {
        std::string line = exact.limitKb ? "limit " + size(*exact.limitKb) : std::string("no limit");
        const long kills = exact.oomKills.value_or(0);
        if (exact.oomKills) line += ", " + std::to_string(kills) + (kills == 1 ? " OOM kill" : " OOM kills");
        lines.push_back(line);
    }
    for (const std::string& miss : samplingMisses(summary, exactKb)) lines.push_back(miss);
    // The later lines start with eleven blanks, the width of the padded label, so that they stand
    // under the first. With no lines at all the label is not written either.
    for (size_t i = 0; i < lines.size(); ++i) out << (i ? "           " : "exact      ") << lines[i] << '\n';
}

// From one mark to the next; the exact charged peaks in a column of their
// own where the profile has them. A mark's text may be 4 kB long: unless
// `wide`, it is cut to keep the table readable.
void printPhases(std::ostream& out, const std::vector<Phase>& phases, bool exactKb, bool wide) {
    constexpr size_t TEXT_COLUMNS = 40;
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    auto has = [&](auto what) { return std::any_of(phases.begin(), phases.end(), what); };
    // One phase with a charged peak is enough for the column to appear; the phases without one
    // then show "-".
    const bool charged = has([](const Phase& phase) { return phase.chargedPeak.has_value(); });
    const bool sinceStart = has([](const Phase& phase) { return phase.chargedPeak && phase.chargedPeak->sinceStart; });
    std::vector<std::vector<std::string>> table{{"phase", "start", "duration", "peak Pss", "at", "most of it"}};
    std::vector<bool> leftAligned{true, false, false, false, false, true};
    if (charged) {
        // Index 5 is the place just before "most of it". The header, the alignment flags and each
        // row below insert at this same index, so a column added before it means changing all of
        // them.
        table[0].insert(table[0].begin() + 5, "charged peak");
        leftAligned.insert(leftAligned.begin() + 5, false);
    }
    for (const Phase& phase : phases) {
        // A phase can end before any sample falls in it. Its start and duration are still known,
        // but the cells taken from samples show "-" instead of a misleading 0.
        const bool sampled = phase.samples > 0;
        // The text is made printable before it is cut, so that the forty columns are measured on
        // what is really shown.
        std::vector<std::string> row{phase.beforeMarks ? "(before the first mark)"
                                     : wide       ? printableName(phase.text)
                                                  : cutToWidth(printableName(phase.text), TEXT_COLUMNS),
                                     formatSeconds(phase.startUs), formatSeconds(phase.endUs - phase.startUs),
                                     sampled ? size(phase.peakPssKb) : "-",
                                     sampled ? formatSeconds(phase.peakTimeUs) : "-",
                                     sampled && phase.pid ? processLabel(phase.name, phase.pid) : "-"};
        if (charged) {
            // This does not ask for `sampled`: the kernel's mark does not depend on the samples,
            // so a phase without any can still have a charged peak.
            const std::optional<PhasePeak>& peak = phase.chargedPeak;
            row.insert(row.begin() + 5,
                       !peak ? "-" : size(peak->kb) + (peak->sinceStart ? " since the start" : ""));
        }
        table.push_back(std::move(row));
    }
    out << '\n';
    printTable(out, table, "", leftAligned);
    if (!charged) return;
    out << "charged peak: the cgroup's high-water mark in the phase (page cache and kernel memory included)";
    if (sinceStart) out << "; since the start where the kernel could not reset it at the phase's start";
    out << '\n';
}

}  // namespace

std::vector<std::string> samplingMisses(const Summary& summary, bool exactKb) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    // An interval short enough to catch a peak of a fiftieth of the one used.
    const long interval = std::max(10L, (summary.medianIntervalMs > 0 ? summary.medianIntervalMs : 1000) / 50);
    // A median interval of 1000 ms suggests 20, and so does an unknown one (0), which is taken as
    // 1000. A median of 200 ms would give 4 and is raised to 10.
    const std::string tryShorter = ": try -i " + std::to_string(interval);
    std::vector<std::string> misses;
    // An absent exact figure is no miss. With 100 MiB sampled, an exact 104 MiB is within the 5%
    // and passes, while 106 MiB is reported as 6 MiB missed. The sampled size must be in kB like
    // the exact one, since the two are compared and subtracted directly.
    auto missed = [&](std::optional<long> exactFigure, long sampledKb, const std::string& what) {
        if (!exactFigure || static_cast<double>(*exactFigure) <= 1.05 * static_cast<double>(sampledKb)) return;
        // Memory that could not be read is in the kernel's figure, not in the
        // samples: no shorter interval would catch it.
        if (!summary.unreadable.empty())
            misses.push_back("the samples hold " + size(sampledKb) + " of " + what + " " + size(*exactFigure) +
                             " peak: not the memory that could not be read");
        else
            misses.push_back("sampling missed " + size(*exactFigure - sampledKb) + " of " + what + " " +
                             size(*exactFigure) + " peak" + tryShorter);
    };
    const ExactPeaks& exact = summary.exact;
    missed(exact.largestRssKb, exact.sampledLargestRssKb, "the largest process's");
    // An absent sampled charge counts as 0, so any exact charge above 0 is then reported, with the
    // whole peak as the part missed.
    missed(exact.chargedPeakKb, exact.chargedSampledKb.value_or(0), "the tree's charged");
    return misses;
}

void printSummary(std::ostream& out, const Summary& summary, bool exactKb, bool wide) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    out << "profile    " << printableName(summary.file) << '\n';
    out << "command    " << (summary.command ? printableName(*summary.command) : "(not seen)");
    // The names are compared as optionals: two absent ones are equal, so "(not seen)" stands
    // alone. Where they differ, firstCommand must hold a value, as it is read without a test.
    if (summary.firstCommand != summary.command) out << " (first seen as " << printableName(*summary.firstCommand) << ")";
    out << ", pid " << summary.mainPid << '\n';
    out << "samples    " << summary.samples;
    // A single sample spans no time and has no interval, so only the count is shown.
    if (summary.samples > 1)
        out << " over " << formatSeconds(summary.durationUs) << ", median interval " << summary.medianIntervalMs
            << " ms";
    out << '\n';
    // With no samples the output ends here: the exact figures, the phases and the names are left
    // out too, even where the summary has them.
    if (summary.samples == 0) return;

    out << "peak Pss   " << size(summary.peak(Figure::Pss).kb) << " at " << formatSeconds(summary.peak(Figure::Pss).timeUs) << '\n';
    std::vector<std::vector<std::string>> shares;
    const std::vector<PeakShare>& peak = summary.peakProcesses;
    // This relies on peakProcesses being sorted, largest first: the first ten get a row each and
    // the others are added up. Thirteen processes give ten rows and then "3 more processes".
    for (size_t i = 0; i < std::min(peak.size(), PEAK_PROCESSES); ++i)
        shares.push_back({size(peak[i].pssKb), processLabel(peak[i].name, peak[i].pid)});
    if (peak.size() > PEAK_PROCESSES) {
        long rest = 0;
        // Added through addSaturated because a signed overflow in a plain sum would be undefined
        // behaviour.
        for (size_t i = PEAK_PROCESSES; i < peak.size(); ++i) rest = addSaturated(rest, peak[i].pssKb);
        shares.push_back({size(rest), std::to_string(peak.size() - PEAK_PROCESSES) + " more processes"});
    }
    printTable(out, shares, "             ", {false, true});
    if (!summary.unreadable.empty())
        out << "not read   " << unreadableLabel(summary.unreadable)
            << (summary.unreadable.size() == 1 ? ": its" : ": their") << " memory could not be read and is not counted\n";
    out << "peak Rss   " << size(summary.peak(Figure::Rss).kb) << " at " << formatSeconds(summary.peak(Figure::Rss).timeUs)
        << ", an upper bound: shared pages count once per process\n";
    out << "peak Size  " << size(summary.peak(Figure::Size).kb) << " at " << formatSeconds(summary.peak(Figure::Size).timeUs) << '\n';
    printExact(out, summary, exactKb);
    // Growth that was measured but is not significant is left out without a word, just like growth
    // that is absent.
    if (summary.growth && summary.growth->significant) printGrowth(out, *summary.growth, exactKb);
    out << '\n';

    // Rss and Pss, then each other figure but Size that the profile has.
    std::vector<Figure> shown{Figure::Rss, Figure::Pss};
    // Which columns follow depends on the profile: a figure whose peak is ABSENT gets none.
    // `shown` then drives both the header and the cells, which keeps their order the same.
    for (const FigureRow& figure : FIGURES)
        if (!figure.classic && summary.peak(figure.figure).kb != ABSENT) shown.push_back(figure.figure);
    std::vector<std::string> header{"pid", "name"};
    for (Figure figure : shown) header.push_back("peak " + std::string(rowOf(figure).label));
    header.insert(header.end(), {"first", "last", "threads"});
    if (wide) header.push_back("command line");
    std::vector<std::vector<std::string>> table{header};
    for (const ProcessRow& row : summary.processes) {
        std::vector<std::string> line{std::to_string(row.pid), printableName(row.name)};
        // A figure that has a column may still be missing for one process; "-" keeps that apart
        // from a measured 0.
        for (Figure figure : shown) line.push_back(row.peak.has(figure) ? size(row.peak[figure]) : "-");
        line.insert(line.end(), {formatSeconds(row.firstUs), formatSeconds(row.lastUs), std::to_string(row.threads)});
        // An empty command line (a kernel thread's, a zombie's) stays empty.
        const std::optional<std::string>& commandLine = row.facts.commandLine;
        // A command line that the profile does not hold shows "-", which tells it from one that is
        // known to be empty.
        if (wide) line.push_back(!commandLine ? "-" : commandLine->empty() ? "" : printableName(*commandLine));
        table.push_back(std::move(line));
    }
    // Sized from the finished header, as the number of columns varies with the figures shown and
    // with `wide`. Only the name and the command line are text; the pid is aligned as a number.
    std::vector<bool> leftAligned(header.size(), false);
    leftAligned[1] = true;
    if (wide) leftAligned.back() = true;
    printTable(out, table, "", leftAligned);

    if (!summary.phases.empty()) printPhases(out, summary.phases, exactKb, wide);

    // An absent list prints nothing, while one that is present but empty still prints its header
    // row.
    if (!summary.byName) return;
    out << '\n';
    std::vector<std::vector<std::string>> names{{"name", "processes", "threads", "peak Pss", "at"}};
    for (const NamePeak& name : *summary.byName)
        names.push_back({printableName(name.name), std::to_string(name.processes), std::to_string(name.threads),
                         size(name.pssKb), formatSeconds(name.timeUs)});
    printTable(out, names, "", {true, false, false, false, false});
}

// `job` must have been worked out from these same `profiles`, in this order: its largest profile
// and its unaligned ones are indexes into the vector, used without a bounds check.
void printJob(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job, bool exactKb) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    auto known = [](const std::string& text) { return text.empty() ? std::string("-") : printableName(text); };
    out << "job        " << profiles.size() << " profiles\n";
    // The exact peaks, in columns of their own where a profile's end has them.
    const std::pair<const char*, std::optional<long> ExactPeaks::*> EXACT[] = {
        {"charged peak", &ExactPeaks::chargedPeakKb}, {"largest Rss", &ExactPeaks::largestRssKb}};
    std::vector<std::string> header{"host", "rank", "peak Pss", "at"};
    std::vector<std::optional<long> ExactPeaks::*> shown;
    for (const auto& [label, figure] : EXACT) {
        // The initializer gives the lambda a variable of its own: before C++20 a structured
        // binding could not be captured by name.
        auto has = [figure = figure](const Summary& profile) { return (profile.exact.*figure).has_value(); };
        if (!std::any_of(profiles.begin(), profiles.end(), has)) continue;
        header.push_back(label);
        shown.push_back(figure);
    }
    header.push_back("profile");
    std::vector<std::vector<std::string>> table{header};
    for (const Summary& profile : profiles) {
        const bool sampled = profile.samples > 0;
        const Peak& peak = profile.peak(Figure::Pss);
        std::vector<std::string> row{known(profile.host), known(profile.rank), sampled ? size(peak.kb) : "-",
                                     sampled ? formatSeconds(peak.timeUs) : "-"};
        // The condition tests whether the figure is present, not its value, so an exact 0 is
        // printed as a size.
        for (auto figure : shown) row.push_back(profile.exact.*figure ? size(*(profile.exact.*figure)) : "-");
        row.push_back(profile.file);
        table.push_back(std::move(row));
    }
    std::vector<bool> leftAligned(header.size(), false);
    // Host, rank and the profile's name, which is last however many exact columns come before it,
    // are text; the columns between hold numbers.
    leftAligned[0] = leftAligned[1] = leftAligned.back() = true;
    printTable(out, table, "", leftAligned);
    // The peaks may lie at different times: two profiles that each reach 300 MiB sum to 600 MiB,
    // whatever they held at any one moment. The sum needs no clock, so it is printed even where
    // the job's real peak is unknown.
    out << "sum of peaks  " << size(job.sumOfPeaksKb) << '\n';
    if (job.peak) {
        const JobPeak& peak = *job.peak;
        // The peak is given twice, as a UTC time and as the distance from the earliest start, both
        // from microseconds since the epoch. Only the difference is narrowed to long for
        // formatSeconds.
        out << "job peak      " << size(peak.pssKb) << " at " << formatUtc(peak.epochUs) << ", "
            << formatSeconds(static_cast<long>(peak.epochUs - job.firstStartEpochUs))
            << " after the first start; most in " << profiles[peak.largest].file << ": " << size(peak.largestPssKb)
            << '\n';
        if (!peak.exact)
            out << "              at most: a long profile's samples are taken in stretches, each at its largest\n";
    } else {
        out << "job peak      unknown: no profile has a start time to align it on\n";
    }
    // A profile named here still has its row in the table above, where the time of its peak counts
    // from its own start.
    for (size_t i : job.unaligned)
        out << profiles[i].file
            << ": no start time (an older kelvra's profile, or --classic): left out of the job peak\n";
}

void printBaseline(std::ostream& out, const BaselineComparison& comparison, bool exactKb) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    // A change without a percentage leaves its cell empty, and printTable then trims the line's
    // end.
    auto percent = [](std::optional<double> value) { return value ? formatPercent(*value) : std::string(); };
    out << "baseline   " << printableName(comparison.baseFile) << '\n';
    std::vector<std::vector<std::string>> peaks = {{"", "baseline", "this run", "change", ""}};
    // signedText looks at the number only to add a "+"; a minus comes with the formatted text. The
    // size is therefore formatted from the signed change, not from its magnitude.
    for (const auto& [label, change] : {std::pair{"peak Pss", comparison.peakPss}, std::pair{"peak Rss", comparison.peakRss}})
        peaks.push_back({label, size(change.baseKb), size(change.newKb),
                         signedText(change.changeKb(), size(change.changeKb())), percent(change.percent())});
    const long durationChange = comparison.newDurationUs - comparison.baseDurationUs;
    std::optional<double> durationPercent;
    // A baseline of one sample lasts 0, and dividing by it would give infinity or NaN, so the
    // percentage stays absent. From 20 s to 25 s the change is 5 s, and 100.0 * 5 / 20 gives 25%;
    // the casts keep the division from being one of integers.
    if (comparison.baseDurationUs > 0)
        durationPercent = 100.0 * static_cast<double>(durationChange) / static_cast<double>(comparison.baseDurationUs);
    peaks.push_back({"duration", formatSeconds(comparison.baseDurationUs), formatSeconds(comparison.newDurationUs),
                     signedText(durationChange, formatSeconds(durationChange)), percent(durationPercent)});
    printTable(out, peaks, "", {true, false, false, false, false});
    out << "(the Rss figures are upper bounds)\n\n";

    std::vector<std::vector<std::string>> names = {{"name", "baseline", "this run", "change", ""}};
    for (const NameChange& name : comparison.names) {
        // The order of the tests matters: both sizes are dereferenced only once each is known to
        // be present. A name on one side alone gets a word, since no percentage describes it; 200
        // kB against 250 kB gives 25%.
        std::string share = !name.baseKb ? "new" : !name.newKb ? "gone" : percent(SizeChange{*name.baseKb, *name.newKb}.percent());
        // The missing side is shown as "-", not as a size of 0, while the change column still has
        // a figure for the name.
        names.push_back({printableName(name.name), name.baseKb ? size(*name.baseKb) : "-",
                         name.newKb ? size(*name.newKb) : "-", signedText(name.changeKb(), size(name.changeKb())), share});
    }
    printTable(out, names, "", {true, false, false, false, false});
}

}  // namespace vemro
