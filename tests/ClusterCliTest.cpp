// kelvra started once per rank by the real launchers (Open MPI's mpirun,
// Slurm's srun where it is installed), and one report of the whole job.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <numeric>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

bool installed(const std::string& program) { return runCommand({"sh", "-c", "command -v " + program}).status == 0; }

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// "2026-12-21T13:51:21.123456Z" in microseconds since the epoch.
long long epochUs(const std::string& utc) {
    std::tm tm{};
    const char* rest = strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    EXPECT_TRUE(rest && *rest == '.' && utc.ends_with("Z")) << utc;
    return static_cast<long long>(timegm(&tm)) * 1000000 + (rest ? std::stoll(std::string(rest + 1)) : 0);
}

// A profile as its document says, read without the project's reader: the
// tree's Pss of each sample, at its wall-clock time.
struct Timeline {
    std::map<std::string, std::string> start;  // <profile>'s attributes
    std::vector<std::pair<long long, long>> points;
    long peak() const {
        long most = 0;
        for (const auto& point : points) most = std::max(most, point.second);
        return most;
    }
};

Timeline timelineOf(const std::string& document) {
    Timeline timeline;
    long long start = 0;
    for (const XmlElement& element : xmlElements(document)) {
        if (element.name == "profile") {
            timeline.start = element.attributes;
            start = epochUs(element.attributes.at("start"));
        } else if (element.name == "memprof") {
            timeline.points.push_back({start + std::stoll(element.attributes.at("time")), 0});
        } else if (element.name == "process" && !element.attributes.contains("thread") &&
                   !element.attributes.contains("unreadable")) {
            timeline.points.back().second += std::stol(element.attributes.at("pss"));
        }
    }
    return timeline;
}

// The most that the profiles held at once: at each sample's moment, each
// profile's last sample at or before it, none before its first or after its last.
long jobPeak(const std::vector<Timeline>& timelines) {
    long most = 0;
    for (const Timeline& at : timelines)
        for (const auto& [moment, ignored] : at.points) {
            long sum = 0;
            for (const Timeline& t : timelines) {
                if (t.points.empty() || moment < t.points.front().first || moment > t.points.back().first) continue;
                auto next = std::upper_bound(t.points.begin(), t.points.end(), std::pair(moment, LONG_MAX));
                sum += std::prev(next)->second;
            }
            most = std::max(most, sum);
        }
    return most;
}

// Checks the four ranks' profiles in `dir`, named p-RANK.xml, and the
// report of the job.
void expectJobOfFourRanks(const std::filesystem::path& dir) {
    std::vector<Timeline> timelines;
    std::vector<std::string> files;
    for (int rank = 0; rank < 4; ++rank) {
        const auto file = dir / ("p-" + std::to_string(rank) + ".xml");
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string text = readFile(file);
        ASSERT_EQ(xmlError(text), "") << file;
        timelines.push_back(timelineOf(text));
        EXPECT_EQ(timelines.back().start["rank"], std::to_string(rank));
        EXPECT_EQ(timelines.back().start["host"], hostName());
        files.push_back(file.string());
    }
    std::vector<std::string> args = {"--json", "-"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult report = kelvraReport(args);
    ASSERT_EQ(report.status, 0) << report.err;
    const nlohmann::json json = nlohmann::json::parse(report.out);
    long largest = 0, sum = 0;
    for (const Timeline& t : timelines) {
        largest = std::max(largest, t.peak());
        sum += t.peak();
    }
    const long peak = json.at("job").at("peak_pss_kb");
    EXPECT_EQ(peak, jobPeak(timelines));
    EXPECT_GE(peak, largest);
    EXPECT_LE(peak, sum);
    EXPECT_EQ(json.at("job").at("sum_of_peaks_kb"), sum);
    ASSERT_EQ(json.at("profiles").size(), 4u);
    for (int rank = 0; rank < 4; ++rank) {
        const nlohmann::json& profile = json.at("profiles").at(static_cast<size_t>(rank));
        EXPECT_EQ(profile.at("file"), files[static_cast<size_t>(rank)]);
        EXPECT_EQ(profile.at("rank"), std::to_string(rank));
        EXPECT_EQ(profile.at("host"), hostName());
        EXPECT_EQ(profile.at("peak_pss_kb"), timelines[static_cast<size_t>(rank)].peak());
    }
}

// Each rank holds its own amount, (rank + 1) * 8 MiB at its most.
std::vector<std::string> rankCommand(const std::filesystem::path& dir, const std::string& rankVariable) {
    return {KELVRA, "-q", "-i", "40", "-o", (dir / "p-%r.xml").string(), "sh", "-c",
            "exec \"$0\" steps 150 $((8 * ($" + rankVariable + " + 1)))", WORKLOAD};
}

TEST(Launchers, OpenMpiRunsAProfilePerRankAndTheReportSumsTheJob) {
    if (!installed("mpirun")) GTEST_SKIP() << "Open MPI is not installed (Debian: openmpi-bin)";
    TempDir dir;
    std::vector<std::string> argv = {"mpirun", "--oversubscribe", "-np", "4"};
    for (const std::string& word : rankCommand(dir.path(), "OMPI_COMM_WORLD_RANK")) argv.push_back(word);
    // Open MPI refuses root unless both are set; CI runs the tests as root.
    const RunResult run = runCommand(
        argv, {.extraEnv = {"OMPI_ALLOW_RUN_AS_ROOT=1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"}, .timeout = 60s});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectJobOfFourRanks(dir.path());
}

TEST(Launchers, SlurmRunsAProfilePerRank) {
    if (!installed("srun") || runCommand({"srun", "--version"}).status != 0 ||
        runCommand({"sinfo", "-h"}, {.timeout = 10s}).status != 0)
        GTEST_SKIP() << "no Slurm cluster to run on (srun and a reachable controller)";
    TempDir dir;
    std::vector<std::string> argv = {"srun", "-n", "4"};
    for (const std::string& word : rankCommand(dir.path(), "SLURM_PROCID")) argv.push_back(word);
    const RunResult run = runCommand(argv, {.timeout = 120s});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    expectJobOfFourRanks(dir.path());
}

}  // namespace
