// What the reader's two parsers (the fast scanner of the writer's own lines
// and the XML parser) share, so that they read a document alike.
#pragma once

#include <sys/types.h>

#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "Profile.h"

namespace vemro {

inline constexpr long PID_MAX = std::numeric_limits<pid_t>::max();

// Decimal digits, with a minus sign only where allowed, and nothing else.
std::optional<long> parseNumber(std::string_view text, bool allowNegative);

// Sets `record.thread` and `record.process` from its name and the records
// before it in its sample: a thread is named after its process, in braces.
void findProcess(ProfileRecord& record, std::span<const ProfileRecord> earlier);

}  // namespace vemro
