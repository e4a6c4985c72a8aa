#include "ProfileParsing.h"

#include <string>

namespace vemro {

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
