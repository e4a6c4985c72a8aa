/*
 * Turns a report into one HTML page. writeHtml walks the page template from mark to mark and
 * writes each web asset in its mark's place. For the data it calls htmlData, which lays out the
 * figures, the report's JSON and, through appendRun, an object per run; scriptSafe then escapes
 * the result. This JSON is put together by hand in a string, so each function here places its own
 * commas and brackets.
 */
#include "Html.h"

#include <algorithm>
#include <string_view>

#include "Json.h"
#include "Numbers.h"
#include "WebAssets.h"

namespace vemro {
namespace {

// `value` must append exactly one JSON value per point, null included, so that the arrays of a run
// have the same length and match index by index.
template <typename Value>
void appendArray(std::string& out, const std::vector<const TimelinePoint*>& points, Value value) {
    out += '[';
    for (size_t i = 0; i < points.size(); ++i) {
        if (i > 0) out += ',';
        value(*points[i]);
    }
    out += ']';
}

// A figure's names, its object left open for more members.
void openFigure(std::string& out, const FigureRow& figure) {
    out += "{\"attribute\":";
    appendJsonString(out, figure.attribute);
    out += ",\"label\":";
    appendJsonString(out, figure.label);
    out += ",\"column\":";
    appendJsonString(out, figure.column);
}

void appendRun(std::string& out, const ChartProfile& run, bool baseline, size_t summary) {
    const std::vector<const TimelinePoint*> points = run.timeline->points();
    out += "{\"label\":";
    appendJsonString(out, run.heading);
    out += ",\"baseline\":";
    out += baseline ? "true" : "false";
    out += ",\"summary\":";
    appendDecimal(out, static_cast<long>(summary));
    out += ",\"time_s\":";
    appendArray(out, points, [&](const TimelinePoint& p) { appendSeconds(out, p.timeUs); });
    // The sums of each figure that the profile has, and its label; null at a
    // point without it.
    out += ",\"sums\":[";
    // A flag instead of an index decides on the comma, since figures that no point has are
    // skipped, possibly the very first.
    bool first = true;
    for (const FigureRow& figure : FIGURES) {
        const bool had = std::any_of(points.begin(), points.end(),
                                     [&](const TimelinePoint* p) { return p->sums.has(figure.figure); });
        if (!had) continue;
        if (!first) out += ',';
        first = false;
        openFigure(out, figure);
        out += ",\"values\":";
        appendArray(out, points, [&](const TimelinePoint& p) {
            if (p.sums.has(figure.figure))
                appendDecimal(out, p.sums[figure.figure]);
            else
                out += "null";
        });
        out += '}';
    }
    out += ']';
    out += ",\"marks\":[";
    for (const ProfileMark& mark : run.timeline->marks()) {
        if (&mark != &run.timeline->marks().front()) out += ',';
        out += "{\"time_s\":";
        appendSeconds(out, mark.timeUs);
        out += ",\"pid\":";
        if (mark.pid != 0)
            appendDecimal(out, mark.pid);
        else
            out += "null";
        out += ",\"text\":";
        appendJsonString(out, mark.text);
        out += '}';
    }
    out += ']';
    // Each point's processes as pairs: the process's index in the summary's
    // list of processes, and its Pss.
    out += ",\"processes_pss_kb\":";
    appendArray(out, points, [&](const TimelinePoint& p) {
        out += '[';
        // The pairs lie flat in one array: rows 0 and 3 with 1200 and 800 kB give [0,1200,3,800].
        for (size_t i = 0; i < p.processes.size(); ++i) {
            if (i > 0) out += ',';
            appendDecimal(out, static_cast<long>(p.processes[i].row));
            out += ',';
            appendDecimal(out, p.processes[i].pss);
        }
        out += ']';
    });
    out += '}';
}

}  // namespace

std::string htmlData(const HtmlReport& report) {
    std::string out = "{\"figures\":[";
    for (const FigureRow& figure : FIGURES) {
        if (figure.figure != FIGURES[0].figure) out += ',';
        openFigure(out, figure);
        out += '}';
    }
    out += "],\"report\":";
    // Goes in as it is, so it must be one complete JSON value; an empty text would break the
    // syntax and becomes null.
    out += report.reportJson.empty() ? std::string("null") : report.reportJson;
    out += ",\"runs\":[";
    size_t profiles = 0;
    for (size_t i = 0; i < report.runs.size(); ++i) {
        if (i > 0) out += ',';
        // The baseline does not advance the count, as its summary stands apart from the profiles'
        // list. A baseline and two more runs get the summaries 0, 0 and 1; the flag tells the
        // first two apart.
        const bool baseline = report.withBaseline && i == 0;
        appendRun(out, report.runs[i], baseline, baseline ? 0 : profiles++);
    }
    out += "]}";
    return out;
}

// Can work on bytes without parsing: outside its strings JSON has none of these characters, and
// inside them an escape means the same character.
std::string scriptSafe(std::string_view json) {
    std::string out;
    out.reserve(json.size() + json.size() / 16);
    // Copied in runs up to the next byte that may need escaping.
    for (size_t at = 0; at < json.size();) {
        const size_t next = std::min(json.find_first_of("<\xE2", at), json.size());
        out.append(json.substr(at, next - at));
        at = next;
        if (at == json.size()) break;
        if (json[at] == '<') {
            out += "\\u003c";
            at += 1;
        } else if (json.substr(at, 3) == "\xE2\x80\xA8" || json.substr(at, 3) == "\xE2\x80\xA9") {
            out += json[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            at += 3;
        } else {
            // Another character with the same first byte, such as the euro sign (E2 82 AC): this
            // byte is copied alone and the next run takes the rest.
            out += json[at++];
        }
    }
    return out;
}

// The template's @NAME@ marks, each replaced by what it names; the data goes
// in last, so that nothing in it is taken for a mark.
void writeHtml(std::ostream& out, const HtmlReport& report) {
    const std::pair<std::string_view, std::string_view> parts[] = {
        {"@UPLOT_STYLE@", web::uplotStyle()},   {"@PAGE_STYLE@", web::pageStyle()},
        {"@UPLOT_LICENSE@", web::uplotLicense()}, {"@UPLOT_SCRIPT@", web::uplotScript()},
        {"@PAGE_SCRIPT@", web::pageScript()}};
    std::string_view page = web::pageTemplate();
    for (const auto& [mark, part] : parts) {
        // Each search starts after the previous mark, so the template must hold the marks in the
        // order of `parts`, with @DATA@ behind them. Inserted text is not searched.
        const size_t at = page.find(mark);
        out << page.substr(0, at) << part;
        page.remove_prefix(at + mark.size());
    }
    constexpr std::string_view DATA = "@DATA@";
    const size_t at = page.find(DATA);
    out << page.substr(0, at) << scriptSafe(htmlData(report)) << page.substr(at + DATA.size());
}

}  // namespace vemro
