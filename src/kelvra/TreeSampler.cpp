#include "TreeSampler.h"

#include <cstdio>
#include <vector>

namespace vemro {

std::optional<ScanError> TreeSampler::take(ProfileSample& sample) {
    ProcessTable table(mRoot);
    if (std::optional<ScanError> error = table.loadSubtree(mCommand)) return error;
    for (const Process* orphan : table.orphans())
        std::fprintf(stderr, "process: %d, Parent %d could not be found", orphan->getPid(), orphan->getParentPid());
    std::vector<Process*> records;
    if (Process* command = table.findById(mCommand)) command->getAllChildren(&records);

    // Timed once the tree is known; the figures are read after it.
    sample.timeUs = microsecondsSince(mStart);
    sample.records.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        Process& p = *records[i];
        ProfileRecord& record = sample.records[i];  // reused from the last sample, its name's buffer too
        record.pid = p.getPid();
        record.size = p.getSize();
        record.rss = p.getRss();
        record.pss = p.getPss();
        record.name = p.getCommand();
        record.thread = p.isThread();
    }
    return std::nullopt;
}

}  // namespace vemro
