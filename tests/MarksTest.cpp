// Phases: the FIFO of marks, its lines from many writers at once, and its
// removal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "Marks.h"
#include "TestSupport.h"

namespace {

using namespace vemro;
using namespace std::chrono_literals;
using kelvra_test::TempDir;

void writeAll(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Reads until `count` lines have come, waiting on the descriptor as the pause does.
std::vector<std::string> readLines(MarkFifo& fifo, size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000 && lines.size() < count; ++i) {
        pollfd ready{fifo.fd(), POLLIN, 0};
        poll(&ready, 1, 10);
        fifo.read([&](std::string_view line) { lines.emplace_back(line); });
    }
    return lines;
}

TEST(MarkFifo, APrivateDirectoryRemovedAtTheEnd) {
    TempDir tmp;
    std::string dir;
    {
        MarkFifo fifo(tmp.path().string(), "kelvra-");
        ASSERT_EQ(fifo.error(), "");
        dir = std::filesystem::path(fifo.path()).parent_path().string();
        struct stat status {};
        ASSERT_EQ(stat(dir.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(fifo.path().c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    MarkFifo nowhere((tmp.path() / "missing").string(), "kelvra-");
    EXPECT_EQ(nowhere.error(), "cannot make a directory in " + (tmp.path() / "missing").string() +
                                   ": No such file or directory");
}

// A relative TMPDIR: the command's processes may change directory.
TEST(MarkFifo, APathThatHoldsFromAnyDirectory) {
    TempDir tmp;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    std::string dir;
    {
        MarkFifo fifo(".", "kelvra-");
        std::filesystem::current_path(before);
        ASSERT_EQ(fifo.error(), "");
        const std::filesystem::path made = std::filesystem::path(fifo.path()).parent_path();
        EXPECT_EQ(made.parent_path(), std::filesystem::canonical(tmp.path()));
        writeAll(fifo.path(), "moved\n");
        EXPECT_EQ(readLines(fifo, 1), std::vector<std::string>{"moved"});
        dir = made.string();
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// What a SIGKILLed kelvra left is removed by the next one; nothing else.
TEST(MarkFifo, RemovesTheDirectoriesOfKelvrasThatAreGone) {
    TempDir tmp;
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string abandoned = "kelvra-7-" + std::to_string(gone) + "-a1B2c3";
    const std::string alive = "kelvra-7-" + std::to_string(getpid()) + "-a1B2c3";
    const std::string holding = "kelvra-7-" + std::to_string(gone) + "-zzzzzz";  // holds more than the FIFO
    const std::string otherNamespace = "kelvra-8-" + std::to_string(gone) + "-a1B2c3";
    for (const std::string& name : {abandoned, alive, holding, otherNamespace}) {
        std::filesystem::create_directory(tmp.path() / name);
        ASSERT_EQ(mkfifo((tmp.path() / name / "mark").c_str(), 0600), 0);
    }
    tmp.write(holding + "/notes", "mine");
    MarkFifo fifo(tmp.path().string(), "kelvra-7-");
    ASSERT_EQ(fifo.error(), "");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / abandoned));
    for (const std::string& name : {alive, holding, otherNamespace})
        EXPECT_TRUE(std::filesystem::exists(tmp.path() / name)) << name;
    EXPECT_EQ(std::filesystem::path(fifo.path()).parent_path().filename().string().rfind(
                  "kelvra-7-" + std::to_string(getpid()) + "-", 0),
              0u);
}

TEST(MarkFifo, LinesWholeInOrderAndBounded) {
    TempDir tmp;
    MarkFifo fifo(tmp.path().string(), "kelvra-");
    ASSERT_EQ(fifo.error(), "");
    // A line cut across writes waits for its end; an empty line is a mark
    // of no text; a long one keeps its first MAX_TEXT bytes.
    writeAll(fifo.path(), "load data\npart");
    EXPECT_EQ(readLines(fifo, 1), std::vector<std::string>{"load data"});
    const std::string longLine(MarkFifo::MAX_TEXT + 500, 'x');
    writeAll(fifo.path(), "ial\n\n" + longLine + "\nafter\n");
    EXPECT_EQ(readLines(fifo, 4),
              (std::vector<std::string>{"partial", "", std::string(MarkFifo::MAX_TEXT, 'x'), "after"}));
    // Nothing waiting: nothing given, and no wait.
    fifo.read([](std::string_view) { ADD_FAILURE(); });
}

// More lines waiting than one read takes: a read that fills its buffer is
// followed by another, so that one call gives them all.
TEST(MarkFifo, OneCallGivesAllThatWaitsBeyondOneRead) {
    TempDir tmp;
    MarkFifo fifo(tmp.path().string(), "kelvra-");
    ASSERT_EQ(fifo.error(), "");
    const int fd = open(fifo.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string text;
    size_t count = 0;
    for (; text.size() < 150 * 1024; ++count) text += "mark " + std::to_string(count) + "\n";
    if (fcntl(fd, F_GETPIPE_SZ) < static_cast<int>(text.size())) {
        close(fd);
        GTEST_SKIP() << "the FIFO holds less than " << text.size() << " bytes here";
    }
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::vector<std::string> lines;
    fifo.read([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines.back(), "mark " + std::to_string(count - 1));
}

// Many writers at once, each line in one write: none lost or torn.
TEST(MarkFifo, ThousandMarksFromTenWritersAtOnce) {
    TempDir tmp;
    MarkFifo fifo(tmp.path().string(), "kelvra-");
    ASSERT_EQ(fifo.error(), "");
    constexpr int WRITERS = 10, EACH = 100;
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < EACH; ++i) {
                const std::string line = "writer " + std::to_string(w) + " mark " + std::to_string(i) + " " +
                                         std::string(static_cast<size_t>(i % 50), 'p') + "\n";
                const int fd = open(fifo.path().c_str(), O_WRONLY);
                if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
                close(fd);
            }
            _exit(0);
        }
        writers.push_back(pid);
    }
    const std::vector<std::string> lines = readLines(fifo, WRITERS * EACH);
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(WRITERS * EACH));
    std::set<std::string> seen(lines.begin(), lines.end());
    EXPECT_EQ(seen.size(), lines.size());
    // Each writer's marks in the order it wrote them.
    std::map<int, int> next;
    for (const std::string& line : lines) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d mark %d", &w, &i), 2) << line;
        EXPECT_EQ(line, "writer " + std::to_string(w) + " mark " + std::to_string(i) + " " +
                            std::string(static_cast<size_t>(i % 50), 'p'));
        EXPECT_EQ(i, next[w]++);
    }
}

}  // namespace
