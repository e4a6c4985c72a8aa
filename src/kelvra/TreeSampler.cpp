#include "TreeSampler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vemro {

std::optional<ScanError> TreeSampler::take(ProfileSample& sample) {
    ProcessTable table(mRoot);
    if (std::optional<ScanError> error = table.loadSubtree(mCommand, mAdopter)) return error;
    reportOrphans(table);
    const std::vector<Process*> records = table.collectTree(mCommand, mAdopter);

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
        reportUnreadable(p);
    }
    return std::nullopt;
}

// Under hidepid=2 every process whose parent is hidden is such a record, at
// every sample: each is named once.
void TreeSampler::reportOrphans(const ProcessTable& table) {
    for (const Process* orphan : table.orphans())
        if (mOrphansReported.emplace(orphan->getPid(), orphan->getParentPid()).second)
            std::fprintf(stderr, "process: %d, Parent %d could not be found\n", orphan->getPid(),
                         orphan->getParentPid());
}

// Zeros for a process the user may not read would pass a budget silently. A
// process that has gone is not worth a word. Its threads say nothing more.
void TreeSampler::reportUnreadable(Process& p) {
    const int error = p.getReadError();
    if (p.isThread() || (error != EACCES && error != EPERM)) return;
    if (mUnreadableReported.emplace(p.getPid(), p.getStartTime()).second)
        std::fprintf(stderr, "kelvra: cannot read the memory of %d (%s): %s; its figures are 0\n", p.getPid(),
                     p.getCommand().c_str(), std::strerror(error));
}

}  // namespace vemro
