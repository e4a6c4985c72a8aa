// A small workload to profile: the process starts a thread and a child
// process, and all three allocate memory in steps, then end together.
//   kelvra-demo [steps] [milliseconds per step]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Allocates `mib` MiB per step and writes to every page, so that it is resident.
void grow(int steps, int stepMs, size_t mib) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < steps; ++i) {
        blocks.push_back(std::make_unique<char[]>(mib << 20));
        std::memset(blocks.back().get(), i + 1, mib << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

// Starts the child process, named "demo-child" from its first moment: it is
// forked from a passing thread of that name, whose name the kernel copies,
// so that no sample ever sees it under the demo's own name.
pid_t startChild(int steps, int stepMs) {
    pid_t child = -1;
    std::thread([&] {
        prctl(PR_SET_NAME, "demo-child");
        child = fork();
        if (child == 0) {
            grow(steps, stepMs, 16);
            _exit(0);
        }
    }).join();
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    int steps = argc > 1 ? std::atoi(argv[1]) : 8;
    int stepMs = argc > 2 ? std::atoi(argv[2]) : 250;

    pid_t child = startChild(steps, stepMs);
    std::thread worker(grow, steps, stepMs, 4);
    grow(steps, stepMs, 8);
    worker.join();
    if (child > 0) waitpid(child, nullptr, 0);
    return child > 0 ? 0 : 1;
}
