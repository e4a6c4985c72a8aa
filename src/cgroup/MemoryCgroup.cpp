/*
 * Finds the memory cgroup the process runs in, makes a new cgroup near it for a command, reads
 * that one's charge, peaks and OOM kills, and takes it away again. The lookup turns
 * /proc/self/cgroup into a CgroupPlace, and the site choice turns that into the directory to
 * create in, before MemoryCgroup makes anything. After that mDirFd is the state that counts: it is
 * negative when creation failed or remove() has run, and the readings then come back empty. Ending
 * a phase may reset the kernel's high-water mark, so the largest phase peak is kept beside it.
 */
#include "MemoryCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "Abandoned.h"
#include "ReadChunks.h"

namespace vemro {
namespace {

// Two callers take errno right after a nullopt, so nothing that could change it may be added
// between the failed read and the return.
std::optional<std::string> readText(const std::string& path) {
    std::string text;
    if (!readChunks(AT_FDCWD, path.c_str(), [&text](std::string_view chunk) { text.append(chunk); }))
        return std::nullopt;
    return text;
}

// Matches whole words between spaces, newlines, commas or the ends of the text. In "cpuset,memory"
// the word "memory" is found at 7, with a comma at 6 and its end, 13, at the end of the text.
// `word` must not be empty, or the search would not advance.
bool hasWord(std::string_view text, std::string_view word) {
    size_t at = 0;
    while ((at = text.find(word, at)) != std::string_view::npos) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == ',';
        const size_t end = at + word.size();
        const bool ends = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ',';
        if (starts && ends) return true;
        at = end;
    }
    return false;
}

// "/a/b" below `mount`; "/" is the mount itself.
std::string below(const std::string& mount, std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // With the trailing slashes gone, "/" gives exactly `mount`, which chooseCgroupSite() relies
    // on when it compares dir and mount as strings.
    return mount + std::string(path);
}

std::string reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Writes the whole of `text` to the file `name` in `dirFd`; errno on failure.
int writeFileAt(int dirFd, const char* name, const std::string& text, int flags = 0) {
    const int fd = openat(dirFd, name, O_WRONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    const ssize_t written = write(fd, text.data(), text.size());
    // A short write sets no errno, so it is reported as EIO. The error is taken before close(),
    // which could overwrite errno.
    const int error = written < 0 ? errno : written != static_cast<ssize_t>(text.size()) ? EIO : 0;
    close(fd);
    return error;
}

struct FileNames {
    const char* charge;
    const char* peak;
    const char* limit;
    const char* oom;  // the file whose "oom_kill" line counts the kills
    std::string_view resetPeak;  // written to the peak's file, resets it
};

// The class picks its files here by version, so that the same reading and reset code serves both.
FileNames namesOf(CgroupVersion version) {
    if (version == CgroupVersion::V2)
        return {"memory.current", "memory.peak", "memory.max", "memory.events", "reset\n"};
    return {"memory.usage_in_bytes", "memory.max_usage_in_bytes", "memory.limit_in_bytes", "memory.oom_control", "0"};
}

// Rounds down: 4095 bytes are 3 kB. No value stays no value instead of becoming 0.
std::optional<long> kbOf(std::optional<long long> bytes) {
    if (!bytes) return std::nullopt;
    return static_cast<long>(*bytes / 1024);
}

}  // namespace

std::optional<long long> parseCgroupNumber(std::string_view text) {
    long long value = 0;
    // Parsing stops at the first character that is not a digit, so a trailing newline does no
    // harm. Text without a leading number, such as "max", and a number too large for long long
    // both set `error` and give none.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || value < 0) return std::nullopt;
    return value;
}

std::optional<long long> parseKeyed(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        // The space must follow the key at once: with "oom_kill", the line "oom_kill_disable 0" is
        // passed over because '_' follows, and "oom_kill 2" gives 2. The first matching line
        // decides, even if its value does not parse.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ')
            return parseCgroupNumber(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

CgroupLookup findMemoryCgroup(std::string_view selfCgroup, const std::string& root) {
    // Lines of "hierarchy:controllers:path"; v2's has hierarchy 0 and no controllers.
    std::optional<std::string> unifiedPath, memoryPath;
    while (!selfCgroup.empty()) {
        const size_t newline = selfCgroup.find('\n');
        std::string_view line = selfCgroup.substr(0, newline);
        selfCgroup = newline == std::string_view::npos ? std::string_view() : selfCgroup.substr(newline + 1);
        const size_t first = line.find(':');
        // A missing first colon is carried on as npos, so one test below skips a line with fewer
        // than two colons.
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // Everything after the second colon is the path, colons included: "4:memory:/a:b" gives
        // "/a:b".
        const std::string path(line.substr(second + 1));
        if (line.substr(0, first) == "0" && controllers.empty()) unifiedPath = path;
        if (hasWord(controllers, "memory")) memoryPath = path;
    }
    if (unifiedPath)
        for (const std::string& mount : {root, root + "/unified"}) {
            std::optional<std::string> controllers = readText(mount + "/cgroup.controllers");
            // On a hybrid system the cgroup2 mount may lack the memory controller; the search then
            // goes on to the v1 hierarchy.
            if (!controllers || !hasWord(*controllers, "memory")) continue;
            const std::string dir = below(mount, *unifiedPath);
            std::optional<std::string> own = readText(dir + "/cgroup.controllers");
            // Once a unified mount has the memory controller, v1 is no longer tried: a controller
            // belongs to one hierarchy at a time.
            if (!own || !hasWord(*own, "memory"))
                return {std::nullopt, "the memory controller is not enabled for kelvra's cgroup " + dir};
            return {CgroupPlace{CgroupVersion::V2, dir, mount}, {}};
        }
    if (memoryPath) {
        const std::string mount = root + "/memory";
        const std::string dir = below(mount, *memoryPath);
        if (access((dir + "/memory.usage_in_bytes").c_str(), F_OK) == 0)
            return {CgroupPlace{CgroupVersion::V1, dir, mount}, {}};
        return {std::nullopt, "kelvra's memory cgroup " + dir + " is not there"};
    }
    return {std::nullopt, "no memory cgroup controller is mounted under " + root};
}

CgroupLookup findOwnMemoryCgroup(const std::string& root, const std::string& proc) {
    std::optional<std::string> self = readText(proc + "/self/cgroup");
    if (!self) return {std::nullopt, reason(proc + "/self/cgroup", errno)};
    return findMemoryCgroup(*self, root);
}

SiteChoice chooseCgroupSite(const CgroupPlace& own, std::string_view ownSubtreeControl, bool ownHasType) {
    if (own.version == CgroupVersion::V1) return {CgroupSite{own.dir, false}, {}};
    // The parent is found by cutting the last component: "/sys/fs/cgroup/a/b" gives
    // "/sys/fs/cgroup/a". The test against the mount must come first, since cutting the mount
    // itself would lead out of the hierarchy.
    if (own.dir != own.mount) return {CgroupSite{own.dir.substr(0, own.dir.rfind('/')), false}, {}};
    if (hasWord(ownSubtreeControl, "memory")) return {CgroupSite{own.dir, false}, {}};
    if (ownHasType)
        return {std::nullopt, "kelvra's cgroup " + own.dir +
                                  " is the root of its cgroup namespace, not of the hierarchy: the kernel passes "
                                  "no memory controller down from it while it has processes, and no cgroup beside "
                                  "it is in kelvra's view"};
    // The one case that asks for enableMemory, and its directory is own.dir; the constructor
    // counts on that when it writes to own.dir's cgroup.subtree_control.
    return {CgroupSite{own.dir, true}, {}};
}

SiteChoice findCgroupSite(const CgroupPlace& own) {
    const bool hasType = access((own.dir + "/cgroup.type").c_str(), F_OK) == 0;
    // A cgroup.subtree_control that cannot be read counts as empty, that is, as not passing memory
    // down.
    return chooseCgroupSite(own, readText(own.dir + "/cgroup.subtree_control").value_or(""), hasType);
}

void removeAbandoned(const CgroupPlace& own, const std::string& prefix) {
    const SiteChoice choice = findCgroupSite(own);
    if (!choice.site) return;
    forEachAbandoned(choice.site->dir, prefix, [](const std::string& path, std::string_view rest) {
        // Text after the id means that the name is not one of the plain prefix-and-id names, so
        // such an entry is left alone.
        if (rest.empty()) rmdir(path.c_str());  // fails, as it should, while still in use
    });
}

// Failures do not throw: each leaves its reason in mError and mDirFd at -1, so callers must ask
// made() before using the object.
MemoryCgroup::MemoryCgroup(const CgroupPlace& own, const std::string& name) : mOwn(own) {
    const SiteChoice choice = findCgroupSite(own);
    if (!choice.site) {
        mError = choice.why;
        return;
    }
    mPath = choice.site->dir + "/" + name;
    // Left enabled at the end: other cgroups may have come to rely on it.
    if (choice.site->enableMemory) {
        const int dir = open(own.dir.c_str(), O_DIRECTORY | O_CLOEXEC);
        const int error = dir < 0 ? errno : writeFileAt(dir, "cgroup.subtree_control", "+memory");
        if (dir >= 0) close(dir);
        if (error != 0) {
            mError = reason("cannot pass the memory controller down from " + own.dir, error);
            return;
        }
    }
    // A directory that already exists is an error, not adopted. As mDirFd is still -1, the
    // destructor will not remove it either.
    if (mkdir(mPath.c_str(), 0755) < 0) {
        mError = reason("cannot create " + mPath, errno);
        return;
    }
    mDirFd = open(mPath.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (mDirFd < 0) {
        mError = reason(mPath, errno);
        // remove() does nothing without mDirFd, so the directory just made has to be taken away
        // here.
        rmdir(mPath.c_str());
    }
}

int MemoryCgroup::file(int& fd, const char* name) const {
    // The descriptor is kept for later readings. A failed open leaves -1, so the next call tries
    // again.
    if (fd < 0 && mDirFd >= 0) fd = openat(mDirFd, name, O_RDONLY | O_CLOEXEC);
    return fd;
}

MemoryCgroup::~MemoryCgroup() { remove(); }

std::optional<std::string> MemoryCgroup::place(pid_t pid) {
    // The kernel moves the whole process, with all its threads. Without a cgroup, mDirFd is -1 and
    // the openat() failure becomes the reason.
    if (int error = writeFileAt(mDirFd, "cgroup.procs", std::to_string(pid)))
        return reason("cannot move process " + std::to_string(pid) + " into " + mPath, error);
    return std::nullopt;
}

std::optional<std::string> MemoryCgroup::limit(long long bytes) {
    const char* name = namesOf(mOwn.version).limit;
    if (int error = writeFileAt(mDirFd, name, std::to_string(bytes)))
        return reason("cannot set " + mPath + "/" + name, error);
    return std::nullopt;
}

std::optional<long long> MemoryCgroup::readNumber(int fd) const {
    if (fd < 0) return std::nullopt;
    char buffer[32];
    // Reading at offset 0 makes the kernel produce the current value each time, though the
    // descriptor stays open. 32 bytes are ample for the 19 digits of the largest long long and a
    // newline.
    const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    return parseCgroupNumber(std::string_view(buffer, static_cast<size_t>(got)));
}

std::optional<long> MemoryCgroup::chargeKb() const {
    return kbOf(readNumber(file(mChargeFd, namesOf(mOwn.version).charge)));
}

std::optional<long> MemoryCgroup::peakKb() const {
    std::optional<long> kb = kbOf(readNumber(file(mPeakFd, namesOf(mOwn.version).peak)));
    if (!kb) return std::nullopt;
    // After a v1 reset the kernel's mark covers only the current phase: with an earlier phase at
    // 900 kB and the mark now at 300, the answer is 900.
    return std::max(*kb, mPhasesPeakKb.value_or(0));
}

std::optional<PhasePeak> MemoryCgroup::endPhase() {
    if (mDirFd < 0) return std::nullopt;
    const FileNames names = namesOf(mOwn.version);
    // The descriptor stays open across phases because a v2 reset holds only for the descriptor it
    // was written to. mPeakFd is separate, so there it still reads the peak since creation. A
    // failed open is not tried again.
    if (mResets && mPhaseFd < 0 && (mPhaseFd = openat(mDirFd, names.peak, O_RDWR | O_CLOEXEC)) < 0) mResets = false;
    // While it is open, every phase but the first, which began with the
    // cgroup, began with a reset of it.
    std::optional<long> kb = mPhaseFd >= 0 ? kbOf(readNumber(mPhaseFd)) : std::nullopt;
    // Must be worked out before the fallback fills `kb` and before the count goes up. If no reset
    // ever works, three calls give false, true, true: the first phase's peak is its own even then.
    const bool sinceStart = !kb && mPhasesEnded > 0;
    if (!kb) kb = peakKb();
    ++mPhasesEnded;
    if (kb) mPhasesPeakKb = std::max(*kb, mPhasesPeakKb.value_or(0));
    // The reset follows the reading, as it wipes the mark just read. If it fails, this phase's
    // figure still stands, and later phases fall back to peakKb().
    if (mPhaseFd >= 0 && pwrite(mPhaseFd, names.resetPeak.data(), names.resetPeak.size(), 0) !=
                             static_cast<ssize_t>(names.resetPeak.size())) {
        close(mPhaseFd);
        mPhaseFd = -1;
        mResets = false;
    }
    if (!kb) return std::nullopt;
    return PhasePeak{*kb, sinceStart};
}

std::optional<long long> MemoryCgroup::oomKills() const {
    if (mDirFd < 0) return std::nullopt;
    std::optional<std::string> text = readText(mPath + "/" + namesOf(mOwn.version).oom);
    if (!text) return std::nullopt;
    return parseKeyed(*text, "oom_kill");
}

std::optional<std::string> MemoryCgroup::remove() {
    if (mDirFd < 0) return std::nullopt;
    // Clearing mDirFd here is what makes later calls, the destructor's included, do nothing, even
    // if the removal below fails.
    for (int* fd : {&mChargeFd, &mPeakFd, &mPhaseFd, &mDirFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    const int own = open(mOwn.dir.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return reason(mOwn.dir, errno);
    // Processes may still fork while they are moved: move and try again
    // until the cgroup is empty. A process that has just ended may keep it
    // busy for a moment.
    int error = 0;
    // With a pause of 1 ms after each busy attempt, this waits for about a second at least before
    // it gives up with EBUSY.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::optional<std::string> procs = readText(mPath + "/cgroup.procs");
        if (!procs) {
            error = errno;
            break;
        }
        std::string_view left = *procs;
        while (!left.empty()) {
            const size_t newline = left.find('\n');
            const std::string pid(left.substr(0, newline));
            left = newline == std::string_view::npos ? std::string_view() : left.substr(newline + 1);
            // One id per write, as the kernel expects. The result is ignored because a process may
            // have ended since the list was read; rmdir() shows whether any is left.
            if (!pid.empty()) writeFileAt(own, "cgroup.procs", pid, O_APPEND);
        }
        if (rmdir(mPath.c_str()) == 0) {
            error = 0;
            break;
        }
        error = errno;
        // Only EBUSY can pass with time; any other error ends the loop at once.
        if (error != EBUSY) break;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    close(own);
    // Gone already is what the removal was for.
    if (error != 0 && error != ENOENT) return reason("cannot remove " + mPath, error);
    return std::nullopt;
}

}  // namespace vemro
