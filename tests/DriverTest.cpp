// The profiler's parts on their own: the command line as words, and the
// sampling loop with small fakes for what it samples, what ends it and the
// pause.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "Attach.h"
#include "Command.h"
#include "FakeProc.h"
#include "Options.h"
#include "Sampling.h"
#include "TestSupport.h"
#include "Records.h"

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
    };
    for (const Case& c : cases) {
        const Options o = parseOptions(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(o.action, c.action);
        if (c.action != Action::Run) continue;
        EXPECT_EQ(o.outputFile, c.outputFile);
        EXPECT_EQ(o.interval, c.interval);
        EXPECT_EQ(o.command, c.command);
        EXPECT_FALSE(o.attach);
        EXPECT_FALSE(o.durationMs);
        EXPECT_FALSE(o.commandStatus);
        EXPECT_FALSE(o.quiet);
        EXPECT_FALSE(o.classic);
    }
}

TEST(ParseOptions, AttachDurationStatusQuietAndClassic) {
    struct Case {
        Words words;
        std::optional<pid_t> attach;
        std::optional<long long> durationMs;
        bool commandStatus;
        bool quiet;
        Words command;
        bool classic = false;
        bool untilAdoptedEnd = false;
        bool noThreadRecords = false;
    };
    const std::vector<Case> cases = {
        {{"-p", "4242"}, 4242, std::nullopt, false, false, {}},
        {{"-p", "2147483647"}, 2147483647, std::nullopt, false, false, {}},
        {{"-p", "12", "-p", "34"}, 34, std::nullopt, false, false, {}},
        {{"-p", "12", "--"}, 12, std::nullopt, false, false, {}},
        {{"-q", "-o", "f", "-p", "1", "-d", "30"}, 1, 30000, false, true, {}},
        {{"-d", "30", "ls"}, std::nullopt, 30000, false, false, {"ls"}},
        {{"-d", "0.5", "ls"}, std::nullopt, 500, false, false, {"ls"}},
        {{"-d", ".25", "ls"}, std::nullopt, 250, false, false, {"ls"}},
        {{"-d", "2.", "ls"}, std::nullopt, 2000, false, false, {"ls"}},
        {{"-d", "0", "ls"}, std::nullopt, 0, false, false, {"ls"}},
        {{"-d", "1.0009", "ls"}, std::nullopt, 1000, false, false, {"ls"}},  // whole milliseconds
        {{"-d", "99999999999999999999", "ls"}, std::nullopt, LLONG_MAX, false, false, {"ls"}},
        {{"-d", "5", "-d", "7", "ls"}, std::nullopt, 7000, false, false, {"ls"}},
        {{"-e", "make", "test"}, std::nullopt, std::nullopt, true, false, {"make", "test"}},
        {{"-q", "-e", "--", "-e"}, std::nullopt, std::nullopt, true, true, {"-e"}},
        // After the command they are the command's words.
        {{"ls", "-e", "-q", "-p", "1"}, std::nullopt, std::nullopt, false, false, {"ls", "-e", "-q", "-p", "1"}},
        // Flags take no value: the word after one is read anew.
        {{"-e", "-q", "ls"}, std::nullopt, std::nullopt, true, true, {"ls"}},
        {{"--classic", "ls"}, std::nullopt, std::nullopt, false, false, {"ls"}, true},
        {{"-q", "--classic", "-o", "f", "ls"}, std::nullopt, std::nullopt, false, true, {"ls"}, true},
        {{"--classic", "-p", "1"}, 1, std::nullopt, false, false, {}, true},
        {{"ls", "--classic"}, std::nullopt, std::nullopt, false, false, {"ls", "--classic"}},
        {{"--", "--classic"}, std::nullopt, std::nullopt, false, false, {"--classic"}},
        {{"-o", "--classic", "ls"}, std::nullopt, std::nullopt, false, false, {"ls"}},
        {{"--classi", "ls"}, std::nullopt, std::nullopt, false, false, {"--classi", "ls"}},
        {{"-a", "ls"}, std::nullopt, std::nullopt, false, false, {"ls"}, false, true},
        {{"-t", "-a", "-e", "ls"}, std::nullopt, std::nullopt, true, false, {"ls"}, false, true, true},
        {{"-t", "-p", "7"}, 7, std::nullopt, false, false, {}, false, false, true},
        {{"ls", "-a", "-t"}, std::nullopt, std::nullopt, false, false, {"ls", "-a", "-t"}},
        {{"-at", "ls"}, std::nullopt, std::nullopt, false, false, {"-at", "ls"}},
    };
    for (const Case& c : cases) {
        const Options o = parseOptions(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        ASSERT_EQ(o.action, Action::Run) << o.usageError;
        EXPECT_EQ(o.attach, c.attach);
        EXPECT_EQ(o.durationMs, c.durationMs);
        EXPECT_EQ(o.commandStatus, c.commandStatus);
        EXPECT_EQ(o.quiet, c.quiet);
        EXPECT_EQ(o.command, c.command);
        EXPECT_EQ(o.classic, c.classic);
        EXPECT_EQ(o.untilAdoptedEnd, c.untilAdoptedEnd);
        EXPECT_EQ(o.noThreadRecords, c.noThreadRecords);
    }
}

TEST(ParseOptions, MemoryLimitInKb) {
    const std::vector<std::pair<Words, std::optional<long>>> cases = {
        {{"make"}, std::nullopt},
        {{"-m", "400M", "make"}, 400 * 1024},
        {{"-m", "2g", "make"}, 2 * 1024 * 1024},
        {{"-m", "1.5K", "make"}, 2},  // a part of a kB counts whole
        {{"-m", "512", "make"}, 512},
        {{"-m", "1G", "-m", "3M", "make"}, 3 * 1024},
    };
    for (const auto& [words, kb] : cases) {
        const Options o = parseOptions(words);
        ASSERT_EQ(o.action, Action::Run) << o.usageError;
        EXPECT_EQ(o.memoryLimitKb, kb) << testing::PrintToString(words);
    }
}

TEST(ParseOptions, UsageErrorsSayWhy) {
    struct Case {
        Words words;
        std::string why;  // empty: nothing to run, the usage alone
    };
    const std::vector<Case> cases = {
        // No command word.
        {{}, ""},
        {{"-o", "out.xml"}, ""},
        {{"-i", "500"}, ""},
        {{"-i", "10", "-o", "-i"}, ""},  // -o takes "-i"
        {{"--"}, ""},
        {{"-o", "f", "--"}, ""},
        {{"-e", "-q"}, ""},
        {{"-d", "5"}, ""},
        // A missing value.
        {{"-o"}, "kelvra: -o needs a value"},
        {{"-i"}, "kelvra: -i needs a value"},
        {{"-i", "10", "-p"}, "kelvra: -p needs a value"},
        {{"-d"}, "kelvra: -d needs a value"},
        // A value that -p or -d cannot use.
        {{"-p", "abc"}, "kelvra: -p needs a process id, a whole number above 0, not \"abc\""},
        {{"-p", "0"}, "kelvra: -p needs a process id, a whole number above 0, not \"0\""},
        {{"-p", "-5"}, "kelvra: -p needs a process id, a whole number above 0, not \"-5\""},
        {{"-p", " 12"}, "kelvra: -p needs a process id, a whole number above 0, not \" 12\""},
        {{"-p", "12x"}, "kelvra: -p needs a process id, a whole number above 0, not \"12x\""},
        {{"-p", "2147483648"}, "kelvra: -p needs a process id, a whole number above 0, not \"2147483648\""},
        {{"-p", ""}, "kelvra: -p needs a process id, a whole number above 0, not \"\""},
        {{"-d", "-1", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"-1\""},
        {{"-d", "1s", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"1s\""},
        {{"-d", ".", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \".\""},
        {{"-d", "1e3", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"1e3\""},
        {{"-d", "nan", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"nan\""},
        {{"-d", "1.2.3", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"1.2.3\""},
        {{"-d", "", "ls"}, "kelvra: -d needs a number of seconds, such as 30 or 0.5, not \"\""},
        // An output name whose template names what is not known.
        {{"-o", "p-%x.xml", "ls"},
         "kelvra: -o p-%x.xml: %x names nothing (%h host, %p pid, %r rank, %j job, %t start time, %% a per cent sign)"},
        {{"-o", "p-%", "-p", "1"}, "kelvra: -o p-%: ends with a lone %; write %% for a per cent sign"},
        // Options that do not go together.
        {{"-p", "1", "ls"}, "kelvra: -p profiles a running process and takes no command"},
        {{"-p", "1", "--", "ls"}, "kelvra: -p profiles a running process and takes no command"},
        {{"-e", "-p", "1"}, "kelvra: -e needs a command: only a process's parent learns its exit status"},
        {{"-a", "-p", "1"}, "kelvra: -a needs a command: kelvra adopts only the descendants of a command it runs"},
        {{"-m", "400M", "-p", "1"}, "kelvra: -m needs a command: a running process stays in its own cgroup"},
        // A limit that is not a size, or nothing.
        {{"-m"}, "kelvra: -m needs a value"},
        {{"-m", "lots", "ls"}, "kelvra: -m needs a size above 0, such as 400M or 2G, not \"lots\""},
        {{"-m", "0", "ls"}, "kelvra: -m needs a size above 0, such as 400M or 2G, not \"0\""},
        {{"-m", "-5M", "ls"}, "kelvra: -m needs a size above 0, such as 400M or 2G, not \"-5M\""},
    };
    for (const Case& c : cases) {
        const Options o = parseOptions(c.words);
        SCOPED_TRACE(testing::PrintToString(c.words));
        EXPECT_EQ(o.action, Action::Usage);
        EXPECT_EQ(o.usageError, c.why);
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
    EXPECT_EQ(usageText("./kelvra"),
              "Usage: ./kelvra [-o outputfile] [-i interval] [-d seconds] [-m size] [-a] [-e] [-q] [-t] [--classic] [--] "
              "<command> [args...]\n"
              "       ./kelvra [-o outputfile] [-i interval] [-d seconds] [-q] [-t] [--classic] -p pid");
}

// Samples of one record whose pid counts the samples, each noting its
// number; fails the scan at the sample `failAt` (counting from 1), if given.
class FakeSource : public SampleSource {
public:
    explicit FakeSource(int failAt = 0) : mFailAt(failAt) {}
    std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) override {
        ++mTaken;
        notes = {"sample " + std::to_string(mTaken)};
        if (mTaken == mFailAt) return ScanError{"/fake/proc", 0};
        sample.timeUs = mTaken * 1000L;
        sample.records = {record(mTaken, 30, 20, 10, "worker")};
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
    bool due() override { return ++mAsked >= mEndsAt; }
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

// Keeps the times of the samples it takes and counts the ends; its
// `failsAt`-th call (samples and ends counted together) and every later one
// fail as a full disk does.
class FakeSink : public ProfileSink {
public:
    explicit FakeSink(int failsAt = 0) : mFailsAt(failsAt) {}
    bool sample(const ProfileSample& sample) override {
        if (fails()) return false;
        times.push_back(sample.timeUs);
        return true;
    }
    bool end(const ProfileEnd&) override {
        if (fails()) return false;
        ++ends;
        return true;
    }
    const std::string& error() const override { return mError; }

    std::vector<long> times;
    int ends = 0;

private:
    bool fails() {
        if (mFailsAt == 0 || ++mCalls < mFailsAt) return false;
        mError = "doc.xml: No space left on device";
        return true;
    }
    int mFailsAt;
    int mCalls = 0;
    std::string mError;
};

// The times of FakeSource's first `count` samples.
std::vector<long> samples(int count) {
    std::vector<long> times;
    for (int i = 1; i <= count; ++i) times.push_back(i * 1000L);
    return times;
}

// Collects the notes that the loop passes on.
struct Notes {
    std::vector<std::string> said;
    NoteSink sink() {
        return [this](const std::string& note) { said.push_back(note); };
    }
};

std::vector<std::string> noted(int first, int last) {
    std::vector<std::string> notes;
    for (int i = first; i <= last; ++i) notes.push_back("sample " + std::to_string(i));
    return notes;
}

TEST(SampleUntilEnd, SamplesAtOnceAndUntilTheEndConditionSaysSo) {
    for (int endsAt : {1, 2, 5}) {
        FakeSource source;
        FakeEnd end(endsAt);
        FakePause pause;
        FakeSink sink;
        Notes notes;
        const LoopEnd result = sampleUntilEnd(source, sink, end, pause, notes.sink());
        EXPECT_EQ(result.why, LoopEnd::Why::Ended) << endsAt;
        // Asked after every sample, with a pause before every sample but the first.
        EXPECT_EQ(source.taken(), endsAt);
        EXPECT_EQ(end.asked(), endsAt);
        EXPECT_EQ(pause.waits(), endsAt - 1);
        EXPECT_EQ(sink.times, samples(endsAt));
        EXPECT_EQ(sink.ends, 0);  // the document's end is the caller's
        EXPECT_EQ(notes.said, noted(1, endsAt));
    }
}

// An end that looks at the figures, such as a threshold, is one class: it
// sees each sample as the loop took it.
class PssAbove : public EndCondition {
public:
    explicit PssAbove(long limitKb) : mLimitKb(limitKb) {}
    bool due() override { return false; }
    bool ended(const ProfileSample& last) override {
        seen.push_back(last.timeUs);
        for (const ProfileRecord& r : last.records)
            if (r.figures[Figure::Pss] > mLimitKb) return true;
        return false;
    }
    std::vector<long> seen;

private:
    long mLimitKb;
};

// Samples whose Pss grows by 10 kB each.
class GrowingSource : public SampleSource {
public:
    std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) override {
        notes.clear();
        ++mTaken;
        sample.timeUs = mTaken * 1000L;
        sample.records = {record(1, 100, 100, 10L * mTaken, "grower")};
        return std::nullopt;
    }

private:
    int mTaken = 0;
};

TEST(SampleUntilEnd, EndSeesEverySampleAndCanEndOnItsFigures) {
    GrowingSource source;
    PssAbove threshold(35);
    FakeEnd never(100);
    FirstEnd end({&never, &threshold});
    FakePause pause;
    FakeSink sink;
    Notes notes;
    EXPECT_EQ(sampleUntilEnd(source, sink, end, pause, notes.sink()).why, LoopEnd::Why::Ended);
    EXPECT_EQ(threshold.seen, (std::vector<long>{1000, 2000, 3000, 4000}));
    EXPECT_EQ(never.asked(), 4);
    EXPECT_TRUE(notes.said.empty());
}

TEST(SampleUntilEnd, StopSignalFromThePauseEndsItAfterTheLastWholeSample) {
    FakeSource source;
    FakeEnd end(100);
    FakePause pause(3, SIGTERM);
    FakeSink sink;
    Notes notes;
    const LoopEnd result = sampleUntilEnd(source, sink, end, pause, notes.sink());
    EXPECT_EQ(result.why, LoopEnd::Why::Stopped);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(source.taken(), 3);
    EXPECT_EQ(sink.times, samples(3));
}

TEST(SampleUntilEnd, ScanFailureStopsWithItsMessageAndKeepsTheSamplesBefore) {
    for (int failAt : {1, 3}) {
        FakeSource source(failAt);
        FakeEnd end(100);
        FakePause pause;
        FakeSink sink;
        Notes notes;
        const LoopEnd result = sampleUntilEnd(source, sink, end, pause, notes.sink());
        EXPECT_EQ(result.why, LoopEnd::Why::ScanFailed);
        EXPECT_EQ(result.message, "/fake/proc is empty (not mounted ?)");
        EXPECT_EQ(sink.times, samples(failAt - 1));
        EXPECT_EQ(end.asked(), failAt - 1);
        EXPECT_EQ(notes.said, noted(1, failAt));  // the failed sample's notes too
    }
}

TEST(SampleUntilEnd, WriteFailureStopsWithTheOutputsReason) {
    for (int failsAt : {1, 3}) {
        FakeSink sink(failsAt);
        FakeSource source;
        FakeEnd end(100);
        FakePause pause;
        Notes notes;
        const LoopEnd result = sampleUntilEnd(source, sink, end, pause, notes.sink());
        EXPECT_EQ(result.why, LoopEnd::Why::WriteFailed);
        EXPECT_EQ(result.message, "doc.xml: No space left on device");
        EXPECT_EQ(source.taken(), failsAt);
        EXPECT_EQ(end.asked(), failsAt - 1);
    }
}

// The document is whole however the samples stopped, unless the output
// itself failed; the failure to report comes after its end.
TEST(EndDocument, EndUnlessTheOutputFailedThenTheFailure) {
    struct Case {
        LoopEnd end;
        bool ended;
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
        FakeSink sink;
        EXPECT_EQ(endDocument(c.end, sink), c.failure) << c.end.message;
        EXPECT_EQ(sink.ends, c.ended) << c.end.message;
    }
    // An end that cannot be written is reported, after the scan's failure.
    FakeSink full(1);
    EXPECT_EQ(endDocument({LoopEnd::Why::Ended, 0, ""}, full), "doc.xml: No space left on device");
    EXPECT_EQ(endDocument({LoopEnd::Why::ScanFailed, 0, "/proc is empty (not mounted ?)"}, full),
              "/proc is empty (not mounted ?)\ndoc.xml: No space left on device");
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
    bool due() override { return ++mAsked, false; }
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

// A pause that something must cut short: a pause that is not cut short
// lasts it, far longer than the test's bound of half of it, which holds
// however loaded the machine.
constexpr long long LONG_PAUSE_MS = 60000;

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
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), end);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // Sent during a sample, before the pause began: it waited for it.
        kill(getpid(), sig);
        const auto start = Clock::now();
        EXPECT_EQ(pause.wait(), sig);
        EXPECT_LT(elapsedMs(start), LONG_PAUSE_MS / 2);
    }
    IntervalPause shortPause(30, signals.get(), end);
    EXPECT_EQ(shortPause.wait(), 0);
}

TEST(IntervalPause, EndsWhenTheCommandEndsLeavingItsStatusToCollect) {
    ProfilerSignals signals;
    const auto start = Clock::now();  // before the command's 300 ms begin
    // Another child's end wakes the pause too, which then goes on.
    const pid_t other = exitLater(0ms, 0);
    const pid_t command = exitLater(300ms, 7);
    CommandEnd end(command, monotonicNow());
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), end);
    EXPECT_EQ(pause.wait(), 0);
    EXPECT_GE(elapsedMs(start), 300);
    EXPECT_LT(elapsedMs(start), LONG_PAUSE_MS / 2);
    // Still there for the last sample to list, until ended() collects it.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(command)));
    EXPECT_TRUE(end.due());
    EXPECT_TRUE(end.ended({}));
    ASSERT_TRUE(end.status());
    EXPECT_TRUE(WIFEXITED(*end.status()));
    EXPECT_EQ(WEXITSTATUS(*end.status()), 7);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(command)));
    EXPECT_TRUE(end.ended({}));
    waitpid(other, nullptr, 0);
}

// Due once its descriptor is readable; with `askMs`, also asks to be asked
// that often.
class PipeEnd : public EndCondition {
public:
    explicit PipeEnd(long long askMs = -1) : mAskMs(askMs) {
        if (pipe2(mPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    }
    ~PipeEnd() override {
        close(mPipe[0]);
        close(mPipe[1]);
    }
    void signal() { EXPECT_EQ(write(mPipe[1], "x", 1), 1); }
    bool due() override {
        ++mAsked;
        pollfd ready{mPipe[0], POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }
    void wakeFds(std::vector<int>& fds) const override { fds.push_back(mPipe[0]); }
    int fd() const { return mPipe[0]; }
    long long askWithinMs() const override { return mAskMs; }
    int asked() const { return mAsked; }

private:
    int mPipe[2];
    long long mAskMs;
    int mAsked = 0;
};

TEST(IntervalPause, EndsWhenTheEndsDescriptorIsReadable) {
    ProfilerSignals signals;
    PipeEnd end;
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), end);
    const auto start = Clock::now();  // before the 100 ms begin
    std::thread later([&end] {
        std::this_thread::sleep_for(100ms);
        end.signal();
    });
    EXPECT_EQ(pause.wait(), 0);
    later.join();
    EXPECT_GE(elapsedMs(start), 100);
    EXPECT_LT(elapsedMs(start), LONG_PAUSE_MS / 2);
    EXPECT_LE(end.asked(), 2);  // woken by the descriptor, not by polling
}

// Asks to be asked every 10 ms, and is due at its tenth answer.
class PolledEnd : public FakeEnd {
public:
    PolledEnd() : FakeEnd(10) {}
    long long askWithinMs() const override { return 10; }
};

TEST(IntervalPause, AsksTheEndAsOftenAsItWants) {
    ProfilerSignals signals;
    PolledEnd end;
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), end);
    const auto start = Clock::now();
    EXPECT_EQ(pause.wait(), 0);
    EXPECT_EQ(end.asked(), 10);
    EXPECT_GE(elapsedMs(start), 100);  // the 10 ms before each answer waited, not polled
}

TEST(Deadline, EndsOnceItsTimeFromTheStartIsOver) {
    const timespec start = monotonicNow();
    Deadline zero(start, 0);
    EXPECT_TRUE(zero.due());
    EXPECT_EQ(zero.askWithinMs(), 0);
    // What is left of the time: no more than it was, no less than it is
    // when the answer has come, rounded up to the millisecond.
    Deadline soon(start, 200);
    const long long ask = soon.askWithinMs();
    const long long leftUs = 200000 - microsecondsSince(start);
    EXPECT_LE(ask, 200);
    EXPECT_GE(ask, leftUs / 1000);
    EXPECT_EQ(soon.due(), soon.askWithinMs() == 0);
    Deadline hour(start, 3600000);
    EXPECT_FALSE(hour.due());
    Deadline never(start, LLONG_MAX);
    EXPECT_FALSE(never.due());
    EXPECT_GT(never.askWithinMs(), 0);

    // The pause ends with the time, whatever its interval.
    ProfilerSignals signals;
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), soon);
    EXPECT_EQ(pause.wait(), 0);
    EXPECT_TRUE(soon.due());
    EXPECT_GE(microsecondsSince(start), 200000);
    EXPECT_LT(microsecondsSince(start), LONG_PAUSE_MS / 2 * 1000);
}

std::vector<int> wakeFdsOf(const EndCondition& end) {
    std::vector<int> fds;
    end.wakeFds(fds);
    return fds;
}

TEST(FirstEnd, EndsWithTheFirstAndAsksEveryOne) {
    FakeEnd never(100), third(3);
    PipeEnd piped(25);
    FirstEnd end({&never, &third, &piped});
    EXPECT_EQ(wakeFdsOf(end), std::vector<int>{piped.fd()});
    EXPECT_EQ(end.askWithinMs(), 25);
    EXPECT_FALSE(end.ended({}));
    EXPECT_FALSE(end.due());
    EXPECT_TRUE(end.ended({}));
    EXPECT_EQ(never.asked(), 3);
    EXPECT_EQ(piped.asked(), 3);
    const timespec start = monotonicNow();
    Deadline longer(start, 60000), shorter(start, 50);
    FirstEnd times({&longer, &never, &shorter});
    EXPECT_EQ(wakeFdsOf(times), std::vector<int>{});
    EXPECT_LE(times.askWithinMs(), 50);
}

// Every descriptor of every end wakes the pause, not only the first one's.
TEST(FirstEnd, AnyOfItsEndsDescriptorsWakesThePause) {
    ProfilerSignals signals;
    PipeEnd first, second, third;
    FirstEnd both({&first, &second});
    FirstEnd nested({&both, &third});
    EXPECT_EQ(wakeFdsOf(nested), (std::vector<int>{first.fd(), second.fd(), third.fd()}));
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), nested);
    std::thread later([&third] {
        std::this_thread::sleep_for(50ms);
        third.signal();
    });
    const auto start = Clock::now();
    EXPECT_EQ(pause.wait(), 0);
    later.join();
    EXPECT_LT(elapsedMs(start), LONG_PAUSE_MS / 2);
    EXPECT_TRUE(nested.due());
}

// The reason as the system gives it, the command that failed, and what is
// behind a reason that misleads.
TEST(ExecFailure, NamesTheCommandAndWhatIsBehindAMisleadingReason) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "bin");
    std::filesystem::create_directory(dir.path() / "bin" / "tool-dir");
    dir.write("bin/orphan-script", "#!/no/such/interpreter -x\necho\n");
    dir.write("bin/spaced-script", "#! \t/no/such/sh\n");
    dir.write("bin/loaderless", "\177ELF");
    dir.write("bin/plain", "text");
    const std::string bin = (dir.path() / "bin").string();
    const std::string path = "/no/such/dir:" + bin;
    struct Case {
        std::string command;
        int error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no-such-command", ENOENT, "no-such-command: No such file or directory"},
        {bin + "/tool-dir", EACCES, bin + "/tool-dir: Permission denied (it is a directory)"},
        {"tool-dir", EACCES, "tool-dir: Permission denied (it is a directory)"},  // found along the path
        {bin + "/plain", EACCES, bin + "/plain: Permission denied"},
        {"orphan-script", ENOENT,
         "orphan-script: No such file or directory (the interpreter that its first line names, "
         "/no/such/interpreter, is missing)"},
        {bin + "/spaced-script", ENOENT,
         bin + "/spaced-script: No such file or directory (the interpreter that its first line names, /no/such/sh, "
               "is missing)"},
        {"loaderless", ENOENT, "loaderless: No such file or directory (the file exists; the program loader that it "
                               "names is missing)"},
        {"plain", ENOEXEC, "plain: Exec format error"},
    };
    for (const Case& c : cases) EXPECT_EQ(execFailure(c.command, c.error, path), c.message) << c.command;
    // An empty entry of the path is the working directory.
    EXPECT_EQ(execFailure("bin", EACCES, "/no/such/dir:"), "bin: Permission denied");
}

// kelvra adopts the orphans of the command's tree: those that end are reaped
// as the end is asked for, and the command's own status is left to it.
TEST(CommandEnd, ReapsAdoptedOrphansAndKeepsTheCommandsStatus) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int ids[2];
    ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
    const pid_t command = fork();
    if (command == 0) {
        // A double fork: the grandchild outlives its parent and is adopted.
        if (fork() == 0) {
            if (pid_t orphan = fork(); orphan == 0) {
                std::this_thread::sleep_for(200ms);
                _exit(0);
            } else {
                _exit(write(ids[1], &orphan, sizeof orphan) == static_cast<ssize_t>(sizeof orphan) ? 0 : 1);
            }
        }
        pause();
        _exit(0);
    }
    pid_t orphan = 0;
    ASSERT_EQ(read(ids[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    close(ids[0]);
    close(ids[1]);
    CommandEnd end(command, monotonicNow());
    const std::string orphanDir = "/proc/" + std::to_string(orphan);
    for (int i = 0; i < 400 && std::filesystem::exists(orphanDir); ++i) {
        EXPECT_FALSE(end.due());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(std::filesystem::exists(orphanDir));  // reaped, not left a zombie
    EXPECT_FALSE(end.ended({}));
    kill(command, SIGKILL);
    for (int i = 0; i < 400 && !end.due(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(end.ended({}));
    ASSERT_TRUE(end.status());
    EXPECT_TRUE(WIFSIGNALED(*end.status()));
    EXPECT_EQ(WTERMSIG(*end.status()), SIGKILL);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A sample taken before the pause saw the end is not the last: one more is
// taken after it, which lists the ended command (or, with the adopted, finds
// the last of them gone).
TEST(CommandEnd, OverOnlyOnceThePauseBeforeTheSampleSawTheEnd) {
    auto awaitEnd = [](pid_t pid) {
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    };
    const pid_t command = fork();
    if (command == 0) _exit(0);
    const pid_t adopted = fork();
    if (adopted == 0) {
        pause();
        _exit(0);
    }
    CommandEnd end(command, monotonicNow(), true);
    awaitEnd(command);
    EXPECT_FALSE(end.ended({}));  // ended while the sample was taken
    EXPECT_TRUE(end.due());
    EXPECT_FALSE(end.ended({}));  // the command's status collected; the adopted one runs
    ASSERT_TRUE(end.status());
    EXPECT_FALSE(end.due());  // the next pause
    kill(adopted, SIGKILL);
    awaitEnd(adopted);
    EXPECT_FALSE(end.ended({}));
    EXPECT_TRUE(end.due());  // reaps it
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(adopted)));
    EXPECT_TRUE(end.ended({}));
}

// The stat text of a fake process `pid` with a state and a start time.
std::string statText(pid_t pid, char state, long startTime) {
    return std::to_string(pid) + " (server) " + state + " 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
           std::to_string(startTime) + "\n";
}

// Without a pidfd the end is seen in the stat: the process has gone, is a
// zombie, or its id names a process that started later.
TEST(AttachedProcess, WithoutPidfdTheStatTellsTheEnd) {
    struct Case {
        std::string what;
        std::string stat;  // empty: the process's directory has gone
        bool ended;
        bool same;
    };
    const std::vector<Case> cases = {
        {"running", statText(4242, 'S', 9), false, true},
        {"zombie", statText(4242, 'Z', 9), true, true},
        {"id reused", statText(4242, 'S', 10), true, false},
        {"gone", "", true, false},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        proc.process(4242, "server", 1);
        const ProcRoot root(proc.root());
        AttachedProcess process(root, 4242, false);
        ASSERT_EQ(process.error(), "") << c.what;
        EXPECT_FALSE(process.due()) << c.what;
        EXPECT_EQ(wakeFdsOf(process), std::vector<int>{});
        EXPECT_GT(process.askWithinMs(), 0);
        if (c.stat.empty())
            std::filesystem::remove_all(proc.root() + "/4242");
        else
            proc.file("4242/stat", c.stat);
        // Only once due() has seen it: the sample taken meanwhile is not the last.
        EXPECT_FALSE(process.ended({})) << c.what;
        EXPECT_EQ(process.due(), c.ended) << c.what;
        EXPECT_EQ(process.ended({}), c.ended) << c.what;
        EXPECT_EQ(process.sameProcess(), c.same) << c.what;
        // Once ended, it stays ended.
        proc.file("4242/stat", statText(4242, 'S', 9));
        EXPECT_EQ(process.due(), c.ended) << c.what;
    }
}

TEST(AttachedProcess, RefusesWhatCannotBeProfiled) {
    FakeProc proc;
    proc.process(4242, "server", 1);
    proc.file("4243/stat", statText(4243, 'Z', 9));
    const ProcRoot root(proc.root());
    EXPECT_EQ(AttachedProcess(root, 4242, false).error(), "");
    EXPECT_EQ(AttachedProcess(root, 4244, false).error(), "there is no process 4244");
    EXPECT_EQ(AttachedProcess(root, 4243, false).error(), "process 4243 has already ended");

    // Its main thread has ended (a zombie in its own stat), another runs on:
    // the process runs until that one has ended too.
    proc.process(4245, "server", 1, {4246, 4247});
    proc.file("4245/stat", statText(4245, 'Z', 9));
    proc.file("4245/task/4246/stat", statText(4246, 'Z', 9));
    proc.file("4245/task/4247/stat", statText(4247, 'S', 9));
    AttachedProcess leaderless(root, 4245, false);
    EXPECT_EQ(leaderless.error(), "");
    EXPECT_FALSE(leaderless.due());
    proc.file("4245/task/4247/stat", statText(4247, 'Z', 9));
    EXPECT_TRUE(leaderless.due());
    EXPECT_EQ(AttachedProcess(root, 4245, false).error(), "process 4245 has already ended");

    // A thread has no pidfd of its own.
    pid_t thread = 0;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        thread = static_cast<pid_t>(gettid());
        while (!done) std::this_thread::sleep_for(1ms);
    });
    while (!thread) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(AttachedProcess(ProcRoot::system(), thread).error(),
              std::to_string(thread) + " is a thread; give its process's id");
    done = true;
    worker.join();
}

// Samples a process of the test's own, through its pidfd.
TEST(AttachedProcess, PidfdSeesTheEndAtOnceAndReusedIdsGiveNoRecords) {
    // The child ends when the test closes its pipe.
    int live[2];
    ASSERT_EQ(pipe2(live, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(live[1]);
        char byte;
        _exit(read(live[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(live[0]);
    AttachedProcess process(ProcRoot::system(), child);
    ASSERT_EQ(process.error(), "");
    ASSERT_EQ(wakeFdsOf(process).size(), 1u);
    EXPECT_EQ(process.askWithinMs(), -1);
    EXPECT_FALSE(process.due());
    ProfilerSignals signals;
    IntervalPause pause(LONG_PAUSE_MS, signals.get(), process);
    const auto start = Clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        close(live[1]);
    });
    EXPECT_EQ(pause.wait(), 0);
    later.join();
    EXPECT_LT(elapsedMs(start), LONG_PAUSE_MS / 2);
    EXPECT_TRUE(process.due());

    // Not reaped yet: a sample is still its; once reaped, its id may name another.
    FakeSource tree;
    AttachedSamples samples(tree, process);
    ProfileSample sample;
    SampleNotes notes;
    EXPECT_FALSE(samples.take(sample, notes));
    EXPECT_EQ(sample.records.size(), 1u);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(process.sameProcess());
    EXPECT_FALSE(samples.take(sample, notes));
    EXPECT_TRUE(sample.records.empty());
    EXPECT_EQ(notes, std::vector<std::string>{"sample 2"});  // the tree's notes are passed on
    // A scan failure is passed on.
    FakeSource failing(1);
    AttachedSamples failed(failing, process);
    EXPECT_TRUE(failed.take(sample, notes));
}

}  // namespace
