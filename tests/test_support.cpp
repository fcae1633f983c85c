#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wavtools-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

namespace {

// Reads both pipes to their end, whichever the child fills first.
void drain(int outFd, int errFd, ChildResult* result)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = 2;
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

} // namespace

ChildResult runInChild(const std::string& dir, const std::function<int()>& body, ChildOptions options)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        std::perror("pipe");
        std::abort();
    }
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    if (pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        if (options.unprivileged && geteuid() == 0) {
            const gid_t nobody = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
                _exit(kCannotDropPrivileges);
        }
        if (chdir(dir.c_str()) != 0)
            _exit(options.unprivileged ? kCannotDropPrivileges : 125);
        std::signal(SIGXFSZ, SIG_IGN);
        if (options.fileSizeLimit >= 0) {
            rlimit limit;
            limit.rlim_cur = static_cast<rlim_t>(options.fileSizeLimit);
            limit.rlim_max = static_cast<rlim_t>(options.fileSizeLimit);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        const int status = body();
        std::cout.flush();
        std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the leak check that a normal exit runs.
        __lsan_do_leak_check();
#endif
        _exit(status);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    ChildResult result;
    drain(outPipe[0], errPipe[0], &result);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ChildResult runProgram(const std::string& dir, const std::string& executable, ChildOptions options)
{
    return runInChild(dir, [&] {
        execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
        std::perror("execl");
        return 127;
    }, options);
}

ReadOnlyFolder::ReadOnlyFolder(const TempDir& parent, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& files)
    : path_(parent.file(name))
{
    // The unprivileged child must be able to reach the folder.
    chmod(parent.path().c_str(), 0755);
    mkdir(path_.c_str(), 0755);
    for (const auto& [file, bytes] : files)
        writeFile(path_ + "/" + file, bytes);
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

std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string lastChars(const std::string& text, std::size_t n)
{
    return text.substr(text.size() - std::min(n, text.size()));
}
