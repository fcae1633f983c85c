#ifndef SUPPORT_CHILD_H
#define SUPPORT_CHILD_H

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/types.h>

// Child processes for tests: a body or a program run in a fresh process,
// with limits, closed descriptors or capabilities dropped, and everything it
// printed.

// What a child process left: its exit status (or 128 + the signal that
// ended it) and everything it wrote to standard output and standard error.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

// A system call that fails with error instead of running, where its first
// argument is firstArgument and its third thirdArgument, or whatever each
// is when it is negative.
struct RefusedCall {
    long number;
    int error;
    long firstArgument = -1;
    long thirdArgument = -1;
};

// Makes each call fail with its error in this process and in what it
// executes, from now on, as ChildOptions::refusedCalls does from a child's
// start; false where the system refuses the filter.
bool refuseCalls(const std::vector<RefusedCall>& calls);

struct ChildOptions {
    long long fileSizeLimit = -1; // RLIMIT_FSIZE in bytes, none when negative
    long long memoryLimit = -1;   // RLIMIT_AS in bytes, none when negative
    long long stackLimit = -1;    // RLIMIT_STACK in bytes, the test's when negative
    // Drops the capabilities that let root ignore permission bits, for the
    // child and what it executes, so that the bits count as for any user.
    bool permissionsCount = false;
    int umask = -1;               // the child's umask, the test's when negative
    std::vector<int> closed;      // standard descriptors closed in the child
    std::string output;           // a file to open as standard output, instead of a pipe
    long long descriptorLimit = -1;    // RLIMIT_NOFILE, none when negative
    long long pendingSignalLimit = -1; // RLIMIT_SIGPENDING, none when negative
    std::vector<int> cpus;             // the processors the child may run on, the test's when empty
    // Files bound over other files, (file, over), in a mount namespace of
    // the child's own: only root can.
    std::vector<std::pair<std::string, std::string>> bindMounts;
    // Calls that fail in the child and in what it executes.
    std::vector<RefusedCall> refusedCalls;
    // /proc hidden, in a mount namespace of the child's own, behind an empty
    // file system that holds these files alone, (path under /proc, bytes),
    // as where /proc is not mounted: only root can.
    bool procHidden = false;
    std::vector<std::pair<std::string, std::string>> procFiles;
};

// The processors this process may run on, in increasing order.
std::vector<int> allowedProcessors();

// The exit status of a child that could not bind its files.
const int kCannotMount = 123;

// The exit status of a child that could not drop its capabilities.
const int kCannotDropPrivileges = 124;
const char kCannotDropPrivilegesReason[] =
    "running as root without the capability to drop capabilities (CAP_SETPCAP), so permission bits do not count";

// Another user than the one running the tests, who owns what a test gives
// it with chown: only root can.
const uid_t kOtherUser = 65534;

// Makes this process the given user for good, with the given group and
// supplementary groups: it keeps no capability, so that permission bits
// count for it. Only root can; false where the system refuses.
bool becomeUser(uid_t user, gid_t group, const std::vector<gid_t>& groups = {});

// Runs body in a forked child whose working folder is dir; its return value
// is the child's exit status.
ChildResult runInChild(const std::string& dir, const std::function<int()>& body,
                       ChildOptions options = {});

// Runs an executable, with no arguments, in the same way, with every signal
// at its default action and none blocked.
ChildResult runProgram(const std::string& dir, const std::string& executable,
                       ChildOptions options = {});

// A child that runs body in dir, and stops where body calls the pause it is
// given: the test waits for that, looks or acts, and lets it go on.
class PausingChild {
public:
    using Pause = std::function<void()>;
    PausingChild(const std::string& dir, const std::function<int(const Pause& pause)>& body,
                 ChildOptions options = {});
    ~PausingChild();
    PausingChild(const PausingChild&) = delete;
    PausingChild& operator=(const PausingChild&) = delete;

    // Waits until the child pauses; false when it ended first.
    bool waitForPause();
    void resume();
    void signal(int sig) const;
    // Waits until a signal stops the child; false when it ended instead.
    bool waitForStop();
    pid_t pid() const { return pid_; }
    // Lets the child go on through every pause to its end, and waits for it.
    ChildResult finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int paused_ = -1; // the child writes a byte here at each pause
    int go_ = -1;     // the test writes a byte here to let it go on
};

// A program held inside its save, with its temporary file there, until the
// test signals it, closes its standard output or lets it go on. Held by
// its output, it has a standard output that takes only `room` bytes before
// it blocks at its next flush: started with room 0, a program that prints
// during its save is held there. Held at its first sync, it waits in the
// first fsync it makes, which a save makes once its temporary file holds
// every byte: any program that saves is held there, whatever it prints
// (needs Need::syscallHold, prerequisites.h).
class HeldProgram {
public:
    HeldProgram(const std::string& dir, const std::string& executable, std::size_t room);
    struct AtFirstSync {};
    HeldProgram(const std::string& dir, const std::string& executable, AtFirstSync);
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Waits until the temporary file of a save appears in folder; held at
    // its first sync, until the program is there.
    bool waitForTemporaryFile(const std::string& folder);
    void signal(int sig) const;
    // The reader of standard output goes away, as after `| head -c1`.
    void closeOutput();
    // Reads standard output and standard error to their end and waits for
    // the program; out holds what it printed after the bytes that filled it.
    ChildResult finish();

private:
    pid_t pid_ = -1;
    std::size_t filler_ = 0;
    int out_ = -1;
    int err_ = -1;
    int listener_ = -1;      // held at its first sync: the filter's notifications
    unsigned long long held_ = 0; // the notification of the held call, 0 for none
};

// Whether a child can install a filter that hands its calls of fsync to the
// test; 0 when it can, otherwise the errno that says why not.
int syscallHoldError();

// A system call to hold: its number, and where argument is not negative, the
// value that argument must have in the bits of mask (of its lower 32 bits).
struct HeldCall {
    long number;
    int argument = -1;
    unsigned mask = 0xFFFFFFFF;
    unsigned value = 0;
};

// A child that runs body in dir, set up as options say, in which every call
// that matches one of calls waits before it runs until the test lets it go:
// the test acts at that very moment, then lets it go. A signal that the
// child does not block ends the wait; the call is then made again, and held
// again, once the handler returns (needs Need::syscallHold).
class HoldingChild {
public:
    HoldingChild(const std::string& dir, const std::function<int()>& body, const std::vector<HeldCall>& calls,
                 ChildOptions options = {});
    ~HoldingChild();
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    // Waits up to a minute for the next held call; false when the child
    // ended first or the time passed.
    bool waitForCall();
    // The call waiting goes on.
    void letGo();
    // This call and every later one go on, from another thread.
    void letAllGo();
    void signal(int sig) const;
    pid_t pid() const { return pid_; }
    // Lets every call go to the child's end, and waits for it.
    ChildResult finish();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int listener_ = -1;
    unsigned long long held_ = 0;
    std::thread answering_;
};

// The test's thread runs on the given processors while the object lives,
// and so do the children it starts meanwhile.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cpus);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    cpu_set_t before_;
};

#endif
