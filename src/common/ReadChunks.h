// Reading a kernel file whole: /proc and cgroup files are read in large
// reads, the kernel filling each with as much as fits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace vemro {

// Feeds every chunk of the file `path`, relative to `dirFd` (AT_FDCWD: to
// the working directory, or absolute), to `feed`. False if the file cannot
// be opened.
template <typename Feed>
bool readChunks(int dirFd, const char* path, Feed&& feed) {
    int fd = openat(dirFd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) feed(std::string_view{buffer, static_cast<size_t>(length)});
    close(fd);
    return true;
}

}  // namespace vemro
