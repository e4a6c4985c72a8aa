/*
 * Runs the sampling loop: take a sample, pass on its notes, write it to the sink, ask the end
 * condition, then pause. The pause sleeps in ppoll on a signalfd and on the end's own descriptors,
 * so blockStopSignals has to run before the first wait. Ends are polymorphic: FirstEnd merges
 * several into one, and Deadline turns elapsed monotonic time into a poll timeout. The loop's
 * result then tells endDocument whether the document can still be closed and which errors to
 * report.
 */
#include "Sampling.h"

#include <malloc.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace vemro {

StopSignals blockStopSignals() {
    StopSignals signals;
    sigemptyset(&signals.set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_IGN) sigaddset(&signals.set, sig);
    }
    sigset_t watched = signals.set;
    sigaddset(&watched, SIGCHLD);
    // A signalfd receives only signals that stay pending, so they are blocked first; an unblocked
    // SIGTERM would act by its default and end the process.
    sigprocmask(SIG_BLOCK, &watched, &signals.original);
    signals.fd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    return signals;
}

void keepHeapBetweenSamples() {
    // The largest threshold that glibc takes for mappings (32 MiB), and as
    // much freed memory at the heap's top before it is trimmed.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

timespec monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long microsecondsSince(const timespec& start) {
    timespec t = monotonicNow();
    // The nanosecond difference may be negative and still sums correctly: from 1.9 s to 2.1 s
    // gives 1000000 - 800000 = 200000.
    return (t.tv_sec - start.tv_sec) * 1000000L + (t.tv_nsec - start.tv_nsec) / 1000L;
}

namespace {

const long NS_PER_S = 1000000000L;

// One carry is enough, as both nanosecond parts are below a second: 1.7 s plus 1500 ms is 2 s and
// 1200000000 ns, which becomes 3.2 s.
timespec later(timespec t, long long ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= NS_PER_S) {
        t.tv_sec += 1;
        t.tv_nsec -= NS_PER_S;
    }
    return t;
}

// Borrows at most one second, so `ns` must not exceed a second.
timespec earlier(timespec t, long ns) {
    t.tv_nsec -= ns;
    if (t.tv_nsec < 0) {
        t.tv_sec -= 1;
        t.tv_nsec += NS_PER_S;
    }
    return t;
}

// From now to `t`; zero once it has passed.
timespec timeUntil(const timespec& t) {
    const timespec now = monotonicNow();
    timespec left{t.tv_sec - now.tv_sec, t.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += NS_PER_S;
    }
    if (left.tv_sec < 0) left = {0, 0};
    return left;
}

}  // namespace

StartClocks profileStartClocks() {
    static const long TICKS_PER_SECOND = sysconf(_SC_CLK_TCK);
    StartClocks start{};
    timespec boot{};
    // The boot clock last, so that the tick found is never after the others' moment.
    clock_gettime(CLOCK_MONOTONIC, &start.monotonic);
    clock_gettime(CLOCK_REALTIME, &start.wall);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    if (TICKS_PER_SECOND <= 0) return start;
    // Works on the nanoseconds alone because a second holds a whole number of ticks. At 100 ticks
    // a second, 123456789 ns lies 3456789 ns past its tick, and both clocks move back by that
    // much.
    const long sinceTick = boot.tv_nsec % (NS_PER_S / TICKS_PER_SECOND);
    return {earlier(start.monotonic, sinceTick), earlier(start.wall, sinceTick)};
}

int IntervalPause::takeStopSignal() {
    int stop = 0;
    signalfd_siginfo info[8];
    ssize_t length;
    // The descriptor is non-blocking, so the read fails once the queue is empty and ends the loop.
    // SIGCHLD is drained here too, or it would keep ppoll returning at once.
    while ((length = read(mSignals.fd, info, sizeof info)) > 0)
        for (size_t i = 0; i < static_cast<size_t>(length) / sizeof info[0]; ++i) {
            const int sig = static_cast<int>(info[i].ssi_signo);
            if (!stop && sigismember(&mSignals.set, sig)) stop = sig;
        }
    return stop;
}

int IntervalPause::wait() {
    // Fixed once per pause, so wakes that end nothing do not lengthen it. It counts from the end
    // of the last sample's work, so the sampling period is the interval plus that work.
    const timespec deadline = later(monotonicNow(), mIntervalMs);
    for (;;) {
        timespec left = timeUntil(deadline);
        if (left.tv_sec > 86400) left = {86400, 0};  // a valid timeout however long the interval
        const long long ask = mEnd.askWithinMs();
        if (ask >= 0 && ask < left.tv_sec * 1000L + left.tv_nsec / 1000000L) left = later({0, 0}, ask);
        mWakeFds.clear();
        mEnd.wakeFds(mWakeFds);
        // The signal descriptor stays at index 0, which the check after ppoll relies on.
        mReady.assign(1, {mSignals.fd, POLLIN, 0});
        for (int fd : mWakeFds) mReady.push_back({fd, POLLIN, 0});
        if (ppoll(mReady.data(), mReady.size(), &left, nullptr) > 0 && mReady[0].revents)
            if (int sig = takeStopSignal()) return sig;
        if (mEnd.due()) return 0;
        left = timeUntil(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0) return 0;
    }
}

long long Deadline::askWithinMs() const {
    const long long elapsedUs = microsecondsSince(mStart);
    // Clamped because the product would overflow for a huge duration.
    const long long durationUs = mDurationMs > LLONG_MAX / 1000 ? LLONG_MAX : mDurationMs * 1000;
    if (elapsedUs >= durationUs) return 0;
    const long long leftUs = durationUs - elapsedUs;
    // With 1500 us left this gives 2 ms; rounding down to 0 would make due() true too early.
    return leftUs / 1000 + (leftUs % 1000 != 0);  // rounded up: never asked before the time is over
}

bool FirstEnd::due() {
    bool any = false;
    // The call stands left of ||, since the other way round a true `any` would skip the remaining
    // conditions.
    for (EndCondition* end : mEnds) any = end->due() || any;
    return any;
}

bool FirstEnd::ended(const ProfileSample& last) {
    bool any = false;
    for (EndCondition* end : mEnds) any = end->ended(last) || any;
    return any;
}

void FirstEnd::wakeFds(std::vector<int>& fds) const {
    for (const EndCondition* end : mEnds) end->wakeFds(fds);
}

long long FirstEnd::askWithinMs() const {
    long long soonest = -1;
    for (const EndCondition* end : mEnds)
        if (long long ask = end->askWithinMs(); ask >= 0 && (soonest < 0 || ask < soonest)) soonest = ask;
    return soonest;
}

LoopEnd sampleUntilEnd(SampleSource& source, ProfileSink& sink, EndCondition& end, Pause& pause, const NoteSink& note) {
    ProfileSample sample;
    SampleNotes notes;
    for (;;) {
        std::optional<ScanError> error = source.take(sample, notes);
        // Passed on before the error is looked at, so a failed scan's notes are still heard.
        for (const std::string& said : notes) note(said);
        if (error) return {LoopEnd::Why::ScanFailed, 0, describe(*error)};
        if (!sink.sample(sample)) return {LoopEnd::Why::WriteFailed, 0, sink.error()};
        if (end.ended(sample)) return {};
        if (int sig = pause.wait()) return {LoopEnd::Why::Stopped, sig, {}};
    }
}

std::optional<std::string> endDocument(const LoopEnd& end, ProfileSink& sink, const ProfileEnd& facts) {
    if (end.why == LoopEnd::Why::WriteFailed) return end.message;
    const bool written = sink.end(facts);
    // The document is closed even after a failed scan, and a failure to close it is added on a
    // second line.
    if (end.why == LoopEnd::Why::ScanFailed) return written ? end.message : end.message + "\n" + sink.error();
    if (!written) return sink.error();
    return std::nullopt;
}

}  // namespace vemro
