// The summary as plain text: its command, peaks, its growth when it is
// steady and large enough to matter, and one row per process, in aligned
// columns that depend on nothing but the profile; and the comparison with a
// baseline.
#pragma once

#include <ostream>

#include "Baseline.h"
#include "Summary.h"

namespace vemro {

// `wide`: the process table ends with each process's command line.
void printSummary(std::ostream& out, const Summary& summary, bool exactKb, bool wide = false);

// Both peaks, the duration and each name's peak, largest change first.
void printBaseline(std::ostream& out, const BaselineComparison& comparison, bool exactKb);

}  // namespace vemro
