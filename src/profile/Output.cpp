#include "Output.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vemro {

// Level 1: samples repeat each other, so the fastest level already shrinks
// them about as well as the default one, at a fraction of the CPU.
struct Output::Deflater {
    static constexpr int LEVEL = 1;
    z_stream stream{};
    std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
    std::string compressed;
    bool started = false;
    bool finished = false;
    ~Deflater() {
        if (started) deflateEnd(&stream);
    }
};

Output::Format Output::formatFor(const std::string& path) {
    return std::string_view(path).ends_with(".gz") ? Format::Gzip : Format::Plain;
}

Output::Output(int fd, std::string name, Format format) : mFd(fd), mName(std::move(name)) {
    if (format == Format::Gzip) mDeflater = std::make_unique<Deflater>();
}

Output::~Output() { finish(); }

bool Output::writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(mFd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            mError = mName + ": " + std::strerror(written < 0 ? errno : EIO);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Compresses `text` and writes what comes out in one call. Z_SYNC_FLUSH ends
// on a byte boundary with everything so far decodable.
bool Output::compress(std::string_view text, int flush) {
    Deflater& d = *mDeflater;
    z_stream& z = d.stream;
    if (!d.started) {
        // 16 + window bits: a gzip header and trailer around the data.
        if (deflateInit2(&z, Deflater::LEVEL, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            mError = mName + ": cannot start compressing";
            return false;
        }
        d.started = true;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    d.compressed.clear();
    int result;
    do {
        z.next_out = d.buffer.data();
        z.avail_out = static_cast<uInt>(d.buffer.size());
        result = deflate(&z, flush);
        d.compressed.append(reinterpret_cast<const char*>(d.buffer.data()), d.buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && result == Z_OK));
    return writeAll(d.compressed);
}

bool Output::write(std::string_view text) {
    if (!mDeflater) return writeAll(text);
    return compress(text, Z_SYNC_FLUSH);
}

bool Output::finish() {
    if (!mDeflater || mDeflater->finished) return true;
    mDeflater->finished = true;
    return compress({}, Z_FINISH);
}

}  // namespace vemro
