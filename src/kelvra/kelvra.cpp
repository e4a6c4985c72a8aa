// kelvra: runs a command and samples the memory of its whole process tree
// into one XML profile document.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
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
profile document. Options come before the command; every word from the
command on belongs to the command.

  -o outputfile  write the document to outputfile (default: standard output)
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

// The profile is over once the command has been reaped.
class ChildEnd : public EndCondition {
public:
    explicit ChildEnd(pid_t child) : mChild(child) {}
    bool ended() override {
        int status = 0;
        rusage usage{};
        pid_t ended = wait4(mChild, &status, WNOHANG, &usage);
        // ECHILD: something else reaped the command, so it has ended too.
        return ended > 0 || (ended < 0 && errno == ECHILD);
    }

private:
    pid_t mChild;
};

// Fails the run for a reason that ends it: the message, then status 1.
int fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
}

// Runs in the profiler: samples the command's tree until it has ended.
int parent(Command& command, Output& out, long long interval, const sigset_t& stopSignals) {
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

    // Opened once: every sample's table reads relative to it.
    const ProcRoot proc;
    TreeSampler sampler(proc, command.pid(), start);
    ChildEnd childEnd(command.pid());
    IntervalPause pause(interval, stopSignals);
    const LoopEnd end = sampleUntilEnd(sampler, out, childEnd, pause);
    if (end.why == LoopEnd::Why::WriteFailed) return fail(end.message);
    if (end.why == LoopEnd::Why::Ended) {
        std::printf("Child has finished...");
        std::fflush(stdout);
    }
    // The document is whole even when the profile ends early.
    if (!out.write(PROFILE_END)) return fail(out.error());
    if (end.why == LoopEnd::Why::ScanFailed) return fail(end.message);
    return end.why == LoopEnd::Why::Stopped ? 128 + end.signal : 0;
}

}  // namespace

int main(int argc, char** argv) {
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
    Command command(options.command, stop.original);
    if (command.pid() < 0) return fail(command.error());
    // A reader that went away must not kill kelvra silently: the write
    // reports it instead.
    signal(SIGPIPE, SIG_IGN);
    return parent(command, out, options.interval, stop.set);
}
