// A fake /proc tree in a temporary directory, for the process model and the
// profiler's sample to read instead of the system's.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace kelvra_test {

// A fake /proc tree in a temporary directory.
class FakeProc {
public:
    // `startTime` is stat's field 22, in ticks since boot.
    void process(pid_t pid, const std::string& name, pid_t ppid, std::vector<pid_t> threads = {},
                 const std::string& smaps = "", long startTime = 9) {
        const std::string dir = std::to_string(pid);
        threads.insert(threads.begin(), pid);
        mDir.write(dir + "/stat", dir + " (" + name + ") S " + std::to_string(ppid) +
                                      " 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 " + std::to_string(threads.size()) + " 0 " +
                                      std::to_string(startTime) + "\n");
        for (pid_t tid : threads) {
            const std::string task = dir + "/task/" + std::to_string(tid);
            mDir.write(task + "/stat", "");
            if (mChildren && !std::filesystem::exists(mDir.path() / task / "children")) mDir.write(task + "/children", "");
        }
        mDir.write(dir + "/smaps", smaps);
        if (mChildren && ppid != 0) {
            const std::string parent = std::to_string(ppid) + "/task/" + std::to_string(ppid) + "/children";
            mDir.write(parent, readFile(mDir.path() / parent) + dir + " ");
        }
    }
    void file(const std::string& relative, const std::string& text) { mDir.write(relative, text); }
    // Makes the root serve smaps_rollup files, as Linux does since 4.14, with
    // `selfSmaps` as the reader's own smaps (where the gate area is found).
    void serveRollups(const std::string& selfSmaps = "") {
        mDir.write("self/smaps_rollup", "");
        mDir.write("self/smaps", selfSmaps);
    }
    // Makes the root serve children files, as Linux does since 3.5: every
    // task of a process made after this has one, and the process is listed
    // in its parent's main task's file, as a child that the main thread
    // started. `children` writes another task's file.
    void serveChildren() {
        mChildren = true;
        mDir.write("thread-self/children", "");
    }
    void children(pid_t pid, pid_t tid, const std::string& text) {
        mDir.write(std::to_string(pid) + "/task/" + std::to_string(tid) + "/children", text);
    }
    void kernelTotals(pid_t pid, const std::string& rollup, const std::string& statm) {
        mDir.write(std::to_string(pid) + "/smaps_rollup", rollup);
        mDir.write(std::to_string(pid) + "/statm", statm);
    }
    std::string root() const { return mDir.path().string(); }

    // Entries of a directory below the root, in the order the system lists them.
    std::vector<pid_t> listing(const std::string& relative = ".") const {
        std::vector<pid_t> ids;
        DIR* dir = opendir((mDir.path() / relative).c_str());
        while (const dirent* entry = readdir(dir))
            if (pid_t id = std::atoi(entry->d_name); id > 0) ids.push_back(id);
        closedir(dir);
        return ids;
    }

private:
    TempDir mDir;
    bool mChildren = false;
};

}  // namespace kelvra_test
