// A profile document's whole life: its start, its samples, the marks
// between them, its end facts and its end line, written to an Output that is
// plain or compressed. The profiler hands it what it learns in the format's
// own types; only this room knows the XML.
#pragma once

#include <string>

#include "Output.h"
#include "Profile.h"
#include "ProfileWriter.h"

namespace vemro {

// Where the sampling loop puts what it learns, knowing nothing of the text.
class ProfileSink {
public:
    virtual ~ProfileSink() = default;
    // Each returns false if the document could not take it, with the reason in error().
    virtual bool sample(const ProfileSample& sample) = 0;
    // What is known only at the end, then the document's end.
    virtual bool end(const ProfileEnd& end) = 0;
    virtual const std::string& error() const = 0;
};

class ProfileDocument : public ProfileSink {
public:
    using Mode = DocumentMode;
    static constexpr size_t MAX_WAITING = 64 * 1024;

    // `name` stands for the output in messages, as for Output.
    ProfileDocument(int fd, std::string name, Output::Format format, Mode mode = Mode::Current)
        : mOut(fd, std::move(name), format), mMode(mode) {}

    bool start(const ProfileStart& start);
    bool sample(const ProfileSample& sample) override;
    // Goes out with the next sample or the end, in the same write: a mark
    // costs no write, nor a compressed stream's flush, of its own. Only
    // when MAX_WAITING bytes wait (a flood of marks in a long interval) do
    // they go out at once; false if that write failed, and every later
    // write fails with its reason.
    bool mark(const ProfileMark& mark);
    // The end facts that are known, the end line and a compressed stream's
    // trailer; the facts only if endFacts() has not written them.
    bool end(const ProfileEnd& end) override;
    // The end facts now, so that a notice printed on the same output can
    // stand right before the end line.
    bool endFacts(const ProfileEnd& end);
    const std::string& error() const override { return mOut.error(); }

private:
    // The composed text in one write. After a failed write nothing more is
    // written: text after a gap would make a document that reads as whole.
    bool write();

    Output mOut;
    Mode mMode;
    bool mFactsWritten = false;
    bool mFailed = false;
    std::string mText;  // what is composed and not yet written; reused, so a sample allocates nothing
};

}  // namespace vemro
