// The kelvra binary and the command's memory cgroup: made and removed
// whatever ends the run, a limit and its OOM kills, and the runs that may not
// have one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "MemoryCgroup.h"
#include "ProcessMemory.h"
#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

const std::string NO_CGROUP = "kelvra: no charged peak (it needs a memory cgroup of the command's own): ";

// The cgroup that a kelvra run as this process's child makes, or none where
// this machine gives kelvra none.
std::optional<std::filesystem::path> cgroupOf(pid_t kelvra) {
    vemro::CgroupLookup own = vemro::findOwnMemoryCgroup();
    if (!own.place) return std::nullopt;
    const vemro::SiteChoice choice = vemro::findCgroupSite(*own.place);
    if (!choice.site) return std::nullopt;
    // Named after kelvra's pid namespace and its id there.
    struct stat st {};
    if (stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
    return std::filesystem::path(choice.site->dir) /
           ("kelvra-" + std::to_string(st.st_ino) + "-" + std::to_string(kelvra));
}

bool awaitPath(const std::filesystem::path& path) {
    for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(5ms);
    return std::filesystem::exists(path);
}

// Skips where kelvra may not make a cgroup here.
#define REQUIRE_CGROUP()                                                                   \
    do {                                                                                   \
        RunResult probe = kelvra({"-q", "-o", "/dev/null", "true"});                       \
        if (probe.err.starts_with(NO_CGROUP)) GTEST_SKIP() << probe.err;                   \
    } while (0)

TEST(Cgroup, NoneLeftBehindWhateverEndsTheRun) {
    REQUIRE_CGROUP();
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    struct Case {
        std::vector<std::string> args;
        int signal;  // sent once the cgroup is there; 0: none
        int status;
    };
    const std::vector<Case> cases = {
        {{"-q", "-i", "20", "-o", file.string(), "sleep", "0.3"}, 0, 0},
        {{"-q", "-i", "20", "-o", file.string(), "sleep", "30"}, SIGTERM, 128 + SIGTERM},
        {{"-q", "-i", "20", "-o", file.string(), "sleep", "30"}, SIGINT, 128 + SIGINT},
        // The command left running goes back to kelvra's own cgroup.
        {{"-q", "-i", "20", "-d", "0.3", "-o", file.string(), "sleep", "30"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::optional<std::filesystem::path> cgroup;
        bool seen = false;
        RunResult r = kelvra(c.args, {.timeout = 20s, .whileRunning = [&](pid_t pid) {
                                          cgroup = cgroupOf(pid);
                                          seen = cgroup && awaitPath(*cgroup);
                                          if (seen && c.signal) kill(pid, c.signal);
                                      }});
        EXPECT_TRUE(seen);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(cgroup);
        EXPECT_FALSE(std::filesystem::exists(*cgroup));
        // A command still running is ended here, by its id.
        const Document d = parseDocument(readFile(file));
        if (c.signal || c.args[3] == "-d") {
            ASSERT_GT(d.main, 0);
            kill(d.main, SIGKILL);
        }
    }
}

TEST(Cgroup, LimitEndsTheSpikeThroughTheOomKiller) {
    REQUIRE_CGROUP();
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-e", "-q", "-i", "20", "-m", "64M", "-o", file.string(), WORKLOAD, "spike", "100", "300"});
    EXPECT_EQ(r.status, 137) << r.err;  // SIGKILL, as a shell says it
    const Document d = parseDocument(readFile(file));
    ASSERT_TRUE(d.complete);
    const std::string said = "kelvra: the kernel's OOM killer ended process " + std::to_string(d.main) + " (spike) at ";
    EXPECT_TRUE(r.err.starts_with(said)) << r.err;
    EXPECT_TRUE(r.err.ends_with(" s, the tree's limit being 64 MiB\n")) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

// The document's <exact> element's attributes, or none.
std::map<std::string, std::string> exactOf(const std::string& document) {
    for (const XmlElement& element : xmlElements(document))
        if (element.name == "exact") return element.attributes;
    return {};
}

long number(const std::map<std::string, std::string>& attributes, const std::string& name) {
    auto found = attributes.find(name);
    return found == attributes.end() ? -1 : std::stol(found->second);
}

// The largest Rss that one record of the document had.
long sampledLargestRss(const Document& document) {
    long largest = 0;
    for (const Sample& sample : document.samples)
        for (const Row& row : sample.rows) largest = std::max(largest, row.rss);
    return largest;
}

// A spike of 300 MiB for 30 ms, between two samples: the exact figures have
// it, as time -v and a cgroup of the test's own measure it; the samples do
// not. The interval is longer than the run, so the samples are the first one
// and the one of the ended command however slowly a loaded machine touches
// the spike's pages.
TEST(Exact, SpikeBetweenSamplesAgainstTimeAndAnIndependentCgroup) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    const std::vector<std::string> spike = {WORKLOAD, "spike", "300", "300"};
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M"};
    timed.insert(timed.end(), spike.begin(), spike.end());
    RunResult time = runCommand(timed);
    ASSERT_EQ(time.status, 0) << time.err;
    const long timeKb = std::stol(lines(time.err).back());
    ASSERT_GT(timeKb, 300 * 1024);

    std::vector<std::string> args = {"-q", "-i", "600000", "-o", file.string()};
    args.insert(args.end(), spike.begin(), spike.end());
    RunResult r = kelvra(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(file);
    const Document doc = parseDocument(text);
    const auto exact = exactOf(text);
    EXPECT_LT(sampledLargestRss(doc), 100 * 1024) << text;
    // The command's figure also holds the pages it shared with kelvra until its exec.
    EXPECT_NEAR(static_cast<double>(number(exact, "largest_rss")), static_cast<double>(timeKb), 0.05 * static_cast<double>(timeKb)) << text;
    EXPECT_EQ(number(exact, "largest_pid"), doc.main);
    if (r.err.starts_with(NO_CGROUP)) return;

    // The same spike in a cgroup that the test makes itself.
    vemro::CgroupLookup own = vemro::findOwnMemoryCgroup();
    ASSERT_TRUE(own.place);
    const vemro::SiteChoice site = vemro::findCgroupSite(*own.place);
    ASSERT_TRUE(site.site) << site.why;
    const std::filesystem::path mine = std::filesystem::path(site.site->dir) / ("test-" + std::to_string(getpid()));
    ASSERT_TRUE(std::filesystem::create_directory(mine));
    const bool v2 = own.place->version == vemro::CgroupVersion::V2;
    std::vector<std::string> inside = {"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", (mine / "cgroup.procs").string()};
    inside.insert(inside.end(), spike.begin(), spike.end());
    RunResult independent = runCommand(inside);
    const long peakKb = std::stol(readFile(mine / (v2 ? "memory.peak" : "memory.max_usage_in_bytes"))) / 1024;
    std::filesystem::remove(mine);
    ASSERT_EQ(independent.status, 0) << independent.err;
    EXPECT_NEAR(static_cast<double>(number(exact, "charged_peak")), static_cast<double>(peakKb), 0.05 * static_cast<double>(peakKb)) << text;
    EXPECT_LT(number(exact, "charged_sampled"), 100 * 1024) << text;
    EXPECT_EQ(number(exact, "oom_kills"), 0);
}

// Three phases whose charged peaks differ: in the second, a spike of 200 MiB
// that starts only once kelvra has ended the first (its document has the
// mark). Each mark has the peak of the phase it ends, <exact> the last
// one's; the tree's peak keeps the spike, though v1's reset at the third
// mark cleared the kernel's own mark of it.
TEST(Exact, EachPhaseHasItsOwnChargedPeak) {
    REQUIRE_CGROUP();
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-q", "-i", "200", "-o", file.string(), WORKLOAD, "marked-spike", "300", "200", file.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(file);
    std::map<std::string, std::map<std::string, std::string>> marks;
    for (const XmlElement& element : xmlElements(text))
        if (element.name == "mark") marks[element.text] = element.attributes;
    ASSERT_EQ(marks.size(), 3u) << text;
    const auto exact = exactOf(text);
    // A v2 kernel before 6.12 cannot reset the peak: each phase after the
    // first has the one since the start, and says so.
    if (marks["after"].count("charged_since_start")) {
        EXPECT_GE(number(marks["after"], "charged_since_start"), 200 * 1024) << text;
        EXPECT_GE(number(exact, "last_phase_charged_since_start"), 200 * 1024) << text;
        return;
    }
    const long first = number(marks["small"], "charged_peak"), small = number(marks["big"], "charged_peak");
    const long big = number(marks["after"], "charged_peak"), after = number(exact, "last_phase_charged_peak");
    EXPECT_GT(first, 0) << text;
    EXPECT_GE(small, 20 * 1024) << text;
    EXPECT_LT(small, 100 * 1024) << text;
    EXPECT_GE(big, 220 * 1024) << text;
    EXPECT_GE(after, 20 * 1024) << text;
    EXPECT_LT(after, 100 * 1024) << text;
    EXPECT_GE(number(exact, "charged_peak"), big) << text;
}

// A command left running as the profile ends (here by a stop signal, which
// leaves it as -d does): its VmHWM, read once at the end. The profile ends
// once the spike is over, and the command is stopped then, so that it is
// still there to be read.
TEST(Exact, CommandLeftRunningGivesItsHighWaterMark) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    pid_t command = 0;
    RunResult r = kelvra({"-q", "-i", "50", "-o", file.string(), WORKLOAD, "spike", "300", "300"},
                         {.whileRunning = [&](pid_t kelvraPid) {
                              const std::string children = "/proc/" + std::to_string(kelvraPid) + "/task/" +
                                                           std::to_string(kelvraPid) + "/children";
                              for (int i = 0; i < 6000 && (!command || memoryOf(command).peak <= 300 * 1024); ++i) {
                                  if (!command) command = std::atoi(readFile(children).c_str());
                                  std::this_thread::sleep_for(5ms);
                              }
                              if (command) kill(command, SIGSTOP);
                              kill(kelvraPid, SIGTERM);
                          }});
    ASSERT_GT(command, 0);
    const bool alive = kill(command, 0) == 0;
    kill(command, SIGKILL);
    if (!alive) GTEST_SKIP() << "the command ended before it could be stopped";
    ASSERT_EQ(r.status, 128 + SIGTERM) << r.err;
    const std::string text = readFile(file);
    const Document doc = parseDocument(text);
    ASSERT_EQ(doc.main, command);
    const auto exact = exactOf(text);
    EXPECT_GT(number(exact, "largest_rss"), 300 * 1024) << text;
    EXPECT_EQ(number(exact, "largest_pid"), doc.main);
}

// The spike of a process that kelvra adopted and reaped: its own figure.
TEST(Exact, SpikeInAnAdoptedProcess) {
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    RunResult r = kelvra({"-q", "-i", "50", "-o", file.string(), WORKLOAD, "detached-spike", "200", "300"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = readFile(file);
    const auto exact = exactOf(text);
    EXPECT_GT(number(exact, "largest_rss"), 300 * 1024) << text;
    const long pid = number(exact, "largest_pid");
    EXPECT_NE(pid, parseDocument(text).main) << text;
    EXPECT_NE(text.find("<process pid=\"" + std::to_string(pid) + "\""), std::string::npos) << text;
}

TEST(Cgroup, UnprivilegedRunSaysWhyAndRefusesALimit) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    const auto file = dir.path() / "p.xml";
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KELVRA};
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), asNobody.begin(), asNobody.end());
        return runCommand(args);
    };
    RunResult plain = run({"-q", "-o", file.string(), "true"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_TRUE(plain.err.starts_with(NO_CGROUP)) << plain.err;
    EXPECT_EQ(lines(plain.err).size(), 1u) << plain.err;
    EXPECT_TRUE(parseDocument(readFile(file)).complete);

    // Before anything runs: the file stays as it was, the command never starts.
    std::ofstream(file) << "before";
    RunResult limited = run({"-q", "-m", "100M", "-o", file.string(), "touch", (dir.path() / "ran").string()});
    EXPECT_EQ(limited.status, 1);
    EXPECT_TRUE(limited.err.starts_with("kelvra: -m needs a memory cgroup of the command's own: ")) << limited.err;
    EXPECT_EQ(lines(limited.err).size(), 1u) << limited.err;
    EXPECT_EQ(readFile(file), "before");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

}  // namespace
