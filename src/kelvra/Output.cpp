/*
 * Writes a whole text to a descriptor, carrying on after partial writes and interrupting signals.
 */
#include "Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemro {

bool Output::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(mFd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO is reported instead.
        if (written <= 0) {
            mError = mName + ": " + std::strerror(written < 0 ? errno : EIO);
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace vemro
