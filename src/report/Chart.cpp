#include "Chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Saturating.h"
#include "Text.h"
#include "Units.h"
#include "Version.h"

namespace vemro {
namespace {

constexpr double WIDTH = 1040, HEIGHT = 560;
constexpr double LEFT = 84, RIGHT = 760, TOP = 84, BOTTOM = 500;  // the plot area
constexpr const char* FONT = "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\"";

const char* const LINE_COLOURS[] = {"#1d4ed8", "#dc2626", "#15803d", "#7c3aed", "#c2410c", "#0e7490"};
const char* const AREA_COLOURS[] = {"#93c5fd", "#fcd34d", "#86efac", "#f9a8d4", "#c4b5fd",
                                    "#fdba74", "#67e8f9", "#bef264", "#fca5a5", "#a5b4fc"};
constexpr const char* RSS_COLOUR = "#f97316";
// The summed Rss, an upper bound, raises the scale only while it stays within
// this many times the highest Pss; above it, the scale is the Pss's, the Rss
// line is cut at the top of the plot and its peak labelled, so that it never
// squeezes what is stacked.
constexpr double RSS_SCALE_LIMIT = 1.5;
constexpr const char* OTHER_COLOUR = "#e5e7eb";

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string escaped(const std::string& text) {
    std::string out;
    appendXmlText(out, text);
    return out;
}

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about `parts`.
double niceStep(double range, int parts) {
    double raw = range / parts;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0})
        if (raw <= factor * power) return factor * power;
    return 10 * power;
}

std::string tickLabel(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The memory axis in the unit of its largest tick.
struct MemoryAxis {
    double unitKb = 1;
    const char* unit = "kB";
    double step = 1;  // in the unit
    double top = 1;   // kB at the top of the plot
};

MemoryAxis memoryAxis(long maxKb) {  // maxKb > 0
    MemoryAxis axis;
    if (maxKb >= 1024L * 1024)
        axis = {1024.0 * 1024, "GiB"};
    else if (maxKb >= 1024)
        axis = {1024.0, "MiB"};
    double range = static_cast<double>(maxKb) / axis.unitKb * 1.08;  // headroom above the highest point
    axis.step = niceStep(range, 5);
    if (axis.unitKb == 1) axis.step = std::max(axis.step, 1.0);  // figures are whole kB
    axis.top = std::ceil(range / axis.step) * axis.step * axis.unitKb;
    return axis;
}

// The time axis in the unit that reads best for the profile's length.
struct TimeAxis {
    double unitS = 1;
    const char* unit = "s";
    double step = 1;  // in the unit

    // A moment as the chart's labels give it: "2.10 s", "95.5 min", "2.25 h".
    std::string moment(long us) const {
        if (unitS == 1) return formatSeconds(us);
        char text[32];
        std::snprintf(text, sizeof text, unitS == 60 ? "%.1f %s" : "%.2f %s", static_cast<double>(us) / 1e6 / unitS,
                      unit);
        return text;
    }
};

TimeAxis timeAxis(double rangeS) {
    constexpr double MINUTE = 60, HOUR = 3600;
    TimeAxis axis;
    if (rangeS >= 5 * HOUR)
        axis = {HOUR, "h"};
    else if (rangeS >= 5 * MINUTE)
        axis = {MINUTE, "min"};
    const double raw = rangeS / axis.unitS / 8;
    axis.step = niceStep(rangeS / axis.unitS, 8);
    // Minutes in the steps a clock shows: a quarter or half of an hour, not 50.
    if (axis.unitS == MINUTE)
        for (double step : {1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 30.0})
            if (raw <= step) {
                axis.step = step;
                break;
            }
    return axis;
}

// A line of the legend: a line sample if `lineStyle` is set, else a filled
// swatch; without a colour, a heading.
struct LegendEntry {
    std::string colour;
    std::string label;
    std::string lineStyle;
};
using Legend = std::vector<LegendEntry>;

class Svg {
public:
    Svg(double minUs, double maxUs, double topKb) : mMinUs(minUs), mMaxUs(maxUs), mTopKb(topKb) {
        mText += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        mText += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(WIDTH) + "\" height=\"" +
                 number(HEIGHT) + "\" viewBox=\"0 0 " + number(WIDTH) + " " + number(HEIGHT) + "\" " + FONT + ">\n";
        mText += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    }

    double x(long us) const { return LEFT + (static_cast<double>(us) - mMinUs) / (mMaxUs - mMinUs) * (RIGHT - LEFT); }
    double y(double kb) const { return BOTTOM - kb / mTopKb * (BOTTOM - TOP); }
    double y(long kb) const { return y(static_cast<double>(kb)); }

    void add(const std::string& element) { mText += element + "\n"; }

    void line(double x1, double y1, double x2, double y2, const std::string& attributes) {
        add("<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
            "\" " + attributes + "/>");
    }

    void text(double tx, double ty, const std::string& content, const std::string& attributes) {
        add("<text x=\"" + number(tx) + "\" y=\"" + number(ty) + "\" " + attributes + ">" + escaped(content) +
            "</text>");
    }

    std::string finish() { return mText + "</svg>\n"; }

private:
    double mMinUs, mMaxUs, mTopKb;
    std::string mText;
};

void drawAxes(Svg& svg, const MemoryAxis& memory, const TimeAxis& time, double minUs, double maxUs) {
    svg.add("<rect class=\"plot\" x=\"" + number(LEFT) + "\" y=\"" + number(TOP) + "\" width=\"" +
            number(RIGHT - LEFT) + "\" height=\"" + number(BOTTOM - TOP) + "\" fill=\"#fafafa\" stroke=\"none\"/>");
    for (double value = 0; value * memory.unitKb <= memory.top * 1.0001; value += memory.step) {
        double ty = svg.y(value * memory.unitKb);
        svg.line(LEFT, ty, RIGHT, ty, "stroke=\"#e5e7eb\" stroke-width=\"1\"");
        svg.text(LEFT - 8, ty + 4, tickLabel(value) + " " + memory.unit,
                 "font-size=\"12\" fill=\"#4b5563\" text-anchor=\"end\"");
    }
    const double usPerUnit = time.unitS * 1e6;
    for (double t = std::ceil(minUs / usPerUnit / time.step) * time.step; t * usPerUnit <= maxUs * 1.0001;
         t += time.step) {
        double tx = svg.x(std::lround(t * usPerUnit));
        svg.line(tx, BOTTOM, tx, BOTTOM + 5, "stroke=\"#6b7280\" stroke-width=\"1\"");
        svg.text(tx, BOTTOM + 20, tickLabel(std::fabs(t) < time.step / 2 ? 0 : t),
                 "font-size=\"12\" fill=\"#4b5563\" text-anchor=\"middle\"");
    }
    svg.line(LEFT, BOTTOM, RIGHT, BOTTOM, "stroke=\"#374151\" stroke-width=\"1.2\"");
    svg.text((LEFT + RIGHT) / 2, BOTTOM + 44, std::string("time since start (") + time.unit + ")",
             "font-size=\"13\" fill=\"#374151\" text-anchor=\"middle\"");
}

std::string polylinePoints(const Svg& svg, const std::vector<ChartPoint>& points, long ChartPoint::*value) {
    std::string text;
    for (const ChartPoint& point : points)
        text += number(svg.x(point.timeUs)) + "," + number(svg.y(point.*value)) + " ";
    if (!text.empty()) text.pop_back();
    return text;
}

// The `top` processes with the largest peak Pss, stacked from the bottom,
// then the rest of the tree up to the total.
void drawStack(Svg& svg, const ProfileStats& stats, size_t top, Legend& legend) {
    std::vector<size_t> order(stats.rows().size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stats.rows()[a].peak[Figure::Pss] > stats.rows()[b].peak[Figure::Pss]; });
    order.resize(std::min(top, order.size()));

    const auto& points = stats.chart();
    std::vector<long> below(points.size(), 0);
    legend.push_back({"", "Pss by process", ""});
    auto layer = [&](const std::vector<long>& upper, const std::string& colour, const std::string& label) {
        std::string path;
        for (size_t i = 0; i < points.size(); ++i)
            path += number(svg.x(points[i].timeUs)) + "," + number(svg.y(upper[i])) + " ";
        for (size_t i = points.size(); i-- > 0;)
            path += number(svg.x(points[i].timeUs)) + "," + number(svg.y(below[i])) + " ";
        path.pop_back();
        svg.add("<polygon class=\"stack\" points=\"" + path + "\" fill=\"" + colour +
                "\" fill-opacity=\"0.85\" stroke=\"#ffffff\" stroke-width=\"0.5\"/>");
        legend.push_back({colour, label, ""});
        below = upper;
    };
    for (size_t k = 0; k < order.size(); ++k) {
        std::vector<long> upper = below;
        for (size_t i = 0; i < points.size(); ++i)
            for (const ProcessShare& share : points[i].processes)
                if (share.row == order[k]) upper[i] = addSaturated(upper[i], share.pss);
        const ProcessRow& row = stats.rows()[order[k]];
        layer(upper, AREA_COLOURS[k % std::size(AREA_COLOURS)], processLabel(row.name, row.pid));
    }
    if (order.size() < stats.rows().size()) {
        std::vector<long> total(points.size());
        for (size_t i = 0; i < points.size(); ++i) total[i] = points[i].pss;
        layer(total, OTHER_COLOUR, "other processes");
    }
}

// Where a label stands, as far as the eye can tell: for labels that must not
// cover each other.
struct LabelBox {
    double left, right, top, bottom;
    bool overlaps(const LabelBox& other) const {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

// The box of a bold 13-pixel label of `characters` whose baseline is at `y`.
LabelBox labelBox(double x, double y, size_t characters, bool endAnchored) {
    const double width = 8.2 * static_cast<double>(characters);
    return {endAnchored ? x - width : x, endAnchored ? x : x + width, y - 13, y + 4};
}

// Marks a profile's peak and labels it beside the point, or as near above
// or below it as the labels already `placed` leave room for.
void drawPeak(Svg& svg, const TimeAxis& time, const Peak& peak, const char* colour, std::vector<LabelBox>& placed) {
    double px = svg.x(peak.timeUs), py = svg.y(peak.kb);
    svg.line(px, py, px, BOTTOM, std::string("stroke=\"") + colour + "\" stroke-width=\"1\" stroke-dasharray=\"2 3\"");
    svg.add("<circle class=\"peak\" cx=\"" + number(px) + "\" cy=\"" + number(py) +
            "\" r=\"5\" fill=\"#ffffff\" stroke=\"" + colour + "\" stroke-width=\"2.5\"/>");
    const bool leftOfPoint = px > (LEFT + RIGHT) / 2;
    const double tx = px + (leftOfPoint ? -10 : 10);
    const std::string label = "peak " + formatSize(peak.kb, false) + " at " + time.moment(peak.timeUs);
    const size_t characters = utf8Length(label);
    auto taken = [&](double y) {
        const LabelBox box = labelBox(tx, y, characters, leftOfPoint);
        return std::any_of(placed.begin(), placed.end(), [&](const LabelBox& other) { return box.overlaps(other); });
    };
    // The nearest free line within the plot: beside the point, then below,
    // above, further below, and so on.
    constexpr double LINE = 18, HIGHEST = TOP + 14, LOWEST = BOTTOM - 4;
    const double first = std::max(py - 10, HIGHEST);
    double ty = first;
    for (int step = 1; taken(ty) && step <= 2 * static_cast<int>((LOWEST - HIGHEST) / LINE); ++step) {
        const double candidate = first + (step % 2 ? 1 : -1) * LINE * ((step + 1) / 2);
        if (candidate >= HIGHEST && candidate <= LOWEST) ty = candidate;
    }
    placed.push_back(labelBox(tx, ty, characters, leftOfPoint));
    svg.text(tx, ty, label,
             std::string("font-size=\"13\" font-weight=\"bold\" fill=\"") + colour +
                 "\" stroke=\"#ffffff\" stroke-width=\"4\" paint-order=\"stroke\" stroke-linejoin=\"round\" "
                 "text-anchor=\"" +
                 (leftOfPoint ? "end" : "start") + "\"");
}

// What is drawn with it stays within the plot area.
constexpr const char* CLIPPED = " clip-path=\"url(#plot-area)\"";

// The Rss line runs above the scale: it is cut at the plot's top, where an
// arrow at its peak's time and a label above the plot tell how high it goes.
void drawRssAboveTheScale(Svg& svg, const TimeAxis& time, const Peak& peak) {
    svg.add("<clipPath id=\"plot-area\"><rect x=\"" + number(LEFT) + "\" y=\"" + number(TOP) + "\" width=\"" +
            number(RIGHT - LEFT) + "\" height=\"" + number(BOTTOM - TOP) + "\"/></clipPath>");
    const double px = svg.x(peak.timeUs);
    svg.add("<polygon class=\"rss-above\" points=\"" + number(px - 6) + "," + number(TOP + 8) + " " + number(px + 6) +
            "," + number(TOP + 8) + " " + number(px) + "," + number(TOP) + "\" fill=\"" + RSS_COLOUR + "\"/>");
    const bool leftOfPoint = px > (LEFT + RIGHT) / 2;
    svg.text(px + (leftOfPoint ? 6 : -6), TOP - 8,
             "Rss peak " + formatSize(peak.kb, false) + " at " + time.moment(peak.timeUs) + ", above the scale",
             std::string("font-size=\"12\" fill=\"") + RSS_COLOUR + "\" text-anchor=\"" + (leftOfPoint ? "end" : "start") +
                 "\"");
}

// Labels longer than the legend is wide keep their end: a path's file name.
std::string fitted(const std::string& label) {
    constexpr size_t MOST = 32;  // characters
    size_t length = utf8Length(label);
    if (length <= MOST) return label;
    return "\xE2\x80\xA6" + label.substr(utf8Offset(label, length - (MOST - 1)));  // an ellipsis
}

void drawLegend(Svg& svg, const Legend& legend) {
    double ly = TOP + 8;
    for (const LegendEntry& entry : legend) {
        if (entry.colour.empty()) {
            ly += 8;
            svg.text(RIGHT + 20, ly + 4, entry.label, "font-size=\"11\" font-weight=\"bold\" fill=\"#6b7280\"");
        } else if (entry.lineStyle.empty()) {
            svg.add("<rect x=\"" + number(RIGHT + 20) + "\" y=\"" + number(ly - 6) +
                    "\" width=\"22\" height=\"12\" rx=\"2\" fill=\"" + entry.colour + "\"/>");
        } else {
            svg.line(RIGHT + 20, ly, RIGHT + 42, ly, "stroke=\"" + entry.colour + "\" " + entry.lineStyle);
        }
        if (!entry.colour.empty())
            svg.text(RIGHT + 50, ly + 4, fitted(entry.label), "font-size=\"12\" fill=\"#1f2937\"");
        ly += 22;
    }
}

}  // namespace

std::string renderChart(const std::vector<ChartProfile>& profiles, size_t top) {
    const bool single = profiles.size() == 1;
    double minUs = 0, maxUs = 0;
    long maxPss = 0, maxRss = 0;
    for (const ChartProfile& profile : profiles) {
        for (const ChartPoint& point : profile.stats->chart()) {
            minUs = std::min(minUs, static_cast<double>(point.timeUs));
            maxUs = std::max(maxUs, static_cast<double>(point.timeUs));
            maxPss = std::max(maxPss, point.pss);
            if (single) maxRss = std::max(maxRss, point.rss);
        }
    }
    if (maxUs - minUs < 1000) maxUs = minUs + 1e6;  // a single moment: show a second
    const bool rssFits = static_cast<double>(maxRss) <= RSS_SCALE_LIMIT * static_cast<double>(maxPss);
    MemoryAxis memory = memoryAxis(std::max({maxPss, rssFits ? maxRss : 0, 1L}));
    const bool rssClipped = static_cast<double>(maxRss) > memory.top;
    const TimeAxis time = timeAxis((maxUs - minUs) / 1e6);
    Svg svg(minUs, maxUs, memory.top);

    const ProfileStats& first = *profiles.front().stats;
    std::string title = "Pss of " + std::to_string(profiles.size()) + " profiles";
    std::string subtitle = "the process tree's total Pss over time";
    if (single) {
        const std::string pid = "pid " + std::to_string(first.mainPid());
        title = "Memory of " + (first.command() ? printableName(*first.command()) + " (" + pid + ")" : pid);
        subtitle = "peak Pss " + formatSize(first.peakPss().kb, false) + " at " +
                   time.moment(first.peakPss().timeUs) + " \xC2\xB7 peak Rss " +
                   formatSize(first.peak(Figure::Rss).kb, false) + " (an upper bound) \xC2\xB7 " +
                   std::to_string(first.samples()) + (first.samples() == 1 ? " sample" : " samples");
    }
    svg.text(LEFT, 34, title, "font-size=\"20\" font-weight=\"bold\" fill=\"#111827\"");
    svg.text(LEFT, 58, subtitle, "font-size=\"13\" fill=\"#4b5563\"");
    drawAxes(svg, memory, time, minUs, maxUs);

    Legend legend;
    const std::string pssStyle = "stroke-width=\"2.5\" stroke-linejoin=\"round\"";
    const std::string rssStyle = "stroke-width=\"2\" stroke-dasharray=\"7 4\" stroke-linejoin=\"round\"";
    auto polyline = [&](const char* cls, const ProfileStats& stats, long ChartPoint::*value, const char* colour,
                        const std::string& style) {
        svg.add(std::string("<polyline class=\"") + cls + "\" points=\"" + polylinePoints(svg, stats.chart(), value) +
                "\" fill=\"none\" stroke=\"" + colour + "\" " + style + "/>");
    };
    if (single) {
        legend = {{LINE_COLOURS[0], "Pss total", pssStyle}, {RSS_COLOUR, "Rss total (upper bound)", rssStyle}};
        if (top > 0) drawStack(svg, first, top, legend);
        if (rssClipped) drawRssAboveTheScale(svg, time, first.peak(Figure::Rss));
        polyline("rss", first, &ChartPoint::rss, RSS_COLOUR, rssStyle + (rssClipped ? CLIPPED : ""));
        polyline("pss", first, &ChartPoint::pss, LINE_COLOURS[0], pssStyle);
    } else {
        for (size_t i = 0; i < profiles.size(); ++i) {
            const char* colour = LINE_COLOURS[i % std::size(LINE_COLOURS)];
            const ProfileStats& stats = *profiles[i].stats;
            polyline("pss", stats, &ChartPoint::pss, colour, pssStyle);
            std::string command = stats.command() ? " (" + printableName(*stats.command()) + ")" : "";
            if (!profiles[i].heading.empty()) legend.push_back({"", profiles[i].heading, ""});
            legend.push_back({colour, profiles[i].file + command, pssStyle});
        }
    }
    std::vector<LabelBox> labels;
    for (size_t i = 0; i < profiles.size(); ++i)
        if (profiles[i].stats->samples() > 0)
            drawPeak(svg, time, profiles[i].stats->peakPss(), LINE_COLOURS[i % std::size(LINE_COLOURS)], labels);
    drawLegend(svg, legend);
    svg.text(WIDTH - 16, HEIGHT - 12, std::string("kelvra-report ") + VERSION,
             "font-size=\"10\" fill=\"#9ca3af\" text-anchor=\"end\"");
    return svg.finish();
}

}  // namespace vemro
