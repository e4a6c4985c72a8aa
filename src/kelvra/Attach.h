// A running process to profile instead of a command, named by its id.
#pragma once

#include <sys/types.h>

#include <string>

#include "ProcessTable.h"
#include "Sampling.h"

namespace vemro {

// The process that the profile is attached to, and its end. Its stat start
// time tells it from a later process that is given the same id once it has
// ended and been reaped.
class AttachedProcess : public EndCondition {
public:
    // Finds the process under `root`. Its end is seen through a pidfd
    // where the kernel has them (Linux 5.3) and `usePidfd` allows, else by
    // reading its stat every few milliseconds.
    AttachedProcess(const ProcRoot& root, pid_t pid, bool usePidfd = true);
    ~AttachedProcess();
    AttachedProcess(const AttachedProcess&) = delete;
    AttachedProcess& operator=(const AttachedProcess&) = delete;

    // Why it cannot be profiled: there is no such process, it is a thread or
    // has ended, or its memory may not be read. Empty if it can.
    const std::string& error() const { return mError; }
    pid_t pid() const { return mPid; }

    // Whether the id still names this process, running or not yet reaped.
    bool sameProcess() const;

    bool due() override;
    // Over once due() has seen the end: the sample after it is the last.
    bool ended(const ProfileSample&) override { return mEnded; }
    void wakeFds(std::vector<int>& fds) const override {
        if (mPidfd >= 0) fds.push_back(mPidfd);
    }
    long long askWithinMs() const override { return mPidfd < 0 ? POLL_MS : -1; }

private:
    static constexpr long long POLL_MS = 10;

    bool running() const;

    const ProcRoot& mRoot;
    pid_t mPid;
    long mStartTime = -1;
    int mPidfd = -1;
    bool mEnded = false;
    std::string mError;
};

// The samples of the attached process's tree, with no records in a sample
// taken when its id may already name another process.
class AttachedSamples : public SampleSource {
public:
    AttachedSamples(SampleSource& tree, const AttachedProcess& process) : mTree(tree), mProcess(process) {}
    std::optional<ScanError> take(ProfileSample& sample, SampleNotes& notes) override;

private:
    SampleSource& mTree;
    const AttachedProcess& mProcess;
};

}  // namespace vemro
