// A small process tree that holds still, for tests that read live figures:
// this process with one more thread, and one child. It writes the child's id
// to the file descriptor named by its argument and ends once the child has
// been ended (by its id), or after 60 seconds.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    alarm(60);
    std::atomic<bool> started = false;
    std::thread([&started] {
        started = true;
        pause();
    }).detach();
    while (!started) std::this_thread::yield();
    pid_t child = fork();
    if (child == 0) {
        alarm(60);
        pause();
        _exit(0);
    }
    if (write(std::atoi(argv[1]), &child, sizeof child) != static_cast<ssize_t>(sizeof child)) return 1;
    waitpid(child, nullptr, 0);
    return 0;
}
