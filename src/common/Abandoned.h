// What a kelvra that SIGKILL ended left behind: entries of a directory named
// after a kelvra's id whose process has gone.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

namespace vemro {

// Calls `each(path, rest)` for every entry of `dir` named `prefix`, an id
// and `rest`, whose process is gone (an id of another user's live process
// counts as alive).
template <typename Each>
void forEachAbandoned(const std::string& dir, const std::string& prefix, Each&& each) {
    DIR* listing = opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = name.substr(prefix.size());
        pid_t pid = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error != std::errc() || pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
        const std::string_view rest(end, static_cast<size_t>(digits.data() + digits.size() - end));
        each(dir + "/" + std::string(name), rest);
    }
    closedir(listing);
}

}  // namespace vemro
