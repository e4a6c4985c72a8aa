// The profiler's parts on their own: the command line as words, and the
// sampling loop with small fakes for what it samples, what ends it and the
// pause.
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>

#include "Command.h"
#include "Options.h"
#include "ProfileWriter.h"
#include "Sampling.h"
#include "TestSupport.h"

namespace {

using namespace vemro;
using namespace kelvra_test;
using Words = std::vector<std::string>;
using Action = Options::Action;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ParseOptions, WordsToOptions) {
    struct Case {
        Words words;
        Action action;
        std::optional<std::string> outputFile;
        long long interval;
        Words command;
    };
    const std::vector<Case> cases = {
        {{"sleep", "3"}, Action::Run, std::nullopt, 1000, {"sleep", "3"}},
        {{"-i", "500", "-o", "out.xml", "sleep", "3"}, Action::Run, "out.xml", 500, {"sleep", "3"}},
        // Words after the command belong to it, option-like or not.
        {{"sleep", "-o", "1"}, Action::Run, std::nullopt, 1000, {"sleep", "-o", "1"}},
        {{"-o", "f", "ls", "-i", "5", "--help"}, Action::Run, "f", 1000, {"ls", "-i", "5", "--help"}},
        // An option takes the next word as its value, whatever it is.
        {{"-o", "-i", "500", "ls"}, Action::Run, "-i", 1000, {"500", "ls"}},
        {{"-i", "-o", "-o", "f", "ls"}, Action::Run, "f", 0, {"ls"}},
        {{"-o", "--help", "ls"}, Action::Run, "--help", 1000, {"ls"}},
        // A repeated option overrides the earlier one.
        {{"-i", "100", "-i", "250", "ls"}, Action::Run, std::nullopt, 250, {"ls"}},
        {{"-o", "a", "-o", "b", "ls"}, Action::Run, "b", 1000, {"ls"}},
        // Only whole words are options.
        {{"-ofile", "ls"}, Action::Run, std::nullopt, 1000, {"-ofile", "ls"}},
        {{"-o=out.xml"}, Action::Run, std::nullopt, 1000, {"-o=out.xml"}},
        {{"-x", "ls"}, Action::Run, std::nullopt, 1000, {"-x", "ls"}},
        // The interval as atoi reads it: leading digits or 0, never negative.
        {{"-i", "fast", "ls"}, Action::Run, std::nullopt, 0, {"ls"}},
        {{"-i", "-5", "ls"}, Action::Run, std::nullopt, 0, {"ls"}},
        {{"-i", " 42ms", "ls"}, Action::Run, std::nullopt, 42, {"ls"}},
        {{"-i", "", "ls"}, Action::Run, std::nullopt, 0, {"ls"}},
        {{"-i", "99999999999999999999999", "ls"}, Action::Run, std::nullopt, LLONG_MAX, {"ls"}},
        // Help and version only as the first word; elsewhere they are words.
        {{"-h"}, Action::Help, std::nullopt, 1000, {}},
        {{"--help", "sleep", "3"}, Action::Help, std::nullopt, 1000, {}},
        {{"--version"}, Action::Version, std::nullopt, 1000, {}},
        {{"-i", "10", "-h"}, Action::Run, std::nullopt, 10, {"-h"}},
        {{"-o", "f", "--version"}, Action::Run, "f", 1000, {"--version"}},
        {{"-help"}, Action::Run, std::nullopt, 1000, {"-help"}},
        // "--" ends the options; it is an option's value or the command's word only where those stand.
        {{"--", "ls"}, Action::Run, std::nullopt, 1000, {"ls"}},
        {{"-o", "f", "--", "-i", "5"}, Action::Run, "f", 1000, {"-i", "5"}},
        {{"--", "--"}, Action::Run, std::nullopt, 1000, {"--"}},
        {{"--", "--help"}, Action::Run, std::nullopt, 1000, {"--help"}},
        {{"-o", "--", "ls"}, Action::Run, "--", 1000, {"ls"}},
        {{"ls", "--"}, Action::Run, std::nullopt, 1000, {"ls", "--"}},
        // No command word: a missing value, or options only.
        {{}, Action::Usage, std::nullopt, 1000, {}},
        {{"-o", "out.xml"}, Action::Usage, "out.xml", 1000, {}},
        {{"-i", "500"}, Action::Usage, std::nullopt, 500, {}},
        {{"-o"}, Action::Usage, std::nullopt, 1000, {}},
        {{"-i"}, Action::Usage, std::nullopt, 1000, {}},
        {{"-i", "10", "-o", "-i"}, Action::Usage, "-i", 10, {}},
        {{"--"}, Action::Usage, std::nullopt, 1000, {}},
        {{"-o", "f", "--"}, Action::Usage, "f", 1000, {}},
    };
    for (const Case& c : cases) {
        const Options o = parseOptions(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(o.action, c.action);
        if (c.action != Action::Run) continue;
        EXPECT_EQ(o.outputFile, c.outputFile);
        EXPECT_EQ(o.interval, c.interval);
        EXPECT_EQ(o.command, c.command);
    }
}

// An interval that is not a plain number is converted as atoi does, and
// the conversion is said.
TEST(ParseOptions, IntervalThatIsNotAPlainNumberWarnsWhatItGave) {
    struct Case {
        std::string value;
        long long interval;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"250", 250, ""},
        {"0", 0, ""},
        {"007", 7, ""},
        {"0.5", 0, "kelvra: -i \"0.5\" is not a whole number of milliseconds: the interval is 0 ms"},
        {"1s", 1, "kelvra: -i \"1s\" is not a whole number of milliseconds: the interval is 1 ms"},
        {"fast", 0, "kelvra: -i \"fast\" is not a whole number of milliseconds: the interval is 0 ms"},
        {"-5", 0, "kelvra: -i \"-5\" is not a whole number of milliseconds: the interval is 0 ms"},
        {" 42", 42, "kelvra: -i \" 42\" is not a whole number of milliseconds: the interval is 42 ms"},
        {"+42", 42, "kelvra: -i \"+42\" is not a whole number of milliseconds: the interval is 42 ms"},
        {"", 0, "kelvra: -i \"\" is not a whole number of milliseconds: the interval is 0 ms"},
    };
    for (const Case& c : cases) {
        const Options o = parseOptions({"-i", c.value, "ls"});
        EXPECT_EQ(o.interval, c.interval) << c.value;
        EXPECT_EQ(o.warnings, c.warning.empty() ? Words{} : Words{c.warning}) << c.value;
    }
    // One warning per -i word, the last value holding.
    const Options twice = parseOptions({"-i", "1s", "-i", "2s", "ls"});
    EXPECT_EQ(twice.interval, 2);
    EXPECT_EQ(twice.warnings.size(), 2u);
}

TEST(ParseOptions, UsageLineNamesTheProgram) {
    EXPECT_EQ(usageLine("./kelvra"), "Usage: ./kelvra [-o outputfile] [-i interval] <command>");
}

// Samples of one record whose pid counts the samples; fails the scan at the
// sample `failAt` (counting from 1), if given.
class FakeSource : public SampleSource {
public:
    explicit FakeSource(int failAt = 0) : mFailAt(failAt) {}
    std::optional<ScanError> take(ProfileSample& sample) override {
        ++mTaken;
        if (mTaken == mFailAt) return ScanError{"/fake/proc", 0};
        sample.timeUs = mTaken * 1000L;
        sample.records = {{mTaken, 30, 20, 10, "worker", false}};
        return std::nullopt;
    }
    int taken() const { return mTaken; }

private:
    int mFailAt;
    int mTaken = 0;
};

// Ends when asked for the `endsAt`-th time.
class FakeEnd : public EndCondition {
public:
    explicit FakeEnd(int endsAt) : mEndsAt(endsAt) {}
    bool ended() override { return ++mAsked >= mEndsAt; }
    int asked() const { return mAsked; }

private:
    int mEndsAt;
    int mAsked = 0;
};

// Returns the stop signal `signal` from its `stopsAt`-th wait, else 0.
class FakePause : public Pause {
public:
    explicit FakePause(int stopsAt = 0, int signal = 0) : mStopsAt(stopsAt), mSignal(signal) {}
    int wait() override { return ++mWaits == mStopsAt ? mSignal : 0; }
    int waits() const { return mWaits; }

private:
    int mStopsAt;
    int mSignal;
    int mWaits = 0;
};

// An output into a temporary file, read back whole.
class FileOutput {
public:
    FileOutput() : mFd(open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), mOut(mFd, mPath) {}
    ~FileOutput() { close(mFd); }
    Output& out() { return mOut; }
    std::string text() const { return readFile(mPath); }

private:
    TempDir mDir;
    const std::string mPath = (mDir.path() / "doc.xml").string();
    int mFd;
    Output mOut;
};

std::string samples(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) appendSample(text, {i * 1000L, {{i, 30, 20, 10, "worker", false}}});
    return text;
}

TEST(SampleUntilEnd, SamplesAtOnceAndUntilTheEndConditionSaysSo) {
    for (int endsAt : {1, 2, 5}) {
        FakeSource source;
        FakeEnd end(endsAt);
        FakePause pause;
        FileOutput file;
        const LoopEnd result = sampleUntilEnd(source, file.out(), end, pause);
        EXPECT_EQ(result.why, LoopEnd::Why::Ended) << endsAt;
        // Asked after every sample, with a pause before every sample but the first.
        EXPECT_EQ(source.taken(), endsAt);
        EXPECT_EQ(end.asked(), endsAt);
        EXPECT_EQ(pause.waits(), endsAt - 1);
        EXPECT_EQ(file.text(), samples(endsAt));
    }
}

TEST(SampleUntilEnd, StopSignalFromThePauseEndsItAfterTheLastWholeSample) {
    FakeSource source;
    FakeEnd end(100);
    FakePause pause(3, SIGTERM);
    FileOutput file;
    const LoopEnd result = sampleUntilEnd(source, file.out(), end, pause);
    EXPECT_EQ(result.why, LoopEnd::Why::Stopped);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(source.taken(), 3);
    EXPECT_EQ(file.text(), samples(3));
}

TEST(SampleUntilEnd, ScanFailureStopsWithItsMessageAndKeepsTheSamplesBefore) {
    for (int failAt : {1, 3}) {
        FakeSource source(failAt);
        FakeEnd end(100);
        FakePause pause;
        FileOutput file;
        const LoopEnd result = sampleUntilEnd(source, file.out(), end, pause);
        EXPECT_EQ(result.why, LoopEnd::Why::ScanFailed);
        EXPECT_EQ(result.message, "/fake/proc is empty (not mounted ?)");
        EXPECT_EQ(file.text(), samples(failAt - 1));
        EXPECT_EQ(end.asked(), failAt - 1);
    }
}

TEST(SampleUntilEnd, WriteFailureStopsWithTheOutputsReason) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Output out(full, "/dev/full");
    FakeSource source;
    FakeEnd end(100);
    FakePause pause;
    const LoopEnd result = sampleUntilEnd(source, out, end, pause);
    close(full);
    EXPECT_EQ(result.why, LoopEnd::Why::WriteFailed);
    EXPECT_EQ(result.message, "/dev/full: No space left on device");
    EXPECT_EQ(source.taken(), 1);
    EXPECT_EQ(end.asked(), 0);
}

// The document is whole however the samples stopped, unless the output
// itself failed; the failure to report comes after its end line.
TEST(EndDocument, EndLineUnlessTheOutputFailedThenTheFailure) {
    struct Case {
        LoopEnd end;
        bool endLine;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {{LoopEnd::Why::Ended, 0, ""}, true, std::nullopt},
        {{LoopEnd::Why::Stopped, SIGINT, ""}, true, std::nullopt},
        {{LoopEnd::Why::ScanFailed, 0, "/proc is empty (not mounted ?)"}, true, "/proc is empty (not mounted ?)"},
        {{LoopEnd::Why::WriteFailed, 0, "doc.xml: No space left on device"}, false,
         "doc.xml: No space left on device"},
    };
    for (const Case& c : cases) {
        FileOutput file;
        EXPECT_EQ(endDocument(c.end, file.out()), c.failure) << c.end.message;
        EXPECT_EQ(file.text(), c.endLine ? std::string(PROFILE_END) : "") << c.end.message;
    }
    // An end line that cannot be written is reported, after the scan's failure.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    Output out(full, "/dev/full");
    EXPECT_EQ(endDocument({LoopEnd::Why::Ended, 0, ""}, out), "/dev/full: No space left on device");
    EXPECT_EQ(endDocument({LoopEnd::Why::ScanFailed, 0, "/proc is empty (not mounted ?)"}, out),
              "/proc is empty (not mounted ?)\n/dev/full: No space left on device");
    close(full);
}

// The profiler's signals, blocked and read from a descriptor as kelvra sets
// them up, for the test's time; whatever is still pending is read before
// they are unblocked.
class ProfilerSignals {
public:
    ProfilerSignals() : mSignals(blockStopSignals()) {}
    ~ProfilerSignals() {
        signalfd_siginfo info;
        while (read(mSignals.fd, &info, sizeof info) > 0) {
        }
        close(mSignals.fd);
        sigprocmask(SIG_SETMASK, &mSignals.original, nullptr);
    }
    const StopSignals& get() const { return mSignals; }

private:
    StopSignals mSignals;
};

// Never due; counts how often the pause asked.
class NeverDue : public EndCondition {
public:
    bool ended() override { return ++mAsked, false; }
    int asked() const { return mAsked; }

private:
    int mAsked = 0;
};

// A child that exits with `status` after `delay`.
pid_t exitLater(std::chrono::milliseconds delay, int status) {
    pid_t pid = fork();
    if (pid == 0) {
        std::this_thread::sleep_for(delay);
        _exit(status);
    }
    return pid;
}

long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(IntervalPause, LastsTheIntervalWhenNothingComes) {
    ProfilerSignals signals;
    ASSERT_GE(signals.get().fd, 0);
    NeverDue end;
    IntervalPause pause(60, signals.get(), end);
    const auto start = Clock::now();
    EXPECT_EQ(pause.wait(), 0);
    EXPECT_GE(elapsedMs(start), 60);
    IntervalPause none(0, signals.get(), end);
    EXPECT_EQ(none.wait(), 0);
}

TEST(IntervalPause, StopSignalCutsItShortAndIsTakenOnce) {
    ProfilerSignals signals;
    NeverDue end;
    IntervalPause pause(10000, signals.get(), end);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Sent during a sample, before the pause began: it waited for it.
        kill(getpid(), sig);
        const auto start = Clock::now();
        EXPECT_EQ(pause.wait(), sig);
        EXPECT_LT(elapsedMs(start), 5000);
    }
    IntervalPause shortPause(30, signals.get(), end);
    EXPECT_EQ(shortPause.wait(), 0);
}

TEST(IntervalPause, EndsWhenTheCommandEndsLeavingItsStatusToCollect) {
    ProfilerSignals signals;
    // Another child's end wakes the pause too, which then goes on.
    const pid_t other = exitLater(0ms, 0);
    const pid_t command = exitLater(300ms, 7);
    CommandEnd end(command);
    IntervalPause pause(10000, signals.get(), end);
    const auto start = Clock::now();
    EXPECT_EQ(pause.wait(), 0);
    EXPECT_GE(elapsedMs(start), 250);
    EXPECT_LT(elapsedMs(start), 5000);
    // Still there for the last sample to list, until ended() collects it.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(command)));
    EXPECT_TRUE(end.due());
    EXPECT_TRUE(end.ended());
    ASSERT_TRUE(end.status());
    EXPECT_TRUE(WIFEXITED(*end.status()));
    EXPECT_EQ(WEXITSTATUS(*end.status()), 7);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(command)));
    EXPECT_TRUE(end.ended());
    waitpid(other, nullptr, 0);
}

}  // namespace
