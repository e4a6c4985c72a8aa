// Profile records as tests write them: the first format's three figures.
#pragma once

#include <sys/types.h>

#include <string>

#include "Profile.h"

namespace vemro {

inline ProfileRecord record(pid_t pid, long size, long rss, long pss, std::string name, bool thread = false) {
    ProfileRecord r;
    r.pid = pid;
    r.figures[Figure::Size] = size;
    r.figures[Figure::Rss] = rss;
    r.figures[Figure::Pss] = pss;
    r.name = std::move(name);
    r.thread = thread;
    return r;
}

}  // namespace vemro
