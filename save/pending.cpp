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

const sigset_t& endingSignals()
{
    static const sigset_t set = signalsWhere(endsTheProcess);
    return set;
}

// The signals of a fault, which the system sends to the thread at fault
// even where the program ignores or blocks them, and then ends it.
bool isFault(int sig)
{
    return sig == SIGBUS || sig == SIGSEGV || sig == SIGFPE || sig == SIGILL;
}

const sigset_t& faultSignals()
{
    static const sigset_t set = signalsWhere(isFault);
    return set;
}

// The ending signals that may wait while a file is created, renamed or
// removed: all but a fault's, which the system does not let wait.
bool mayWait(int sig)
{
    return endsTheProcess(sig) && !isFault(sig);
}

const sigset_t& signalsThatMayWait()
{
    static const sigset_t set = signalsWhere(mayWait);
    return set;
}


// The fault signals that the program ignored at the last look, whose
// handler was installed for the faults of the process's own making.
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

// The ending signals whose action was neither the default one nor an
// ignored fault's, nor the handler, at the last look: those left to the
// program. And the process that looked: a child forked since inherits the
// handlers and this state, but may have changed any action before its
// first save.
std::mutex takeOverLock;
sigset_t leftAlone;
pid_t lookedBy = 0;

// Installs the handler for each signal of which that ends the process and
// whose action is the default one, and for each fault signal that the
// program ignores; those whose action is the handler already stay so, and
// the others are left alone, for the next look.
void takeOver(const sigset_t& which)
{
    struct sigaction action = {};
    action.sa_sigaction = removeAndEnd;
    action.sa_mask = endingSignals();
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old;
        if (sigismember(&which, sig) != 1 || sigaction(sig, nullptr, &old) != 0)
            continue;
        const bool withInfo = (old.sa_flags & SA_SIGINFO) != 0;
        if (withInfo && old.sa_sigaction == removeAndEnd) {
            sigdelset(&leftAlone, sig);
            continue;
        }
        // A fault ends the process whatever its disposition, ignored too.
        const bool ignoredFault = isFault(sig) && !withInfo && old.sa_handler == SIG_IGN;
        if (!ignoredFault && (withInfo || old.sa_handler != SIG_DFL)) {
            sigaddset(&leftAlone, sig);
            continue;
        }
        if (ignoredFault)
            sigaddset(&ignoredFaults, sig);
        else
            sigdelset(&ignoredFaults, sig);
        if (sigaction(sig, &action, nullptr) == 0)
            sigdelset(&leftAlone, sig);
        else
            sigaddset(&leftAlone, sig);
    }
}

// The first save of a process looks at every signal that ends it, and
// installs the handler wherever it may; the handler stays, since outside a
// save it finds no file to remove and ends the process as the default
// action would, so that a signal whose action the program changes later is
// the program's. Each later save looks again only at the signals left
// alone before, which the program may have given back their default action
// since, and at the fault signals, whose handler the program may have
// replaced by the default or ignored action, which end the process without
// a cleanup.
void takeOverSignals()
{
    const std::lock_guard<std::mutex> lock(takeOverLock);
    const pid_t self = getpid();
    if (lookedBy != self) {
        lookedBy = self;
        sigemptyset(&leftAlone);
        takeOver(endingSignals());
        return;
    }
    sigset_t again;
    sigorset(&again, &leftAlone, &faultSignals());
    takeOver(again);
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
    pthread_sigmask(SIG_BLOCK, &signalsThatMayWait(), &before_);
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
    pthread_sigmask(SIG_UNBLOCK, &faultSignals(), &before_);
    takeOverSignals();
}

SignalGuard::~SignalGuard()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    bool any = false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (isFault(sig) && sigismember(&before_, sig) == 1) {
            sigaddset(&blocked, sig);
            any = true;
        }
    if (any)
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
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
