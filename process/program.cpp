#include "program.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "durable_save.h"
#include "failures.h"

namespace {

// Running out of memory ends the program: nothing is half-written, and the
// error line is written without allocating.
void outOfMemory()
{
    // Threads that run out together print one line: the first ends the
    // process, the others wait for that.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            pause();
    removePendingTemporaryFiles();
    reportFailure(Failure::memory);
    _exit(1);
}

// The stack the programs need, with room to spare: they were measured to
// need 17 KiB, roundtrip's threads included, whose stacks the C library
// sizes from the same limit.
const rlim_t kStackNeeded = 64 << 10;

} // namespace

void startProgram()
{
    // Each open takes the lowest free number, which is the closed one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            reportFailure(Failure::devNull);
            _exit(1);
        }
    }
    // A stack too small would end the program by SIGSEGV, without a line.
    rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < kStackNeeded) {
        reportFailure(Failure::memory);
        _exit(1);
    }
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(outOfMemory);
}

int finishProgram(int status)
{
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    // Some file systems report a failed write only when the file is closed,
    // as NFS does. Nothing is printed after this, and the descriptor is
    // closed under the stream, whose buffer is empty.
    const bool closed = close(STDOUT_FILENO) == 0;
    if (!written || !closed) {
        reportFailure(Failure::console);
        return 1;
    }
    return status;
}
