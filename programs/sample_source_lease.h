#ifndef SAMPLE_SOURCE_LEASE_H
#define SAMPLE_SOURCE_LEASE_H

// A read lease on the descriptor of roundtrip's input. Where the system
// grants it, no process has the file open for writing or mapped writable,
// and any later open for writing or truncation breaks it: the system says
// so with SIGIO, whose handler notes the break and gives the lease up at
// once, so that the writer waits for nothing. The handler is installed
// before the lease is asked for, and stays until the lease goes: a save,
// which takes over only the signals it finds at their default action, then
// leaves SIGIO to it. A SIGIO that a process sends does what it did before.
//
// One lease at a time: a second one asked for while the first lives is
// refused, as the system's refusals are.
class InputLease {
public:
    // Asks for a lease on fd, which was opened for reading only.
    explicit InputLease(int fd);
    // Gives the lease up, and SIGIO its former action.
    ~InputLease();
    InputLease(const InputLease&) = delete;
    InputLease& operator=(const InputLease&) = delete;

    // Whether the system granted the lease. It refuses where a process has
    // the file open for writing or mapped writable (EAGAIN), where this user
    // neither owns the file nor has CAP_LEASE (EACCES), and on file systems
    // without leases; nor is one asked for where SIGIO is blocked, for a
    // break could then not be answered.
    bool held() const { return held_; }

    // Whether the lease, once held, was broken or taken away since.
    bool broken() const;

private:
    int fd_;
    bool held_ = false;
};

#endif
