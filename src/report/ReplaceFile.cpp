/*
 * Replaces a file by way of a temporary one in the same directory. The order matters: mode, text
 * and fsync come before the rename, so the new name never stands for an unfinished file. Failures
 * after the creation go through the lambda failed, which removes the temporary.
 */
#include "ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vemro {

std::optional<std::string> replaceFile(const std::string& path, std::string_view text) {
    // Beside it: a rename within one file system is atomic.
    const size_t slash = path.rfind('/');
    // "out/a.prom" gives "out/.a.prom.XXXXXX"; mkostemp fills in the X's in place, hence the
    // writable copy.
    const std::string beside = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                               path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    std::vector<char> name(beside.begin(), beside.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return path + ": " + std::strerror(errno);
    // Takes the error by value, since close and unlink may change errno.
    auto failed = [&](int error) {
        if (fd >= 0) close(fd);
        unlink(name.data());
        return path + ": " + std::strerror(error);
    };
    struct stat old;
    mode_t mode;
    if (stat(path.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        // The mask can only be read by setting it, so it is put back at once.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0) return failed(errno);
    for (std::string_view left = text; !left.empty();) {
        const ssize_t written = write(fd, left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return failed(written < 0 ? errno : EIO);
        left.remove_prefix(static_cast<size_t>(written));
    }
    if (fsync(fd) != 0) return failed(errno);
    const int closed = close(fd);
    // Keeps failed from closing the descriptor twice.
    fd = -1;
    if (closed != 0 || rename(name.data(), path.c_str()) != 0) return failed(errno);
    return std::nullopt;
}

}  // namespace vemro
