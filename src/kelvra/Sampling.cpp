#include "Sampling.h"

#include <cerrno>

#include "ProfileWriter.h"

namespace vemro {

StopSignals blockStopSignals() {
    StopSignals signals;
    sigemptyset(&signals.set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_IGN) sigaddset(&signals.set, sig);
    }
    sigprocmask(SIG_BLOCK, &signals.set, &signals.original);
    return signals;
}

timespec monotonicNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

long microsecondsSince(const timespec& start) {
    timespec t = monotonicNow();
    return (t.tv_sec - start.tv_sec) * 1000000L + (t.tv_nsec - start.tv_nsec) / 1000L;
}

int IntervalPause::wait() {
    timespec deadline = monotonicNow();
    deadline.tv_sec += static_cast<time_t>(mIntervalMs / 1000);
    deadline.tv_nsec += static_cast<long>(mIntervalMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        timespec t = monotonicNow();
        timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) left = {0, 0};
        int sig = sigtimedwait(&mStopSignals, nullptr, &left);
        if (sig > 0) return sig;
        if (errno != EINTR) return 0;  // EAGAIN: the pause is over
    }
}

LoopEnd sampleUntilEnd(SampleSource& source, Output& out, EndCondition& end, Pause& pause) {
    ProfileSample sample;
    std::string text;
    for (;;) {
        if (std::optional<ScanError> error = source.take(sample))
            return {LoopEnd::Why::ScanFailed, 0, describe(*error)};
        text.clear();
        appendSample(text, sample);
        if (!out.write(text)) return {LoopEnd::Why::WriteFailed, 0, out.error()};
        if (end.ended()) return {};
        if (int sig = pause.wait()) return {LoopEnd::Why::Stopped, sig, {}};
    }
}

std::optional<std::string> endDocument(const LoopEnd& end, Output& out) {
    if (end.why == LoopEnd::Why::WriteFailed) return end.message;
    const bool written = out.write(PROFILE_END);
    if (end.why == LoopEnd::Why::ScanFailed) return written ? end.message : end.message + "\n" + out.error();
    if (!written) return out.error();
    return std::nullopt;
}

}  // namespace vemro
