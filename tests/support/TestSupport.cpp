#include "TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvra_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvra-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& text) const {
    std::filesystem::path file = mPath / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// Forks and runs argv with standard input closed and `out` and `err` as
// standard output and error; `prepare` runs in the child just before the exec.
pid_t startProcess(const std::vector<std::string>& argv, int out, int err, const std::function<void()>& prepare) {
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (prepare) prepare();
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

RunResult runCommand(const std::vector<std::string>& argv, const RunOptions& options) {
    TempDir dir;
    const std::string outPath = (dir.path() / "out").string();
    const std::string errPath = (dir.path() / "err").string();
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = startProcess(argv, out, err, [&options] {
        for (const std::string& entry : options.extraEnv) putenv(const_cast<char*>(entry.c_str()));
        if (options.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
    });
    close(out);
    close(err);
    if (options.whileRunning) options.whileRunning(pid);

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

namespace {
RunResult runProgram(const std::string& program, std::vector<std::string> args, const RunOptions& options) {
    args.insert(args.begin(), program);
    return runCommand(args, options);
}
}  // namespace

RunResult kelvra(std::vector<std::string> args, const RunOptions& options) {
    return runProgram(KELVRA, std::move(args), options);
}

RunResult kelvraReport(std::vector<std::string> args, const RunOptions& options) {
    return runProgram(KELVRA_REPORT, std::move(args), options);
}

Background::Background(const std::vector<std::string>& argv) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
    mPid = startProcess(argv, pipe[1], STDERR_FILENO, {});
    close(pipe[1]);
    mOut = pipe[0];
}

Background::~Background() {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    close(mOut);
}

std::string Background::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = mPending.find('\n')) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{mOut, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
        char buffer[256];
        ssize_t length = read(mOut, buffer, sizeof buffer);
        if (length <= 0) return "";
        mPending.append(buffer, static_cast<size_t>(length));
    }
    std::string line = mPending.substr(0, end);
    mPending.erase(0, end + 1);
    return line;
}

namespace {
void quiet(void*, const char*, ...) {}

// The lines of the profile document, in either mode; a text never holds
// "<", as it is escaped.
struct DocumentLines {
    std::regex profile{R"re(<profile main="(\d+)"(?: [a-z]+="[^"]*")*>)re"};
    std::regex memprof{R"re(<memprof time="(-?\d+)"(?: changed="1")?>)re"};
    std::regex process{
        R"re(<process pid="(\d+)" size="(\d+)" rss="(\d+)" pss="(\d+)")re"
        R"re((?: uss="\d+" swap="\d+"| thread="1"| unreadable="1")?>([^<]*)</process>)re"};
    // Between samples: a process's facts, a mark, an OOM kill.
    std::regex between{R"re(<(proc|mark|oom)(?: [a-z]+="-?\d+")*>[^<]*</\1>)re"};
    std::regex exact{R"re(<exact(?: [a-z_]+="\d+")*/>)re"};
};

const DocumentLines& documentLines() {
    static const DocumentLines patterns;
    return patterns;
}

}  // namespace

std::string xmlError(const std::string& text) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    xmlResetLastError();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "profile.xml", nullptr,
                                  XML_PARSE_NONET);
    if (doc) {
        xmlFreeDoc(doc);
        return "";
    }
    const ::xmlError* error = xmlGetLastError();
    return error && error->message ? "line " + std::to_string(error->line) + ": " + error->message
                                   : "not a well-formed document";
}

namespace {
void collectElements(xmlNodePtr node, std::vector<XmlElement>& out) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        XmlElement element{reinterpret_cast<const char*>(node->name), {}, {}};
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
            xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
            element.attributes[reinterpret_cast<const char*>(attribute->name)] = reinterpret_cast<char*>(value);
            xmlFree(value);
        }
        xmlChar* content = xmlNodeGetContent(node);
        element.text = reinterpret_cast<char*>(content);
        xmlFree(content);
        out.push_back(std::move(element));
        collectElements(node->children, out);
    }
}
}  // namespace

std::vector<XmlElement> xmlElements(const std::string& text) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "document.xml", nullptr,
                                  XML_PARSE_NONET);
    std::vector<XmlElement> elements;
    if (doc) {
        collectElements(xmlDocGetRootElement(doc), elements);
        xmlFreeDoc(doc);
    }
    return elements;
}

Document parseDocument(const std::string& text) {
    const auto& [profile, memprof, process, between, exact] = documentLines();
    Document doc;
    std::smatch m;
    for (const std::string& line : lines(text)) {
        if (std::regex_match(line, m, profile)) {
            doc.main = std::stoi(m[1]);
        } else if (std::regex_match(line, m, memprof)) {
            doc.samples.push_back({std::stol(m[1]), {}});
        } else if (std::regex_match(line, m, process) && !doc.samples.empty()) {
            doc.samples.back().rows.push_back({std::stoi(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), m[5]});
        }
    }
    doc.complete = text.ends_with("</profile>\n");
    return doc;
}

std::string structureError(const std::string& text) {
    const auto& [profile, memprof, process, between, exact] = documentLines();
    enum class Expect { Declaration, ProfileStart, Sample, Process, Nothing } expect = Expect::Declaration;
    const std::vector<std::string> all = lines(text);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& line = all[i];
        bool fits = false;
        switch (expect) {
            case Expect::Declaration:
                fits = line == "<?xml version=\"1.0\"?>";
                expect = Expect::ProfileStart;
                break;
            case Expect::ProfileStart:
                fits = std::regex_match(line, profile);
                expect = Expect::Sample;
                break;
            case Expect::Sample:
                if (std::regex_match(line, memprof)) {
                    fits = true;
                    expect = Expect::Process;
                } else if (line == "</profile>") {
                    fits = true;
                    expect = Expect::Nothing;
                } else {
                    fits = std::regex_match(line, between) || std::regex_match(line, exact);
                }
                break;
            case Expect::Process:
                fits = std::regex_match(line, process) || line == "</memprof>";
                if (line == "</memprof>") expect = Expect::Sample;
                break;
            case Expect::Nothing:
                break;
        }
        if (!fits) return "line " + std::to_string(i + 1) + ": " + line;
    }
    if (!text.empty() && !text.ends_with('\n')) return "the last line is cut";
    if (expect == Expect::Process) return "the last sample is cut";
    return "";
}

bool awaitSamples(const std::filesystem::path& file, size_t samples, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (parseDocument(readFile(file)).samples.size() < samples) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace kelvra_test
