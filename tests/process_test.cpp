#include "program.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "child.h"
#include "durable_save.h"
#include "failures.h"
#include "files.h"

// A program that starts with standard descriptors closed has /dev/null on
// them once it has called startProgram(), so that no file it opens later
// takes their number.
TEST(ProgramStart, ClosedStandardDescriptorsGetDevNull)
{
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(testName(std::string(closed.begin(), closed.end())));
        TempDir dir;
        ChildOptions options;
        options.closed = closed;
        // The child's status: the closed descriptors that are not on /dev/null.
        const ChildResult child = runInChild(dir.path(), [&] {
            startProgram();
            int elsewhere = 0;
            for (int fd : closed) {
                struct stat st;
                if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev)
                    elsewhere |= 1 << fd;
            }
            return elsewhere;
        }, options);
        EXPECT_EQ(child.status, 0);
    }
}

// The end of a program closes standard output, so that a failure that the
// system reports only then is seen; the status is the program's own
// otherwise.
TEST(ProgramEnd, ClosesStandardOutputAndChecksIt)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] {
        startProgram();
        std::printf("text\n");
        const int status = finishProgram(7);
        return status == 7 && fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "text\n");
    EXPECT_EQ(child.err, "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
char* volatile allocated;

// Running out of memory, here in the middle of a save, ends the program with
// one line and status 1, and leaves no temporary file.
TEST(ProgramStart, OutOfMemoryEndsTheProgramAndItsSaves)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        startProgram();
        saveDurably("out.bin", [](int fd) {
            writeAll(fd, "part", 4);
            // More than any address space holds, so that it fails whatever
            // the system's overcommit (2^46 is refused by its heuristic only).
            volatile std::size_t huge = std::size_t(1) << 62;
            allocated = new char[huge];
            return true;
        });
        return 0;
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::memory));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

// Threads that run out of memory together print one line: the first to
// report it ends the process, and the others wait for that. Here the end of
// the process is refused, so that the first thread ends alone and the
// others go on, to print or to wait, until the test ends them.
TEST(ProgramStart, ThreadsOutOfMemoryTogetherPrintOneLine)
{
    TempDir dir;
    ChildOptions options;
    options.refusedCalls.push_back({SYS_exit_group, EPERM});
    const ChildResult child = runInChild(dir.path(), [] {
        startProgram();
        const int kThreads = 8;
        std::atomic<int> ready{0};
        for (int t = 0; t < kThreads; ++t) {
            std::thread([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                volatile std::size_t huge = std::size_t(1) << 62;
                allocated = new char[huge];
            }).detach();
        }
        while (ready.load() < kThreads) {
        }
        usleep(200000);
        raise(SIGKILL);
        return 0;
    }, options);
    EXPECT_EQ(child.status, 128 + SIGKILL);
    EXPECT_EQ(child.err, errorLine(Failure::memory));
}
#endif
