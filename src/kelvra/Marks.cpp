#include "Marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Abandoned.h"

namespace vemro {

namespace {

constexpr std::string_view FIFO_NAME = "mark";

// A directory `prefix`PID-XXXXXX of this user's whose kelvra has gone.
void removeAbandoned(const std::string& tmpDir, const std::string& prefix) {
    forEachAbandoned(tmpDir, prefix, [](const std::string& path, std::string_view rest) {
        struct stat status {};
        if (rest.size() != 7 || rest[0] != '-' || lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != geteuid())
            return;
        unlink((path + "/" + std::string(FIFO_NAME)).c_str());
        rmdir(path.c_str());  // fails, as it should, for a directory that holds anything else
    });
}

}  // namespace

MarkFifo::MarkFifo(const std::string& tmpDir, const std::string& prefix) {
    removeAbandoned(tmpDir, prefix);
    const std::string pattern = tmpDir + "/" + prefix + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    // mkdtemp makes it mode 0700, whatever the umask.
    if (!mkdtemp(dir.data())) {
        mError = "cannot make a directory in " + tmpDir + ": " + std::strerror(errno);
        return;
    }
    // Absolute, so that a process of the tree that changes its directory
    // still finds it, whatever TMPDIR says.
    std::error_code error;
    const std::filesystem::path made = std::filesystem::absolute(dir.data(), error);
    mDir = error ? std::string(dir.data()) : made.lexically_normal().string();
    mPath = mDir + "/" + std::string(FIFO_NAME);
    if (mkfifo(mPath.c_str(), 0600) < 0) {
        mError = "cannot make the FIFO " + mPath + ": " + std::strerror(errno);
        return;
    }
    // Non-blocking, so that opening it needs no writer and reading it never waits.
    mRead = open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (mRead >= 0) mWrite = open(mPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (mRead < 0 || mWrite < 0) {
        mError = "cannot open the FIFO " + mPath + ": " + std::strerror(errno);
        return;
    }
    // Room for many marks written while kelvra takes a sample: writers wait
    // only once it is full. Where the system allows less, the default stays.
    fcntl(mRead, F_SETPIPE_SZ, 1 << 20);
}

MarkFifo::~MarkFifo() {
    if (mRead >= 0) close(mRead);
    if (mWrite >= 0) close(mWrite);
    if (!mPath.empty()) unlink(mPath.c_str());
    if (!mDir.empty()) rmdir(mDir.c_str());
}

void MarkFifo::read(const std::function<void(std::string_view line)>& line) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(mRead, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        std::string_view text(buffer, static_cast<size_t>(got));
        while (!text.empty()) {
            const size_t newline = text.find('\n');
            const std::string_view piece = text.substr(0, newline);
            if (!mDropping) {
                const size_t room = MAX_TEXT - mPartial.size();
                mPartial.append(piece.substr(0, room));
                mDropping = piece.size() > room;
            }
            if (newline == std::string_view::npos) break;
            line(mPartial);
            mPartial.clear();
            mDropping = false;
            text.remove_prefix(newline + 1);
        }
        // A FIFO's read is short only when it has emptied it: asking again
        // would cost a system call to learn that it is empty.
        if (static_cast<size_t>(got) < sizeof buffer) return;
    }
}

bool MarkReader::due() {
    if (microsecondsSince(mStart) - mLastReadUs >= BATCH_MS * 1000) drain();
    return false;
}

// Only a read that found marks starts a batch: an idle FIFO never wakes the pause.
void MarkReader::drain() {
    mNext.timeUs = microsecondsSince(mStart);
    bool first = true;
    mFifo.read([this, &first](std::string_view line) {
        mLastReadUs = mNext.timeUs;
        mNext.text.assign(line);
        mNext.chargedPeak = first && mEndPhase ? mEndPhase() : std::nullopt;
        first = false;
        mMark(mNext);
    });
}

void MarkReader::wakeFds(std::vector<int>& fds) const {
    if (askWithinMs() < 0) fds.push_back(mFifo.fd());
}

// While the batch waits, the pause is asked back when it is due.
long long MarkReader::askWithinMs() const {
    const long left = BATCH_MS * 1000 - (microsecondsSince(mStart) - mLastReadUs);
    return left > 0 ? (left + 999) / 1000 : -1;
}

}  // namespace vemro
