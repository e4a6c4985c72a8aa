// Sizes as people write them on a command line, in the document's unit, kB.
#pragma once

#include <optional>
#include <string_view>

namespace vemro {

// "512M", "2g", "1.5GiB", "640K", "1T", in either case; a bare number is kB, and
// a part of a kB is rounded up. Empty if not a size.
std::optional<long> parseSize(std::string_view text);
// The same, without rounding to whole kB.
std::optional<double> parseSizeKb(std::string_view text);

}  // namespace vemro
