// Each save in progress owns an entry of one list, which a cleanup (the
// handler of a signal that ends the process, or code that ends it without
// returning) walks at any moment. An entry is in one of these states:
//
//   free      no file; no save owns it, and a new save may take it.
//   taken     owned by one save, which has no temporary file under it: none
//             made yet, or the file has its final name or is removed.
//   changing  its owner's thread is creating, renaming or removing the
//             file, with the signals that end the process blocked (but
//             a fault's) and without allocating; changer is that thread.
//             The file may or may not exist: a cleanup in another thread
//             waits for the next state, one in that thread itself (a
//             fault's) removes the name.
//   pending   the file exists under folder/name, and nothing else names it.
//   removing  a cleanup took the entry and removed its file; the process
//             is ending, and the owner never touches the entry again.
//
// The moves:
//
//   (new) -> taken           a save adds an entry when none is free
//   free -> taken            a save takes a free entry (compare-and-swap)
//   taken -> changing        create() begins, once folder and name are set
//   changing -> pending      the file is created
//   changing -> taken        it is not (refused, or a cleanup has begun)
//   pending -> changing      its owner takes it back to rename or remove
//                            it (compare-and-swap, which fails once a
//                            cleanup took it)
//   changing -> taken        renamed to its final name, or removed
//   changing -> pending      the rename failed: the file is still there
//   pending -> removing      a cleanup takes it (compare-and-swap)
//   taken -> free            its save ends
//
// An entry is never freed, so that a walk never reads freed memory; only
// the state moves publish folder and name. Once a cleanup has begun
// (ending), no file is created: a creation checks it after its entry is
// changing, so that a cleanup either sees the entry changing and waits, or
// began before and is seen.

#include "pending.h"

#include "durable_save.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

struct PendingEntry {
    enum State { kFree, kTaken, kChanging, kPending, kRemoving };
    std::atomic<int> state{kTaken};
    std::atomic<pid_t> changer{0}; // the thread that creates or renames the file
    int folder = -1;
    char name[NAME_MAX + 1] = {};
    PendingEntry* next = nullptr;
};

namespace {

std::atomic<PendingEntry*> entries{nullptr};

// Set by the first cleanup, which ends the process: no file is created after.
std::atomic<bool> ending{false};

// Moves a pending entry to changing, for the thread that owns it; false
// where a cleanup has taken it.
bool takeBack(PendingEntry* entry)
{
    entry->changer.store(gettid());
    int pending = PendingEntry::kPending;
    return entry->state.compare_exchange_strong(pending, PendingEntry::kChanging);
}

// Signals whose default action ends the process, and that can be caught:
// all but SIGKILL and SIGSTOP, and those that stop, continue or are ignored.
bool endsTheProcess(int sig)
{
    switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGCONT: case SIGCHLD: case SIGURG: case SIGWINCH:
        return false;
    default:
        return true;
    }
}

// The signals for which which(sig) holds.
sigset_t signalsWhere(bool (*which)(int))
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig)
        if (which(sig))
            sigaddset(&set, sig);
    return set;
}

sigset_t endingSignals()
{
    return signalsWhere(endsTheProcess);
}

// The signals of a fault, which the system sends to the thread at fault
// even where the program ignores or blocks them, and then ends it.
bool isFault(int sig)
{
    return sig == SIGBUS || sig == SIGSEGV || sig == SIGFPE || sig == SIGILL;
}


// The signals whose handler the guards installed, and how many guards live;
// of those, the faults that the program ignored before.
std::mutex guardLock;
int guards = 0;
sigset_t caught;
sigset_t ignoredFaults;

void removeAndEnd(int sig, siginfo_t* info, void*)
{
    // An ignored fault signal that another process sent stays ignored.
    if (sigismember(&ignoredFaults, sig) == 1 && info != nullptr && info->si_code <= 0)
        return;
    removePendingTemporaryFiles();
    signal(sig, SIG_DFL);
    // A signal that cannot be queued again (a real-time one beyond the
    // limit of pending signals) still ends the process.
    if (raise(sig) != 0)
        _exit(128 + sig);
}

} // namespace

void removePendingTemporaryFiles()
{
    ending.store(true);
    for (PendingEntry* entry = entries.load(); entry != nullptr; entry = entry->next) {
        for (;;) {
            int state = entry->state.load();
            if (state == PendingEntry::kChanging && entry->changer.load() == gettid()) {
                // This thread was creating, renaming or removing the file:
                // whatever it made is removed.
                unlinkat(entry->folder, entry->name, 0);
                break;
            }
            // Another thread changes it with these signals blocked and
            // without allocating: it is done in a moment.
            if (state == PendingEntry::kChanging)
                continue;
            if (state != PendingEntry::kPending)
                break;
            if (entry->state.compare_exchange_strong(state, PendingEntry::kRemoving)) {
                unlinkat(entry->folder, entry->name, 0);
                break;
            }
        }
    }
}

SignalsBlocked::SignalsBlocked()
{
    // A fault's signal is never blocked: the system would end the process
    // at once, without the cleanup.
    sigset_t set = endingSignals();
    for (int sig = 1; sig < NSIG; ++sig)
        if (isFault(sig))
            sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

SignalGuard::SignalGuard()
{
    // A fault whose signal the thread inherited blocked ends the process
    // without its handler: the saving thread, and the threads it starts,
    // take them unblocked while the guard lives.
    const sigset_t faults = signalsWhere(isFault);
    pthread_sigmask(SIG_UNBLOCK, &faults, &before_);
    const std::lock_guard<std::mutex> lock(guardLock);
    if (guards++ > 0)
        return;
    struct sigaction action = {};
    action.sa_sigaction = removeAndEnd;
    action.sa_mask = endingSignals();
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&caught);
    sigemptyset(&ignoredFaults);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (!endsTheProcess(sig) || sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0)
            continue;
        // A fault ends the process whatever its disposition, ignored too.
        const bool ignoredFault = isFault(sig) && old.sa_handler == SIG_IGN;
        if (old.sa_handler != SIG_DFL && !ignoredFault)
            continue;
        if (ignoredFault)
            sigaddset(&ignoredFaults, sig);
        if (sigaction(sig, &action, nullptr) == 0)
            sigaddset(&caught, sig);
    }
}

SignalGuard::~SignalGuard()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig = 1; sig < NSIG; ++sig)
        if (isFault(sig) && sigismember(&before_, sig) == 1)
            sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const std::lock_guard<std::mutex> lock(guardLock);
    if (--guards > 0)
        return;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&caught, sig) == 1)
            signal(sig, sigismember(&ignoredFaults, sig) == 1 ? SIG_IGN : SIG_DFL);
}

PendingFile::PendingFile()
{
    for (entry_ = entries.load(); entry_ != nullptr; entry_ = entry_->next) {
        int expected = PendingEntry::kFree;
        if (entry_->state.compare_exchange_strong(expected, PendingEntry::kTaken))
            return;
    }
    entry_ = new PendingEntry;
    entry_->next = entries.load();
    while (!entries.compare_exchange_weak(entry_->next, entry_)) {
    }
}

PendingFile::~PendingFile()
{
    const SignalsBlocked blocked;
    if (takeBack(entry_)) {
        unlinkat(entry_->folder, entry_->name, 0);
        entry_->state.store(PendingEntry::kTaken);
    }
    // An entry that a cleanup took stays its own until the process ends.
    int taken = PendingEntry::kTaken;
    entry_->state.compare_exchange_strong(taken, PendingEntry::kFree);
}

int PendingFile::create(int folder, const std::string& name, mode_t mode)
{
    if (name.size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const SignalsBlocked blocked;
    std::memcpy(entry_->name, name.c_str(), name.size() + 1);
    entry_->folder = folder;
    entry_->changer.store(gettid());
    entry_->state.store(PendingEntry::kChanging);
    // A cleanup that began before this store has set ending; one that
    // begins after it finds the entry changing and waits for it.
    const int fd = ending.load() ? (errno = ECANCELED, -1)
                                 : openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    const int error = errno;
    entry_->state.store(fd >= 0 ? PendingEntry::kPending : PendingEntry::kTaken);
    errno = error;
    return fd;
}

bool PendingFile::rename(const std::function<bool(int folder, const char* from)>& renameFile)
{
    const SignalsBlocked blocked;
    if (!takeBack(entry_)) {
        errno = ECANCELED; // the process is ending
        return false;
    }
    const bool renamed = renameFile(entry_->folder, entry_->name);
    const int error = errno;
    entry_->state.store(renamed ? PendingEntry::kTaken : PendingEntry::kPending);
    errno = error;
    return renamed;
}
