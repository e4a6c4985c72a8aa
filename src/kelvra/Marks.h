// Phases: a FIFO whose path the command gets in KELVRA_MARK, so that any
// process of the tree, in any language, marks a phase with a line such as
// `echo "load data" > "$KELVRA_MARK"`. Each line becomes a mark of the
// document.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "Profile.h"
#include "Sampling.h"

namespace vemro {

class MarkFifo {
public:
    // The longest text a mark keeps: the rest of a longer line is dropped.
    static constexpr size_t MAX_TEXT = 4096;

    // Makes a directory that only kelvra's user may enter (mode 0700) below
    // `tmpDir`, named `prefix`, kelvra's id and a random part, and the FIFO
    // in it; error() says why it could not. First removes the directories
    // of that prefix that kelvras which are gone left behind (SIGKILL
    // leaves no time to remove them).
    MarkFifo(const std::string& tmpDir, const std::string& prefix);
    // Removes the FIFO and its directory.
    ~MarkFifo();
    MarkFifo(const MarkFifo&) = delete;
    MarkFifo& operator=(const MarkFifo&) = delete;

    const std::string& error() const { return mError; }
    const std::string& path() const { return mPath; }
    // Readable when a line may be waiting; -1 if there is no FIFO.
    int fd() const { return mRead; }

    // Gives every whole line waiting to `line`, in the order written. A
    // write of a line of up to PIPE_BUF bytes is atomic, so the lines of
    // many writers never tear; a line cut by the end of a read waits for the
    // rest.
    void read(const std::function<void(std::string_view line)>& line);

private:
    std::string mDir;
    std::string mPath;
    std::string mError;
    int mRead = -1;
    int mWrite = -1;        // held, so that the reader never sees the FIFO's end
    std::string mPartial;   // a line cut by the end of a read, at most MAX_TEXT bytes
    bool mDropping = false;  // past MAX_TEXT in a line: the rest of it is dropped
};

// Reads the FIFO in the pause and after every sample, and gives each line to
// the document as a mark, timed when read. It never ends the profile. A
// FIFO does not say who wrote to it: the pid is unknown (0).
class MarkReader : public EndCondition {
public:
    // After a read that found marks, the FIFO wakes the pause again only
    // BATCH_MS later, so that a stream of marks costs a read per batch, not
    // one per line; a mark's time is then at most that late.
    static constexpr long long BATCH_MS = 10;

    // The first mark of each batch ends a phase: `endPhase`, where given,
    // gives its charged peak and starts the next phase.
    MarkReader(MarkFifo& fifo, const timespec& start, std::function<void(const ProfileMark&)> mark,
               std::function<std::optional<PhasePeak>()> endPhase = {})
        : mFifo(fifo), mStart(start), mMark(std::move(mark)), mEndPhase(std::move(endPhase)) {}
    bool due() override;
    // Reads what is left, at the profile's end.
    void drain();
    void wakeFds(std::vector<int>& fds) const override;
    long long askWithinMs() const override;

private:
    MarkFifo& mFifo;
    timespec mStart;
    std::function<void(const ProfileMark&)> mMark;
    std::function<std::optional<PhasePeak>()> mEndPhase;
    ProfileMark mNext;  // reused: a mark allocates only for a text longer than any before
    long mLastReadUs = -BATCH_MS * 1000;
};

}  // namespace vemro
