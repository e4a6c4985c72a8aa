// The outputs that a viewer opens: the HTML view's timeline and page, and
// the trace for Perfetto. What the page does in a browser is checked by
// browser/html-view.mjs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Html.h"
#include "ProfileReader.h"
#include "ProfileStats.h"
#include "Records.h"
#include "Timeline.h"
#include "Trace.h"

namespace vemro {
namespace {

const std::filesystem::path FIXTURES = REPORT_FIXTURES;

// A tree of two processes whose Pss follows `pss(i)` and Rss `rss(i)`.
struct Fed {
    ProfileStats stats;
    Timeline timeline;

    template <typename Pss, typename Rss>
    Fed(size_t samples, Pss pss, Rss rss) {
        stats.start(1);
        for (size_t i = 0; i < samples; ++i) {
            const long t = static_cast<long>(i) * 1000;
            ProfileSample sample{t, {record(1, 500, rss(i), pss(i), "main"), record(2, 100, 10, 10, "child")}};
            timeline.add(sample, stats.add(sample), stats);
        }
    }
};

TEST(Timeline, KeepsEverySampleOfAShortProfile) {
    Fed fed(50, [](size_t i) { return static_cast<long>(100 + i); }, [](size_t) { return 1000L; });
    const std::vector<const TimelinePoint*> points = fed.timeline.points();
    ASSERT_EQ(points.size(), 50u);
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i]->timeUs, static_cast<long>(i) * 1000);
        EXPECT_EQ(points[i]->sums[Figure::Pss], static_cast<long>(110 + i));
        ASSERT_EQ(points[i]->processes.size(), 2u);
        EXPECT_EQ(points[i]->processes[0].pss, static_cast<long>(100 + i));
    }
}

TEST(Timeline, ALongProfileKeepsItsPeaksAndDipsInAtMostTwoThousandPoints) {
    // One sample of each kind in 200,000: a Pss spike, a Pss dip, and an Rss
    // spike where Pss is ordinary; everything else is a slow wave.
    constexpr size_t SAMPLES = 200000, PSS_SPIKE = 123457, DIP = 77777, RSS_SPIKE = 199999;
    auto pss = [](size_t i) {
        if (i == PSS_SPIKE) return 90000L;
        if (i == DIP) return 1L;
        return 5000L + static_cast<long>(i % 1000);
    };
    auto rss = [](size_t i) { return i == RSS_SPIKE ? 70000L : 8000L; };
    Fed fed(SAMPLES, pss, rss);
    const std::vector<const TimelinePoint*> points = fed.timeline.points();
    EXPECT_LE(points.size(), Timeline::MAX_POINTS);
    EXPECT_GE(points.size(), Timeline::MAX_POINTS / 8);
    std::set<long> times;
    long last = -1;
    for (const TimelinePoint* point : points) {
        EXPECT_GT(point->timeUs, last);
        last = point->timeUs;
        // Every value drawn is the profile's own.
        const size_t i = static_cast<size_t>(point->timeUs / 1000);
        EXPECT_EQ(point->sums[Figure::Pss], pss(i) + 10) << i;
        EXPECT_EQ(point->sums[Figure::Rss], rss(i) + 10) << i;
        times.insert(point->timeUs);
    }
    for (size_t kept : {PSS_SPIKE, DIP, RSS_SPIKE}) EXPECT_TRUE(times.count(static_cast<long>(kept) * 1000)) << kept;
}

TEST(Html, ScriptSafeEscapesWhatCouldEndTheScriptElement) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":"</script>"})", R"({"a":"\u003c/script>"})"},
        {R"({"a":"<!--"})", R"({"a":"\u003c!--"})"},
        {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        // Other UTF-8, the ellipsis that shares the separators' first bytes among it, stays.
        {"\"caf\xC3\xA9 \xE2\x80\xA6\"", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
        {R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& [json, safe] : cases) {
        EXPECT_EQ(scriptSafe(json), safe) << json;
        EXPECT_EQ(nlohmann::json::parse(scriptSafe(json)), nlohmann::json::parse(json)) << json;
    }
}

struct Read {
    ProfileStats stats;
    Timeline timeline;
    std::vector<ProfileSample> samples;
    std::vector<std::pair<size_t, ProfileMark>> marks;  // each after that many samples
};

void readFixture(const std::string& name, Read& read) {
    std::ifstream in(FIXTURES / name, std::ios::binary);
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& start) { read.stats.start(start.mainPid); };
    callbacks.onSample = [&](const ProfileSample& sample) {
        read.timeline.add(sample, read.stats.add(sample), read.stats);
        read.samples.push_back(sample);
    };
    callbacks.onMark = [&](const ProfileMark& mark) {
        read.timeline.addMark(mark);
        read.marks.emplace_back(read.samples.size(), mark);
    };
    ASSERT_TRUE(readProfile(in, name, callbacks).ok);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Html, HostileNamesStayInsideTheDataAndReadBackAsTheyWere) {
    Read read;
    readFixture("hostile-names.xml", read);
    std::ostringstream out;
    writeHtml(out, {R"({"profiles":[]})", {{"hostile-names.xml", &read.stats, "", &read.timeline}}});
    const std::string page = out.str();
    // Only the page's own three scripts, and nothing that fetches.
    EXPECT_EQ(count(page, "<script"), 3u);
    EXPECT_EQ(count(page, "</script"), 3u);
    EXPECT_EQ(count(page, " src="), 0u);
    EXPECT_EQ(count(page, "<link"), 0u);
    EXPECT_EQ(count(page, "@DATA@") + count(page, "@UPLOT_") + count(page, "@PAGE_"), 0u);
    EXPECT_NE(page.find("Permission is hereby granted"), std::string::npos) << "uPlot's license";

    const std::string open = "<script type=\"application/json\" id=\"kelvra-data\">";
    const size_t from = page.find(open) + open.size();
    const nlohmann::json data = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
    const nlohmann::json& run = data["runs"][0];
    ASSERT_EQ(run["time_s"].size(), 2u);
    std::vector<std::string> names;
    for (const ProcessRow& row : read.stats.rows()) names.push_back(row.name);
    EXPECT_EQ(names[0], "</script><script>document.title='x'</script>");
    EXPECT_EQ(names[2], "line\xE2\x80\xA8sep\xE2\x80\xA9" "end <!--");
    // Each point's processes as pairs of the row and its Pss.
    EXPECT_EQ(run["processes_pss_kb"][1], nlohmann::json({0, 220, 1, 160, 2, 110}));
    EXPECT_EQ(run["sums"][0]["column"], "size_kb");
    EXPECT_EQ(run["sums"][2]["values"], nlohmann::json({450, 490}));
}

TEST(Html, MarksAreThePhasesStarts) {
    Read read;
    readFixture("phases.xml", read);
    std::ostringstream out;
    writeHtml(out, {"{}", {{"phases.xml", &read.stats, "", &read.timeline}}});
    const std::string page = out.str();
    const std::string open = "id=\"kelvra-data\">";
    const size_t from = page.find(open) + open.size();
    const nlohmann::json data = nlohmann::json::parse(page.substr(from, page.find("</script>", from) - from));
    EXPECT_EQ(data["runs"][0]["marks"], nlohmann::json::parse(R"([{"time_s": 0.05, "pid": 500, "text": "load data"},
        {"time_s": 0.25, "pid": 500, "text": "link <script>"}])"));
    // And the figures of the current format among the sums.
    EXPECT_EQ(data["runs"][0]["sums"].size(), FIGURE_COUNT);
}

// The trace as Perfetto reads it: every event a known kind with numeric
// times, counters with numeric figures, one name per process, each track's
// times in order, lifetimes that fit the samples.
TEST(Trace, FollowsTheTraceEventFormat) {
    for (const char* fixture : {"complete.xml", "pid-reused.xml", "hostile-names.xml", "phases.xml"}) {
        Read read;
        readFixture(fixture, read);
        // And a record with Uss, and one whose memory could not be read.
        ProfileSample extra{read.samples.back().timeUs + 1000, {record(9000, 300, 200, 100, "uss")}};
        extra.records[0].figures[Figure::Uss] = 80;
        extra.records.push_back(record(9001, 0, 0, 0, "unreadable"));
        extra.records.back().unreadable = true;
        read.samples.push_back(extra);

        std::ostringstream out;
        TraceWriter trace(out);
        auto mark = read.marks.begin();
        for (size_t i = 0; i < read.samples.size(); ++i) {
            for (; mark != read.marks.end() && mark->first == i; ++mark) trace.addMark(mark->second);
            trace.add(read.samples[i]);
        }
        for (; mark != read.marks.end(); ++mark) trace.addMark(mark->second);
        trace.finish();
        const nlohmann::json document = nlohmann::json::parse(out.str());
        std::map<long, long> lastCounter;
        std::map<long, size_t> names;
        std::map<long, std::pair<long, long>> lifetimes;
        size_t counters = 0;
        std::vector<std::string> phases;
        long lastPhase = 0;
        for (const nlohmann::json& event : document["traceEvents"]) {
            const std::string ph = event["ph"];
            const long pid = event["pid"];
            if (ph == "C") {
                ++counters;
                ASSERT_TRUE(event["ts"].is_number_integer()) << event;
                EXPECT_GE(event["ts"].get<long>(), lastCounter.count(pid) ? lastCounter[pid] : 0L) << event;
                lastCounter[pid] = event["ts"];
                for (const auto& [key, value] : event["args"].items()) EXPECT_TRUE(value.is_number()) << event;
                EXPECT_TRUE(event["args"].contains("rss_kB") && event["args"].contains("pss_kB")) << event;
                // Uss where the record has it: the added one, and every one of the current format.
                EXPECT_EQ(event["args"].contains("uss_kB"), pid == 9000 || std::string(fixture) == "phases.xml")
                    << event;
            } else if (ph == "M") {
                EXPECT_EQ(event["name"], "process_name");
                EXPECT_TRUE(event["args"]["name"].is_string());
                ++names[pid];
            } else if (ph == "X") {
                EXPECT_GE(event["dur"].get<long>(), 0);
                lifetimes[pid] = {event["ts"], event["ts"].get<long>() + event["dur"].get<long>()};
            } else if (ph == "i") {
                // A phase's start, on the trace's own track, in order.
                EXPECT_EQ(event["s"], "g");
                ASSERT_TRUE(event["ts"].is_number_integer()) << event;
                EXPECT_GE(event["ts"].get<long>(), lastPhase);
                lastPhase = event["ts"];
                phases.push_back(event["name"]);
            } else {
                ADD_FAILURE() << "an event of kind " << ph;
            }
        }
        size_t records = 0;
        for (const ProfileSample& sample : read.samples)
            for (const ProfileRecord& record : sample.records) records += !record.thread && !record.unreadable;
        EXPECT_EQ(counters, records) << fixture;
        std::vector<std::string> marked;
        for (const auto& [at, m] : read.marks) marked.push_back(m.text);
        EXPECT_EQ(phases, marked) << fixture;
        EXPECT_EQ(names.size(), lastCounter.size()) << fixture;
        EXPECT_EQ(names.count(9001), 0u) << "the unreadable process";
        for (const auto& [pid, n] : names) {
            EXPECT_EQ(n, 1u) << pid;
            EXPECT_EQ(lifetimes[pid].second, lastCounter[pid]) << pid;
        }
    }
}

}  // namespace
}  // namespace vemro
