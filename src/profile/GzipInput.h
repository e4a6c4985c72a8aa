// A profile's bytes as the reader takes them: a gzip-compressed input is
// decompressed, anything else passes through as it is. The gzip magic bytes
// at the start tell them apart, never the input's name, so a compressed
// profile reads the same from a file or from standard input.
#pragma once

#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace vemro {

class GzipInput : public std::streambuf {
public:
    // `name` stands for the input in messages.
    GzipInput(std::istream& source, std::string name);
    ~GzipInput() override;
    GzipInput(const GzipInput&) = delete;
    GzipInput& operator=(const GzipInput&) = delete;

    // Known once the first bytes have been read.
    bool compressed() const { return mCompressed; }

    // Why the input ended before its source did: the source could not be
    // read, or its compressed data is corrupt ("NAME: reason"). Empty
    // otherwise. Compressed data that is only cut short (its writer was
    // killed) is no error: it ends after its last whole block, as a plain
    // input cut short ends after its last byte.
    const std::string& error() const { return mError; }

protected:
    int_type underflow() override;

private:
    enum class Mode { Unknown, Plain, Gzip, Ended };
    struct Inflater;

    size_t readSource();  // into mRaw, after what it still holds
    void start();
    size_t inflateSome();
    void fail(const std::string& reason);

    std::istream& mSource;
    std::string mName;
    Mode mMode = Mode::Unknown;
    bool mCompressed = false;
    std::vector<char> mRaw;  // bytes read from the source
    size_t mRawStart = 0;    // of those not handed out or inflated yet
    size_t mRawEnd = 0;
    bool mSourceEnded = false;
    std::vector<char> mInflated;
    std::unique_ptr<Inflater> mInflater;
    std::string mError;
};

}  // namespace vemro
