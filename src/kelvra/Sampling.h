// The sampling loop and what it is made of: a source of samples, the sink
// that takes them (the document), what ends the profile, and the pause
// between samples. Each is a parameter,
// so that another way to end a profile is one more EndCondition.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ProcessTable.h"
#include "ProfileDocument.h"

namespace vemro {

// What a sample has to say beside its records, one message each, without
// the program's prefix: the driver decides where they go and how.
using SampleNotes = std::vector<std::string>;

// Takes one sample of the profiled tree.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Fills `sample` and replaces `notes` with what this sample has to say;
    // the scan's error if /proc could not be read.
    virtual std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) = 0;
};

// What ends the profile.
class EndCondition {
public:
    virtual ~EndCondition() = default;
    // Asked during the pause whenever something woke it: whether the end has
    // come, so that the last sample is taken now rather than after the pause.
    // It leaves in place whatever ended() collects.
    virtual bool due() = 0;
    // Asked after every sample, with that sample: whether the profile is
    // over. An end that depends on the figures looks at `last`.
    virtual bool ended(const ProfileSample& last) {
        (void)last;
        return due();
    }
    // Appends the descriptors that become readable when the end comes.
    virtual void wakeFds(std::vector<int>& fds) const { (void)fds; }
    // How long the pause may go on before due() is asked again, in
    // milliseconds; -1 for as long as it likes.
    virtual long long askWithinMs() const { return -1; }
};

// The end of a profile that lasts a given time from its start.
class Deadline : public EndCondition {
public:
    Deadline(const timespec& start, long long durationMs) : mStart(start), mDurationMs(durationMs) {}
    bool due() override { return askWithinMs() == 0; }
    long long askWithinMs() const override;

private:
    timespec mStart;
    long long mDurationMs;
};

// The end of a profile that ends with the first of several conditions.
// Every condition is asked each time, so that each collects what it must.
class FirstEnd : public EndCondition {
public:
    explicit FirstEnd(std::vector<EndCondition*> ends) : mEnds(std::move(ends)) {}
    bool due() override;
    bool ended(const ProfileSample& last) override;
    void wakeFds(std::vector<int>& fds) const override;
    long long askWithinMs() const override;

private:
    std::vector<EndCondition*> mEnds;
};

// The wait between two samples.
class Pause {
public:
    virtual ~Pause() = default;
    // Returns the stop signal that cut the pause short, or 0.
    virtual int wait() = 0;
};

// The signals that end a profile early (SIGINT, SIGTERM, SIGHUP), blocked so
// that they wait for the pause between samples and a sample is never cut in
// half, and SIGCHLD, blocked so that a child's end wakes the pause. The pause
// reads them from `fd`; `original` is the mask to give back to the command.
// A stop signal that was ignored when kelvra started (nohup) stays ignored.
struct StopSignals {
    sigset_t set;  // the stop signals alone
    sigset_t original;
    int fd = -1;  // -1 if it could not be made; errno says why
};
StopSignals blockStopSignals();

// A pause of a fixed number of milliseconds, cut short by a stop signal or
// by the end of the profile: a child's end or any of the end's descriptors
// wakes it to ask the end whether it is due.
class IntervalPause : public Pause {
public:
    IntervalPause(long long intervalMs, const StopSignals& signals, EndCondition& end)
        : mIntervalMs(intervalMs), mSignals(signals), mEnd(end) {}
    int wait() override;

private:
    // Reads every pending signal; the first stop signal among them, or 0.
    int takeStopSignal();

    long long mIntervalMs;
    const StopSignals& mSignals;
    EndCondition& mEnd;
    std::vector<int> mWakeFds;   // kept between pauses: a pause allocates nothing
    std::vector<pollfd> mReady;
};

struct LoopEnd {
    enum class Why { Ended, Stopped, ScanFailed, WriteFailed };
    Why why = Why::Ended;
    int signal = 0;       // Stopped: the stop signal
    std::string message;  // ScanFailed, WriteFailed: what went wrong
};

// Where a sample's notes go, one at a time.
using NoteSink = std::function<void(const std::string&)>;

// Takes a sample, gives its notes to `note`, hands it to `sink`, and asks
// `end`; if the profile goes on, pauses and takes the next. The first sample
// is taken at once.
LoopEnd sampleUntilEnd(SampleSource& source, ProfileSink& sink, EndCondition& end, Pause& pause, const NoteSink& note);

// Ends the document after the loop with `facts`, whatever ended it, unless
// the output itself failed: the document is whole even when the profile ends
// early. Returns what the run must report, one message a line: the scan's
// failure, the output's, or both.
std::optional<std::string> endDocument(const LoopEnd& end, ProfileSink& sink, const ProfileEnd& facts = {});

// Every sample allocates and frees the same megabytes (the table and its
// records): kept in the heap between samples rather than given back to the
// kernel, they cost no page faults and no system calls the next time. The
// peak is the same either way. Called once, before the first sample.
void keepHeapBetweenSamples();

timespec monotonicNow();
// Microseconds on the monotonic clock since `start`.
long microsecondsSince(const timespec& start);

// The profile's start on the monotonic clock, which its times count from,
// and on the wall clock, at one moment: now, moved back to the last tick of
// the boot clock that /proc gives process starts in (1/100 s), floored. A
// process forked after a start between two ticks could show a start before
// it; after a start on a tick, never.
struct StartClocks {
    timespec monotonic;
    timespec wall;
};
StartClocks profileStartClocks();

}  // namespace vemro
