// The summary as plain text: its command, peaks and one row per process, in
// aligned columns that depend on nothing but the profile.
#pragma once

#include <ostream>

#include "Summary.h"

namespace vemro {

void printSummary(std::ostream& out, const Summary& summary, bool exactKb);

}  // namespace vemro
