#include "ProfileParsing.h"

#include <string>

namespace vemro {

namespace {

// A marked thread belongs to the nearest process record before it.
void findMarkedProcess(ProfileRecord& record, std::span<const ProfileRecord> earlier) {
    record.process = 0;
    if (!record.thread) return;
    for (size_t i = earlier.size(); i-- > 0;) {
        const ProfileRecord& before = earlier[i];
        if (before.thread) continue;
        record.process = i;
        for (const FigureRow& row : FIGURES)
            if (!record.figures.has(row.figure)) record.figures[row.figure] = before.figures[row.figure];
        return;
    }
    record.thread = false;  // a thread before any process: read as the process it repeats
}

}  // namespace

// A thread of a document without the version mark belongs to the nearest
// process of its name before it in the sample. The writer puts threads right
// after their process; older writers put the process's child processes with
// lower pids between them.
void findProcess(ProfileRecord& record, std::span<const ProfileRecord> earlier, int format) {
    if (format >= 2) return findMarkedProcess(record, earlier);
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
