#include "child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

bool canGiveFilesAway()
{
    return geteuid() == 0;
}

namespace {

// Reads both pipes to their end, whichever the child fills first; a pipe
// already closed is -1.
void drain(int outFd, int errFd, ChildResult* result)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = (outFd >= 0) + (errFd >= 0);
    while (open > 0) {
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
    if (geteuid() == 0 && prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
        return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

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

// Every signal at its default action and none blocked, as a program started
// from a plain shell has them.
void defaultSignals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void finishChild(int status)
{
    std::cout.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the leak check that a normal exit runs.
    __lsan_do_leak_check();
#endif
    _exit(status);
}

int statusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::abort();
    }
}

// Forks a child whose standard output and standard error are the write
// ends of out and err, and which exits with what body returns. The parent
// keeps the read ends, in out[0] and err[0].
pid_t startChild(int out[2], int err[2], const std::function<int()>& body)
{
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
        finishChild(body());
    }
    close(out[1]);
    close(err[1]);
    return pid;
}

// What a child that runs a program does: executes it with no arguments.
int execute(const std::string& executable)
{
    defaultSignals();
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    std::perror("execl");
    return 127;
}

} // namespace

ChildResult runInChild(const std::string& dir, const std::function<int()>& body, ChildOptions options)
{
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);
    const pid_t pid = startChild(outPipe, errPipe, [&] {
        if (!options.output.empty()) {
            const int fd = open(options.output.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
                _exit(125);
            close(fd);
        }
        if (options.permissionsCount && !dropCapabilities())
            _exit(kCannotDropPrivileges);
        if (chdir(dir.c_str()) != 0)
            _exit(125);
        if (options.umask >= 0)
            umask(static_cast<mode_t>(options.umask));
        setLimit(RLIMIT_FSIZE, options.fileSizeLimit);
        setLimit(RLIMIT_AS, options.memoryLimit);
        for (int fd : options.closed)
            close(fd);
        return body();
    });
    ChildResult result;
    drain(outPipe[0], errPipe[0], &result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = statusOf(status);
    return result;
}

ChildResult runProgram(const std::string& dir, const std::string& executable, ChildOptions options)
{
    return runInChild(dir, [&] { return execute(executable); }, options);
}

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

HeldProgram::~HeldProgram()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

bool HeldProgram::waitForTemporaryFile(const std::string& folder) const
{
    for (int waited = 0; waited < 60000; ++waited) {
        if (holdsTemporaryFile(folder))
            return true;
        usleep(1000);
    }
    return false;
}

void HeldProgram::signal(int sig) const
{
    kill(pid_, sig);
}

void HeldProgram::closeOutput()
{
    close(out_);
    out_ = -1;
}

ChildResult HeldProgram::finish()
{
    ChildResult result;
    drain(out_, err_, &result);
    out_ = -1;
    err_ = -1;
    result.out.erase(0, std::min(filler_, result.out.size()));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = statusOf(status);
    return result;
}
