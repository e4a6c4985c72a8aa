// kelvra: runs a command and samples the memory of its whole process tree
// into one XML profile document.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "Options.h"
#include "Output.h"
#include "ProfileWriter.h"
#include "Sampling.h"
#include "TreeSampler.h"
#include "Version.h"

namespace {

using namespace vemro;

// What --help prints after the usage line.
constexpr std::string_view HELP = R"(
Runs the command with its arguments and samples the memory of its whole
process tree (the command, its descendants and their threads) into an XML
profile document. Options come before the command, and -- ends them; every
word from the command on belongs to the command.

  -o outputfile  write the document to outputfile (default: standard output);
                 a name ending in .gz is written gzip-compressed
  -i interval    pause between samples in milliseconds (default: 1000)
  -h, --help     print this help and exit
  --version      print the version and exit

The document (sizes in kB, times in microseconds since the start):
  <profile main="PID"> <memprof time="TIME"> per sample ... </profile>
  <process pid="PID" size="KB" rss="KB" pss="KB">NAME</process>; {NAME}: thread

Exit status: 0 once the command has ended, whatever its own status; 1 for a
usage, output, fork or /proc error; 126 or 127 if the command cannot be run;
128+N if kelvra is stopped by signal N (the document is closed).

Example: kelvra -o build.xml -i 200 make -j4
See kelvra(1) and kelvra-report(1).
)";

// Fails the run for a reason that ends it: the message, then status 1.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// Samples are found by their ids in /proc: a /proc of another pid namespace
// would name other processes. The reason to refuse the root, or none.
std::optional<std::string> foreignRoot(const ProcRoot& proc) {
    if (proc.fd() < 0) return describe(ScanError{proc.path(), proc.openError()});
    const pid_t self = proc.selfPid();
    if (self == getpid()) return std::nullopt;
    return "kelvra: " + proc.path() + " is not the proc file system of kelvra's pid namespace (its self entry " +
           (self ? "names process " + std::to_string(self) : std::string("names no process")) + ", kelvra is " +
           std::to_string(getpid()) + " here), so its ids name other processes; mount one of the namespace's own, " +
           "e.g. run unshare --pid --fork --mount-proc kelvra ...";
}

// A standard stream that is closed would be the next file opened: the
// document would become the child's standard error. Opens /dev/null on each.
void openStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) < 0) return;
}

// Runs in the profiler: samples the command's tree until it has ended.
int parent(Command& command, Output& out, const ProcRoot& proc, long long interval, const StopSignals& stop) {
    const timespec start = monotonicNow();
    std::string text;
    appendProfileStart(text, command.pid());
    if (!out.write(text)) return fail(out.error());
    command.release();

    // The first sample already shows the command, not kelvra's copy.
    if (command.awaitExec() != 0) {
        int status = 0;
        while (waitpid(command.pid(), &status, 0) < 0 && errno == EINTR) {
        }
        if (!out.write(PROFILE_END)) return fail(out.error());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
    }

    TreeSampler sampler(proc, command.pid(), start, getpid());
    CommandEnd commandEnd(command.pid());
    IntervalPause pause(interval, stop, commandEnd);
    const LoopEnd end = sampleUntilEnd(sampler, out, commandEnd, pause);
    if (end.why == LoopEnd::Why::Ended) {
        std::printf("Child has finished...");
        std::fflush(stdout);
    }
    if (std::optional<std::string> failure = endDocument(end, out)) return fail(*failure);
    return end.why == LoopEnd::Why::Stopped ? 128 + end.signal : 0;
}

}  // namespace

int main(int argc, char** argv) {
    openStandardStreams();
    const std::string program = argc > 0 ? argv[0] : "kelvra";
    const Options options = parseOptions(std::vector<std::string>(argv + (argc > 0), argv + argc));
    switch (options.action) {
        case Options::Action::Help:
        case Options::Action::Version:
            if (options.action == Options::Action::Help)
                std::cout << usageLine(program) << '\n' << HELP;
            else
                std::cout << "kelvra " << VERSION << '\n';
            if (!std::cout.flush()) {
                std::perror("standard output");
                return 1;
            }
            return 0;
        case Options::Action::Usage: std::cerr << usageLine(program) << std::endl; return 1;
        case Options::Action::Run: break;
    }
    for (const std::string& warning : options.warnings) std::fprintf(stderr, "%s\n", warning.c_str());

    // Opened once: every sample's table reads relative to it.
    const ProcRoot proc;
    if (std::optional<std::string> refused = foreignRoot(proc)) return fail(*refused);

    // Opened before the fork, so a bad path costs no run; close-on-exec, so
    // the command never holds it.
    int outFd = STDOUT_FILENO;
    if (options.outputFile) {
        outFd = open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (outFd < 0) {
            std::perror(options.outputFile->c_str());
            return 1;
        }
    }
    Output out(outFd, options.outputFile.value_or("standard output"),
               options.outputFile ? Output::formatFor(*options.outputFile) : Output::Format::Plain);

    // With SIGCHLD ignored the system would reap the command behind our back.
    signal(SIGCHLD, SIG_DFL);
    const StopSignals stop = blockStopSignals();
    if (stop.fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
    Command command(options.command, stop.original, false);
    if (command.pid() < 0) return fail(command.error());
    // A reader that went away must not kill kelvra silently: the write
    // reports it instead.
    signal(SIGPIPE, SIG_IGN);
    return parent(command, out, proc, options.interval, stop);
}
