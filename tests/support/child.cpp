/*
 * Forks children that run a function or a program, and collects what they print and how they end.
 * startChild puts both standard streams on pipes, prepareChild applies the options inside the
 * child, where a failure becomes an exit status, and the parent drains the pipes before it waits.
 * Three classes keep a child within a test's reach midway, through a full output pipe, a pair of
 * byte pipes, or a seccomp listener passed over a socket. Their finish sets the pid and the pipes
 * it used up to -1, so the destructors kill and close just what is left.
 */
#include "child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <thread>

#include <cstddef>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// Asks the kernel for the calling thread's affinity mask and lists its set bits; the list is empty
// when the call fails.
std::vector<int> allowedProcessors()
{
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

namespace {

// Reads both pipes to their end, whichever the child fills first; a pipe
// already closed is -1.
void drain(int outFd, int errFd, ChildResult* result)
{
    // poll skips an entry whose descriptor is negative and leaves its revents at 0, so a stream
    // that is closed stays in the array without being read.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = (outFd >= 0) + (errFd >= 0);
    while (open > 0) {
        // No time limit: this waits as long as some process holds a write end, which may be a
        // descendant of the child.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                // End of file and a read error are handled alike: the pipe is closed here, so
                // callers must not close it again, and -1 takes it out of the next poll.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

// Keeps the capabilities of root from counting, also in what the child
// executes: with SECBIT_NOROOT, executing a program gives root none.
bool dropCapabilities()
{
    // The secure bits come first because setting them needs CAP_SETPCAP, which the capset below
    // takes away. Another user than root gains no capabilities by executing a plain program, so
    // the step is skipped there.
    if (geteuid() == 0 && prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
        return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits each 64-bit capability set over two structs, hence the array; all zeros
    // clears the effective, permitted and inheritable sets.
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// Sets the soft and the hard limit alike, so that an unprivileged child cannot raise it again. It
// runs in the child: a refusal ends it with 126, which the test sees as its status.
void setLimit(int resource, long long bytes)
{
    if (bytes < 0)
        return;
    rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    limit.rlim_max = static_cast<rlim_t>(bytes);
    if (setrlimit(resource, &limit) != 0)
        _exit(126);
}

// Whether this child hid /proc, which the leak check reads.
bool procHiddenHere = false;

// Makes the child's mounts its own, once.
bool ownMounts()
{
    // Remembered per process, so that bindFiles and hideProc share one namespace. The mounts are
    // made private at once, recursively, since a mount made under shared propagation would also
    // show up in the test's own namespace.
    static bool own = false;
    own = own || (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    return own;
}

// Binds in the order given and stops at the first failure, with the earlier binds left in place;
// the caller then ends the child, and its namespace goes with it. An empty list needs no
// namespace, and so no privilege.
bool bindFiles(const std::vector<std::pair<std::string, std::string>>& mounts)
{
    if (mounts.empty())
        return true;
    if (!ownMounts())
        return false;
    for (const auto& [file, over] : mounts)
        if (mount(file.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    return true;
}

// Mounts an empty tmpfs over /proc and writes the given files into it, creating their folders
// first.
bool hideProc(const std::vector<std::pair<std::string, std::string>>& files)
{
    if (!ownMounts() || mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        return false;
    procHiddenHere = true;
    for (const auto& [path, bytes] : files) {
        const std::string full = "/proc/" + path;
        // Starts at 6, just past "/proc/", and makes each folder on the way: for self/status the
        // slash at 10 gives mkdir of /proc/self, and no further slash is found. The result of
        // mkdir is ignored because two files may share a folder.
        for (std::size_t slash = full.find('/', 6); slash != std::string::npos; slash = full.find('/', slash + 1))
            mkdir(full.substr(0, slash).c_str(), 0755);
        writeFile(full, bytes);
    }
    return true;
}

} // namespace

// Builds one BPF program, run by the kernel at each system call: a check of the architecture, then
// a block of tests per refused call, then a final allow. The first block that matches decides, so
// of two entries for the same call the earlier one wins.
bool refuseCalls(const std::vector<RefusedCall>& calls)
{
    if (calls.empty())
        return true;
    // Call numbers mean something else on another architecture, so a call that is not x86-64 jumps
    // nowhere and meets the allow; an x86-64 one skips that allow.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const RefusedCall& call : calls) {
        const auto number = static_cast<unsigned>(call.number);
        // The errno travels in the low 16 bits of the filter's return value, which the mask keeps
        // apart from the action.
        const auto refuse = SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.error) & SECCOMP_RET_DATA);
        // Each test that fails jumps past the refusal.
        std::vector<std::pair<std::size_t, unsigned>> tests = {{offsetof(seccomp_data, nr), number}};
        // The filter loads 32 bits at a time, so just the lower half of the 64-bit argument is
        // compared.
        if (call.firstArgument >= 0)
            tests.push_back({offsetof(seccomp_data, args[0]), static_cast<unsigned>(call.firstArgument)});
        if (call.thirdArgument >= 0)
            tests.push_back({offsetof(seccomp_data, args[2]), static_cast<unsigned>(call.thirdArgument)});
        for (std::size_t i = 0; i < tests.size(); ++i) {
            // Each test is two instructions, a load and a jump, and one refusal follows the last.
            // With three tests the distances are 5, 3 and 1: after the first jump come two more
            // tests, 4 instructions, and the refusal.
            const auto past = static_cast<unsigned char>(2 * (tests.size() - i) - 1);
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(tests[i].first)));
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, tests[i].second, 0, past));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without CAP_SYS_ADMIN the kernel takes a filter only from a process that has given up
    // gaining privileges, so this flag must be set first. Both the flag and the filter outlast an
    // exec.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Groups go first, while the process still has the privilege to change them; giving up the user
// first would make both group calls fail. Setting the real, effective and saved ids leaves no id
// of root to return to. A failure partway leaves the earlier steps done.
bool becomeUser(uid_t user, gid_t group, const std::vector<gid_t>& groups)
{
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(group, group, group) == 0 &&
           setresuid(user, user, user) == 0;
}

namespace {

// Every signal at its default action and none blocked, as a program started
// from a plain shell has them.
void defaultSignals()
{
    // An exec resets handlers but keeps ignored signals ignored and the mask as it was, so both
    // are undone here. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Ends the child without the exit handlers and static destructors it inherited from the test
// process. _exit flushes nothing, so both kinds of stream are flushed by hand first, or output
// still in a buffer would be lost.
[[noreturn]] void finishChild(int status)
{
    std::cout.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // Taking the tmpfs away uncovers the real /proc again, before the check below needs it.
    if (procHiddenHere)
        umount2("/proc", MNT_DETACH);
    // _exit skips the leak check that a normal exit runs.
    __lsan_do_leak_check();
#endif
    _exit(status);
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, and SIGKILL,
// signal 9, gives 137. The wait status must be of a child that has ended, not of one that is
// stopped.
int statusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Close-on-exec keeps the original ends out of executed programs; the copies that dup2 makes as
// standard streams lose the flag and stay open.
void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::abort();
    }
}

// A pair of connected stream sockets, the held child's line to the test.
void makeSocketPair(int fds[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
}

// Forks a child whose standard output and standard error are the write
// ends of out and err, and which exits with what body returns. The parent
// keeps the read ends, in out[0] and err[0].
pid_t startChild(int out[2], int err[2], const std::function<int()>& body)
{
    // Text still in a buffer would be copied by fork and come out a second time, in the child's
    // pipe.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The child must not keep the read ends: while it held one, a write after the test closed
        // its own end would not fail as for a vanished reader.
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        finishChild(body());
    }
    // With a write end still open in the parent, drain would not see the end of the stream.
    close(out[1]);
    close(err[1]);
    return pid;
}

// What a child that runs a program does: executes it with no arguments.
int execute(const std::string& executable)
{
    // execl returns only on failure, so 127 means the program did not start; the reason goes to
    // the child's standard error.
    defaultSignals();
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    std::perror("execl");
    return 127;
}

} // namespace

namespace {

// Sets the child up as options say, in dir; exits where it cannot.
void prepareChild(const std::string& dir, const ChildOptions& options)
{
    // Opened before the chdir, so a relative path counts from the test's folder. The file must
    // exist and is not truncated. It takes the place of the pipe, so the result's out stays empty.
    if (!options.output.empty()) {
        const int fd = open(options.output.c_str(), O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
            _exit(125);
        close(fd);
    }
    // Mounting needs root's capabilities, so it comes before they are dropped.
    if (!bindFiles(options.bindMounts) || (options.procHidden && !hideProc(options.procFiles)))
        _exit(kCannotMount);
    if (options.permissionsCount && !dropCapabilities())
        _exit(kCannotDropPrivileges);
    // After the drop, so that permission bits already count for entering dir.
    if (chdir(dir.c_str()) != 0)
        _exit(125);
    if (options.umask >= 0)
        umask(static_cast<mode_t>(options.umask));
    setLimit(RLIMIT_FSIZE, options.fileSizeLimit);
    setLimit(RLIMIT_AS, options.memoryLimit);
    setLimit(RLIMIT_STACK, options.stackLimit);
    setLimit(RLIMIT_NOFILE, options.descriptorLimit);
    setLimit(RLIMIT_SIGPENDING, options.pendingSignalLimit);
    if (!options.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : options.cpus)
            CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(126);
    }
    // Comes after the output file is in place, so a closed 1 wins over options.output.
    for (int fd : options.closed)
        close(fd);
    // The filter comes last, since a refused call could otherwise be one that the setup above
    // makes itself.
    if (!refuseCalls(options.refusedCalls))
        _exit(126);
}

// Drains first and waits second: a child that prints more than a pipe holds blocks until someone
// reads, and would not end while the parent just waited. drain closes both descriptors.
ChildResult waitForChild(pid_t pid, int out, int err)
{
    ChildResult result;
    drain(out, err, &result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = statusOf(status);
    return result;
}

} // namespace

// The lambda may refer to the caller's variables, because the forked child has its own copy of the
// whole stack. Setup failures come back as the child's status, so a body that returns 123 to 126
// looks the same.
ChildResult runInChild(const std::string& dir, const std::function<int()>& body, ChildOptions options)
{
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    const pid_t pid = startChild(outPipe, errPipe, [&] {
        prepareChild(dir, options);
        return body();
    });
    return waitForChild(pid, outPipe[0], errPipe[0]);
}

ChildResult runProgram(const std::string& dir, const std::string& executable, ChildOptions options)
{
    return runInChild(dir, [&] { return execute(executable); }, options);
}

namespace {

// Ends a child that a test left running, and closes what it kept of it.
void killChild(pid_t pid, std::initializer_list<int> fds)
{
    // A pid of -1 must not reach kill, which would take it as every process the caller may signal.
    // waitpid then reaps the child, so that no zombie stays behind.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
}

} // namespace

// Fills the output pipe before the program starts, so that its own output blocks after room bytes.
HeldProgram::HeldProgram(const std::string& dir, const std::string& executable, std::size_t room)
{
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    // A pipe of one page takes small writes into that page until it is full;
    // the filler leaves room bytes of it.
    const int size = fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
    if (size < 0 || static_cast<std::size_t>(size) < room) {
        std::perror("F_SETPIPE_SZ");
        std::abort();
    }
    // The kernel may round the size up to its page size, so the filler follows the size it
    // reports: 4096 with room 100 gives 3996 bytes. The check above keeps the subtraction from
    // wrapping round.
    const std::string filler(static_cast<std::size_t>(size) - room, '.');
    if (::write(outPipe[1], filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
        std::perror("write");
        std::abort();
    }
    filler_ = filler.size();
    pid_ = startChild(outPipe, errPipe, [&] { return chdir(dir.c_str()) == 0 ? execute(executable) : 125; });
    out_ = outPipe[0];
    err_ = errPipe[0];
}

// After finish just listener_ may still be open; without finish, the program is killed here.
HeldProgram::~HeldProgram()
{
    killChild(pid_, {out_, err_, listener_});
}

namespace {

// Installs a filter that hands every fsync of this process to a supervisor,
// and returns the filter's descriptor for it, or -1 with errno.
int holdEverySync()
{
    // For an x86-64 fsync the last jump falls through to the notification; any other call skips it
    // and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    // The seccomp call is made directly because prctl cannot return a listener descriptor.
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Lets a held call go on as if no filter were there; false when the call is
// no longer waiting (the program was signalled or has ended).
bool letGo(int listener, unsigned long long id)
{
    // The response must be zero in its error and value when the continue flag is set, or the
    // kernel rejects it.
    seccomp_notif_resp response = {};
    response.id = id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
}

// Installs a filter that hands each call that matches one of calls to a
// supervisor, and returns the filter's descriptor for it, or -1 with errno.
int holdCalls(const std::vector<HeldCall>& calls)
{
    // Like refuseCalls, but a match notifies the listener. An empty list still installs a filter,
    // which allows everything, and gives a listener.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const HeldCall& call : calls) {
        // The number is loaded anew for each entry, as the block before may have left a masked
        // argument in the accumulator.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (call.argument < 0) {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 1));
        } else {
            // A different number skips the 4 instructions of this block that remain: load, mask,
            // compare and notify.
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.number), 0, 4));
            // Arguments are 8 bytes each with the lower half first: they begin at offset 16, so
            // argument 1 is read at 24. The mask is applied before the comparison, so value must
            // lie within it: 0x241 under mask 3 leaves 1.
            filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                      static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * call.argument)));
            filter.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, call.mask));
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 1));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Waits up to a minute for the next held call; its id, or 0 when none came
// (the program has ended, or the time passed).
unsigned long long nextHeldCall(int listener)
{
    // Once no process uses the filter any more, poll reports a hang-up without POLLIN, which gives
    // 0 here.
    pollfd fd = {listener, POLLIN, 0};
    if (poll(&fd, 1, 60000) != 1 || (fd.revents & POLLIN) == 0)
        return 0;
    // The kernel wants this struct zeroed before it fills it in.
    seccomp_notif notification = {};
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0 ? notification.id : 0;
}

// Passes an open descriptor to the other process as ancillary data; the receiver gets its own
// descriptor for the same open file, so the sender may close this one afterwards.
void sendDescriptor(int socket, int fd)
{
    // A stream socket carries ancillary data only along with at least one byte of ordinary data.
    char data = 'f';
    iovec part = {&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the padding at the end that CMSG_SPACE includes: 20 against 24 bytes for
    // one int on x86-64.
    header->cmsg_len = CMSG_LEN(sizeof fd);
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (sendmsg(socket, &message, 0) != 1)
        _exit(125);
}

// The counterpart of sendDescriptor. Gives -1 when the child ended without sending, which shows as
// a read of 0 bytes once no copy of the other end is open.
int receiveDescriptor(int socket)
{
    char data;
    iovec part = {&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

} // namespace

// Tries the filter in a throwaway child, since an installed filter cannot be removed from a
// process; the errno comes back as the exit status.
int syscallHoldError()
{
    TempDir dir;
    return runInChild(dir.path(), [] { return holdEverySync() >= 0 ? 0 : errno; }).status;
}

HeldProgram::HeldProgram(const std::string& dir, const std::string& executable, AtFirstSync)
{
    int outPipe[2];
    int errPipe[2];
    int sockets[2];
    makePipe(outPipe);
    makePipe(errPipe);
    makeSocketPair(sockets);
    pid_ = startChild(outPipe, errPipe, [&] {
        close(sockets[0]);
        if (chdir(dir.c_str()) != 0)
            return 125;
        // Installed before the exec, which keeps the filter, so it holds the program's syncs from
        // its first instruction.
        const int listener = holdEverySync();
        if (listener < 0)
            return 125;
        sendDescriptor(sockets[1], listener);
        close(listener);
        return execute(executable);
    });
    // The parent's copy must go before it receives: while it was open, a child that failed early
    // would leave the parent waiting for good.
    close(sockets[1]);
    listener_ = receiveDescriptor(sockets[0]);
    close(sockets[0]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

// With a listener the folder is not looked at: the held fsync is the sign, and its id is kept for
// finish. Otherwise the folder is checked every millisecond, 60000 times, so about a minute passes
// before the answer is false.
bool HeldProgram::waitForTemporaryFile(const std::string& folder)
{
    if (listener_ >= 0) {
        held_ = nextHeldCall(listener_);
        return held_ != 0;
    }
    for (int waited = 0; waited < 60000; ++waited) {
        if (holdsTemporaryFile(folder))
            return true;
        usleep(1000);
    }
    return false;
}

// Must come before finish, which sets pid_ to -1, and kill reads that as every process.
void HeldProgram::signal(int sig) const
{
    kill(pid_, sig);
}

// A write of the program, even one already blocked, then fails with a broken pipe. finish skips
// the stream, as out_ is -1.
void HeldProgram::closeOutput()
{
    close(out_);
    out_ = -1;
}

ChildResult HeldProgram::finish()
{
    ChildResult result;
    // The held call goes on, and so does every later one, until the
    // program ends.
    std::thread answering;
    if (listener_ >= 0) {
        if (held_ != 0)
            letGo(listener_, held_);
        // Answers from a second thread while this one drains: the program may need its syncs
        // answered before it closes its pipes, and its output read before it can reach the next
        // sync.
        answering = std::thread([listener = listener_] {
            for (unsigned long long id; (id = nextHeldCall(listener)) != 0;)
                letGo(listener, id);
        });
    }
    drain(out_, err_, &result);
    out_ = -1;
    err_ = -1;
    // Takes off the filler that the constructor wrote: 4010 bytes read with a filler of 3996 leave
    // 14. The minimum covers an output closed earlier, where nothing was read.
    result.out.erase(0, std::min(filler_, result.out.size()));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = statusOf(status);
    // The thread stops when nextHeldCall gives 0; a std::thread destroyed while joinable would end
    // the test process.
    if (answering.joinable())
        answering.join();
    return result;
}

// Two extra pipes carry the pauses: one byte from the child says that it has stopped, and one byte
// back lets it go on.
PausingChild::PausingChild(const std::string& dir, const std::function<int(const Pause& pause)>& body,
                           ChildOptions options)
{
    int outPipe[2];
    int errPipe[2];
    int pausedPipe[2];
    int goPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    makePipe(pausedPipe);
    makePipe(goPipe);
    pid_ = startChild(outPipe, errPipe, [&] {
        close(pausedPipe[0]);
        // If the child kept its own write end, its read would not see the end of the pipe when
        // finish closes the test's.
        close(goPipe[1]);
        const int paused = pausedPipe[1];
        const int go = goPipe[0];
        prepareChild(dir, options);
        // Once the test has let go of the child, a pause waits no more.
        return body([paused, go] {
            char byte = 'p';
            if (::write(paused, &byte, 1) == 1)
                while (::read(go, &byte, 1) < 0 && errno == EINTR) {
                }
        });
    });
    // Closed so that waitForPause sees the end of the pipe when the child has ended, instead of
    // waiting on.
    close(pausedPipe[1]);
    close(goPipe[0]);
    out_ = outPipe[0];
    err_ = errPipe[0];
    paused_ = pausedPipe[0];
    go_ = goPipe[1];
}

PausingChild::~PausingChild()
{
    killChild(pid_, {out_, err_, paused_, go_});
}

bool PausingChild::waitForPause()
{
    char byte;
    ssize_t got;
    while ((got = ::read(paused_, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

// Meant once for each pause: a surplus byte would stay in the pipe and let the next pause through
// at once.
void PausingChild::resume()
{
    const char byte = 'g';
    if (::write(go_, &byte, 1) != 1) {
        std::perror("resume");
        std::abort();
    }
}

void PausingChild::signal(int sig) const
{
    kill(pid_, sig);
}

// WUNTRACED makes waitpid return for a stopped child too, which is not reaped and can be continued
// with a signal.
bool PausingChild::waitForStop()
{
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
}

ChildResult PausingChild::finish()
{
    // The pauses still to come write into a pipe that stays open, and wait
    // on one that is closed.
    close(go_);
    go_ = -1;
    ChildResult result = waitForChild(pid_, out_, err_);
    close(paused_);
    paused_ = -1;
    pid_ = -1;
    out_ = -1;
    err_ = -1;
    return result;
}

HoldingChild::HoldingChild(const std::string& dir, const std::function<int()>& body,
                           const std::vector<HeldCall>& calls, ChildOptions options)
{
    int outPipe[2];
    int errPipe[2];
    int sockets[2];
    makePipe(outPipe);
    makePipe(errPipe);
    makeSocketPair(sockets);
    pid_ = startChild(outPipe, errPipe, [&] {
        close(sockets[0]);
        // The setup runs before the filter is in place, so none of its calls is held.
        prepareChild(dir, options);
        const int listener = holdCalls(calls);
        if (listener < 0)
            return 125;
        // Runs under the filter already, so calls must not match sendmsg: it would wait for a test
        // that has no listener yet.
        sendDescriptor(sockets[1], listener);
        close(listener);
        close(sockets[1]);
        return body();
    });
    close(sockets[1]);
    listener_ = receiveDescriptor(sockets[0]);
    close(sockets[0]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

HoldingChild::~HoldingChild()
{
    // The kill comes before the join, as a living child could keep the thread answering. The join
    // comes before killChild closes listener_, which the thread still uses; the child is not
    // reaped until then, so its pid stays its own.
    if (pid_ > 0)
        kill(pid_, SIGKILL);
    if (answering_.joinable())
        answering_.join();
    killChild(pid_, {out_, err_, listener_});
}

bool HoldingChild::waitForCall()
{
    held_ = listener_ >= 0 ? nextHeldCall(listener_) : 0;
    return held_ != 0;
}

// The result is ignored, as a signal may have ended the wait already. Clearing held_ makes a
// second call do nothing.
void HoldingChild::letGo()
{
    if (held_ != 0)
        ::letGo(listener_, held_);
    held_ = 0;
}

// The thread takes every later notification, so waitForCall is of no use after this. A second call
// starts no other thread, since assigning over a joinable one would end the process.
void HoldingChild::letAllGo()
{
    letGo();
    if (listener_ < 0 || answering_.joinable())
        return;
    answering_ = std::thread([listener = listener_] {
        for (unsigned long long id; (id = nextHeldCall(listener)) != 0;)
            ::letGo(listener, id);
    });
}

void HoldingChild::signal(int sig) const
{
    kill(pid_, sig);
}

ChildResult HoldingChild::finish()
{
    // Needed before the wait: a call still held would keep the child from ending.
    letAllGo();
    ChildResult result = waitForChild(pid_, out_, err_);
    pid_ = -1;
    out_ = -1;
    err_ = -1;
    if (answering_.joinable())
        answering_.join();
    return result;
}

// Saves the calling thread's mask before changing it. Children get the mask through fork. An empty
// list, or one the system refuses, leaves the thread where it was.
Pinned::Pinned(const std::vector<int>& cpus)
{
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

Pinned::~Pinned()
{
    sched_setaffinity(0, sizeof before_, &before_);
}
