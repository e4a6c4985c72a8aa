// Signals that reach kelvra while it samples a churning tree without a pause,
// so that they land in the middle of a sample rather than in a pause.
#include <signal.h>

#include <gtest/gtest.h>

#include "StressSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

// Runs kelvra at -i 0 on a churning tree, sends `sig` once `samples` are
// written, and ends the command, which kelvra leaves running.
RunResult interrupted(const std::filesystem::path& file, int sig, size_t samples) {
    return kelvra({"-o", file.string(), "-i", "0", WORKLOAD, "churn", "30000"},
                  {.timeout = 60s, .whileRunning = [&](pid_t pid) {
                       EXPECT_TRUE(awaitSamples(file, samples, 20s));
                       kill(pid, sig);
                       watchMemory(pid, 10s);
                       pid_t command = parseDocument(readFile(file)).main;
                       if (command > 0) kill(command, SIGKILL);
                   }});
}

TEST(Faults, StopSignalMidSampleClosesTheDocument) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const auto file = dir.path() / "doc.xml";
        RunResult r = interrupted(file, sig, 30);
        checkedRun(r, file, 128 + sig);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Faults, SigkillLeavesOnlyWholeSamples) {
    for (size_t samples : {1u, 20u, 200u}) {
        SCOPED_TRACE(samples);
        TempDir dir;
        const auto file = dir.path() / "doc.xml";
        RunResult r = interrupted(file, SIGKILL, samples);
        EXPECT_EQ(r.status, 128 + SIGKILL);
        const std::string text = readFile(file);
        EXPECT_EQ(structureError(text), "");
        EXPECT_TRUE(text.ends_with("</memprof>\n")) << text.substr(text.size() - std::min<size_t>(text.size(), 200));
        const size_t written = parseDocument(text).samples.size();
        EXPECT_GE(written, samples);
        // The report recovers every one of them.
        RunResult report = kelvraReport({file.string()});
        EXPECT_EQ(report.status, 0) << report.err;
        const std::string recovered = std::to_string(written) + (written == 1 ? " sample" : " samples") + " recovered";
        EXPECT_NE(report.err.find(": " + recovered), std::string::npos)
            << report.err;
    }
}

// With the document on standard output, a command that writes at once races
// kelvra's first lines to the same output; it used to win about one run in three.
TEST(Faults, CommandOutputNeverPrecedesTheDocumentStart) {
    for (int run = 0; run < 50; ++run) {
        RunResult r = kelvra({"-i", "0", "echo", "hello"});
        ASSERT_EQ(r.status, 0);
        ASSERT_TRUE(r.out.starts_with("<?xml version=\"1.0\"?>\n<profile main=\"")) << "run " << run << ":\n" << r.out;
    }
}

}  // namespace
