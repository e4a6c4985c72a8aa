/* Preloaded into kelvra by a test to make its fork fail. */
#include <errno.h>
#include <unistd.h>

pid_t fork(void) {
    errno = EAGAIN;
    return -1;
}
