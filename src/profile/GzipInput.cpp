/*
 * Serves a stream's bytes through a streambuf, inflating them first when they are gzip. The first
 * underflow() calls start(), which reads ahead into mRaw and settles the mode; later calls hand
 * out either mRaw itself or what inflateSome() put into mInflated. Both paths refill mRaw through
 * readSource(). An error goes through fail(), which sets the mode to Ended, so that the reader
 * sees a plain end of input.
 */
#include "GzipInput.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace vemro {
namespace {

// Large enough that a read or an inflate call costs little against what it
// hands out.
constexpr size_t BLOCK = 1 << 18;

}  // namespace

// inflateEnd on a zeroed stream that was never set up only returns an error, so the destructor
// needs no flag.
struct GzipInput::Inflater {
    z_stream stream{};
    ~Inflater() { inflateEnd(&stream); }
};

GzipInput::GzipInput(std::istream& source, std::string name)
    : mSource(source), mName(std::move(name)), mRaw(BLOCK), mInflated(BLOCK) {}

// Defined here, where Inflater is complete, as unique_ptr needs to delete it.
GzipInput::~GzipInput() = default;

void GzipInput::fail(const std::string& reason) {
    if (mError.empty()) mError = mName + ": " + reason;
    mMode = Mode::Ended;
}

size_t GzipInput::readSource() {
    if (mSourceEnded) return 0;
    if (mRawStart == mRawEnd) mRawStart = mRawEnd = 0;
    mSource.read(mRaw.data() + mRawEnd, static_cast<std::streamsize>(mRaw.size() - mRawEnd));
    // Saved at once, before a later call can change errno.
    const int error = errno;
    const size_t count = static_cast<size_t>(mSource.gcount());
    mRawEnd += count;
    if (count == 0 || !mSource) mSourceEnded = true;
    if (mSource.bad()) fail(std::strerror(error));
    return count;
}

// Decides what the input is from its first two bytes.
void GzipInput::start() {
    while (mRawEnd - mRawStart < 2 && readSource() > 0) {
    }
    // A failed read has set Ended, which Plain must not overwrite.
    if (mMode == Mode::Ended) return;
    const auto* raw = reinterpret_cast<const unsigned char*>(mRaw.data() + mRawStart);
    if (mRawEnd - mRawStart < 2 || raw[0] != 0x1f || raw[1] != 0x8b) {
        mMode = Mode::Plain;
        return;
    }
    mInflater = std::make_unique<Inflater>();
    z_stream& z = mInflater->stream;
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("cannot start decompressing");
    z.next_in = reinterpret_cast<Bytef*>(mRaw.data() + mRawStart);
    z.avail_in = static_cast<uInt>(mRawEnd - mRawStart);
    mMode = Mode::Gzip;
    mCompressed = true;
}

size_t GzipInput::inflateSome() {
    z_stream& z = mInflater->stream;
    z.next_out = reinterpret_cast<Bytef*>(mInflated.data());
    z.avail_out = static_cast<uInt>(mInflated.size());
    auto refill = [&] {
        if (z.avail_in > 0) return;
        // While inflating, next_in keeps the true position and mRawStart lags behind; with all
        // input used, this lets readSource() fill the buffer from its front.
        mRawStart = mRawEnd;
        readSource();
        z.next_in = reinterpret_cast<Bytef*>(mRaw.data() + mRawStart);
        z.avail_in = static_cast<uInt>(mRawEnd - mRawStart);
    };
    for (;;) {
        refill();
        const int result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            // Another member may follow, as in files joined with cat.
            refill();
            if (z.avail_in == 0)
                mMode = Mode::Ended;
            else
                inflateReset(&z);
        } else if (result == Z_BUF_ERROR) {
            // No progress: the input is used up. Cut short, if it has ended.
            if (mSourceEnded) mMode = Mode::Ended;
        } else if (result != Z_OK) {
            fail("the compressed data is corrupt (" + std::string(z.msg ? z.msg : "unknown error") + ")");
        }
        const size_t produced = mInflated.size() - z.avail_out;
        // Loops while only header bytes were consumed, since a count of 0 means the end to
        // underflow(). Bytes inflated before an error still go out; the next call finds Ended.
        if (produced > 0 || mMode == Mode::Ended) return produced;
    }
}

GzipInput::int_type GzipInput::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (mMode == Mode::Unknown) start();
    char* begin = nullptr;
    size_t count = 0;
    if (mMode == Mode::Plain) {
        // Handed out from where it was read: no copy.
        if (mRawStart == mRawEnd) readSource();
        begin = mRaw.data() + mRawStart;
        count = mRawEnd - mRawStart;
        // Counted as used although the reader still holds them: readSource() overwrites them only
        // at the next underflow, when they are consumed.
        mRawStart = mRawEnd;
    } else if (mMode == Mode::Gzip) {
        begin = mInflated.data();
        count = inflateSome();
    }
    if (count == 0) return traits_type::eof();
    setg(begin, begin, begin + count);
    return traits_type::to_int_type(*begin);
}

}  // namespace vemro
