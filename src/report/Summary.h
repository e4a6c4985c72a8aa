// The plain-text summary of a profile: its command, peaks and one row per
// process, in aligned columns that depend on nothing but the profile.
#pragma once

#include <ostream>
#include <string>

#include "ProfileStats.h"

namespace vemro {

void printSummary(std::ostream& out, const std::string& file, const ProfileStats& stats, bool exactKb);

// A name as it can stand in a column: control characters as C escapes, and
// "(no name)" for an empty one.
std::string printableName(const std::string& name);

}  // namespace vemro
