#include "Attach.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemro {
namespace {

// A pidfd is readable once its process has ended.
bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

}  // namespace

AttachedProcess::AttachedProcess(const ProcRoot& root, pid_t pid, bool usePidfd) : mRoot(root), mPid(pid) {
    const std::string id = std::to_string(pid);
    const std::string missing = "there is no process " + id;
#ifdef SYS_pidfd_open
    // Where the kernel has none (ENOSYS), or a filter forbids it, the stat
    // is read instead.
    if (usePidfd) {
        mPidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (mPidfd < 0 && errno == ESRCH) mError = missing;
        // Only a process, a thread group's leader, has a pidfd: the others
        // are its threads (ENOENT since Linux 6.9, EINVAL before).
        if (mPidfd < 0 && (errno == ENOENT || errno == EINVAL))
            mError = id + " is a thread; give its process's id";
        if (!mError.empty()) return;
    }
#else
    (void)usePidfd;
#endif
    StatFields stat;
    if (!readProcessStat(root, pid, stat)) {
        mError = missing;
        return;
    }
    // Read after the pidfd was opened: while it is not readable the process
    // runs, so the stat was its own.
    if (!processRuns(root, pid, stat) || (mPidfd >= 0 && readable(mPidfd))) {
        mError = "process " + id + " has already ended";
        return;
    }
    mStartTime = stat.startTime;
    Process probe(stat.name, pid, stat.ppid, root);
    if (int error = probe.getReadError(); error == ENOENT || error == ESRCH)
        mError = missing;
    else if (error)
        mError = "cannot read the memory of " + id + " (" + stat.name + "): " + std::strerror(error);
}

AttachedProcess::~AttachedProcess() {
    if (mPidfd >= 0) close(mPidfd);
}

bool AttachedProcess::sameProcess() const {
    // While its pidfd is not readable the process runs, and its id is its
    // own: no stat to read (for a process of many threads, a costly one).
    if (mPidfd >= 0 && !readable(mPidfd)) return true;
    StatFields stat;
    return readProcessStat(mRoot, mPid, stat) && stat.startTime == mStartTime;
}

bool AttachedProcess::running() const {
    StatFields stat;
    return readProcessStat(mRoot, mPid, stat) && stat.startTime == mStartTime && processRuns(mRoot, mPid, stat);
}

bool AttachedProcess::due() {
    if (!mEnded) mEnded = mPidfd >= 0 ? readable(mPidfd) : !running();
    return mEnded;
}

std::optional<ScanError> AttachedSamples::take(ProfileSample& sample, SampleNotes& notes) {
    std::optional<ScanError> error = mTree.take(sample, notes);
    // Asked after the scan: an id that still names the process named it
    // throughout the scan, since an id is given again only once its process
    // has been reaped.
    if (!error && !mProcess.sameProcess()) sample.records.clear();
    return error;
}

}  // namespace vemro
