// kelvra: runs a command, or attaches to a running process, and samples the
// memory of its whole process tree into one XML profile document.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Attach.h"
#include "Command.h"
#include "Exact.h"
#include "Marks.h"
#include "MemoryCgroup.h"
#include "Options.h"
#include "OutputName.h"
#include "ProfileDocument.h"
#include "Sampling.h"
#include "TreeSampler.h"
#include "Version.h"

namespace {

using namespace vemro;

// What --help prints after the usage lines.
constexpr std::string_view HELP = R"(
Runs the command with its arguments, or attaches to the running process pid,
and samples the memory of its whole process tree (the process, its
descendants and their threads) into an XML profile document. Options come
before the command, and -- ends them; every word from the command on belongs
to the command. A command's descendants whose parent ends (a daemon's double
fork) are adopted by kelvra and sampled after the command's tree.

  -o outputfile  write the document to outputfile (default: standard output);
                 a name ending in .gz is written gzip-compressed; in the name,
                 %h is the host, %p the process id, %r the rank (from
                 SLURM_PROCID, OMPI_COMM_WORLD_RANK, PMIX_RANK or PMI_RANK),
                 %j the job (SLURM_JOB_ID), %t the start time (UTC), %% a %
  -i interval    pause between samples in milliseconds (default: 1000)
  -p pid         profile the running process pid, until it ends
  -d seconds     end the profile after that time; a command goes on running
  -m size        limit the memory of the command's tree (400M, 2G) through
                 its own memory cgroup; refused where it cannot have one
  -a             go on after the command has ended, until every process that
                 kelvra adopted from its tree has ended too
  -e             exit with the command's status: its exit code, or 128+N if
                 signal N ended it
  -q             add nothing to the command's output streams but errors and
                 warnings: no "Running Command" lines, no closing notice
  -t             leave the thread records out: each process record carries
                 its number of threads instead, as threads="N"
  --classic      write the first format's document exactly, nothing added
  -h, --help     print this help and exit
  --version      print the version and exit

Phases: any process of the command's tree marks one with a line to the FIFO
that kelvra names in KELVRA_MARK, such as echo "load data" > "$KELVRA_MARK".

The document (sizes in kB, times in microseconds since the start; see
kelvra-profile(5)):
  <profile main="PID" format="2" ...> <memprof time="TIME"> ... </profile>
  <process pid="PID" size="KB" rss="KB" pss="KB" uss="KB" swap="KB">NAME
  a thread: thread="1" and its process's name in braces; once per process,
  before the sample that first lists it: <proc pid="PID" ppid="PID">COMMAND

Exit status: 0 once the command or process has ended or the time is over,
whatever the command's own status unless -e; 1 for a usage, output, fork or
/proc error, a process that cannot be profiled, or -m without a cgroup; 126
or 127 if the command cannot be run; 128+N if kelvra is stopped by signal N
(the document is closed).

Example: kelvra -o build.xml -i 200 make -j4      (profile a build)
Example: kelvra -e -q -o p.xml make test          (a CI step that fails with it)
Example: kelvra -o db.xml -d 60 -p 4242           (a running server, a minute)
Example: kelvra -a -t -o up.xml ./start-all      (its daemons too, no threads)
Example: srun kelvra -o 'mem-%j-%r.xml.gz' ./solver (a profile per rank)
Example: kelvra -e -m 2G -o p.xml make -j8         (the build, under 2 GiB)
See kelvra(1) and kelvra-report(1).
)";

// Says a message of kelvra's own on standard error: each of its lines with
// kelvra's prefix, so that it is told from the command's.
void note(const std::string& message) {
    for (size_t start = 0; start <= message.size();) {
        const size_t end = std::min(message.find('\n', start), message.size());
        std::fprintf(stderr, "kelvra: %.*s\n", static_cast<int>(end - start), message.data() + start);
        start = end + 1;
    }
}

// Fails the run for a reason that ends it: the message, then status 1.
int fail(const std::string& message) {
    note(message);
    return 1;
}

// Samples are found by their ids in /proc: a /proc of another pid namespace
// would name other processes. The reason to refuse the root, or none.
std::optional<std::string> foreignRoot(const ProcRoot& proc) {
    if (proc.fd() < 0) return describe(ScanError{proc.path(), proc.openError()});
    const pid_t self = proc.selfPid();
    if (self == getpid()) return std::nullopt;
    return proc.path() + " is not the proc file system of kelvra's pid namespace (its self entry " +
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

// The status as a shell reports it: the exit code, or 128+N for signal N.
int shellStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// What the document says of the run at its start: whose profile, taken by
// what, where and when (the wall clock, for aligning profiles of one job).
ProfileStart documentStart(pid_t mainPid, const Options& options, const RunPlace& place, const timespec& wallClock) {
    ProfileStart start;
    start.mainPid = mainPid;
    start.format = CURRENT_FORMAT;
    start.kelvraVersion = VERSION;
    start.intervalMs = static_cast<long>(options.interval);
    start.host = place.host;
    start.startEpochUs = static_cast<long long>(wallClock.tv_sec) * 1000000 + wallClock.tv_nsec / 1000;
    start.rank = place.rank;
    start.job = place.job;
    return start;
}

// Samples until `target` has ended, the time is over or a stop signal comes,
// and closes the document; `notice` goes before its end line if the target
// has ended. The status to exit with, but for the command's own.
int profile(ExactFigures& source, ProfileDocument& document, EndCondition& target, const std::string& notice,
            const Options& options, const StopSignals& stop, const timespec& start, MarkFifo* marks = nullptr) {
    Deadline deadline(start, options.durationMs.value_or(0));
    std::vector<EndCondition*> ends{&target};
    if (options.durationMs) ends.push_back(&deadline);
    // The first format has no marks: the FIFO is there all the same, so
    // that writers do not fail, and the marks are counted instead.
    long marksLeftOut = 0;
    std::optional<MarkReader> markReader;
    if (marks)
        ends.push_back(&markReader.emplace(
            *marks, start,
            [&](const ProfileMark& mark) {
                if (options.classic)
                    ++marksLeftOut;
                else
                    document.mark(mark);
            },
            [&source] { return source.endPhase(); }));
    FirstEnd end(ends);
    IntervalPause pause(options.interval, stop, end);
    const LoopEnd loop = sampleUntilEnd(source, document, end, pause, note);
    if (markReader) markReader->drain();
    SampleNotes notes;
    const ProfileEnd exact = source.finish(notes);
    for (const std::string& message : notes) note(message);
    if (marksLeftOut > 0)
        note(std::to_string(marksLeftOut) + (marksLeftOut == 1 ? " mark was" : " marks were") +
             " not written: the first format (--classic) has no marks");
    // The notice stands right before the end line, as it always did, when
    // both go to standard output; the end facts go before it. A failed
    // write of the facts is the end's to report.
    if (loop.why == LoopEnd::Why::Ended && target.due() && !options.quiet) {
        document.endFacts(exact);
        std::printf("%s", notice.c_str());
        std::fflush(stdout);
    }
    if (std::optional<std::string> failure = endDocument(loop, document, exact)) return fail(*failure);
    return loop.why == LoopEnd::Why::Stopped ? 128 + loop.signal : 0;
}

// Runs in the profiler: samples the command's tree until it has ended.
int parent(Command& command, ProfileDocument& document, const ProcRoot& proc, const Options& options,
           const StopSignals& stop, const timespec& start, MemoryCgroup* cgroup, MarkFifo* marks) {
    command.release();

    // The first sample already shows the command, not kelvra's copy.
    if (command.awaitExec() != 0) {
        int status = 0;
        while (waitpid(command.pid(), &status, 0) < 0 && errno == EINTR) {
        }
        if (std::optional<std::string> failure = endDocument({}, document)) return fail(*failure);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
    }

    TreeSampler sampler(proc, command.pid(), start, getpid());
    if (options.noThreadRecords) sampler.leaveOutThreads();
    CommandEnd commandEnd(command.pid(), start, options.untilAdoptedEnd);
    std::optional<long long> limit;
    if (options.memoryLimitKb) limit = *options.memoryLimitKb * 1024LL;
    ExactFigures exact(sampler, proc, cgroup, &commandEnd, limit);
    const int status = profile(exact, document, commandEnd, "Child has finished...", options, stop, start, marks);
    if (status != 0 || !options.commandStatus || !commandEnd.status()) return status;
    return shellStatus(*commandEnd.status());
}

// Samples the tree of a running process until it has ended.
int attach(AttachedProcess& process, ProfileDocument& document, const ProcRoot& proc, const Options& options,
           const StopSignals& stop, const timespec& start) {
    TreeSampler tree(proc, process.pid(), start);
    if (options.noThreadRecords) tree.leaveOutThreads();
    AttachedSamples sampler(tree, process);
    ExactFigures exact(sampler, proc, nullptr, nullptr, std::nullopt);
    const std::string notice = "Process " + std::to_string(process.pid()) + " has finished...";
    return profile(exact, document, process, notice, options, stop, start);
}

// What the names of a run's own cgroup and FIFO directory begin with, before
// kelvra's id. The pid namespace is in it: a kelvra of another namespace,
// where the same id names another process or none, never takes what a live
// kelvra here made for something abandoned.
std::string runPrefix() {
    struct stat ns {};
    return "kelvra-" + (stat("/proc/self/ns/pid", &ns) == 0 ? std::to_string(ns.st_ino) + "-" : std::string());
}

// The command's own memory cgroup, where kelvra may make one; else none,
// and `why` says why not.
std::unique_ptr<MemoryCgroup> commandCgroup(std::string& why) {
    const CgroupLookup own = findOwnMemoryCgroup();
    if (!own.place) {
        why = own.why;
        return nullptr;
    }
    const std::string prefix = runPrefix();
    removeAbandoned(*own.place, prefix);
    auto cgroup = std::make_unique<MemoryCgroup>(*own.place, prefix + std::to_string(getpid()));
    if (cgroup->made()) return cgroup;
    why = cgroup->error();
    return nullptr;
}

// Said once where the run has no cgroup of its own.
void sayNoCgroup(const std::string& why) {
    note("no charged peak (it needs a memory cgroup of the command's own): " + why);
}

// Where the document goes: an open descriptor, its name for messages and
// its format.
struct OutputFile {
    int fd = STDOUT_FILENO;
    std::string name = "standard output";
    Output::Format format = Output::Format::Plain;
};

// Opened once the run can start, so that a refused one leaves the file as it
// was; once the profiled process is known, as the name may hold its id, and
// before the command is let go, so that a bad path costs no run;
// close-on-exec, so that the command never holds it. None, with the reason
// on standard error, if it cannot be opened.
std::optional<OutputFile> openOutput(const Options& options, const RunPlace& place, pid_t pid, std::time_t start) {
    if (!options.outputFile) return OutputFile{};
    OutputFile file;
    file.name = expandOutputName(*options.outputFile, place, pid, start).name;
    file.format = Output::formatFor(file.name);
    file.fd = open(file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd >= 0) return file;
    fail(file.name + ": " + std::strerror(errno));
    return std::nullopt;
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
                std::cout << usageText(program) << '\n' << HELP;
            else
                std::cout << "kelvra " << VERSION << '\n';
            if (!std::cout.flush()) return fail(std::string("standard output: ") + std::strerror(errno));
            return 0;
        case Options::Action::Usage:
            if (!options.usageError.empty()) std::cerr << options.usageError << '\n';
            std::cerr << usageText(program) << std::endl;
            return 1;
        case Options::Action::Run: break;
    }
    for (const std::string& warning : options.warnings) std::fprintf(stderr, "%s\n", warning.c_str());

    keepHeapBetweenSamples();
    // Opened once: every sample's table reads relative to it.
    const ProcRoot proc;
    if (std::optional<std::string> refused = foreignRoot(proc)) return fail(*refused);
    std::optional<AttachedProcess> attached;
    if (options.attach) {
        attached.emplace(proc, *options.attach);
        if (!attached->error().empty()) return fail(attached->error());
    }

    // With SIGCHLD ignored the system would reap the command behind our back.
    signal(SIGCHLD, SIG_DFL);
    const StopSignals stop = blockStopSignals();
    if (stop.fd < 0) return fail(std::string("signalfd: ") + std::strerror(errno));
    // Made once the stop signals wait for the pause, and before the output
    // is opened, so that a refused limit leaves the file as it was; removed
    // when main returns, whatever ends the run.
    std::string noCgroup = "a running process stays in the cgroup it runs in";
    std::unique_ptr<MemoryCgroup> cgroup = attached ? nullptr : commandCgroup(noCgroup);
    if (options.memoryLimitKb) {
        if (!cgroup) return fail("-m needs a memory cgroup of the command's own: " + noCgroup);
        if (std::optional<std::string> refused = cgroup->limit(*options.memoryLimitKb * 1024LL))
            return fail("-m: " + *refused);
    }
    if (!cgroup) sayNoCgroup(noCgroup);
    // The phases' FIFO, for the command to find in its environment.
    std::optional<MarkFifo> marks;
    if (!attached) {
        const char* tmpDir = std::getenv("TMPDIR");
        marks.emplace(tmpDir && *tmpDir ? tmpDir : "/tmp", runPrefix());
        if (!marks->error().empty()) {
            note("no phases: " + marks->error());
            marks.reset();
        } else if (setenv("KELVRA_MARK", marks->path().c_str(), 1) != 0) {
            note(std::string("no phases: KELVRA_MARK: ") + std::strerror(errno));
            marks.reset();
        }
    }
    const RunPlace place = runPlace(hostName(), launcherEnvironment());
    // Taken before the command is forked, so that it never starts before the profile.
    const StartClocks began = profileStartClocks();
    const timespec& start = began.monotonic;
    std::optional<Command> command;
    if (!attached) {
        // Descendants whose parent ends are re-parented to kelvra rather than
        // leaving the tree.
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            note(std::string("descendants that lose their parent leave the profile: ") + std::strerror(errno));
        command.emplace(options.command, stop.original, options.quiet, cgroup.get());
        if (command->pid() < 0) return fail(command->error());
        if (command->cgroupError()) {
            // The command has not run yet: with -m it never does.
            if (options.memoryLimitKb) return fail("-m: " + *command->cgroupError());
            sayNoCgroup(*command->cgroupError());
            cgroup.reset();
        }
    }
    const pid_t mainPid = attached ? attached->pid() : command->pid();
    // Without the go, the forked child ends without running the command.
    const std::optional<OutputFile> file = openOutput(options, place, mainPid, began.wall.tv_sec);
    if (!file) return 1;
    ProfileDocument document(file->fd, file->name, file->format,
                             options.classic ? DocumentMode::Classic : DocumentMode::Current);
    // A reader that went away must not kill kelvra silently: the write
    // reports it instead. Ignored after the fork, so that the command is not.
    signal(SIGPIPE, SIG_IGN);

    // Written before the command may run, so that its output never comes first.
    if (!document.start(documentStart(mainPid, options, place, began.wall))) return fail(document.error());
    if (attached) return attach(*attached, document, proc, options, stop, start);
    const int status =
        parent(*command, document, proc, options, stop, start, cgroup.get(), marks ? &*marks : nullptr);
    if (cgroup)
        if (std::optional<std::string> left = cgroup->remove()) note(*left);
    return status;
}
