#include "sample_source_lease.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <pthread.h>

#include "durable_save.h"

namespace {

// The lease's descriptor while one is held, and whether it was broken.
std::atomic<int> leasedFd{-1};
std::atomic<bool> leaseBroken{false};
struct sigaction before;

void onSigio(int sig, siginfo_t* info, void* context)
{
    // The system's own signal (the lease is broken, or the signal could not
    // be queued with its details): the lease goes at once.
    if (info != nullptr && info->si_code > 0) {
        const int fd = leasedFd.load();
        if (fd >= 0) {
            const int error = errno; // the interrupted code's
            leaseBroken.store(true);
            fcntl(fd, F_SETLEASE, F_UNLCK);
            errno = error;
        }
        return;
    }
    // One that a process sent does what it did before the lease: by
    // default it ends the process, as a save's cleanup would.
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        before.sa_sigaction(sig, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN)
        return;
    if (before.sa_handler != SIG_DFL) {
        before.sa_handler(sig);
        return;
    }
    removePendingTemporaryFiles();
    signal(sig, SIG_DFL);
    raise(sig);
}

bool sigioBlocked()
{
    sigset_t mask;
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, SIGIO) == 1;
}

} // namespace

InputLease::InputLease(int fd) : fd_(fd)
{
    int none = -1;
    if (fd < 0 || sigioBlocked() || !leasedFd.compare_exchange_strong(none, fd))
        return;
    leaseBroken.store(false);
    struct sigaction action = {};
    action.sa_sigaction = onSigio;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGIO, &action, &before) != 0) {
        leasedFd.store(-1);
        return;
    }
    // SIGIO named, rather than left to the default, brings the descriptor
    // and a code that no process can send.
    held_ = fcntl(fd, F_SETSIG, SIGIO) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (!held_) {
        leasedFd.store(-1);
        sigaction(SIGIO, &before, nullptr);
    }
}

InputLease::~InputLease()
{
    if (!held_)
        return;
    fcntl(fd_, F_SETLEASE, F_UNLCK);
    leasedFd.store(-1);
    sigaction(SIGIO, &before, nullptr);
}

bool InputLease::broken() const
{
    return held_ && (leaseBroken.load() || fcntl(fd_, F_GETLEASE) != F_RDLCK);
}
