// Where the profile document goes: a file descriptor, written with write(2),
// so that a sample leaves in one call and a failed write reports its reason.
#pragma once

#include <string>
#include <string_view>

namespace vemro {

class Output {
public:
    // `name` stands for the output in messages: the file's path, or
    // "standard output".
    Output(int fd, std::string name) : mFd(fd), mName(std::move(name)) {}

    // Writes all of `text`; false if it cannot, with the reason in error().
    bool write(std::string_view text);
    const std::string& error() const { return mError; }  // "NAME: reason"

private:
    int mFd;
    std::string mName;
    std::string mError;
};

}  // namespace vemro
