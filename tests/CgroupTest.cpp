// The command's memory cgroup: found from fixture texts under fake cgroup
// roots, driven through a fake v2 file system, and made live on this
// machine's own hierarchy where kelvra may make one.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "HighWater.h"
#include "MemoryCgroup.h"
#include "TestSupport.h"

namespace {

using namespace vemro;
using kelvra_test::readFile;
using kelvra_test::TempDir;

TEST(CgroupParse, NumbersAndKeyedLines) {
    EXPECT_EQ(parseCgroupNumber("123\n"), 123);
    EXPECT_EQ(parseCgroupNumber("max\n"), std::nullopt);
    EXPECT_EQ(parseCgroupNumber(""), std::nullopt);
    const std::string events = "low 0\nhigh 0\nmax 7\noom 2\noom_kill 3\noom_group_kill 0\n";
    EXPECT_EQ(parseKeyed(events, "oom_kill"), 3);
    EXPECT_EQ(parseKeyed(events, "oom"), 2);
    EXPECT_EQ(parseKeyed("oom_kill_disable 0\nunder_oom 0\n", "oom_kill"), std::nullopt);
    EXPECT_EQ(parseKeyed("oom_kill 5", "oom_kill"), 5);
}

TEST(HighWater, TheVmHwmLineOfAStatusText) {
    const struct {
        const char* status;
        std::optional<long> kb;
    } cases[] = {
        {"Name:\tmake\nVmPeak:\t  20000 kB\nVmHWM:\t   321000 kB\nVmRSS:\t  1200 kB\n", 321000},
        {"VmHWM:\t0 kB", 0},
        {"Name:\tzombie\nState:\tZ (zombie)\n", std::nullopt},  // no memory left to report
        {"VmHWM:\t12 MB\n", std::nullopt},
        {"VmHWM:\t\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHighWaterRss(c.status), c.kb) << c.status;
}

TEST(HighWater, ReadLiveForThisProcess) {
    std::optional<long> kb = readHighWaterRss(ProcRoot::system(), getpid());
    ASSERT_TRUE(kb);
    EXPECT_GT(*kb, 0);
    EXPECT_EQ(readHighWaterRss(ProcRoot::system(), 0), std::nullopt);
}

// The directory found where one is expected, else a reason that names `expected`.
void expectDirOrWhy(bool expectFound, const std::string* dir, const std::string& why, const std::string& expected) {
    ASSERT_EQ(dir != nullptr, expectFound) << why;
    if (dir) {
        EXPECT_EQ(*dir, expected);
    } else {
        EXPECT_NE(why.find(expected), std::string::npos) << why;
    }
}

TEST(FindMemoryCgroup, OnEachKindOfHierarchy) {
    TempDir root;
    const std::string r = root.path().string();
    // Pure v2 with the memory controller, kelvra's own cgroup enabled.
    root.write("v2/cgroup.controllers", "cpu io memory pids\n");
    root.write("v2/user.slice/job/cgroup.controllers", "memory pids\n");
    // v2 without memory passed down to kelvra's cgroup.
    root.write("v2off/cgroup.controllers", "cpu io memory pids\n");
    root.write("v2off/user.slice/job/cgroup.controllers", "pids\n");
    // Hybrid: memory on the unified hierarchy.
    root.write("hybrid/unified/cgroup.controllers", "memory\n");
    root.write("hybrid/unified/job/cgroup.controllers", "memory\n");
    // Hybrid with memory on v1 (the unified hierarchy has other controllers).
    root.write("v1/unified/cgroup.controllers", "hugetlb\n");
    root.write("v1/memory/api/7f/memory.usage_in_bytes", "0\n");
    root.write("v1/memory/memory.usage_in_bytes", "0\n");

    const std::string v1Self = "9:name=systemd:/\n4:memory:/api/7f\n3:cpu,cpuacct:/\n0::/\n";
    const struct {
        std::string root, self;
        std::optional<CgroupVersion> version;
        std::string dirOrWhy;
    } cases[] = {
        {r + "/v2", "0::/user.slice/job\n", CgroupVersion::V2, r + "/v2/user.slice/job"},
        {r + "/v2off", "0::/user.slice/job\n", std::nullopt, "not enabled for kelvra's cgroup"},
        {r + "/hybrid", "1:name=systemd:/\n0::/job\n", CgroupVersion::V2, r + "/hybrid/unified/job"},
        {r + "/v1", v1Self, CgroupVersion::V1, r + "/v1/memory/api/7f"},
        {r + "/v1", "4:memory:/\n", CgroupVersion::V1, r + "/v1/memory"},
        {r + "/v1", "4:memory:/gone\n", std::nullopt, "is not there"},
        {r + "/none", "0::/\n", std::nullopt, "no memory cgroup controller is mounted under " + r + "/none"},
        {r + "/v2", "", std::nullopt, "no memory cgroup controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.self);
        CgroupLookup found = findMemoryCgroup(c.self, c.root);
        expectDirOrWhy(c.version.has_value(), found.place ? &found.place->dir : nullptr, found.why, c.dirOrWhy);
        if (found.place && c.version) {
            EXPECT_EQ(found.place->version, *c.version);
        }
    }
}

TEST(MemoryCgroup, DrivesAFakeV2FileSystem) {
    TempDir root;
    root.write("job/cgroup.controllers", "memory\n");
    root.write("job/cgroup.subtree_control", "");
    root.write("job/cgroup.procs", "");
    // kelvra's own cgroup is the root of the hierarchy.
    const CgroupPlace own{CgroupVersion::V2, (root.path() / "job").string(), (root.path() / "job").string()};
    {
        MemoryCgroup cgroup(own, "kelvra-1");
        ASSERT_TRUE(cgroup.made()) << cgroup.error();
        // The controller is passed down before the cgroup is made.
        EXPECT_EQ(readFile(root.path() / "job/cgroup.subtree_control"), "+memory");
        EXPECT_EQ(cgroup.path(), own.dir + "/kelvra-1");
        EXPECT_EQ(cgroup.chargeKb(), std::nullopt);  // nothing to read yet

        root.write("job/kelvra-1/cgroup.procs", "");
        root.write("job/kelvra-1/memory.max", "max\n");
        root.write("job/kelvra-1/memory.current", "1048576\n");
        root.write("job/kelvra-1/memory.peak", "3145728\n");
        root.write("job/kelvra-1/memory.events", "low 0\nhigh 0\nmax 4\noom 1\noom_kill 1\n");
        EXPECT_EQ(cgroup.place(812), std::nullopt);
        EXPECT_EQ(readFile(root.path() / "job/kelvra-1/cgroup.procs"), "812");
        EXPECT_EQ(cgroup.limit(400LL << 20), std::nullopt);
        EXPECT_EQ(readFile(root.path() / "job/kelvra-1/memory.max"), "419430400");
        EXPECT_EQ(cgroup.chargeKb(), 1024);
        EXPECT_EQ(cgroup.peakKb(), 3072);
        EXPECT_EQ(cgroup.oomKills(), 1);
        // One read per sample: the figure changes under the open descriptor.
        root.write("job/kelvra-1/memory.current", "2097152\n");
        EXPECT_EQ(cgroup.chargeKb(), 2048);

        // What is left goes back to kelvra's own cgroup. A fake directory
        // of regular files cannot be removed, and says so.
        root.write("job/kelvra-1/cgroup.procs", "812\n813\n");
        std::optional<std::string> removed = cgroup.remove();
        ASSERT_TRUE(removed);
        EXPECT_NE(removed->find("cannot remove " + own.dir + "/kelvra-1"), std::string::npos) << *removed;
        EXPECT_EQ(readFile(root.path() / "job/cgroup.procs"), "812813");
        EXPECT_EQ(cgroup.remove(), std::nullopt);  // once
    }
    std::filesystem::remove_all(root.path() / "job/kelvra-1");
    {
        // A read-only file system, or no right to make one: the reason.
        root.write("job/cgroup.subtree_control", "memory\n");
        std::filesystem::permissions(root.path(), std::filesystem::perms::all);
        std::filesystem::permissions(root.path() / "job", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_exec |
                                                              std::filesystem::perms::others_read |
                                                              std::filesystem::perms::others_exec);
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            MemoryCgroup cgroup(own, "kelvra-2");
            const std::string why = "cannot create " + own.dir + "/kelvra-2: Permission denied";
            _exit(!cgroup.made() && cgroup.error() == why ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        std::filesystem::permissions(root.path() / "job", std::filesystem::perms::owner_all);
    }
}

// The phases' peaks through a fake v2 file system: a kernel whose
// memory.peak a descriptor of its own resets (Linux 6.12 on), and one where
// it cannot be written, whose later phases have the peak since the start.
TEST(MemoryCgroup, PhasePeaksOfAFakeV2FileSystem) {
    TempDir root;
    root.write("job/cgroup.controllers", "memory\n");
    root.write("job/cgroup.subtree_control", "memory\n");
    const CgroupPlace own{CgroupVersion::V2, (root.path() / "job").string(), (root.path() / "job").string()};
    const std::filesystem::path peakFile = root.path() / "job/kelvra-1/memory.peak";
    {
        MemoryCgroup cgroup(own, "kelvra-1");
        ASSERT_TRUE(cgroup.made()) << cgroup.error();
        // What the kernel has for the descriptor before each phase ends. The
        // fake has one file for both descriptors: the overall peak, read
        // after the resets, is the largest phase's.
        const struct {
            const char* bytes;
            PhasePeak peak;
        } phases[] = {{"3145728\n", {3072, false}}, {"1048576\n", {1024, false}}, {"2097152\n", {2048, false}}};
        for (const auto& phase : phases) {
            root.write("job/kelvra-1/memory.peak", phase.bytes);
            EXPECT_EQ(cgroup.endPhase(), phase.peak) << phase.bytes;
            EXPECT_TRUE(readFile(peakFile).starts_with("reset\n")) << readFile(peakFile);
        }
        root.write("job/kelvra-1/memory.peak", "1048576\n");
        EXPECT_EQ(cgroup.peakKb(), 3072);
        cgroup.remove();
    }
    std::filesystem::remove_all(peakFile.parent_path());
    {
        MemoryCgroup cgroup(own, "kelvra-2");
        ASSERT_TRUE(cgroup.made()) << cgroup.error();
        const std::filesystem::path readOnly = root.write("job/kelvra-2/memory.peak", "3145728\n");
        std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read);
        std::filesystem::permissions(root.path(), std::filesystem::perms::all);
        // As root the file could be opened for writing anyway.
        pid_t child = fork();
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            const bool first = cgroup.endPhase() == PhasePeak{3072, false};  // began with the cgroup
            const bool later = cgroup.endPhase() == PhasePeak{3072, true};
            _exit(first && later ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readFile(readOnly), "3145728\n");
        cgroup.remove();
    }
}

// Where the command's cgroup goes, from what kelvra's /proc/self/cgroup and
// the files of a fake cgroup root say.
TEST(CgroupSite, OnEachKindOfHierarchy) {
    TempDir root;
    const std::string r = root.path().string();
    // v2, kelvra in the root cgroup, memory not yet passed down.
    root.write("top/cgroup.controllers", "cpu memory pids\n");
    root.write("top/cgroup.subtree_control", "cpu\n");
    // v2, the root already passing memory down.
    root.write("topon/cgroup.controllers", "memory\n");
    root.write("topon/cgroup.subtree_control", "memory pids\n");
    // v2, kelvra in a session scope that memory is passed down to.
    root.write("v2/cgroup.controllers", "cpu memory pids\n");
    root.write("v2/user.slice/session-3.scope/cgroup.controllers", "memory pids\n");
    root.write("v2/user.slice/session-3.scope/cgroup.subtree_control", "");
    root.write("v2/user.slice/session-3.scope/cgroup.type", "domain\n");
    // v2 below the root without memory passed down.
    root.write("v2off/cgroup.controllers", "cpu memory pids\n");
    root.write("v2off/job/cgroup.controllers", "pids\n");
    // A container: its cgroup namespace's root is kelvra's own, not the real root.
    root.write("ns/cgroup.controllers", "memory pids\n");
    root.write("ns/cgroup.subtree_control", "");
    root.write("ns/cgroup.type", "domain\n");
    // Hybrid with memory on v1.
    root.write("v1/unified/cgroup.controllers", "hugetlb\n");
    root.write("v1/memory/api/7f/memory.usage_in_bytes", "0\n");

    const struct {
        std::string root, self;
        std::string dirOrWhy;
        bool made, enableMemory;
    } cases[] = {
        {r + "/top", "0::/\n", r + "/top", true, true},
        {r + "/topon", "0::/\n", r + "/topon", true, false},
        {r + "/v2", "0::/user.slice/session-3.scope\n", r + "/v2/user.slice", true, false},
        {r + "/v2off", "0::/job\n", "not enabled for kelvra's cgroup " + r + "/v2off/job", false, false},
        {r + "/ns", "0::/\n", "kelvra's cgroup " + r + "/ns is the root of its cgroup namespace", false, false},
        {r + "/v1", "4:memory:/api/7f\n0::/\n", r + "/v1/memory/api/7f", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.self);
        const CgroupLookup found = findMemoryCgroup(c.self, c.root);
        const SiteChoice choice = found.place ? findCgroupSite(*found.place) : SiteChoice{std::nullopt, found.why};
        expectDirOrWhy(c.made, choice.site ? &choice.site->dir : nullptr, choice.why, c.dirOrWhy);
        if (choice.site) {
            EXPECT_EQ(choice.site->enableMemory, c.enableMemory);
        }
    }
}

// Below the root: made in the parent without a write to any
// cgroup.subtree_control, what is left goes back to kelvra's own cgroup,
// and the abandoned are looked for there; a parent kelvra may not write
// to is said, naming the cgroup it could not make.
TEST(CgroupSite, BesideKelvrasOwnCgroup) {
    TempDir root;
    root.write("user.slice/cgroup.subtree_control", "memory\n");
    root.write("user.slice/scope/cgroup.controllers", "memory\n");
    root.write("user.slice/scope/cgroup.subtree_control", "");
    root.write("user.slice/scope/cgroup.procs", "");
    const CgroupPlace own{CgroupVersion::V2, (root.path() / "user.slice/scope").string(), root.path().string()};
    const std::string parent = (root.path() / "user.slice").string();
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::filesystem::create_directory(root.path() / ("user.slice/kelvra-" + std::to_string(gone)));
    removeAbandoned(own, "kelvra-");
    EXPECT_FALSE(std::filesystem::exists(root.path() / ("user.slice/kelvra-" + std::to_string(gone))));
    {
        MemoryCgroup cgroup(own, "kelvra-1");
        ASSERT_TRUE(cgroup.made()) << cgroup.error();
        EXPECT_EQ(cgroup.path(), parent + "/kelvra-1");
        EXPECT_EQ(readFile(root.path() / "user.slice/scope/cgroup.subtree_control"), "");
        EXPECT_EQ(readFile(root.path() / "user.slice/cgroup.subtree_control"), "memory\n");
        root.write("user.slice/kelvra-1/cgroup.procs", "812\n");
        EXPECT_TRUE(cgroup.remove());  // a fake directory of files cannot be removed
        EXPECT_EQ(readFile(root.path() / "user.slice/scope/cgroup.procs"), "812");
    }
    std::filesystem::remove_all(root.path() / "user.slice/kelvra-1");
    std::filesystem::permissions(root.path(), std::filesystem::perms::all);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
    std::filesystem::permissions(own.dir, std::filesystem::perms::all);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        MemoryCgroup cgroup(own, "kelvra-2");
        _exit(!cgroup.made() && cgroup.error() == "cannot create " + parent + "/kelvra-2: Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(own.dir + "/kelvra-2"));
}

TEST(MemoryCgroup, RemovesOnlyTheAbandonedOnes) {
    TempDir root;
    const CgroupPlace own{CgroupVersion::V2, root.path().string(), root.path().string()};
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string alive = "kelvra-" + std::to_string(getpid()), abandoned = "kelvra-" + std::to_string(gone);
    for (const std::string& name : {alive, abandoned, std::string("kelvra-x1"), std::string("other-1")})
        std::filesystem::create_directory(root.path() / name);
    root.write("kelvra-1/cgroup.procs", "");  // init lives, and its cgroup is in use
    removeAbandoned(own, "kelvra-");
    EXPECT_TRUE(std::filesystem::exists(root.path() / alive));
    EXPECT_FALSE(std::filesystem::exists(root.path() / abandoned));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "kelvra-x1"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "other-1"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "kelvra-1"));
}

// A child held back until it is in the cgroup, then mapping and touching
// `mib` MiB, then ending.
pid_t heldSpike(int& go, long mib) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[1]);
        char c;
        if (read(pipeFds[0], &c, 1) != 1) _exit(1);
        const size_t bytes = static_cast<size_t>(mib) << 20;
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) _exit(1);
        std::memset(block, 1, bytes);
        _exit(0);
    }
    close(pipeFds[0]);
    go = pipeFds[1];
    return child;
}

TEST(MemoryCgroup, LiveOnThisMachinesHierarchy) {
    CgroupLookup own = findOwnMemoryCgroup();
    if (!own.place) GTEST_SKIP() << own.why;
    const std::string name = "kelvra-test-" + std::to_string(getpid());
    MemoryCgroup cgroup(*own.place, name);
    if (!cgroup.made()) GTEST_SKIP() << cgroup.error();
    int go = -1;
    pid_t child = heldSpike(go, 64);
    ASSERT_GT(child, 0);
    ASSERT_EQ(cgroup.place(child), std::nullopt);
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    std::optional<long> peak = cgroup.peakKb();
    ASSERT_TRUE(peak);
    EXPECT_GE(*peak, 64 * 1024);
    ASSERT_TRUE(cgroup.chargeKb());
    EXPECT_LT(*cgroup.chargeKb(), *peak);  // the block went with the child
    EXPECT_EQ(cgroup.oomKills(), 0);

    // The phases: each reset starts the next one's peak, and the cgroup's
    // peak stays the largest, also where the kernel's own mark was reset.
    std::optional<PhasePeak> first = cgroup.endPhase();
    ASSERT_TRUE(first);
    EXPECT_GE(first->kb, 64 * 1024);
    EXPECT_FALSE(first->sinceStart);
    child = heldSpike(go, 16);
    ASSERT_EQ(cgroup.place(child), std::nullopt);
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::optional<PhasePeak> second = cgroup.endPhase();
    ASSERT_TRUE(second);
    EXPECT_GE(second->kb, 16 * 1024);
    // A v2 kernel before 6.12 cannot reset the peak: the phase's is then the one since the start.
    if (second->sinceStart)
        EXPECT_GE(second->kb, first->kb);
    else
        EXPECT_LT(second->kb, 48 * 1024);
    EXPECT_GE(cgroup.peakKb(), first->kb);

    // A limit below the spike: the kernel's OOM killer ends it.
    ASSERT_EQ(cgroup.limit(32LL << 20), std::nullopt);
    child = heldSpike(go, 64);
    ASSERT_EQ(cgroup.place(child), std::nullopt);
    ASSERT_EQ(write(go, "g", 1), 1);
    close(go);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(cgroup.oomKills(), 1);

    // A process still in it is moved back to this one's cgroup; the cgroup goes.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    ASSERT_EQ(cgroup.place(sleeper), std::nullopt);
    EXPECT_EQ(cgroup.remove(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(cgroup.path()));
    EXPECT_NE(readFile(own.place->dir + "/cgroup.procs").find(std::to_string(sleeper)), std::string::npos);
    kill(sleeper, SIGKILL);
    waitpid(sleeper, &status, 0);
}

}  // namespace
