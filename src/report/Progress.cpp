/*
 * Shows how much of a stream has been read on one redrawn line. Bytes pulled through
 * ProgressBuffer, by underflow or xsgetn, are summed in passed, which hands the total to
 * Progress::advance. That draws only when its deadline has come, and keeps the drawn width for the
 * next draw or clear to blank.
 */
#include "Progress.h"

#include <algorithm>

#include "Units.h"

namespace vemro {
namespace {

// Often enough to see it move, seldom enough to cost nothing.
constexpr Progress::Clock::duration REDRAW = std::chrono::milliseconds(100);

std::string size(std::uintmax_t bytes) { return formatSize(static_cast<long>(bytes / 1024), false); }

}  // namespace

Progress::Progress(std::ostream& out, std::string name, std::optional<std::uintmax_t> totalBytes,
                   Clock::duration after, Now now)
    : mOut(out), mName(std::move(name)), mTotal(totalBytes), mNow(now), mNextDraw(now() + after) {}

void Progress::advance(std::uintmax_t bytes) {
    Clock::time_point now = mNow();
    if (now < mNextDraw) return;
    // Counted from this draw, not from the old deadline, so a read that stalled is not followed by
    // a burst of redraws.
    mNextDraw = now + REDRAW;
    std::string line = "kelvra-report: reading " + mName + ": " + size(bytes);
    // A total of 0 would divide by zero. An input that outgrows its total stays at 100%.
    if (mTotal && *mTotal > 0)
        line += " of " + size(*mTotal) + " (" + std::to_string(std::min(bytes, *mTotal) * 100 / *mTotal) + "%)";
    // What is left of a longer line is blanked.
    size_t length = displayWidth(line);
    line.append(mShown > length ? mShown - length : 0, ' ');
    mOut << '\r' << line << std::flush;
    mShown = length;
}

void Progress::clear() {
    if (mShown == 0) return;
    mOut << '\r' << std::string(mShown, ' ') << '\r' << std::flush;
    mShown = 0;
}

ProgressBuffer::int_type ProgressBuffer::underflow() {
    std::streamsize count = mSource.sgetn(mBuffer, sizeof mBuffer);
    passed(count);
    if (count <= 0) return traits_type::eof();
    setg(mBuffer, mBuffer, mBuffer + count);
    return traits_type::to_int_type(mBuffer[0]);
}

std::streamsize ProgressBuffer::xsgetn(char* out, std::streamsize count) {
    // With 1000 bytes buffered, a request for 5000 copies those and reads 4000 straight from the
    // source. Only the 4000 are passed on: underflow has counted the rest.
    std::streamsize buffered = std::min<std::streamsize>(count, egptr() - gptr());
    std::copy_n(gptr(), buffered, out);
    setg(eback(), gptr() + buffered, egptr());
    std::streamsize read = buffered < count ? mSource.sgetn(out + buffered, count - buffered) : 0;
    passed(read);
    return buffered + read;
}

void ProgressBuffer::passed(std::streamsize count) {
    if (count <= 0) return;
    mPassed += static_cast<std::uintmax_t>(count);
    mProgress.advance(mPassed);
}

}  // namespace vemro
