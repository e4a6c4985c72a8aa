// The plain-text summary of a profile: its command, peaks and one row per
// process, in aligned columns that depend on nothing but the profile.
#pragma once

#include <ostream>
#include <string>

#include "ProfileStats.h"

namespace vemro {

void printSummary(std::ostream& out, const std::string& file, const ProfileStats& stats, bool exactKb);

}  // namespace vemro
