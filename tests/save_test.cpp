#include "durable_save.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count, in its run-time library.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "files.h"
#include "prerequisites.h"
#include "pending.h"
#include "temporary_file.h"

namespace {

// What a child that saves returns: the outcome's status, or 128 + the
// signal that ended it.
const int kSaved = static_cast<int>(SaveStatus::saved);
const int kRefused = static_cast<int>(SaveStatus::refused);
const int kFailed = static_cast<int>(SaveStatus::failed);
const int kFolderUnsynced = static_cast<int>(SaveStatus::folderUnsynced);

// A writer of bytes that prints "written" when it is called, so that a test
// can tell a refusal before any byte from a failure after some.
SaveWriter writerOf(const std::string& bytes)
{
    return [&bytes](int fd) {
        std::fputs("written\n", stdout);
        return writeAll(fd, bytes.data(), bytes.size());
    };
}

// Saves bytes as name and prints the outcome's error after the writer's
// word: "written\nerror 0\n" for a save that went through.
int saveAndTell(const std::string& name, const std::string& bytes)
{
    const SaveOutcome outcome = saveDurably(name.c_str(), writerOf(bytes));
    std::printf("error %d\n", outcome.error);
    return static_cast<int>(outcome.status);
}

ChildResult saveIn(const std::string& dir, const std::string& name, const std::string& bytes,
                   ChildOptions options = {})
{
    return runInChild(dir, [&] { return saveAndTell(name, bytes); }, options);
}

const char kWritten[] = "written\nerror 0\n";

// What a reader of a FIFO has received so far, once it is closed; nothing
// where there is no reader (-1).
std::string readAndClose(int reader)
{
    std::string received;
    if (reader < 0)
        return received;
    char chunk[64];
    ssize_t got;
    while ((got = ::read(reader, chunk, sizeof chunk)) > 0)
        received.append(chunk, static_cast<std::size_t>(got));
    close(reader);
    return received;
}

// A save held inside its writer, halfway through its bytes, with its
// temporary file there.
struct HeldSave {
    HeldSave(const std::string& dir, const std::string& name, const std::string& bytes, ChildOptions options = {},
             std::function<void()> before = [] {})
        : child(dir, [name, bytes, before](const PausingChild::Pause& pause) {
              before();
              return static_cast<int>(saveDurably(name.c_str(), [&](int fd) {
                         const std::size_t half = bytes.size() / 2;
                         if (!writeAll(fd, bytes.data(), half))
                             return false;
                         pause();
                         return writeAll(fd, bytes.data() + half, bytes.size() - half);
                     }).status);
          }, options)
    {
    }
    PausingChild child;
};

// The permitted and effective capabilities of this process, for changing.
struct Capabilities {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    bool read() { return syscall(SYS_capget, &header, data) == 0; }
    bool write() { return syscall(SYS_capset, &header, data) == 0; }
    void dropEffective(int capability) { data[capability / 32].effective &= ~(1u << (capability % 32)); }
};

} // namespace

TEST(DurableSave, WritesTheFileAndSavesOverItAgain)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] {
        if (saveAndTell("out.bin", randomBytes(5000, 1)) != kSaved)
            return 2;
        return saveAndTell("out.bin", "short");
    });
    EXPECT_EQ(child.status, kSaved);
    EXPECT_EQ(child.out, std::string(kWritten) + kWritten);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(readFile(dir.file("out.bin")), "short");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// Names that an ordinary open for writing cannot reach, or that are not a
// file's, are refused before the writer is called, and nothing changes.
// Each gives the error that an ordinary open for writing that may create the
// file gives.
struct RefusalCase {
    const char* what;
    std::string name;
    void (*setup)(const TempDir& dir);
    int error;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ComesBeforeAnyByteAndChangesNothing)
{
    const RefusalCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    writeFile(dir.file("plain"), "a file, not a folder");
    c.setup(dir);
    const std::vector<std::string> before = dir.entries();
    const ChildResult child = runInChild(dir.path(), [&] {
        const int fd = open(c.name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
        std::printf("open error %d\n", fd >= 0 ? 0 : errno);
        return saveAndTell(c.name, "abc");
    });
    EXPECT_EQ(child.status, kRefused);
    const std::string error = "error " + std::to_string(c.error) + "\n";
    EXPECT_EQ(child.out, "open " + error + error) << child.out;
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(dir.entries(), before);
    EXPECT_EQ(folderEntries(dir.file("sub")), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir.file("plain")), "a file, not a folder");
}

void nothing(const TempDir&) {}

void linkTo(const TempDir& dir, const char* where)
{
    ASSERT_EQ(symlink(where, dir.file("link.bin").c_str()), 0);
}

// out.bin, then f1 .. f40 leading to it: 41 links, one more than the system follows.
void chainOf41Links(const TempDir& dir)
{
    writeFile(dir.file("f0"), "older");
    for (int i = 1; i <= 40; ++i)
        ASSERT_EQ(symlink(("f" + std::to_string(i - 1)).c_str(), dir.file("f" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(symlink("f40", dir.file("out.bin").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(DurableSave, Refusal, testing::Values(
    RefusalCase{"a folder", "sub", nothing, EISDIR},
    RefusalCase{"the current folder", "./", nothing, EISDIR},
    RefusalCase{"a name ending in a slash", "out.bin/", nothing, EISDIR},
    RefusalCase{"an empty name", "", nothing, ENOENT},
    RefusalCase{"a missing folder", "nowhere/out.bin", nothing, ENOENT},
    RefusalCase{"a file as a folder", "plain/out.bin", nothing, ENOTDIR},
    RefusalCase{"a name too long", std::string(256, 'w'), nothing, ENAMETOOLONG},
    RefusalCase{"a link into a missing folder", "link.bin", [](const TempDir& d) { linkTo(d, "nowhere/x.bin"); },
                ENOENT},
    RefusalCase{"a link to a folder", "link.bin", [](const TempDir& d) { linkTo(d, "sub/"); }, EISDIR},
    RefusalCase{"a link to a missing folder's name", "link.bin", [](const TempDir& d) { linkTo(d, "new/"); },
                EISDIR},
    RefusalCase{"a link to itself", "link.bin", [](const TempDir& d) { linkTo(d, "link.bin"); }, ELOOP},
    RefusalCase{"more links than the system follows", "out.bin", chainOf41Links, ELOOP}),
    RowName());

TEST(DurableSave, FollowsAsManyLinksAsTheSystemDoes)
{
    TempDir dir;
    writeFile(dir.file("f0"), "older");
    for (int i = 1; i < 40; ++i)
        ASSERT_EQ(symlink(("f" + std::to_string(i - 1)).c_str(), dir.file("f" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(symlink("f39", dir.file("out.bin").c_str()), 0);
    const ChildResult child = saveIn(dir.path(), "out.bin", "abc");
    EXPECT_EQ(child.status, kSaved);
    EXPECT_EQ(readFile(dir.file("f0")), "abc");
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

TEST(DurableSave, LongestNamesCanBeSaved)
{
    TempDir dir;
    const std::string name(255, 'w');
    const ChildResult child = saveIn(dir.path(), name, "abc");
    EXPECT_EQ(child.status, kSaved);
    EXPECT_EQ(readFile(dir.file(name)), "abc");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

// No path longer than the system can name is ever built: a file is saved,
// and saved again over itself, in a folder deeper than that.
TEST(DurableSave, SavesInAFolderDeeperThanAPathCanName)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        const std::string level(250, 'd');
        for (int depth = 0; depth < 20; ++depth)
            if (mkdir(level.c_str(), 0755) != 0 || chdir(level.c_str()) != 0)
                return 20;
        if (saveAndTell("deep.bin", "first") != kSaved || saveAndTell("deep.bin", "second") != kSaved)
            return 21;
        return readFile("deep.bin") == "second" && folderEntries(".") == std::vector<std::string>{"deep.bin"} ? 0 : 22;
    });
    EXPECT_EQ(child.status, 0);
}

// A name directly under the root folder has "/" for its folder. The child
// takes the test's folder as its root for its saves, and then its own root
// again (where the sanitizers' leak check finds /proc).
TEST(DurableSave, SavesANameDirectlyUnderTheRoot)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] {
        const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0 || chroot(".") != 0)
            return 120;
        const int status = saveAndTell("/out.bin", "first") == kSaved ? saveAndTell("/out.bin", "second") : 21;
        return fchdir(root) == 0 && chroot(".") == 0 ? status : 22;
    });
    if (child.status == 120)
        GTEST_SKIP() << "changing the root folder needs root (CAP_SYS_CHROOT)";
    EXPECT_EQ(child.status, kSaved) << child.out;
    EXPECT_EQ(readFile(dir.file("out.bin")), "second");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

TEST(DurableSave, ReplacesTheFileALinkPointsToAndKeepsTheLink)
{
    TempDir dir;
    writeFile(dir.file("real.bin"), "old");
    ASSERT_EQ(chmod(dir.file("real.bin").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.bin", dir.file("link.bin").c_str()), 0);
    const ChildResult child = saveIn(dir.path(), "link.bin", "abc");
    EXPECT_EQ(child.status, kSaved);
    EXPECT_EQ(readFile(dir.file("real.bin")), "abc");
    EXPECT_EQ(fileMode(dir.file("real.bin")), 0640u);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A dangling link gets the file it names, as a shell's redirection would
// create it, wherever the link leads; the link stays.
TEST(DurableSave, DanglingLinkGetsTheFileItNames)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string targets[] = {"made.bin", "sub/made.bin", dir.file("sub/absolute.bin")};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target.c_str(), dir.file("link.bin").c_str()), 0);
        ChildOptions options;
        options.umask = 022;
        const ChildResult child = saveIn(dir.path(), "link.bin", "abc", options);
        EXPECT_EQ(child.status, kSaved);
        const std::string made = target[0] == '/' ? target : dir.file(target);
        EXPECT_EQ(readFile(made), "abc");
        EXPECT_EQ(fileMode(made), 0644u);
        struct stat st;
        ASSERT_EQ(lstat(dir.file("link.bin").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
        EXPECT_FALSE(holdsTemporaryFile(dir.file("sub")));
        unlink(dir.file("link.bin").c_str());
        unlink(made.c_str());
    }
}

// Where permission bits count, a save works wherever a plain write of the
// same name would, and gives the file the permissions a plain write would:
// an existing file keeps all of its bits, setuid, setgid and sticky among
// them; a new one has 0666 less the umask.
struct PermissionCase {
    const char* what;
    int existingMode; // the older file's permissions, or -1 for a new file
    int umask;
    int status;
    unsigned mode;
};

class SavePermissions : public testing::TestWithParam<PermissionCase> {};

TEST_P(SavePermissions, AreThoseOfAPlainWrite)
{
    const PermissionCase& c = GetParam();
    SKIP_UNLESS(Need::permissionsCount);
    TempDir dir;
    if (c.existingMode >= 0) {
        writeFile(dir.file("out.bin"), "older");
        ASSERT_EQ(chmod(dir.file("out.bin").c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    ChildOptions options;
    options.permissionsCount = true;
    options.umask = c.umask;
    const ChildResult child = saveIn(dir.path(), "out.bin", "new bytes", options);
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(fileMode(dir.file("out.bin")), c.mode);
    chmod(dir.file("out.bin").c_str(), 0600);
    EXPECT_EQ(readFile(dir.file("out.bin")), c.status == kSaved ? "new bytes" : "older");
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SavePermissions, testing::Values(
    PermissionCase{"own file that may be written but not read", 0200, 022, kSaved, 0200},
    PermissionCase{"own file of group and others", 0664, 077, kSaved, 0664},
    PermissionCase{"own file that may not be written", 0444, 022, kRefused, 0444},
    PermissionCase{"setuid file", 04755, 022, kSaved, 04755},
    PermissionCase{"setgid file of the saver's group", 02750, 022, kSaved, 02750},
    PermissionCase{"sticky file", 01644, 022, kSaved, 01644},
    PermissionCase{"new file, umask 022", -1, 022, kSaved, 0644},
    PermissionCase{"new file, umask 002", -1, 002, kSaved, 0664},
    PermissionCase{"new file, umask 027", -1, 027, kSaved, 0640},
    PermissionCase{"new file, umask 0222", -1, 0222, kSaved, 0444}),
    RowName());

// In a folder that cannot be written, nothing can be saved, whether the
// target is new or an older file is there, writable or not; a folder that
// may be written but not read takes the file.
TEST(DurableSave, FolderPermissionsCountAsForAPlainWrite)
{
    SKIP_UNLESS(Need::permissionsCount);
    TempDir dir;
    ReadOnlyFolder folder(dir, "ro", {{"kept.bin", "older"}, {"open.bin", "older"}});
    chmod(dir.file("ro/open.bin").c_str(), 0666);
    ChildOptions options;
    options.permissionsCount = true;
    for (const char* name : {"new.bin", "kept.bin", "open.bin"}) {
        SCOPED_TRACE(name);
        const ChildResult child = saveIn(folder.path(), name, "abc", options);
        EXPECT_EQ(child.status, kRefused);
        EXPECT_EQ(child.out.find("written"), std::string::npos);
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"kept.bin", "open.bin"}));
        EXPECT_EQ(readFile(folder.file("open.bin")), "older");
    }

    ASSERT_EQ(mkdir(dir.file("dropbox").c_str(), 0300), 0);
    const ChildResult child = saveIn(dir.file("dropbox"), "new.bin", "abc", options);
    EXPECT_EQ(child.status, kSaved) << "a folder that cannot be read is not synced";
    chmod(dir.file("dropbox").c_str(), 0700);
    EXPECT_EQ(readFile(dir.file("dropbox/new.bin")), "abc");
}

// A file size limit makes the write fail at the given size; the file saved
// before stays as it was and no temporary file is left behind.
TEST(DurableSave, FailedWriteKeepsTheOlderFile)
{
    const std::string bytes = randomBytes(100000, 2);
    for (const long long limit : {0LL, 20LL, 50000LL, 99999LL}) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        TempDir dir;
        writeFile(dir.file("out.bin"), "older");
        ChildOptions options;
        options.fileSizeLimit = limit;
        const ChildResult child = runInChild(dir.path(), [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            return saveAndTell("out.bin", bytes);
        }, options);
        EXPECT_EQ(child.status, kFailed);
        EXPECT_EQ(child.out, "written\nerror " + std::to_string(EFBIG) + "\n");
        EXPECT_EQ(readFile(dir.file("out.bin")), "older");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    }

    TempDir dir;
    ChildOptions options;
    options.fileSizeLimit = 100000;
    EXPECT_EQ(saveIn(dir.path(), "out.bin", bytes, options).status, kSaved);
    EXPECT_TRUE(readFile(dir.file("out.bin")) == bytes);
}

// A writer that fails gives its error back; nothing else changes.
TEST(DurableSave, WriterThatFailsGivesItsErrorBack)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        const SaveOutcome outcome = saveDurably("out.bin", [](int fd) {
            writeAll(fd, "part", 4);
            errno = EIO;
            return false;
        });
        return outcome.status == SaveStatus::failed && outcome.error == EIO ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// A target that is not a regular file is written as any program writes to
// it, and stays what it is: a FIFO passes the bytes on, a null device
// discards them, a full one fails the write.
TEST(DurableSave, TargetsThatAreNotRegularFilesAreWrittenInPlace)
{
    // Few enough bytes for the FIFO to hold them all: its reader, opened
    // first, reads them after the save.
    const std::string bytes = randomBytes(30000, 3);
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "FIFO through a link" : "FIFO");
        TempDir dir;
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
        const char* name = "fifo";
        if (throughLink) {
            ASSERT_EQ(symlink("fifo", dir.file("out.bin").c_str()), 0);
            name = "out.bin";
        }
        const int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const ChildResult child = saveIn(dir.path(), name, bytes);
        std::string received;
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(reader, chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(got));
        close(reader);
        EXPECT_EQ(child.status, kSaved);
        EXPECT_TRUE(received == bytes);
        struct stat st;
        ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    }

    TempDir dir;
    ASSERT_EQ(symlink("/dev/full", dir.file("full.bin").c_str()), 0);
    const ChildResult full = saveIn(dir.path(), "full.bin", bytes);
    EXPECT_EQ(full.status, kFailed);
    EXPECT_EQ(full.out, "written\nerror " + std::to_string(ENOSPC) + "\n");

    SKIP_UNLESS(Need::deviceNodes);
    ASSERT_EQ(mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(symlink("null", dir.file("out.bin").c_str()), 0);
    EXPECT_EQ(saveIn(dir.path(), "out.bin", bytes).status, kSaved);
    struct stat st;
    ASSERT_EQ(lstat(dir.file("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"full.bin", "null", "out.bin"}));
}

// A FIFO that no process reads yet is waited on, as an ordinary open waits,
// until a reader comes; but only through the descriptor that was judged,
// which /proc reopens: where /proc is hidden (a chroot, a small container),
// such a FIFO is refused at once rather than opened by name, while one that
// a reader holds open is written as ever. The child's alarm ends a save that
// waits too long.
struct FifoCase {
    const char* what;
    bool procHidden;
    bool readerFirst; // a reader holds the FIFO open before the save begins
    int status;
    int error;
};

class FifoTarget : public testing::TestWithParam<FifoCase> {};

TEST_P(FifoTarget, IsWaitedOnOnlyThroughTheJudgedDescriptor)
{
    const FifoCase& c = GetParam();
    if (c.procHidden)
        SKIP_UNLESS(Need::mountNamespace);
    else
        SKIP_UNLESS(Need::proc);
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("out.bin").c_str(), 0644), 0);
    int reader = -1;
    if (c.readerFirst) {
        reader = open(dir.file("out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    ChildOptions options;
    options.procHidden = c.procHidden;
    PausingChild child(dir.path(), [](const PausingChild::Pause& pause) {
        pause();
        alarm(10);
        return saveAndTell("out.bin", "abc");
    }, options);
    ASSERT_TRUE(child.waitForPause());
    child.resume();
    if (reader < 0 && c.status == kSaved) {
        // Late enough that the save waits in its open by then.
        usleep(200000);
        reader = open(dir.file("out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    const ChildResult result = child.finish();
    const std::string received = readAndClose(reader);
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_EQ(result.out, (c.status == kSaved ? "written\n" : "") + std::string("error ") + std::to_string(c.error) + "\n");
    EXPECT_EQ(received, c.status == kSaved ? "abc" : "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

INSTANTIATE_TEST_SUITE_P(DurableSave, FifoTarget, testing::Values(
    FifoCase{"a reader that comes during the save", false, false, kSaved, 0},
    FifoCase{"a reader before the save, proc hidden", true, true, kSaved, 0},
    FifoCase{"no reader, proc hidden", true, false, kRefused, ENXIO}),
    RowName());

// The moments inside a look that another process may change the name at,
// each made certain by holding the save's own call there. A FIFO that
// another FIFO replaces between its pin and its judgement is looked at
// again, and the new one, judged, waited on; the FIFO that was judged is the
// one opened, whatever the name holds by the time of the open; a file that
// appears at a name that was free is looked at again, and replaced.
TEST(DurableSave, FifoReplacedDuringItsJudgementIsLookedAtAgain)
{
    SKIP_UNLESS(Need::syscallHold);
    SKIP_UNLESS(Need::proc);
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("out.bin").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(dir.file("next.fifo").c_str(), 0644), 0);
    // The walks of the name's links, each of which begins with a descriptor
    // of its own of the folder: the first judges the FIFO before the open,
    // the second the FIFO pinned to be waited on, once pinned.
    HoldingChild child(dir.path(), [] {
        alarm(10);
        return saveAndTell("out.bin", "abc");
    }, {{SYS_fcntl, 1, 0xFFFFFFFF, F_DUPFD_CLOEXEC}});
    ASSERT_TRUE(child.waitForCall());
    child.letGo();
    ASSERT_TRUE(child.waitForCall());
    ASSERT_EQ(rename(dir.file("next.fifo").c_str(), dir.file("out.bin").c_str()), 0);
    child.letAllGo();
    usleep(200000);
    const int reader = open(dir.file("out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ChildResult result = child.finish();
    char received[16] = {};
    const ssize_t got = ::read(reader, received, sizeof received - 1);
    close(reader);
    EXPECT_EQ(result.status, kSaved) << result.out;
    EXPECT_EQ(got, 3);
    EXPECT_STREQ(received, "abc");
}

TEST(DurableSave, FifoPutAtTheNameAsTheSaveOpensIsNeverWaitedOn)
{
    SKIP_UNLESS(Need::syscallHold);
    SKIP_UNLESS(Need::proc);
    SKIP_UNLESS(Need::mountNamespace);
    SKIP_UNLESS(Need::otherUser);
    TempDir dir;
    const std::string folder = dir.file("sticky");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((folder + "/out.bin").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((folder + "/their.fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown((folder + "/their.fifo").c_str(), kOtherUser, kOtherUser), 0);
    writeFile(dir.file("level"), "1\n");
    ChildOptions options;
    options.bindMounts = {{dir.file("level"), "/proc/sys/fs/protected_fifos"}};
    // The open that waits for a reader of the FIFO that was judged, root's:
    // by then the name leads to another user's FIFO, which no one reads.
    HoldingChild child(folder, [] {
        alarm(10);
        return saveAndTell("out.bin", "abc");
    }, {{SYS_openat, 2, O_ACCMODE | O_NONBLOCK | O_CREAT | O_PATH, O_WRONLY}}, options);
    ASSERT_TRUE(child.waitForCall());
    const int reader = open((folder + "/out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(rename((folder + "/their.fifo").c_str(), (folder + "/out.bin").c_str()), 0);
    const ChildResult result = child.finish();
    close(reader);
    EXPECT_EQ(result.status, kRefused) << result.out;
    EXPECT_EQ(result.out, "error " + std::to_string(EACCES) + "\n");
}

TEST(DurableSave, FileThatAppearsAtAFreeNameDuringTheLookIsReplaced)
{
    SKIP_UNLESS(Need::syscallHold);
    TempDir dir;
    // The pins of the name that follow links: the look before the open, and
    // the look for a file that appeared once the open found the name free.
    HoldingChild child(dir.path(), [] { return saveAndTell("out.bin", "abc"); },
                       {{SYS_openat, 2, O_PATH | O_NOFOLLOW | O_DIRECTORY, O_PATH}});
    ASSERT_TRUE(child.waitForCall());
    child.letGo();
    ASSERT_TRUE(child.waitForCall());
    writeFile(dir.file("out.bin"), "theirs");
    ASSERT_EQ(chmod(dir.file("out.bin").c_str(), 0640), 0);
    const ChildResult result = child.finish();
    EXPECT_EQ(result.status, kSaved) << result.out;
    EXPECT_EQ(readFile(dir.file("out.bin")), "abc");
    EXPECT_EQ(fileMode(dir.file("out.bin")), 0640u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// The temporary file is named after its target, holds a replaced file's
// bytes readable by its owner only, and a new file's with a new file's
// permissions.
TEST(DurableSave, TemporaryFileIsNamedAfterItsTargetAndKeptPrivate)
{
    for (const bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
        TempDir dir;
        if (replacing) {
            writeFile(dir.file("out.bin"), "older");
            ASSERT_EQ(chmod(dir.file("out.bin").c_str(), 0644), 0);
        }
        ChildOptions options;
        options.umask = 022;
        HeldSave held(dir.path(), "out.bin", randomBytes(1000, 4), options);
        ASSERT_TRUE(held.child.waitForPause());
        const std::vector<std::string> temporary = temporaryFiles(dir.path());
        ASSERT_EQ(temporary.size(), 1u);
        const std::string prefix = "out.bin.tmp-"; // and six letters or digits
        EXPECT_TRUE(temporary[0].size() == prefix.size() + 6 && temporary[0].compare(0, prefix.size(), prefix) == 0 &&
                    std::all_of(temporary[0].begin() + prefix.size(), temporary[0].end(),
                                [](unsigned char c) { return std::isalnum(c) != 0; }))
            << temporary[0];
        EXPECT_EQ(fileMode(dir.file(temporary[0])), replacing ? 0600u : 0644u);
        EXPECT_EQ(held.child.finish().status, kSaved);
        EXPECT_EQ(fileMode(dir.file("out.bin")), 0644u);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    }
}

// The temporary file is created exclusively: a link planted under the name
// it would take is left alone, and so is the file it names.
TEST(DurableSave, PlantedLinkUnderTheTemporaryNameIsNotWrittenThrough)
{
    TempDir dir;
    writeFile(dir.file("victim"), "not to be written");
    const RandomBits fixed = [](int attempt) { return static_cast<std::uint64_t>(attempt); };
    // The bits 0 name "out.bin.tmp-AAAAAA".
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("out.bin.tmp-AAAAAA").c_str()), 0);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    {
        PendingFile pending;
        std::string name;
        const int fd = createTemporary(pending, folder, "out.bin", 0600, &name, fixed);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(name, "out.bin.tmp-BAAAAA");
        EXPECT_TRUE(writeAll(fd, "x", 1));
        close(fd);
        EXPECT_EQ(fileMode(dir.file(name)), 0600u);
    }
    close(folder);
    EXPECT_EQ(readFile(dir.file("victim")), "not to be written");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.bin.tmp-AAAAAA", "victim"}));
}

// A file that appears under the new name during the save is kept: the save
// is refused, and the next save of another name goes through.
TEST(DurableSave, FileThatTakesTheNameDuringTheSaveIsKept)
{
    TempDir dir;
    PausingChild child(dir.path(), [](const PausingChild::Pause& pause) {
        const SaveOutcome first = saveDurably("out.bin", [&](int fd) {
            pause();
            return writeAll(fd, "mine", 4);
        });
        if (first.status != SaveStatus::refused || first.error != EEXIST)
            return 2;
        return saveAndTell("other.bin", "next");
    });
    ASSERT_TRUE(child.waitForPause());
    writeFile(dir.file("out.bin"), "theirs");
    const ChildResult result = child.finish();
    EXPECT_EQ(result.status, kSaved);
    EXPECT_EQ(readFile(dir.file("out.bin")), "theirs");
    EXPECT_EQ(readFile(dir.file("other.bin")), "next");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"other.bin", "out.bin"}));
}

// Where renameat2 is refused, by a file system that cannot tell or by a
// container's filter of system calls, a new file takes its name as a plain
// rename gives it. The save calls the system directly, so that the ENOSYS
// of a filter reaches it as it is, not as the C library's EINVAL.
TEST(DurableSave, FallsBackToAPlainRenameWhereRenameat2IsRefused)
{
    for (const int error : {EINVAL, EPERM, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        TempDir dir;
        writeFile(dir.file("old.bin"), "older");
        ChildOptions options;
        options.refusedCalls.push_back({SYS_renameat2, error});
        const ChildResult child = runInChild(dir.path(), [] {
            return saveAndTell("new.bin", "fresh") == kSaved ? saveAndTell("old.bin", "newer") : 9;
        }, options);
        EXPECT_EQ(child.status, kSaved);
        EXPECT_EQ(readFile(dir.file("new.bin")), "fresh");
        EXPECT_EQ(readFile(dir.file("old.bin")), "newer");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"new.bin", "old.bin"}));
    }
}

// The file is synced before it takes the name, and the folder after: a
// failed sync of the file leaves the older one, a failed sync of the folder
// is told apart, and a folder that cannot be synced at all (EINVAL) is no
// failure. Each descriptor the save may use has its sync refused in turn.
// The folder is synced however the name reaches it: directly, through a
// link to a folder, relative or absolute, or through a link to a name
// directly under the root (the child takes the test's folder as its root).
struct SyncCase {
    const char* what;
    const char* name;   // what is saved
    const char* target; // the file it reaches, in the test's folder
    void (*setup)(const TempDir& dir);
    bool chroot = false;
};

class SyncOrder : public testing::TestWithParam<SyncCase> {};

TEST_P(SyncOrder, IsTheFileBeforeTheRenameAndTheFolderAfter)
{
    const SyncCase& c = GetParam();
    for (const int error : {EIO, EINVAL}) {
        SCOPED_TRACE(std::strerror(error));
        std::vector<int> statuses;
        for (int fd = 3; fd < 24; ++fd) {
            TempDir dir;
            ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
            writeFile(dir.file(c.target), "older");
            c.setup(dir);
            const std::vector<std::string> before = dir.entries();
            ChildOptions options;
            options.refusedCalls.push_back({SYS_fsync, error, fd});
            const ChildResult child = runInChild(dir.path(), [&] {
                const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (c.chroot && (root < 0 || chroot(".") != 0))
                    return 120;
                const int status = saveAndTell(c.name, "newer");
                return !c.chroot || (fchdir(root) == 0 && chroot(".") == 0) ? status : 121;
            }, options);
            if (child.status == 120)
                GTEST_SKIP() << "changing the root folder needs root (CAP_SYS_CHROOT)";
            statuses.push_back(child.status);
            EXPECT_EQ(readFile(dir.file(c.target)), child.status == kFailed ? "older" : "newer") << "fd " << fd;
            EXPECT_EQ(dir.entries(), before);
            EXPECT_FALSE(holdsTemporaryFile(dir.file("sub")));
        }
        const auto count = [&](int status) { return std::count(statuses.begin(), statuses.end(), status); };
        EXPECT_EQ(count(kFailed), 1) << "the file's own sync";
        EXPECT_EQ(count(kFolderUnsynced), error == EIO ? 1 : 0) << "the folder's sync";
    }
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SyncOrder, testing::Values(
    SyncCase{"a name in the current folder", "out.bin", "out.bin", nothing},
    SyncCase{"a folder reached through a link", "lnk/out.bin", "sub/out.bin",
             [](const TempDir& d) { ASSERT_EQ(symlink("sub", d.file("lnk").c_str()), 0); }},
    SyncCase{"a folder reached through an absolute link", "lnk/out.bin", "sub/out.bin",
             [](const TempDir& d) { ASSERT_EQ(symlink(d.file("sub").c_str(), d.file("lnk").c_str()), 0); }},
    SyncCase{"a link to a file in a folder reached through a link", "out.bin", "sub/out.bin",
             [](const TempDir& d) {
                 ASSERT_EQ(symlink("sub", d.file("lnk").c_str()), 0);
                 ASSERT_EQ(symlink("lnk/out.bin", d.file("out.bin").c_str()), 0);
             }},
    SyncCase{"a link to a file in a folder reached through an absolute link", "out.bin", "sub/out.bin",
             [](const TempDir& d) {
                 ASSERT_EQ(symlink(d.path().c_str(), d.file("top").c_str()), 0);
                 ASSERT_EQ(symlink((d.file("top") + "/sub/out.bin").c_str(), d.file("out.bin").c_str()), 0);
             }},
    SyncCase{"an absolute link to a name directly under the root", "lnk.bin", "out.bin",
             [](const TempDir& d) { ASSERT_EQ(symlink("/out.bin", d.file("lnk.bin").c_str()), 0); }, true}),
    RowName());

// Some file systems (NFS) report a failed write only when the file is
// closed: a close that fails fails the save, the older file kept, and so
// for a target written in place (a FIFO). The writer makes the close of its
// descriptor fail from then on, as such a file system would. Where the
// writer failed too, its error is the one given back.
struct FailingCloseCase {
    const char* what;
    bool fifo;
    bool writerFails;
};

class FailingClose : public testing::TestWithParam<FailingCloseCase> {};

TEST_P(FailingClose, FailsTheSave)
{
    const FailingCloseCase& c = GetParam();
    TempDir dir;
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(dir.file("out.bin").c_str(), 0644), 0);
        reader = open(dir.file("out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    } else {
        writeFile(dir.file("out.bin"), "older");
    }
    const ChildResult child = runInChild(dir.path(), [&] {
        const SaveOutcome outcome = saveDurably("out.bin", [&](int fd) {
            if (!writeAll(fd, "newer", 5) || !refuseCalls({{SYS_close, EIO, fd}}))
                return false;
            errno = ENOSPC;
            return !c.writerFails;
        });
        std::printf("error %d\n", outcome.error);
        return static_cast<int>(outcome.status);
    });
    if (reader >= 0)
        close(reader);
    EXPECT_EQ(child.status, kFailed);
    EXPECT_EQ(child.out, "error " + std::to_string(c.writerFails ? ENOSPC : EIO) + "\n");
    if (!c.fifo) {
        EXPECT_EQ(readFile(dir.file("out.bin")), "older");
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

INSTANTIATE_TEST_SUITE_P(DurableSave, FailingClose, testing::Values(
    FailingCloseCase{"TemporaryFile", false, false},
    FailingCloseCase{"FifoWrittenInPlace", true, false},
    FailingCloseCase{"TemporaryFile whose writer failed", false, true},
    FailingCloseCase{"FifoWrittenInPlace whose writer failed", true, true}),
    RowName());

// A write that writes nothing, as a device or a file system may answer when
// it has no room, fails as a full disk does, whatever errno held before.
TEST(DurableSave, WriteThatWritesNothingFailsAsAFullDisk)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        const SaveOutcome outcome = saveDurably("out.bin", [](int fd) {
            // A refusal whose error is 0 makes the call answer 0.
            if (!refuseCalls({{SYS_write, 0, fd}}))
                return false;
            errno = EEXIST;
            return writeAll(fd, "newer", 5);
        });
        std::printf("error %d\n", outcome.error);
        return static_cast<int>(outcome.status);
    });
    EXPECT_EQ(child.status, kFailed);
    EXPECT_EQ(child.out, "error " + std::to_string(ENOSPC) + "\n");
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// A write that a signal interrupts before it wrote a byte fails with EINTR
// where the handler does not ask for it to be restarted (SA_RESTART), which
// a slow reader makes likely: the save writes on. Its target is a FIFO whose
// reader waits before it reads, so that the save's writes wait on a full
// pipe while its timer rings every millisecond.
TEST(DurableSave, WritingGoesOnAfterASignalInterruptsIt)
{
    const std::string bytes = randomBytes(1 << 20, 9);
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("out.bin").c_str(), 0644), 0);
    const int reader = open(dir.file("out.bin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    // The saver is forked only once the reader waits, so that no lock of
    // the allocator's can be held by this thread at the fork.
    std::atomic<bool> waiting{false};
    std::thread slowReader([&] {
        waiting.store(true);
        usleep(200000);
        fcntl(reader, F_SETFL, 0);
        // Until every byte is in: a read finds the end of the pipe as long
        // as the saver has not opened it yet, however late that is.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char chunk[4096];
        while (received.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t got = ::read(reader, chunk, sizeof chunk);
            if (got > 0)
                received.append(chunk, static_cast<std::size_t>(got));
            else
                usleep(1000);
        }
    });
    while (!waiting.load())
        std::this_thread::yield();
    const ChildResult child = runInChild(dir.path(), [&] {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigaction(SIGALRM, &action, nullptr);
        const itimerval everyMillisecond = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &everyMillisecond, nullptr);
        return saveAndTell("out.bin", bytes);
    });
    slowReader.join();
    close(reader);
    EXPECT_EQ(child.status, kSaved) << child.out;
    EXPECT_TRUE(received == bytes) << received.size() << " bytes received";
}

// Concurrent saves of one existing file replace it under each other's feet;
// every one of them goes through. The savers start together.
TEST(DurableSave, ConcurrentSavesOfOneFileAllGoThrough)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    std::vector<std::unique_ptr<PausingChild>> savers;
    for (unsigned i = 0; i < 12; ++i)
        savers.push_back(std::make_unique<PausingChild>(dir.path(), [i](const PausingChild::Pause& pause) {
            const std::string bytes = randomBytes(20000, i);
            pause();
            for (int round = 0; round < 25; ++round)
                if (saveDurably("out.bin", writerOf(bytes)).status != SaveStatus::saved)
                    return 1;
            return 0;
        }));
    for (const auto& saver : savers)
        ASSERT_TRUE(saver->waitForPause());
    for (const auto& saver : savers)
        saver->resume();
    for (const auto& saver : savers)
        EXPECT_EQ(saver->finish().status, 0);
    EXPECT_EQ(readFile(dir.file("out.bin")).size(), 20000u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// A signal that ends the process during a save removes its temporary file
// before it ends the process as it would have; the older file stays.
struct SignalCase {
    const char* what;
    int sig;
};

class SignalDuringTheSave : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringTheSave, RemovesTheTemporaryFile)
{
    const int sig = GetParam().sig;
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    HeldSave held(dir.path(), "out.bin", randomBytes(10000, 5), {}, [] {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
    });
    ASSERT_TRUE(held.child.waitForPause());
    ASSERT_EQ(temporaryFiles(dir.path()).size(), 1u);
    held.child.signal(sig);
    EXPECT_EQ(held.child.finish().status, 128 + sig);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SignalDuringTheSave, testing::Values(
    SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGHUP", SIGHUP},
    SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGPIPE", SIGPIPE}, SignalCase{"SIGUSR1", SIGUSR1},
    SignalCase{"SIGALRM", SIGALRM}, SignalCase{"first real time", SIGRTMIN},
    SignalCase{"last real time", SIGRTMAX}),
    RowName());

// A signal that does not end the process leaves the save to finish: one
// that the program ignores (as under nohup), those that by default are
// ignored or continue the process, and those that stop it, which the save
// takes up again once continued. The child has a process group of its own,
// whose stop signals the system does not discard.
struct SurvivedSignalCase {
    const char* what;
    int sig;
    bool ignoredByTheProgram;
    bool stops = false;
};

class SignalThatDoesNotEndTheProcess : public testing::TestWithParam<SurvivedSignalCase> {};

TEST_P(SignalThatDoesNotEndTheProcess, LeavesTheSaveToFinish)
{
    const SurvivedSignalCase& c = GetParam();
    TempDir dir;
    const std::string bytes = randomBytes(10000, 6);
    HeldSave held(dir.path(), "out.bin", bytes, {}, [&] {
        setpgid(0, 0);
        std::signal(c.sig, c.ignoredByTheProgram ? SIG_IGN : SIG_DFL);
    });
    ASSERT_TRUE(held.child.waitForPause());
    held.child.signal(c.sig);
    if (c.stops) {
        ASSERT_TRUE(held.child.waitForStop());
        held.child.signal(SIGCONT);
    }
    EXPECT_EQ(held.child.finish().status, kSaved);
    EXPECT_TRUE(readFile(dir.file("out.bin")) == bytes);
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SignalThatDoesNotEndTheProcess, testing::Values(
    SurvivedSignalCase{"SIGTERM ignored by the program", SIGTERM, true},
    SurvivedSignalCase{"SIGHUP ignored by the program, as under nohup", SIGHUP, true},
    SurvivedSignalCase{"SIGWINCH", SIGWINCH, false}, SurvivedSignalCase{"SIGCHLD", SIGCHLD, false},
    SurvivedSignalCase{"SIGURG", SIGURG, false}, SurvivedSignalCase{"SIGCONT", SIGCONT, false},
    SurvivedSignalCase{"SIGTSTP", SIGTSTP, false, true}, SurvivedSignalCase{"SIGTTIN", SIGTTIN, false, true},
    SurvivedSignalCase{"SIGTTOU", SIGTTOU, false, true}),
    RowName());

// What the program set for its signals before a save is as it was after
// it: an ignored signal stays ignored (a program under nohup is not ended by
// SIGHUP), one it handles stays its own, one at its default still ends it,
// a fault signal it inherited blocked is blocked again, and an ignored fault
// signal that a process sends stays ignored. The child sends the signal to
// itself once the save is done.
struct SignalAfterCase {
    const char* what;
    int sig;
    void (*set)(int sig); // what the program does before its save
    int status;           // the child's once it sent the signal
};

std::atomic<bool> handled{false};

void ignore(int sig)
{
    std::signal(sig, SIG_IGN);
}

void handle(int sig)
{
    std::signal(sig, [](int) { handled.store(true); });
}

void block(int sig)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

class SignalAfterTheSave : public testing::TestWithParam<SignalAfterCase> {};

TEST_P(SignalAfterTheSave, IsAsTheProgramSetIt)
{
    const SignalAfterCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [&] {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (c.set != nullptr)
            c.set(c.sig);
        if (saveAndTell("out.bin", "newer") != kSaved)
            return 20;
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, nullptr, &blocked);
        if (c.set == block)
            return sigismember(&blocked, c.sig) == 1 ? 0 : 21;
        kill(getpid(), c.sig);
        return c.set == handle && !handled.load() ? 22 : 0;
    });
    EXPECT_EQ(child.status, c.status) << child.out;
    EXPECT_EQ(readFile(dir.file("out.bin")), "newer");
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SignalAfterTheSave, testing::Values(
    SignalAfterCase{"SIGHUP ignored, as under nohup", SIGHUP, ignore, 0},
    SignalAfterCase{"SIGTERM ignored", SIGTERM, ignore, 0},
    SignalAfterCase{"SIGUSR1 handled by the program", SIGUSR1, handle, 0},
    SignalAfterCase{"SIGINT at its default", SIGINT, nullptr, 128 + SIGINT},
    SignalAfterCase{"first real time at its default", SIGRTMIN, nullptr, 128 + SIGRTMIN},
    SignalAfterCase{"SIGSEGV inherited blocked", SIGSEGV, block, 0},
    SignalAfterCase{"SIGBUS inherited blocked", SIGBUS, block, 0},
    SignalAfterCase{"SIGBUS ignored and sent", SIGBUS, ignore, 0},
    SignalAfterCase{"SIGSEGV ignored and sent", SIGSEGV, ignore, 0}),
    RowName());

// A handler that the program installs after a save, or an ignored action,
// is the one a signal finds during its next save, which finishes; a signal
// that was ignored at the first save and is given back its default action
// before the next removes that save's temporary file.
TEST(DurableSave, WhatTheProgramSetsBetweenSavesIsRespected)
{
    enum Set { handled, ignored, defaultAgain };
    for (const Set set : {handled, ignored, defaultAgain}) {
        SCOPED_TRACE(set == handled ? "handled" : set == ignored ? "ignored" : "given back its default");
        TempDir dir;
        const std::string bytes = randomBytes(10000, 10);
        HeldSave held(dir.path(), "out.bin", bytes, {}, [set] {
            if (set == defaultAgain)
                ignore(SIGUSR1);
            if (saveDurably("first.bin", [](int fd) { return writeAll(fd, "1", 1); }).status != SaveStatus::saved)
                _exit(20);
            if (set == ignored)
                ignore(SIGUSR1);
            else if (set == handled)
                handle(SIGUSR1);
            else
                std::signal(SIGUSR1, SIG_DFL);
        });
        ASSERT_TRUE(held.child.waitForPause());
        held.child.signal(SIGUSR1);
        if (set == defaultAgain) {
            EXPECT_EQ(held.child.finish().status, 128 + SIGUSR1);
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"first.bin"});
        } else {
            EXPECT_EQ(held.child.finish().status, kSaved);
            EXPECT_TRUE(readFile(dir.file("out.bin")) == bytes);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"first.bin", "out.bin"}));
        }
    }
}

// A fault signal that the program gives back its default action after a
// save, over the handler, still removes the next save's temporary file; so
// does any signal in a child forked after a save, which gives its signals
// the actions it chooses before its own first save.
TEST(DurableSave, ActionsGivenBackTheirDefaultAfterASaveStillRemoveTheFile)
{
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "SIGTERM in a child forked after a save" : "SIGSEGV in the same process");
        TempDir dir;
        writeFile(dir.file("out.bin"), "older");
        const ChildResult child = runInChild(dir.path(), [forked] {
            const rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (saveDurably("first.bin", [](int fd) { return writeAll(fd, "1", 1); }).status != SaveStatus::saved)
                return 20;
            const int sig = forked ? SIGTERM : SIGSEGV;
            const auto saveAndEnd = [sig] {
                std::signal(sig, SIG_DFL);
                return static_cast<int>(saveDurably("out.bin", [sig](int fd) {
                           writeAll(fd, "new", 3);
                           if (sig == SIGSEGV) {
                               void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                               return *static_cast<volatile char*>(page) == 0;
                           }
                           kill(getpid(), sig);
                           return true;
                       }).status);
            };
            if (!forked)
                return saveAndEnd();
            const pid_t pid = fork();
            if (pid == 0)
                _exit(saveAndEnd());
            int status = 0;
            waitpid(pid, &status, 0);
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 21;
        });
        EXPECT_EQ(child.status, 128 + (forked ? SIGTERM : SIGSEGV));
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"first.bin", "out.bin"}));
        EXPECT_EQ(readFile(dir.file("out.bin")), "older");
    }
}

// A second signal that ends the process, arriving while the handler of the
// first removes the temporary file, waits until the removal is done: the
// handler blocks the other ending signals, real-time ones among them. The
// handler is held at its removal while the second signal is sent.
class SecondSignalDuringTheCleanup : public testing::TestWithParam<SignalCase> {};

TEST_P(SecondSignalDuringTheCleanup, WaitsForTheRemoval)
{
    const int second = GetParam().sig;
    SKIP_UNLESS(Need::syscallHold);
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    HoldingChild child(dir.path(), [] {
        return static_cast<int>(saveDurably("out.bin", [](int fd) {
                   writeAll(fd, "new", 3);
                   kill(getpid(), SIGTERM);
                   return true;
               }).status);
    }, {{SYS_unlinkat}});
    ASSERT_TRUE(child.waitForCall());
    child.signal(second);
    usleep(50000);
    const ChildResult result = child.finish();
    EXPECT_TRUE(result.status == 128 + SIGTERM || result.status == 128 + second) << result.status;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

INSTANTIATE_TEST_SUITE_P(DurableSave, SecondSignalDuringTheCleanup, testing::Values(
    SignalCase{"SIGINT", SIGINT}, SignalCase{"first real time", SIGRTMIN}, SignalCase{"last real time", SIGRTMAX}),
    RowName());

// A signal that comes the moment a save has removed its own temporary file
// (the folder is watched with F_NOTIFY) finds nothing left to remove: it
// never removes what another process has put under that name since. Any
// removal after the save's own is held while such a file is put there.
TEST(DurableSave, SignalRightAfterTheRemovalLeavesTheNameAlone)
{
    SKIP_UNLESS(Need::syscallHold);
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    HoldingChild child(dir.path(), [] {
        const int folder = open(".", O_RDONLY | O_DIRECTORY);
        if (folder < 0 || fcntl(folder, F_NOTIFY, DN_DELETE) != 0)
            return 20;
        return static_cast<int>(saveDurably("out.bin", [](int fd) {
                   writeAll(fd, "part", 4);
                   errno = EIO;
                   return false;
               }).status);
    }, {{SYS_unlinkat}});
    ASSERT_TRUE(child.waitForCall());
    const std::vector<std::string> temporary = temporaryFiles(dir.path());
    ASSERT_EQ(temporary.size(), 1u);
    child.letGo();
    bool put = false;
    if (child.waitForCall()) {
        writeFile(dir.file(temporary[0]), "theirs");
        put = true;
    }
    const ChildResult result = child.finish();
    EXPECT_EQ(result.status, 128 + SIGIO);
    if (put) {
        EXPECT_EQ(readFile(dir.file(temporary[0])), "theirs") << "removed by the signal's cleanup";
    }
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

// A fault in the thread that is renaming its temporary file (here, in what
// renames it) removes the file, whatever the rename did.
TEST(DurableSave, FaultWhileRenamingRemovesTheTemporaryFile)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] {
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // At its default, as a program has it (a sanitizer handles it).
        std::signal(SIGSEGV, SIG_DFL);
        const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const SignalGuard guard;
        PendingFile pending;
        std::string name;
        const int fd = createTemporary(pending, folder, "out.bin", 0600, &name);
        if (fd < 0)
            return 20;
        close(fd);
        pending.rename([](int, const char*) {
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            return *static_cast<volatile char*>(page) == 0;
        });
        return 21;
    });
    EXPECT_EQ(child.status, 128 + SIGSEGV);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// An entry of the list of pending files is used again by the next save,
// whose name is shorter: the shorter name is the one renamed, and the one
// removed by a signal.
TEST(DurableSave, ASaveOfAShorterNameAfterALongerOneGoesThrough)
{
    TempDir dir;
    writeFile(dir.file("b.bin"), "older");
    HeldSave held(dir.path(), "b.bin", randomBytes(1000, 11), {}, [] {
        if (saveDurably("a-much-longer-name.bin", [](int fd) { return writeAll(fd, "1", 1); }).status !=
                SaveStatus::saved ||
            saveDurably("c.bin", [](int fd) { return writeAll(fd, "2", 1); }).status != SaveStatus::saved)
            _exit(20);
    });
    ASSERT_TRUE(held.child.waitForPause());
    held.child.signal(SIGTERM);
    EXPECT_EQ(held.child.finish().status, 128 + SIGTERM);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a-much-longer-name.bin", "b.bin", "c.bin"}));
    EXPECT_EQ(readFile(dir.file("c.bin")), "2");
    EXPECT_EQ(readFile(dir.file("b.bin")), "older");
}

// The memory that the heap holds for this process.
std::size_t allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Saves one after the other use one entry of the list of pending files:
// two hundred of them leave the heap as they found it.
TEST(DurableSave, SavesOneAfterTheOtherDoNotGrowTheHeap)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] {
        const auto save = [] { return saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); }).status; };
        if (save() != SaveStatus::saved)
            return 20;
        const std::size_t before = allocatedBytes();
        for (int i = 0; i < 200; ++i)
            if (save() != SaveStatus::saved)
                return 21;
        const std::size_t after = allocatedBytes();
        std::printf("%zu bytes more\n", after - std::min(after, before));
        return after <= before + 1024 ? 0 : 22;
    });
    EXPECT_EQ(child.status, 0) << child.out;
}

// A real-time signal that cannot be queued again (no pending signal allowed)
// still ends the process, with the status it would have had.
TEST(DurableSave, SignalThatCannotBeRaisedAgainStillEndsTheProcess)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    ChildOptions options;
    options.pendingSignalLimit = 0;
    HeldSave held(dir.path(), "out.bin", randomBytes(10000, 7), options);
    ASSERT_TRUE(held.child.waitForPause());
    const int sig = SIGRTMIN + 2;
    held.child.signal(sig);
    EXPECT_EQ(held.child.finish().status, 128 + sig);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

// The system signals the process the moment the temporary file is created
// (a folder watched with F_NOTIFY): that signal waits until the file is on
// the list, and then removes it.
TEST(DurableSave, SignalRightAfterTheTemporaryFileIsCreatedRemovesIt)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        const int folder = open(".", O_RDONLY | O_DIRECTORY);
        if (folder < 0 || fcntl(folder, F_NOTIFY, DN_CREATE) != 0)
            return 20;
        return saveAndTell("out.bin", "newer");
    });
    EXPECT_EQ(child.status, 128 + SIGIO);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

// Two saves can be pending at once, one inside the other's writer: a
// signal removes both temporary files. Once the inner save has returned,
// the outer one is still guarded: a signal then removes its file.
TEST(DurableSave, EverySaveInProgressIsCleanedUp)
{
    for (const bool innerReturned : {false, true}) {
        SCOPED_TRACE(innerReturned ? "the inner save returned" : "both in progress");
        TempDir dir;
        writeFile(dir.file("a.bin"), "older a");
        writeFile(dir.file("b.bin"), "older b");
        PausingChild child(dir.path(), [innerReturned](const PausingChild::Pause& pause) {
            return static_cast<int>(saveDurably("a.bin", [&](int fd) {
                       writeAll(fd, "new a", 5);
                       const bool saved = saveDurably("b.bin", [&](int inner) {
                                              writeAll(inner, "new b", 5);
                                              if (!innerReturned)
                                                  pause();
                                              return true;
                                          }).status == SaveStatus::saved;
                       if (innerReturned)
                           pause();
                       return saved;
                   }).status);
        });
        ASSERT_TRUE(child.waitForPause());
        EXPECT_EQ(temporaryFiles(dir.path()).size(), innerReturned ? 1u : 2u);
        child.signal(SIGTERM);
        EXPECT_EQ(child.finish().status, 128 + SIGTERM);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.bin", "b.bin"}));
        EXPECT_EQ(readFile(dir.file("a.bin")), "older a");
        EXPECT_EQ(readFile(dir.file("b.bin")), innerReturned ? "new b" : "older b");
    }
}

// Once a cleanup has begun, the process is ending: a save that starts then
// creates no file, and writes nothing.
TEST(DurableSave, NoFileIsCreatedOnceACleanupHasBegun)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        removePendingTemporaryFiles();
        return saveAndTell("out.bin", "newer") == kRefused ? saveAndTell("new.bin", "newer") : 9;
    });
    EXPECT_EQ(child.status, kRefused);
    EXPECT_EQ(child.out, "error " + std::to_string(ECANCELED) + "\nerror " + std::to_string(ECANCELED) + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
char* volatile allocated;

void removeAndExit()
{
    removePendingTemporaryFiles();
    _exit(3);
}

// Running out of memory in the writer, where the new-handler ends the
// process, leaves no temporary file.
TEST(DurableSave, OutOfMemoryDuringTheSaveLeavesNoTemporaryFile)
{
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    const ChildResult child = runInChild(dir.path(), [] {
        std::set_new_handler(removeAndExit);
        return static_cast<int>(saveDurably("out.bin", [](int fd) {
                   writeAll(fd, "part", 4);
                   // More than any address space holds, so that it fails whatever
                   // the system's overcommit (2^46 is refused by its heuristic only).
                   volatile std::size_t huge = std::size_t(1) << 62;
                   allocated = new char[huge];
                   return true;
               }).status);
    });
    EXPECT_EQ(child.status, 3);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}
#endif

// Code that ends the process from another thread (a new-handler, a signal
// handler of its own), at the moment the temporary file is created, still
// finds it on the list: it waits until the file is registered. The creation
// is held inside the system while the signal comes; the saving thread
// blocks it then, so that the other thread takes it, and the creation goes
// on only once that thread's cleanup has begun, as it says through a pipe.
// The save's sync of its file is held in turn until the process has ended:
// a saving thread that ran on to its rename before the cleanup thread was
// given a processor again would put the new file in place, which a signal
// during a save may do, and this case is about the cleanup's wait alone.
int cleanupBegins = -1;

void removeAndExitFromAnotherThread(int)
{
    const char began = 1;
    if (write(cleanupBegins, &began, 1) != 1)
        _exit(6);
    removePendingTemporaryFiles();
    _exit(4);
}

TEST(DurableSave, CleanupFromAnotherThreadAtTheCreationRemovesTheFile)
{
    SKIP_UNLESS(Need::syscallHold);
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    int began[2];
    ASSERT_EQ(pipe2(began, O_CLOEXEC), 0);
    cleanupBegins = began[1];
    HoldingChild child(dir.path(), [] {
        std::signal(SIGUSR1, removeAndExitFromAnotherThread);
        std::thread other([] {
            for (;;)
                pause();
        });
        other.detach();
        saveAndTell("out.bin", randomBytes(100000, 8));
        return 5; // the cleanup did not end the process
    }, {{SYS_openat, 2, O_CREAT | O_EXCL, O_CREAT | O_EXCL}, {SYS_fsync}});
    ASSERT_TRUE(child.waitForCall());
    child.signal(SIGUSR1);
    pollfd cleanup = {began[0], POLLIN, 0};
    EXPECT_EQ(poll(&cleanup, 1, 60000), 1) << "the cleanup did not begin";
    close(began[0]);
    close(began[1]);
    // The cleanup, in the other thread, now waits for the creation: the
    // process has not ended.
    usleep(50000);
    siginfo_t ended = {};
    ASSERT_EQ(waitid(P_PID, child.pid(), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, 0) << "the cleanup did not wait for the creation";
    // The creation goes on; the sync, if the save reaches it first, waits
    // for the end of the process, which the cleanup brings.
    child.letGo();
    child.waitForCall();
    for (int waited = 0; waited < 60000; ++waited) {
        ended = {};
        ASSERT_EQ(waitid(P_PID, child.pid(), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
        if (ended.si_pid != 0)
            break;
        usleep(1000);
    }
    EXPECT_NE(ended.si_pid, 0) << "the cleanup did not end the process";
    const ChildResult result = child.finish();
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
    EXPECT_EQ(readFile(dir.file("out.bin")), "older");
}

// A folder with the sticky bit, such as /tmp, of another user, holding
// theirs.bin, a file of that user that anyone may write.
class StickyFolder : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS(Need::otherUser);
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        writeFile(theirs, "older");
        ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
        ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    }

    // The save of theirs.bin refused before a byte, and nothing changed.
    void expectRefused(const ChildResult& child)
    {
        EXPECT_EQ(child.status, kRefused);
        EXPECT_EQ(child.out.find("written"), std::string::npos) << child.out;
        EXPECT_EQ(readFile(theirs), "older");
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"theirs.bin"});
    }

    TempDir dir;
    const std::string folder = dir.file("shared");
    const std::string theirs = folder + "/theirs.bin";
};

// There a file of another user cannot be replaced even where it may be
// written, unless this user owns the folder or may act as any file's owner.
TEST_F(StickyFolder, OnlyFilesThatMayBeReplacedAreSaved)
{
    SKIP_UNLESS(Need::permissionsCount);
    writeFile(folder + "/mine.bin", "older");
    ChildOptions options;
    options.permissionsCount = true;
    const ChildResult child = saveIn(folder, "theirs.bin", "abc", options);
    EXPECT_EQ(child.status, kRefused);
    EXPECT_EQ(child.out.find("written"), std::string::npos);
    EXPECT_EQ(readFile(theirs), "older");

    EXPECT_EQ(saveIn(folder, "mine.bin", "abc", options).status, kSaved);
    EXPECT_EQ(readFile(folder + "/mine.bin"), "abc");

    // What follows rests on what the save reads in /proc: the maps of
    // root's user namespace.
    SKIP_UNLESS(Need::proc);
    // Root, with its capabilities.
    EXPECT_EQ(saveIn(folder, "theirs.bin", "root's", {}).status, kSaved);
    EXPECT_EQ(readFile(theirs), "root's");

    // The owner of the folder, without them. The folder is one that only
    // its owner may write: in one that others may write, whether another
    // user's file may be opened there rests on the system's live setting
    // fs.protected_regular (ProtectedFiles), which this case must not read.
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01755), 0);
    EXPECT_EQ(saveIn(folder, "theirs.bin", "the owner's", options).status, kSaved);
    EXPECT_EQ(readFile(theirs), "the owner's");
}

// A capability counts only while it is effective: one that is permitted but
// not effective does not let the save replace another user's file.
TEST_F(StickyFolder, OnlyEffectiveCapabilitiesCount)
{
    const ChildResult child = runInChild(folder, [] {
        Capabilities caps;
        if (!caps.read())
            return 20;
        caps.dropEffective(CAP_FOWNER);
        if (!caps.write())
            return 20;
        return saveAndTell("theirs.bin", "abc");
    });
    expectRefused(child);
}

// Capabilities held in a user namespace count only for files whose owner
// and group are mapped there, up to the last id of each range; a map that
// cannot be read (no descriptor left for it) maps nothing.
struct MapCase {
    const char* what;
    const char* uidMap;
    const char* gidMap;
    bool saved;
};

class StickyFolderInANamespace : public StickyFolder, public testing::WithParamInterface<MapCase> {};

TEST_P(StickyFolderInANamespace, CapabilitiesCountForMappedOwnersOnly)
{
    const MapCase& c = GetParam();
    SKIP_UNLESS(Need::proc);
    SKIP_UNLESS(Need::userNamespace);
    PausingChild child(folder, [](const PausingChild::Pause& pause) {
        if (unshare(CLONE_NEWUSER) != 0)
            return 120;
        pause(); // the test writes the maps
        return saveAndTell("theirs.bin", "abc");
    });
    ASSERT_TRUE(child.waitForPause()) << "the child ended before its pause";
    const std::string proc = "/proc/" + std::to_string(child.pid());
    writeFile(proc + "/setgroups", "deny");
    writeFile(proc + "/uid_map", c.uidMap);
    writeFile(proc + "/gid_map", c.gidMap);
    const ChildResult result = child.finish();
    if (c.saved) {
        EXPECT_EQ(result.status, kSaved);
        EXPECT_EQ(readFile(theirs), "abc");
    } else {
        expectRefused(result);
    }
}

INSTANTIATE_TEST_SUITE_P(DurableSave, StickyFolderInANamespace, testing::Values(
    MapCase{"owner and group mapped at the end of their ranges", "0 0 65535", "0 0 65535", true},
    MapCase{"owner just past the end of its range", "0 0 65534", "0 0 65535", false},
    MapCase{"group just past the end of its range", "0 0 65535", "0 0 65534", false},
    MapCase{"owner mapped at the start of a range", "65534 65534 2\n0 0 1", "0 0 65535", true},
    MapCase{"only the saver mapped", "0 0 1", "0 0 1", false}),
    RowName());

TEST_F(StickyFolder, UnreadableMapIsTakenAsMappingNothing)
{
    SKIP_UNLESS(Need::proc);
    SKIP_UNLESS(Need::userNamespace);
    for (rlim_t limit = 3; limit <= 12; ++limit) {
        SCOPED_TRACE(std::to_string(limit) + " descriptors");
        const ChildResult child = runInChild(folder, [limit] {
            const std::string self = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
            const std::string group = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
            if (unshare(CLONE_NEWUSER) != 0)
                return 120;
            writeFile("/proc/self/setgroups", "deny");
            writeFile("/proc/self/uid_map", self);
            writeFile("/proc/self/gid_map", group);
            const rlimit few = {limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0)
                return 121;
            return saveAndTell("theirs.bin", "abc");
        });
        expectRefused(child);
    }
}

// Where the system protects the regular files and FIFOs of other users in
// sticky folders (fs.protected_regular, fs.protected_fifos), it refuses an
// ordinary open that may create them, root's too: the save refuses exactly
// there, before a byte. Each row sees the setting it names, bound over the
// system's in a mount namespace; where that is the system's own setting,
// the save is checked against an ordinary open as well.
// A setting that cannot be read (level -1: an empty folder bound over
// /proc/sys/fs, as where /proc is not mounted) is taken as the strictest;
// a file of the folder's own owner is not protected.
struct ProtectionCase {
    const char* what;
    bool fifo;
    int level;
    mode_t folderMode;
    bool refused;
    bool folderTheirs = false; // the folder is the file owner's, not the saver's
    // Root saves as the file owner for the file system (setfsuid); or with
    // the file owner as its real user, where setfsuid is refused.
    enum { root, theirsForTheFileSystem, theirsAsRealUserOnly } saver = root;
};

class ProtectedFiles : public testing::TestWithParam<ProtectionCase> {};

TEST_P(ProtectedFiles, AreRefusedWhereAnOrdinaryOpenIs)
{
    const ProtectionCase& c = GetParam();
    SKIP_UNLESS(Need::proc);
    SKIP_UNLESS(Need::mountNamespace);
    SKIP_UNLESS(Need::otherUser);
    TempDir dir;
    const std::string setting = std::string("/proc/sys/fs/") + (c.fifo ? "protected_fifos" : "protected_regular");
    const std::string systemLevel = readFile(setting);
    writeFile(dir.file("level"), std::to_string(c.level) + "\n");
    ASSERT_EQ(mkdir(dir.file("no-settings").c_str(), 0755), 0);
    const std::string folder = dir.file("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    if (c.folderTheirs) {
        ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
    const std::string theirs = folder + "/theirs.bin";
    int reader = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(theirs.c_str(), 0666), 0);
        reader = open(theirs.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    } else {
        writeFile(theirs, "older");
    }
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);

    ChildOptions options;
    options.bindMounts = {c.level < 0 ? std::make_pair(dir.file("no-settings"), std::string("/proc/sys/fs"))
                                      : std::make_pair(dir.file("level"), setting)};
    const ChildResult child = runInChild(folder, [&] {
        if (c.saver == ProtectionCase::theirsForTheFileSystem)
            setfsuid(kOtherUser);
        if (c.saver == ProtectionCase::theirsAsRealUserOnly &&
            (setresuid(kOtherUser, 0, 0) != 0 || !refuseCalls({{SYS_setfsuid, EPERM}})))
            return 20;
        const int fd = open("theirs.bin", O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
        std::printf("open %s\n", fd >= 0 ? "allowed" : "refused");
        if (fd >= 0)
            close(fd);
        return saveAndTell("theirs.bin", "abc");
    }, options);
    const std::string received = readAndClose(reader);
    EXPECT_EQ(child.status, c.refused ? kRefused : kSaved);
    EXPECT_EQ(child.out.find("written") == std::string::npos, c.refused) << child.out;
    if (c.refused) {
        EXPECT_NE(child.out.find("error " + std::to_string(EACCES) + "\n"), std::string::npos)
            << "not the system's error: " << child.out;
    }
    if (c.fifo)
        EXPECT_EQ(received, c.refused ? "" : "abc");
    else
        EXPECT_EQ(readFile(theirs), c.refused ? "older" : "abc");
    if (std::stoi(systemLevel) == c.level) {
        EXPECT_EQ(child.out.rfind(c.refused ? "open refused\n" : "open allowed\n", 0), 0u)
            << "this system's own setting, " << c.level << ", disagrees: " << child.out;
    }
}

INSTANTIATE_TEST_SUITE_P(DurableSave, ProtectedFiles, testing::Values(
    ProtectionCase{"regular file, protection off", false, 0, 01777, false},
    ProtectionCase{"regular file in a world writable folder", false, 1, 01777, true},
    ProtectionCase{"regular file in a group writable folder at level 1", false, 1, 01770, false},
    ProtectionCase{"regular file in a group writable folder at level 2", false, 2, 01770, true},
    ProtectionCase{"FIFO, protection off", true, 0, 01777, false},
    ProtectionCase{"FIFO in a world writable folder", true, 1, 01777, true},
    ProtectionCase{"FIFO in a group writable folder at level 2", true, 2, 01770, true},
    ProtectionCase{"regular file, setting unreadable", false, -1, 01777, true},
    ProtectionCase{"regular file in a group writable folder, setting unreadable", false, -1, 01770, true},
    ProtectionCase{"FIFO, setting unreadable", true, -1, 01777, true},
    ProtectionCase{"regular file of the folder's owner at level 1", false, 1, 01777, false, true},
    ProtectionCase{"regular file of the saver's file system user at level 1", false, 1, 01777, false, false,
                   ProtectionCase::theirsForTheFileSystem},
    ProtectionCase{"FIFO of the saver's file system user at level 2", true, 2, 01770, false, false,
                   ProtectionCase::theirsForTheFileSystem},
    ProtectionCase{"regular file of the saver's real user only, setfsuid refused", false, 1, 01777, true, false,
                   ProtectionCase::theirsAsRealUserOnly}),
    RowName());

// Opening a FIFO for writing waits for a reader: a protected FIFO that no
// one reads is refused at once, as an ordinary open refuses it, instead of
// waiting. The child's alarm ends a save that waits.
TEST(DurableSave, ProtectedFifoWithoutReaderIsRefusedWithoutWaiting)
{
    SKIP_UNLESS(Need::proc);
    SKIP_UNLESS(Need::mountNamespace);
    SKIP_UNLESS(Need::otherUser);
    TempDir dir;
    writeFile(dir.file("level"), "1\n");
    const std::string folder = dir.file("shared");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    ASSERT_EQ(mkfifo((folder + "/theirs.bin").c_str(), 0666), 0);
    ASSERT_EQ(chmod((folder + "/theirs.bin").c_str(), 0666), 0);
    ASSERT_EQ(chown((folder + "/theirs.bin").c_str(), kOtherUser, kOtherUser), 0);
    ChildOptions options;
    options.bindMounts = {{dir.file("level"), "/proc/sys/fs/protected_fifos"}};
    const ChildResult child = runInChild(folder, [] {
        alarm(10);
        return saveAndTell("theirs.bin", "abc");
    }, options);
    EXPECT_EQ(child.status, kRefused) << child.out;
    EXPECT_EQ(child.out, "error " + std::to_string(EACCES) + "\n");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"theirs.bin"});
}

// A device of another user in a sticky world-writable folder is refused to
// an ordinary open that may create it, whatever those settings say; in a
// sticky folder that only its group may write, and in one without the
// sticky bit, it is written. Reached directly or through a link, a device
// that is refused is never opened: opening a device may act on it.
TEST(DurableSave, DeviceOfAnotherUserInAStickyFolderIsRefusedWhereAnOrdinaryOpenIs)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::deviceNodes);
    for (const char* name : {"null.bin", "link.bin"}) {
        for (const mode_t folderMode : {01777, 01770, 0777}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(folderMode));
            TempDir dir;
            const std::string folder = dir.file("shared");
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(chmod(folder.c_str(), folderMode), 0);
            const std::string device = folder + "/null.bin";
            ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
            ASSERT_EQ(chown(device.c_str(), kOtherUser, kOtherUser), 0);
            ASSERT_EQ(symlink("null.bin", (folder + "/link.bin").c_str()), 0);
            const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(watch, 0);
            ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
            const ChildResult child = runInChild(folder, [name] {
                const int fd = open(name, O_WRONLY | O_CREAT, 0666);
                std::printf("open %s\n", fd >= 0 ? "allowed" : "refused");
                if (fd >= 0)
                    close(fd);
                return saveAndTell(name, "abc");
            });
            char events[4096];
            const bool opened = ::read(watch, events, sizeof events) > 0;
            close(watch);
            const bool refused = child.out.rfind("open refused\n", 0) == 0;
            EXPECT_EQ(refused, folderMode == 01777) << "this system's own rule differs: " << child.out;
            EXPECT_EQ(child.status, refused ? kRefused : kSaved) << child.out;
            EXPECT_EQ(child.out.find("written") == std::string::npos, refused) << child.out;
            if (refused) {
                EXPECT_FALSE(opened) << "the refused device was opened";
            }
            struct stat st;
            ASSERT_EQ(lstat(device.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"link.bin", "null.bin"}));
        }
    }
}

// A device without its driver cannot be opened: the save refuses it with the
// system's error, at once.
TEST(DurableSave, DeviceWithoutItsDriverIsRefusedAsTheSystemRefusesIt)
{
    SKIP_UNLESS(Need::deviceNodes);
    TempDir dir;
    // Major 240 is kept for local use: no driver of the system's has it.
    ASSERT_EQ(mknod(dir.file("out.bin").c_str(), S_IFCHR | 0666, makedev(240, 77)), 0);
    const ChildResult child = runInChild(dir.path(), [] {
        const int fd = open("out.bin", O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
        std::printf("open error %d\n", fd >= 0 ? 0 : errno);
        return saveAndTell("out.bin", "abc");
    });
    EXPECT_EQ(child.status, kRefused);
    EXPECT_EQ(child.out, "open error " + std::to_string(ENXIO) + "\nerror " + std::to_string(ENXIO) + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

// A replaced file keeps its group where the saver may give it; where the
// group cannot be kept, the group's bits are cleared, setgid among them,
// rather than handed to the saver's own group.
// Root without CAP_FSETID may give the file its group but not the setgid
// bit of a group it is not in, which the system drops without saying so:
// the save finds it out and fails, the older file kept.
struct GroupCase {
    const char* what;
    mode_t mode;
    bool capabilities;
    bool groupKept;
    mode_t after;
    int withoutCapability = -1; // one capability dropped from the effective ones
    int status = kSaved;
};

class ReplacedFileGroup : public testing::TestWithParam<GroupCase> {};

TEST_P(ReplacedFileGroup, IsKeptOrLosesItsBits)
{
    const GroupCase& c = GetParam();
    SKIP_UNLESS(Need::otherUser);
    const gid_t otherGroup = getegid() + 100;
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    ASSERT_EQ(chown(dir.file("out.bin").c_str(), geteuid(), otherGroup), 0);
    ASSERT_EQ(chmod(dir.file("out.bin").c_str(), c.mode), 0);
    ChildOptions options;
    options.permissionsCount = !c.capabilities;
    if (options.permissionsCount)
        SKIP_UNLESS(Need::permissionsCount);
    const ChildResult child = runInChild(dir.path(), [&] {
        Capabilities caps;
        if (c.withoutCapability >= 0 && !(caps.read() && (caps.dropEffective(c.withoutCapability), caps.write())))
            return 20;
        return saveAndTell("out.bin", "abc");
    }, options);
    if (child.status == kCannotDropPrivileges)
        GTEST_SKIP() << kCannotDropPrivilegesReason;
    EXPECT_EQ(child.status, c.status);
    if (c.status != kSaved) {
        EXPECT_EQ(child.out, "written\nerror " + std::to_string(EPERM) + "\n");
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file("out.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.groupKept ? otherGroup : getegid());
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(readFile(dir.file("out.bin")), c.status == kSaved ? "abc" : "older");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.bin"});
}

INSTANTIATE_TEST_SUITE_P(DurableSave, ReplacedFileGroup, testing::Values(
    GroupCase{"root keeps the group", 0640, true, true, 0640},
    GroupCase{"root keeps a setgid bit with its group", 02750, true, true, 02750},
    GroupCase{"a saver outside the group clears its bits", 0640, false, false, 0600},
    GroupCase{"a saver outside the group clears setgid", 02770, false, false, 0700},
    GroupCase{"root without CAP_FSETID keeps the older setgid file", 02750, true, true, 02750, CAP_FSETID, kFailed}),
    RowName());

// A replaced file keeps its owner where the saver may give the file to them
// (root may, and the file's own owner trivially): its setuid and setgid bits
// then stay, on a file that is still the old owner's. Where the owner cannot
// be kept, the file is the saver's and loses both bits, so that no one else's
// file, root's least of all, ever carries the bits that another user left
// with a file of theirs they may write; where the group cannot be kept its
// bits are cleared. Each file is the other user's, of their group, in a
// folder of theirs, in one their group may write, or in a sticky one. Once
// saved, the other user tries to open it for writing.
struct OwnedFile {
    const char* what;
    mode_t mode;
    bool aclGrantingTheOwnerWrite; // user::rwx, user:OWNER:rwx, group::r-x, mask::rwx, other::r-x
};

struct OwnedFileFolder {
    const char* what;
    mode_t mode;
    bool theOwners; // the file owner's, not root's; root's are of the owner's group
};

struct OwnedFileSaver {
    const char* what;
    bool theOwner;              // the file's owner saves it, not root
    int withoutCapability = -1; // root without this effective capability
    bool ownerKept = true;
    bool groupKept = true;
};

using OwnerCase = std::tuple<OwnedFile, OwnedFileFolder, OwnedFileSaver>;

class ReplacedFileOwner : public testing::TestWithParam<OwnerCase> {};

// An access ACL of version 2 that gives user::rwx, user:id:rwx, group::r-x,
// mask::rwx and other::r-x.
std::string aclGrantingWrite(std::uint32_t id)
{
    const unsigned char bytes[] = {
        2, 0, 0, 0,
        0x01, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x02, 0, 7, 0, static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
        static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24),
        0x04, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x10, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x20, 0, 5, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

TEST_P(ReplacedFileOwner, KeepsItsSetIdBitsOnlyForItsOwner)
{
    const auto& [file, place, saver] = GetParam();
    SKIP_UNLESS(Need::otherUser);
    if (file.aclGrantingTheOwnerWrite)
        SKIP_UNLESS(Need::acls);
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), place.mode), 0);
    ASSERT_EQ(chown(folder.c_str(), place.theOwners ? kOtherUser : geteuid(), kOtherUser), 0);
    const std::string path = folder + "/out.bin";
    writeFile(path, "older");
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(path.c_str(), file.mode), 0);
    if (file.aclGrantingTheOwnerWrite) {
        const std::string acl = aclGrantingWrite(kOtherUser);
        ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const ChildResult child = runInChild(folder, [&] {
        if (saver.theOwner && !becomeUser(kOtherUser, kOtherUser))
            return 20;
        Capabilities caps;
        if (saver.withoutCapability >= 0 &&
            !(caps.read() && (caps.dropEffective(saver.withoutCapability), caps.write())))
            return 20;
        return saveAndTell("out.bin", "abc");
    });
    ASSERT_EQ(child.status, kSaved) << child.out;
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"out.bin"});
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    mode_t mode = before.st_mode & 07777;
    if (!saver.ownerKept)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (!saver.groupKept)
        mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    EXPECT_EQ(after.st_uid, saver.ownerKept ? kOtherUser : geteuid());
    EXPECT_EQ(after.st_gid, saver.groupKept ? kOtherUser : getegid());
    EXPECT_EQ(after.st_mode & 07777, mode);

    const ChildResult other = runInChild(folder, [] {
        if (!becomeUser(kOtherUser, kOtherUser))
            return 20;
        const int fd = open("out.bin", O_WRONLY | O_CLOEXEC);
        return fd >= 0 ? 1 : 0;
    });
    ASSERT_TRUE(other.status == 0 || other.status == 1) << other.status;
    if ((after.st_mode & (S_ISUID | S_ISGID)) != 0) {
        EXPECT_EQ(after.st_uid, kOtherUser) << "a set-ID file of another owner";
    }
    if (other.status == 1 && (after.st_mode & (S_ISUID | S_ISGID)) != 0) {
        EXPECT_EQ(after.st_uid, kOtherUser) << "a set-ID file the other user may write, not theirs";
    }
    chmod(path.c_str(), 0600);
    EXPECT_EQ(readFile(path), "abc");
}

INSTANTIATE_TEST_SUITE_P(DurableSave, ReplacedFileOwner, testing::Combine(
    testing::Values(OwnedFile{"4777", 04777, false}, OwnedFile{"4755", 04755, false},
                    OwnedFile{"2775", 02775, false}, OwnedFile{"6777", 06777, false},
                    OwnedFile{"4755 with an ACL granting write", 04755, true}),
    testing::Values(OwnedFileFolder{"in the owner's folder", 0755, true},
                    OwnedFileFolder{"in a folder of the owner's group", 0775, false},
                    OwnedFileFolder{"in a sticky folder", 01777, false}),
    testing::Values(OwnedFileSaver{"saved by root", false},
                    OwnedFileSaver{"saved by its owner", true},
                    OwnedFileSaver{"saved by root without CAP_CHOWN", false, CAP_CHOWN, false, false},
                    OwnedFileSaver{"saved by root without CAP_FOWNER", false, CAP_FOWNER, false, true})),
    [](const testing::TestParamInfo<OwnerCase>& info) {
        return testName(std::string(std::get<0>(info.param).what) + " " + std::get<1>(info.param).what + " " +
                        std::get<2>(info.param).what);
    });

// A member of the file's group who may write it and its folder saves it as
// their own: the owner cannot be kept, and the bits go.
TEST(DurableSave, ReplacedFileOfAnotherOwnerLosesItsSetIdBits)
{
    SKIP_UNLESS(Need::otherUser);
    const uid_t member = kOtherUser - 1;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(chown(folder.c_str(), geteuid(), kOtherUser), 0);
    for (const mode_t mode : {04777, 06777, 02777}) {
        SCOPED_TRACE(std::to_string(mode));
        const std::string path = folder + "/out.bin";
        writeFile(path, "older");
        ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        const ChildResult child = runInChild(folder, [&] {
            if (!becomeUser(member, member, {kOtherUser}))
                return 20;
            return saveAndTell("out.bin", "abc");
        });
        ASSERT_EQ(child.status, kSaved) << child.out;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, member);
        EXPECT_EQ(st.st_gid, kOtherUser);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_EQ(readFile(path), "abc");
        unlink(path.c_str());
    }
}

// An access ACL of version 2 as the system stores it: user::rw-, the named
// users (ids from 1000 on) r--, group::r--, mask::r--, other::---.
std::string accessAclOf(int namedUsers)
{
    std::string acl("\x02\0\0\0", 4);
    const auto entry = [&](unsigned tag, unsigned permissions, std::uint32_t id) {
        const unsigned char bytes[] = {static_cast<unsigned char>(tag), 0, static_cast<unsigned char>(permissions), 0,
                                       static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                       static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
        acl.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
    };
    entry(0x01, 6, 0xFFFFFFFF);
    for (int user = 0; user < namedUsers; ++user)
        entry(0x02, 4, 1000 + static_cast<std::uint32_t>(user));
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 0, 0xFFFFFFFF);
    return acl;
}

// A replaced file keeps its access ACL, whole however long it is: 30 named
// users take more than the 256 bytes first asked for.
TEST(DurableSave, ReplacedFileKeepsItsAcl)
{
    SKIP_UNLESS(Need::acls);
    for (const int namedUsers : {1, 30}) {
        SCOPED_TRACE(std::to_string(namedUsers) + " named users");
        const std::string acl = accessAclOf(namedUsers);
        TempDir dir;
        writeFile(dir.file("out.bin"), "older");
        ASSERT_EQ(setxattr(dir.file("out.bin").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
            << std::strerror(errno);
        EXPECT_EQ(saveIn(dir.path(), "out.bin", "abc").status, kSaved);
        std::string kept(acl.size() + 64, '\0');
        const ssize_t size = getxattr(dir.file("out.bin").c_str(), "system.posix_acl_access", kept.data(), kept.size());
        ASSERT_GE(size, 0) << std::strerror(errno);
        kept.resize(static_cast<std::size_t>(size));
        EXPECT_TRUE(sameBytes(kept, acl));
        EXPECT_EQ(fileMode(dir.file("out.bin")), 0640u);
    }
    EXPECT_GT(accessAclOf(30).size(), 256u);
}

// On a file system without ACLs (ramfs), which refuses even to remove one,
// a replaced file is saved with its permissions.
TEST(DurableSave, ReplacedFileOnAFileSystemWithoutAclsIsSaved)
{
    SKIP_UNLESS(Need::mountNamespace);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("ram").c_str(), 0755), 0);
    const ChildResult child = runInChild(dir.path(), [] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "ram", "ramfs", 0, nullptr) != 0 || chdir("ram") != 0)
            return 120;
        writeFile("out.bin", "older");
        if (chmod("out.bin", 0640) != 0 || saveAndTell("out.bin", "abc") != kSaved)
            return 21;
        return readFile("out.bin") == "abc" && fileMode("out.bin") == 0640u &&
                       folderEntries(".") == std::vector<std::string>{"out.bin"}
                   ? 0
                   : 22;
    });
    if (child.status == 120)
        GTEST_SKIP() << "mounting a ramfs needs a mount namespace of the test's own, which only root may have";
    EXPECT_EQ(child.status, 0) << child.out;
}

// A replaced file that has no access ACL gets none, even where its folder
// has a default ACL that a new file would inherit: such an ACL would give
// its named users access that the replaced file gave them not.
TEST(DurableSave, ReplacedFileWithoutAclGetsNoneFromItsFolder)
{
    SKIP_UNLESS(Need::acls);
    // A default ACL of version 2: user::rw-, user:65534:rw-, group::r--,
    // mask::rw-, other::---.
    const unsigned char inherited[] = {
        2, 0, 0, 0,
        0x01, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x02, 0, 6, 0, 0xFE, 0xFF, 0, 0,
        0x04, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x10, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,
        0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
    };
    TempDir dir;
    writeFile(dir.file("out.bin"), "older");
    ASSERT_EQ(chmod(dir.file("out.bin").c_str(), 0640), 0);
    ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default", inherited, sizeof inherited, 0), 0) << std::strerror(errno);
    EXPECT_EQ(saveIn(dir.path(), "out.bin", "abc").status, kSaved);
    unsigned char acl[64];
    const ssize_t size = getxattr(dir.file("out.bin").c_str(), "system.posix_acl_access", acl, sizeof acl);
    const int error = errno;
    EXPECT_EQ(size, -1) << "the folder's default ACL was inherited";
    EXPECT_EQ(error, ENODATA);
    EXPECT_EQ(fileMode(dir.file("out.bin")), 0640u);
    EXPECT_EQ(readFile(dir.file("out.bin")), "abc");
}

// A folder that forbids renaming and removing its entries (append-only)
// cannot take a saved file: the save says so before it writes a byte, and
// leaves no temporary file that could not be removed.
TEST(DurableSave, AppendOnlyFolderIsRefusedBeforeAnyByte)
{
    SKIP_UNLESS(Need::permissionsCount);
    TempDir dir;
    const std::string folder = dir.file("log");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(folder + "/old.bin", "older");
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        close(fd);
        GTEST_SKIP() << "the temporary folder's file system has no file flags";
    }
    int appendOnly = flags | FS_APPEND_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &appendOnly) != 0) {
        close(fd);
        GTEST_SKIP() << "making a folder append-only needs CAP_LINUX_IMMUTABLE";
    }
    const ChildResult fresh = saveIn(folder, "new.bin", "abc");
    const ChildResult replacing = saveIn(folder, "old.bin", "abc");
    // A folder that this user may write but not read is found out too; an
    // append-only folder's mode cannot be changed.
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    chmod(folder.c_str(), 0300);
    ioctl(fd, FS_IOC_SETFLAGS, &appendOnly);
    ChildOptions options;
    options.permissionsCount = true;
    const ChildResult unreadable = saveIn(folder, "new.bin", "abc", options);
    const std::vector<std::string> entries = folderEntries(folder);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    chmod(folder.c_str(), 0755);
    for (const ChildResult* child : {&fresh, &replacing, &unreadable}) {
        EXPECT_EQ(child->status, kRefused);
        EXPECT_EQ(child->out.find("written"), std::string::npos) << child->out;
    }
    EXPECT_EQ(entries, std::vector<std::string>{"old.bin"});
    EXPECT_EQ(readFile(folder + "/old.bin"), "older");
}

// A file that is a mount point (a bound file, as a container's volume is)
// cannot be replaced by a rename: the save says so before it writes a byte.
TEST(DurableSave, TargetThatIsAMountPointIsRefusedBeforeAnyByte)
{
    SKIP_UNLESS(Need::mountNamespace);
    TempDir dir;
    writeFile(dir.file("volume.bin"), "the volume");
    writeFile(dir.file("out.bin"), "under the volume");
    ChildOptions options;
    options.bindMounts = {{dir.file("volume.bin"), dir.file("out.bin")}};
    const ChildResult child = saveIn(dir.path(), "out.bin", "abc", options);
    EXPECT_EQ(child.status, kRefused);
    EXPECT_EQ(child.out.find("written"), std::string::npos) << child.out;
    EXPECT_EQ(readFile(dir.file("volume.bin")), "the volume");
    EXPECT_EQ(readFile(dir.file("out.bin")), "under the volume");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"out.bin", "volume.bin"}));
}

// A save follows a link to an existing file only where an ordinary open for
// writing of the same name by the same user would. Most systems refuse to
// follow a link of another user in a sticky world-writable folder
// (fs.protected_symlinks): there the save must refuse too, and leave the
// file the link names as it was. Each setting is seen in a mount namespace
// of the child's own; the system's open follows its own setting, so that
// with the setting off the save follows the link where that open does.
TEST(DurableSave, FollowsALinkOnlyWhereAnOrdinaryOpenWould)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    for (const int level : {0, 1}) {
        SCOPED_TRACE("fs.protected_symlinks " + std::to_string(level));
        TempDir dir;
        writeFile(dir.file("level"), std::to_string(level) + "\n");
        const std::string victim = dir.file("victim.bin");
        writeFile(victim, "not to be replaced");
        const std::string folder = dir.file("public");
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        ASSERT_EQ(symlink(victim.c_str(), (folder + "/out.bin").c_str()), 0);
        ASSERT_EQ(lchown((folder + "/out.bin").c_str(), kOtherUser, kOtherUser), 0);

        ChildOptions options;
        options.bindMounts = {{dir.file("level"), "/proc/sys/fs/protected_symlinks"}};
        const ChildResult child = runInChild(folder, [&] {
            const int fd = open("out.bin", O_WRONLY);
            std::printf(fd >= 0 ? "open follows\n" : "open refuses\n");
            if (fd >= 0)
                close(fd);
            return saveAndTell("out.bin", "abc");
        }, options);
        if (level == 0 && child.out.rfind("open follows\n", 0) == 0) {
            EXPECT_EQ(child.status, kSaved);
            EXPECT_EQ(readFile(victim), "abc");
        } else {
            EXPECT_EQ(child.status, kRefused);
            EXPECT_EQ(child.out.find("written"), std::string::npos);
            EXPECT_EQ(readFile(victim), "not to be replaced");
        }
        struct stat st;
        ASSERT_EQ(lstat((folder + "/out.bin").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"out.bin"});
    }
}
