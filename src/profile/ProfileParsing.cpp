#include "ProfileParsing.h"

#include <charconv>
#include <string>

namespace vemro {

std::optional<long> parseNumber(std::string_view text, bool allowNegative) {
    long value = 0;
    if (text.empty() || (!allowNegative && text[0] == '-')) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// It belongs to the nearest process of that name before it in the sample.
// The writer puts threads right after their process; older writers put the
// process's child processes with lower pids between them.
void findProcess(ProfileRecord& record, std::span<const ProfileRecord> earlier) {
    record.thread = false;
    record.process = 0;
    const std::string& name = record.name;
    if (name.size() < 2 || name.front() != '{' || name.back() != '}') return;
    const std::string_view inner = std::string_view(name).substr(1, name.size() - 2);
    for (size_t i = earlier.size(); i-- > 0;) {
        const ProfileRecord& before = earlier[i];
        // A thread of the same name has the same process: no need to look further.
        if (before.thread ? before.name == name : before.name == inner) {
            record.thread = true;
            record.process = before.thread ? before.process : i;
            return;
        }
    }
}

}  // namespace vemro
