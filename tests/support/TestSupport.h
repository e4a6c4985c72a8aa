// Helpers shared by the test programs: temporary directories, running a
// command or one of the project's programs with its output captured, and
// checking XML.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelvra_test {

// A fresh directory, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    // Writes `text` to a file below the directory, creating its parents.
    std::filesystem::path write(const std::string& relative, const std::string& text) const;

private:
    std::filesystem::path mPath;
};

std::string readFile(const std::filesystem::path& path);

struct RunOptions {
    std::vector<std::string> extraEnv;         // NAME=value entries added to the environment
    bool ignoreSigchld = false;                // start the command with SIGCHLD ignored
    std::chrono::milliseconds timeout{60000};  // then it is killed and `timedOut` set
    std::function<void(pid_t)> whileRunning;   // called once the command has started
};

struct RunResult {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs argv[0] (looked up on PATH) with standard input closed.
RunResult runCommand(const std::vector<std::string>& argv, const RunOptions& options = {});

// The project's programs as this build made them.
inline const std::string KELVRA = KELVRA_BIN;
inline const std::string KELVRA_REPORT = KELVRA_REPORT_BIN;
inline const std::string DEMO = KELVRA_DEMO_BIN;
inline const std::string WORKLOAD = WORKLOAD_BIN;

// Runs kelvra or kelvra-report on `args`, as runCommand does.
RunResult kelvra(std::vector<std::string> args, const RunOptions& options = {});
RunResult kelvraReport(std::vector<std::string> args, const RunOptions& options = {});

// A process started with standard input closed and standard output on a
// pipe, ended by its id (SIGKILL, then reaped) when the object goes.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return mPid; }
    // The next line that the process writes, without its newline; empty if
    // none comes within `timeout`.
    std::string readLine(std::chrono::milliseconds timeout);

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mPending;
};

// Empty if `text` is a well-formed XML document, else the parser's message.
std::string xmlError(const std::string& text);

// Every element of a well-formed document in document order, with its
// attributes and its text; empty if the document is not well-formed.
struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
};
std::vector<XmlElement> xmlElements(const std::string& text);

// The profile document as kelvra writes it, read line by line. Names stay
// as written (escaped). Lines that are not the document's are skipped: the
// command's own output shares standard output with it.
struct Row {
    pid_t pid = 0;
    long size = 0, rss = 0, pss = 0;
    std::string name;
};
struct Sample {
    long time = 0;
    std::vector<Row> rows;
};
struct Document {
    pid_t main = 0;
    std::vector<Sample> samples;
    bool complete = false;  // its last line is the profile end
};
Document parseDocument(const std::string& text);

// Empty if every line of `text` is a line of the profile document, in the
// document's order, every sample whole and nothing after the profile end; an
// unfinished document may stop after any whole line. Else the first line
// that breaks the order, with its number.
std::string structureError(const std::string& text);

// Waits until `file` holds at least `samples` samples; false on timeout.
bool awaitSamples(const std::filesystem::path& file, size_t samples,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Splits text into lines, without their newlines.
std::vector<std::string> lines(const std::string& text);

}  // namespace kelvra_test
