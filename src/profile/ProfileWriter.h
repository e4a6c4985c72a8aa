// The profile document's text. Every function appends to a buffer, so that a
// sample is composed whole and reaches the output in one write.
#pragma once

#include <sys/types.h>

#include <string>

#include "Profile.h"

namespace vemro {

// The declaration and the profile start line.
void appendProfileStart(std::string& out, pid_t mainPid);

// One sample: its start line, one line per record with its name escaped, and
// its end line. The end line of the whole document is PROFILE_END.
void appendSample(std::string& out, const ProfileSample& sample);

}  // namespace vemro
