// How far a long read has got, for someone watching a terminal: one line,
// redrawn in place as the read goes on and cleared at its end, shown only
// once the read has lasted a while. The caller decides whether anyone
// watches (standard error is a terminal); where no one does, it makes none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace vemro {

class Progress {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    // `name` stands for the input; `totalBytes` is its size, if known. The
    // line shows from `after` on; `now` tells the time.
    Progress(std::ostream& out, std::string name, std::optional<std::uintmax_t> totalBytes,
             Clock::duration after = std::chrono::seconds(1), Now now = Clock::now);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // `bytes` have been read so far.
    void advance(std::uintmax_t bytes);
    // Removes the line, if one is shown.
    void clear();

private:
    std::ostream& mOut;
    std::string mName;
    std::optional<std::uintmax_t> mTotal;
    Now mNow;
    Clock::time_point mNextDraw;
    size_t mShown = 0;  // characters of the line on the terminal
};

// Passes the bytes of another stream buffer on, telling a Progress how many
// have passed.
class ProgressBuffer : public std::streambuf {
public:
    ProgressBuffer(std::streambuf& source, Progress& progress) : mSource(source), mProgress(progress) {}

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* out, std::streamsize count) override;

private:
    void passed(std::streamsize count);

    std::streambuf& mSource;
    Progress& mProgress;
    std::uintmax_t mPassed = 0;
    char mBuffer[4096];
};

}  // namespace vemro
