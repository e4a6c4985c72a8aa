// The report as OpenMetrics text: the exposition itself (the figures that a
// profile lacks have no gauge), and as Prometheus's
// own tools take it (promtool, and a Pushgateway started here).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "OpenMetrics.h"
#include "TestSupport.h"

namespace {

using namespace vemro;
using namespace kelvra_test;
using namespace std::chrono_literals;

// Sizes go in as kB and come out as bytes: a peakPssKb of 1000 is expected as 1024000. Rss is set
// to twice the Pss, so that a mix-up of the two gauges shows in the numbers.
Summary summaryOf(std::string file, std::string host, std::string rank, long peakPssKb) {
    Summary s;
    s.file = std::move(file);
    s.host = std::move(host);
    s.rank = std::move(rank);
    s.job = "77";
    s.command = "solver";
    s.durationUs = 2500000;
    s.samples = 3;
    s.peaks[static_cast<size_t>(Figure::Pss)] = {peakPssKb, 1000000};
    s.peaks[static_cast<size_t>(Figure::Rss)] = {peakPssKb * 2, 1000000};
    return s;
}

TEST(OpenMetrics, GaugesInBytesAndSecondsWithTheirLabels) {
    MetricsReport one;
    // A single profile with an empty rank: the expected lines have neither a rank nor a file
    // label.
    one.profiles = {summaryOf("p.xml", "node1", "", 1000)};
    one.profiles[0].growth = Growth{};
    // 60 kB a minute is 1 kB a second, hence the 1024 expected below. The growth must hold a value
    // before its member can be set.
    one.profiles[0].growth->kbPerMinute = 60;
    // 1000 against a budget of 512 is over, so the gauge is 1. The verdict is given only a file
    // name, the same as the profile's, yet its line carries that profile's host, job and command.
    one.verdicts = {checkBudget("p.xml", 1000, 512, false)};
    std::ostringstream out;
    printOpenMetrics(out, one);
    // The whole text is compared, so a change to the order of the gauges or to the wording of a
    // HELP line has to be made here too.
    EXPECT_EQ(out.str(),
              "# TYPE kelvra_peak_rss_bytes gauge\n"
              "# UNIT kelvra_peak_rss_bytes bytes\n"
              "# HELP kelvra_peak_rss_bytes The largest Rss of the process tree in one sample.\n"
              "kelvra_peak_rss_bytes{host=\"node1\",job_id=\"77\",command=\"solver\"} 2048000\n"
              "# TYPE kelvra_peak_pss_bytes gauge\n"
              "# UNIT kelvra_peak_pss_bytes bytes\n"
              "# HELP kelvra_peak_pss_bytes The largest Pss of the process tree in one sample.\n"
              "kelvra_peak_pss_bytes{host=\"node1\",job_id=\"77\",command=\"solver\"} 1024000\n"
              "# TYPE kelvra_duration_seconds gauge\n"
              "# UNIT kelvra_duration_seconds seconds\n"
              "# HELP kelvra_duration_seconds The time from the profile's first sample to its last.\n"
              "kelvra_duration_seconds{host=\"node1\",job_id=\"77\",command=\"solver\"} 2.5\n"
              "# TYPE kelvra_pss_growth_bytes_per_second gauge\n"
              "# UNIT kelvra_pss_growth_bytes_per_second bytes_per_second\n"
              "# HELP kelvra_pss_growth_bytes_per_second The trend of the process tree's Pss after the warm-up.\n"
              "kelvra_pss_growth_bytes_per_second{host=\"node1\",job_id=\"77\",command=\"solver\"} 1024\n"
              "# TYPE kelvra_budget_exceeded gauge\n"
              "# HELP kelvra_budget_exceeded 1 if the figure is over its budget, else 0.\n"
              "kelvra_budget_exceeded{host=\"node1\",job_id=\"77\",command=\"solver\",budget=\"size\"} 1\n"
              "# EOF\n");
}

TEST(OpenMetrics, SeveralProfilesAreToldApartByTheirFilesAndTheJobHasItsOwn) {
    MetricsReport job;
    job.profiles = {summaryOf("p-0.xml", "node1", "0", 100), summaryOf("p-1.xml", "node1", "1", 200)};
    // The sum of the peaks is 100 + 200 = 300 kB, or 307200 bytes. The job's own peak is 50 + 200
    // = 250 kB, or 256000 bytes: lower, since rank 0 counts there with less than its peak.
    job.job = JobSummary{300, JobPeak{250, 0, 1, 200, {50, 200}, true}, {}};
    std::ostringstream out;
    printOpenMetrics(out, job);
    const std::string text = out.str();
    // Each line is sought with its newline, so that a longer number, such as 1024000 for 102400,
    // doesn't match.
    for (const char* line : {
             "kelvra_peak_pss_bytes{host=\"node1\",rank=\"0\",job_id=\"77\",command=\"solver\",file=\"p-0.xml\"} "
             "102400\n",
             "kelvra_peak_pss_bytes{host=\"node1\",rank=\"1\",job_id=\"77\",command=\"solver\",file=\"p-1.xml\"} "
             "204800\n",
             "kelvra_job_peak_pss_bytes{job_id=\"77\"} 256000\n",
             "kelvra_job_sum_of_peaks_bytes{job_id=\"77\"} 307200\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_TRUE(text.ends_with("\n# EOF\n"));
    EXPECT_EQ(text.find("growth"), std::string::npos);  // no profile has one
}

TEST(OpenMetrics, LabelValuesAreEscaped) {
    struct Case {
        std::string text, label;
    };
    // The quotes around the value are part of what is appended. Quote, backslash and newline are
    // escaped, while a tab and valid UTF-8 pass unchanged. Each byte that is not valid UTF-8
    // becomes U+FFFD, so the two bytes of the cut sequence give two of them.
    const std::vector<Case> cases = {
        {"make", "\"make\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"two\nlines", "\"two\\nlines\""},
        {"tab\there", "\"tab\there\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        std::string out;
        appendLabelValue(out, c.text);
        EXPECT_EQ(out, c.label) << c.text;
    }
}

// A report with everything in it, and a command name that needs escaping.
std::string fullExposition() {
    MetricsReport job;
    job.profiles = {summaryOf("p-0.xml", "node1", "0", 100), summaryOf("p-1.xml", "node2", "1", 200)};
    // Holds each kind of character that needs care at once: a quote, a backslash, a newline and a
    // byte that is not UTF-8.
    job.profiles[1].command = "we\"ird\\name\n\xFF";
    job.profiles[0].growth = Growth{};
    // 1.5 kB a minute is 1536 / 60 = 25.6 bytes a second, a value with a fraction.
    job.profiles[0].growth->kbPerMinute = 1.5;
    job.job = JobSummary{300, JobPeak{250, 0, 1, 200, {50, 200}, true}, {}};
    // 100 is within 512 and 200 is over 150, so the budget gauge appears with both of its values,
    // 0 and 1.
    job.verdicts = {checkBudget("p-0.xml", 100, 512, false), checkBudget("p-1.xml", 200, 150, false)};
    std::ostringstream out;
    printOpenMetrics(out, job);
    return out.str();
}

bool installed(const std::string& program) {
    // "command" is built into the shell, so it needs sh. The name is pasted into the script as it
    // is, so pass plain program names only.
    return runCommand({"sh", "-c", "command -v " + program}).status == 0;
}

TEST(OpenMetricsEngines, PromtoolAcceptsTheExposition) {
    if (!installed("promtool")) GTEST_SKIP() << "promtool is not installed (Debian: prometheus)";
    TempDir dir;
    const auto file = dir.write("metrics.txt", fullExposition());
    // The path arrives as $0 instead of inside the script, so the shell doesn't parse its
    // characters.
    const RunResult r = runCommand({"sh", "-c", "promtool check metrics < \"$0\"", file.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Status 0 is not enough: a remark from promtool on either stream fails the test as well.
    EXPECT_EQ(r.out + r.err, "");
    // As kelvra-report writes it of a job, with its budget verdicts.
    const std::filesystem::path fixtures = REPORT_FIXTURES;
    // $0 is the report program and "$@" the three profiles. The status of a pipeline is that of
    // its last command, so promtool decides the result, whatever status the report itself ends
    // with.
    const RunResult report = runCommand(
        {"sh", "-c", "\"$0\" --openmetrics - --budget 1G --budget-each 1M \"$@\" 2>/dev/null | promtool check metrics",
         KELVRA_REPORT, (fixtures / "job-rank0.xml").string(), (fixtures / "job-rank1.xml").string(),
         (fixtures / "job-rank2-classic.xml").string()});
    EXPECT_EQ(report.status, 0) << report.out << report.err;
    EXPECT_EQ(report.out + report.err, "");
}

// A port that was free a moment ago, on the loopback.
int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The braces leave the port at 0, which asks the kernel to pick a free one. getsockname then
    // tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        return -1;
    }
    // The socket must be closed before the gateway can bind the same port. From here on nothing
    // reserves the number, which is why the caller tries more than once.
    close(s);
    return ntohs(address.sin_port);
}

TEST(OpenMetricsEngines, PushedToAPushgatewayTheGaugesReadBackWithTheirLabels) {
    if (!installed("prometheus-pushgateway") || !installed("curl"))
        GTEST_SKIP() << "prometheus-pushgateway or curl is not installed";
    TempDir dir;
    const auto file = dir.write("metrics.txt", fullExposition());
    // Another test may take the port between the look and the start: then again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
        Background gateway({"prometheus-pushgateway", "--web.listen-address=" + url.substr(7),
                            "--persistence.file=" + (dir.path() / "persistence").string()});
        RunResult ready;
        // Up to 200 tries with 50 ms between them, so a gateway that never answers costs at least
        // 10 seconds. With -f, curl also fails on an HTTP error, so only a successful answer
        // counts as ready.
        for (int i = 0; i < 200; ++i) {
            ready = runCommand({"curl", "-sf", url + "/-/ready"});
            if (ready.status == 0) break;
            std::this_thread::sleep_for(50ms);
        }
        if (ready.status != 0) continue;
        // --data-binary sends the newlines as they are, where plain -d would strip them and run
        // the lines together. The end of the URL is the grouping key, which comes back as
        // job="kelvra" beside the profile's own job_id.
        const RunResult push =
            runCommand({"curl", "-sS", "-f", "--data-binary", "@" + file.string(), url + "/metrics/job/kelvra"});
        ASSERT_EQ(push.status, 0) << push.out << push.err;
        const RunResult metrics = runCommand({"curl", "-sS", "-f", url + "/metrics"});
        ASSERT_EQ(metrics.status, 0) << metrics.err;
        // The gateway sorts the labels and adds its grouping key's.
        for (const char* line : {
                 "kelvra_peak_pss_bytes{command=\"solver\",file=\"p-0.xml\",host=\"node1\",instance=\"\","
                 "job=\"kelvra\",job_id=\"77\",rank=\"0\"} 102400\n",
                 "kelvra_peak_pss_bytes{command=\"we\\\"ird\\\\name\\n\xEF\xBF\xBD\",file=\"p-1.xml\",host=\"node2\","
                 "instance=\"\",job=\"kelvra\",job_id=\"77\",rank=\"1\"} 204800\n",
                 "kelvra_job_peak_pss_bytes{instance=\"\",job=\"kelvra\",job_id=\"77\"} 256000\n",
                 "kelvra_pss_growth_bytes_per_second{command=\"solver\",file=\"p-0.xml\",host=\"node1\","
                 "instance=\"\",job=\"kelvra\",job_id=\"77\",rank=\"0\"} 25.6\n",
                 "kelvra_budget_exceeded{budget=\"size\",command=\"we\\\"ird\\\\name\\n\xEF\xBF\xBD\","
                 "file=\"p-1.xml\",host=\"node2\",instance=\"\",job=\"kelvra\",job_id=\"77\",rank=\"1\"} 1\n",
             })
            EXPECT_NE(metrics.out.find(line), std::string::npos) << line;
        // One gateway that answered is enough. The failure below is reached only when all five
        // attempts ended without a ready one.
        return;
    }
    FAIL() << "the Pushgateway did not start";
}

}  // namespace
