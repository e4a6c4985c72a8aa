// Where the profile document goes: a file descriptor, written with write(2),
// so that a sample leaves in one call and a failed write reports its reason.
// A compressed output is a gzip stream flushed at every write, so that a
// document cut short by a kill still holds every whole sample.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vemro {

class Output {
public:
    enum class Format { Plain, Gzip };

    // The format that a file's name asks for: a name ending in ".gz" is
    // compressed, any other is plain text.
    static Format formatFor(const std::string& path);

    // `name` stands for the output in messages: the file's path, or
    // "standard output".
    Output(int fd, std::string name, Format format = Format::Plain);
    // Finishes a compressed stream that finish() did not.
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes all of `text`; false if it cannot, with the reason in error().
    bool write(std::string_view text);
    // Ends a compressed stream with its trailer; nothing to do for plain
    // text. The document's text must all have been written.
    bool finish();
    const std::string& error() const { return mError; }  // "NAME: reason"

private:
    struct Deflater;

    bool writeAll(std::string_view bytes);
    bool compress(std::string_view text, int flush);

    int mFd;
    std::string mName;
    std::string mError;
    std::unique_ptr<Deflater> mDeflater;  // only for a compressed output
};

}  // namespace vemro
