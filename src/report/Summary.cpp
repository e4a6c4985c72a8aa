#include "Summary.h"

#include <algorithm>

#include "Units.h"

namespace vemro {
namespace {

// The largest shares of the peak that the summary names; the rest are summed.
constexpr size_t PEAK_PROCESSES = 10;

// Characters, not bytes, so that UTF-8 names line up.
size_t width(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string padded(const std::string& text, size_t columns, bool right) {
    std::string space(columns > width(text) ? columns - width(text) : 0, ' ');
    return right ? space + text : text + space;
}

// Columns separated by two spaces, numbers right-aligned.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& table, const std::string& indent,
                const std::vector<bool>& leftAligned) {
    std::vector<size_t> widths(leftAligned.size(), 0);
    for (const auto& row : table)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    for (const auto& row : table) {
        std::string line = indent;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "  " : "") + padded(row[i], widths[i], !leftAligned[i]);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
}

std::string nameWithPid(const ProcessRow& row) {
    return printableName(row.name) + " (" + std::to_string(row.pid) + ")";
}

}  // namespace

void printSummary(std::ostream& out, const std::string& file, const ProfileStats& stats, bool exactKb) {
    auto size = [&](long kb) { return formatSize(kb, exactKb); };
    out << "profile    " << file << '\n';
    out << "command    " << (stats.command().empty() ? "(not seen)" : printableName(stats.command())) << ", pid "
        << stats.mainPid() << '\n';
    out << "samples    " << stats.samples();
    if (stats.samples() > 1)
        out << " over " << formatSeconds(stats.lastUs() - stats.firstUs()) << ", median interval "
            << stats.medianIntervalMs() << " ms";
    out << '\n';
    if (stats.samples() == 0) return;

    const auto& rows = stats.rows();
    out << "peak Pss   " << size(stats.peakPss().kb) << " at " << formatSeconds(stats.peakPss().timeUs) << '\n';
    std::vector<std::vector<std::string>> shares;
    const std::vector<ProcessShare> peak = stats.peakProcesses();
    for (size_t i = 0; i < std::min(peak.size(), PEAK_PROCESSES); ++i)
        shares.push_back({size(peak[i].pss), nameWithPid(rows[peak[i].row])});
    if (peak.size() > PEAK_PROCESSES) {
        long rest = 0;
        for (size_t i = PEAK_PROCESSES; i < peak.size(); ++i) rest += peak[i].pss;
        shares.push_back({size(rest), std::to_string(peak.size() - PEAK_PROCESSES) + " more processes"});
    }
    printTable(out, shares, "             ", {false, true});
    out << "peak Rss   " << size(stats.peakRss().kb) << " at " << formatSeconds(stats.peakRss().timeUs)
        << ", an upper bound: shared pages count once per process\n";
    out << "peak Size  " << size(stats.peakSize().kb) << " at " << formatSeconds(stats.peakSize().timeUs) << '\n';
    out << '\n';

    std::vector<std::vector<std::string>> table = {{"pid", "name", "peak Rss", "peak Pss", "first", "last", "threads"}};
    for (const ProcessRow& row : rows)
        table.push_back({std::to_string(row.pid), printableName(row.name), size(row.peakRss), size(row.peakPss),
                         formatSeconds(row.firstUs), formatSeconds(row.lastUs), std::to_string(row.threads)});
    printTable(out, table, "", {false, true, false, false, false, false, false});
}

}  // namespace vemro
