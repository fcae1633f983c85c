#ifndef SAVE_PENDING_H
#define SAVE_PENDING_H

#include <csignal>
#include <functional>
#include <string>

// The temporary files of the saves in progress, on one list that
// removePendingTemporaryFiles() walks: from the handlers of the signals that
// end the process, and from code that ends it without returning.

// Blocks, in this thread, the signals that end the process while it lives,
// but those of a fault, which the system does not let wait.
class SignalsBlocked {
public:
    SignalsBlocked();
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t before_;
};

// Once a guard has begun, each signal that ends the process and whose
// action was the default one removes the pending temporary files before it
// ends the process as it would have; so does a fault (SIGBUS, SIGSEGV,
// SIGFPE, SIGILL) that the program ignored, which the system ends it for
// all the same. The handlers are installed by the process's first guard
// and stay, since outside a save they find nothing to remove: a later
// guard looks again only at the fault signals and at those that were left
// alone. Signals ignored or handled elsewhere are left as they are, so are
// ignored fault signals sent by a process, and so is a signal other than a
// fault's whose action the program changes once the handler is installed.
// While a guard lives, its thread takes the fault signals unblocked.
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

private:
    sigset_t before_; // this thread's mask before the fault signals were unblocked
};

struct PendingEntry;

// One temporary file on the list: created under a name in a folder through
// create(), given its final name through rename(), and removed when the
// object goes if it is still there.
class PendingFile {
public:
    PendingFile();
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates name in folder, exclusively, with mode; returns the descriptor
    // open for writing, or -1 with errno set. No cleanup can miss a file so
    // created: it is on the list before any code but this could see it.
    int create(int folder, const std::string& name, mode_t mode);
    // Gives the file its final name through renameFile, which renames the
    // entry from in folder and returns true on success, and takes it off
    // the list once it has that name.
    bool rename(const std::function<bool(int folder, const char* from)>& renameFile);

private:
    PendingEntry* entry_;
};

#endif
