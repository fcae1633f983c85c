/*
 * Runs a function or a program in a forked child and collects its output and exit status, next to
 * helpers for folders, files, WAV bytes and names. runInChild makes two pipes, startChild forks,
 * the child applies its options and runs the body, and the parent drains both pipes before it
 * waits. HeldProgram splits that path in two: its constructor starts the program on a nearly full
 * output pipe, where it stalls once it prints too much, and finish() drains the pipe and collects
 * the result.
 */
#include "test_support.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

TempDir::TempDir()
{
    // mkdtemp fills in the X characters inside this string, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "wavtools-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

namespace {

// Removes name in folder and, for a folder, its content first, relative to
// descriptors so that no path grows with the depth.
void removeAll(int folder, const char* name)
{
    if (unlinkat(folder, name, 0) == 0 || errno != EISDIR)
        return;
    // A folder without owner rights could be neither listed nor emptied, so they are given first.
    // A failure is passed over, as the removal may work anyway.
    fchmodat(folder, name, 0700, 0);
    const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> names;
        DIR* entries = fdopendir(fd);
        while (const dirent* entry = readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        // Recursion needs fd as the parent folder, and closedir closes it, hence this order.
        for (const std::string& entry : names)
            removeAll(fd, entry.c_str());
        closedir(entries);
    }
    unlinkat(folder, name, AT_REMOVEDIR);
}

} // namespace

TempDir::~TempDir()
{
    removeAll(AT_FDCWD, path_.c_str());
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool holdsTemporaryFile(const std::string& path)
{
    // The marker may stand anywhere in the name, not only at its start.
    for (const std::string& name : folderEntries(path))
        if (name.find(".tmp-") != std::string::npos)
            return true;
    return false;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool fileExists(const std::string& path)
{
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

unsigned fileMode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<int> allowedProcessors()
{
    // Pid 0 asks about the calling thread. If the call fails the list is empty; a thread bound to
    // processors 0 and 2 gives {0, 2}.
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

bool canGiveFilesAway()
{
    return geteuid() == 0;
}

namespace {

// Reads both pipes to their end, whichever the child fills first; a pipe
// already closed is -1.
void drain(int outFd, int errFd, ChildResult* result)
{
    // poll skips entries whose descriptor is negative, so a closed pipe can keep its slot and its
    // sink.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = (outFd >= 0) + (errFd >= 0);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A hang-up sets revents without being asked for, so read also runs when the last writer
        // has gone and returns 0. That, or an error, closes the descriptor here; callers must not
        // close it again.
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
    // The order counts: setting the bits needs CAP_SETPCAP, which capset then takes away. An
    // ordinary user gains nothing from executing as root would, so this step is skipped there.
    if (geteuid() == 0 && prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0)
        return false;
    // Version 3 of the interface takes two data blocks of 32 capabilities each; all zero clears
    // the effective, permitted and inheritable sets.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

void setLimit(int resource, long long bytes)
{
    // A negative value means no limit, while 0 is a real one. Soft and hard limit are set alike,
    // so that an unprivileged child cannot raise it again.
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
    // Ignored signals and the blocked mask survive exec, so the test runner's settings would
    // otherwise reach the program. The two left out cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void finishChild(int status)
{
    // _exit keeps the child from running the exit handlers and static destructors it inherited
    // from the test process, but it flushes nothing, so both kinds of stream are flushed by hand.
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
    // Death by a signal is given as shells do it: SIGKILL, 9, becomes 137.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

void makePipe(int fds[2])
{
    // The copies that dup2 makes do not carry O_CLOEXEC, so an executed program keeps its standard
    // streams but loses the pipes' original ends. A read end left open in it would keep it from
    // noticing closeOutput().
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
    // Text still buffered at the fork would exist twice, and the child's flush would put it into
    // the captured output.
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
    // As long as the parent held a write end, drain() would never see the end of the pipe.
    close(out[1]);
    close(err[1]);
    return pid;
}

// What a child that runs a program does: executes it with no arguments.
int execute(const std::string& executable)
{
    defaultSignals();
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 is also what shells return for a command not found.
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
        // Opened before the capabilities go and before chdir, so with the test's own rights and,
        // for a relative path, from the test's folder. There is no O_CREAT, so the file must
        // exist. Standard output then bypasses the pipe and result.out stays empty.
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
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus)
                CPU_SET(cpu, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(126);
        }
        // Closed last, so that no open above can be given one of these numbers.
        for (int fd : options.closed)
            close(fd);
        return body();
    });
    ChildResult result;
    // Must come before waitpid: a child that writes more than a pipe holds would block, and both
    // would wait for ever.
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
    // Written before the fork, so the filler surely precedes the program's output. It is no longer
    // than the pipe's size, so the write does not wait for a reader.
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
    // After finish() pid_ is -1 and there is nothing to kill. Otherwise SIGKILL ends even a
    // program that is stopped or blocked on its full pipe, and waitpid leaves no zombie.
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
    // Looks about once a millisecond, 60000 times, so it gives up after at least a minute.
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
    // With the only read end closed, the program's next write fails with EPIPE or raises SIGPIPE.
    // The -1 tells drain() and the destructor to leave this pipe alone.
    close(out_);
    out_ = -1;
}

ChildResult HeldProgram::finish()
{
    ChildResult result;
    // Emptying the pipe is also what lets a blocked program go on to its end.
    drain(out_, err_, &result);
    // drain() has closed both; without the -1 the destructor could close numbers that are in use
    // again.
    out_ = -1;
    err_ = -1;
    // After closeOutput() nothing was read, not even the filler, so the count is capped at what
    // there is.
    result.out.erase(0, std::min(filler_, result.out.size()));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    result.status = statusOf(status);
    return result;
}

ReadOnlyFolder::ReadOnlyFolder(const TempDir& parent, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& files)
    : path_(parent.file(name))
{
    mkdir(path_.c_str(), 0755);
    for (const auto& [file, bytes] : files)
        writeFile(path_ + "/" + file, bytes);
    // The write bit goes only once the files are in place.
    chmod(path_.c_str(), 0555);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    chmod(path_.c_str(), 0755);
}


namespace {

void appendLittleEndian(std::string* bytes, unsigned value, int len)
{
    for (int i = 0; i < len; ++i) {
        // 1000 is 0x3E8 and comes out as E8 03 00 00 for a len of 4.
        bytes->push_back(static_cast<char>(value & 0xFF));
        value >>= 8;
    }
}

} // namespace

std::string wavBytes(unsigned audioFormat, unsigned channels, unsigned rate,
                     unsigned bytePerSec, unsigned bytePerBloc, unsigned bitsPerSample,
                     const std::string& samples)
{
    const unsigned size = static_cast<unsigned>(samples.size());
    std::string bytes = "RIFF";
    appendLittleEndian(&bytes, size + 36, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(&bytes, 16, 4);
    appendLittleEndian(&bytes, audioFormat, 2);
    appendLittleEndian(&bytes, channels, 2);
    appendLittleEndian(&bytes, rate, 4);
    appendLittleEndian(&bytes, bytePerSec, 4);
    appendLittleEndian(&bytes, bytePerBloc, 2);
    appendLittleEndian(&bytes, bitsPerSample, 2);
    bytes += "data";
    appendLittleEndian(&bytes, size, 4);
    return bytes + samples;
}

std::string mono8Wav(const std::string& samples)
{
    return wavBytes(1, 1, 22400, 22400, 1, 8, samples);
}

void writeSparseWav(const std::string& path, unsigned dataSize)
{
    std::string fileSize;
    appendLittleEndian(&fileSize, dataSize + 36, 4);
    // Cut before the last header field, which is appended again with the claimed size rather than
    // the 0 of an empty sample string.
    std::string header = mono8Wav("").substr(0, 40).replace(4, 4, fileSize);
    appendLittleEndian(&header, dataSize, 4);
    writeFile(path, header);
    // Only the header is written; the rest is a hole that reads as zeros.
    if (truncate(path.c_str(), static_cast<off_t>(44 + static_cast<std::uint64_t>(dataSize))) != 0) {
        std::perror("truncate");
        std::abort();
    }
}

std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    // unsigned char keeps bytes above 127 from being sign-extended into the upper bits. The
    // product wraps at 64 bits. Stored hashes match only while the start value and the order, xor
    // before multiply, stay as they are.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string testName(const std::string& what)
{
    std::string name = what;
    // "a-b.c" becomes "a_b_c". Different texts can give the same name, as "a-b" and "a.b" do. The
    // cast is needed because isalnum is undefined for negative values.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

std::string lastChars(const std::string& text, std::size_t n)
{
    // The cap keeps the subtraction from going below zero: 2 of "abcdef" starts at 4 and gives
    // "ef", while 5 of "abc" gives all of it.
    return text.substr(text.size() - std::min(n, text.size()));
}
