// The summary as plain text: its command, peaks, its growth when it is
// steady and large enough to matter, and one row per process, in aligned
// columns that depend on nothing but the profile; and the comparison with a
// baseline.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Baseline.h"
#include "JobPeak.h"
#include "Summary.h"

namespace vemro {

// `wide`: the process table ends with each process's command line, and the
// phases' texts are shown whole.
void printSummary(std::ostream& out, const Summary& summary, bool exactKb, bool wide = false);

// A job of several profiles: one row per profile (host, rank, its peak Pss
// and when), the sum of their peaks and the job's real peak, and the
// profiles that could not be aligned.
void printJob(std::ostream& out, const std::vector<Summary>& profiles, const JobSummary& job, bool exactKb);

// What sampling missed, where an exact figure is more than 5% above its
// sampled one: "sampling missed 301 MiB of the largest process's 321 MiB
// peak: try -i 20". One line each, without newlines.
std::vector<std::string> samplingMisses(const Summary& summary, bool exactKb);

// Both peaks, the duration and each name's peak, largest change first.
void printBaseline(std::ostream& out, const BaselineComparison& comparison, bool exactKb);

}  // namespace vemro
