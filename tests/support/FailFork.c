/* Preloaded into kelvra by a test to make its fork fail, whichever way it forks. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

pid_t fork(void) {
    errno = EAGAIN;
    return -1;
}

long syscall(long number, ...) {
    if (number == SYS_clone3) {
        errno = EAGAIN;
        return -1;
    }
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(args, long);
    va_end(args);
    long (*next)(long, ...);
    *(void**)&next = dlsym(RTLD_NEXT, "syscall"); /* the conversion that POSIX allows */
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
