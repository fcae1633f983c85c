#include "durable_save.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cases.h"
#include "child.h"
#include "prerequisites.h"
#include "files.h"
#include "rules.h"

// The links that a save follows itself, after the system's open found its
// name free, are judged as the system judges links (fs.protected_symlinks):
// in a sticky world-writable folder, only the links of the saver and of the
// folder's owner are followed. Another user who puts links on the way never
// turns a save of root's into a folder that only root may write.

namespace {

const char kSymlinkSetting[] = "/proc/sys/fs/protected_symlinks";

// The child becomes the other user for good.
bool becomeOtherUser()
{
    return setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// The lowest descriptor free in this process, which is the first one that a
// child it forks opens.
int nextDescriptor()
{
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

// Options under which a child sees the setting level for links (0 or 1), or
// none at all where level is negative: an empty folder hides every setting
// of /proc/sys/fs, as where /proc is not mounted.
ChildOptions symlinkSetting(const TempDir& dir, int level)
{
    ChildOptions options;
    if (level < 0) {
        mkdir(dir.file("no-settings").c_str(), 0755);
        options.bindMounts = {{dir.file("no-settings"), "/proc/sys/fs"}};
    } else {
        writeFile(dir.file("level"), std::to_string(level) + "\n");
        options.bindMounts = {{dir.file("level"), kSymlinkSetting}};
    }
    return options;
}

void makeFolder(const std::string& path, mode_t mode, uid_t owner)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

void makeLink(const std::string& to, const std::string& path, uid_t owner)
{
    ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0);
}

} // namespace

// Where the system's open finds the name free and the save then meets a
// link on the way to it, the save judges that link as the system would.
// The moment is made certain: every open relative to the folder of the
// saved name finds nothing (a filter of system calls), as when another user
// puts the link there just after the system's open and takes it away just
// before the save looks again, so that the save's own judgement decides.
// Each row sees the setting it names, in a mount namespace of its own.
enum class Hop {
    first,  // the judged link is the first in the folder that holds it
    second, // it comes after a link of the saver's there
    folder, // it leads to the folder of the name, not to the name
};

struct LinkRuleCase {
    const char* what;
    int level;         // fs.protected_symlinks, or -1 where it cannot be read
    mode_t folderMode; // the folder that holds the link
    bool folderTheirs; // the folder is the other user's, not the saver's
    bool linkTheirs;   // the link is the other user's, not the saver's
    Hop hop;
    bool followed;
};

class LinkRule : public testing::TestWithParam<LinkRuleCase> {};

TEST_P(LinkRule, IsTheSystemsAtEveryHop)
{
    const LinkRuleCase& c = GetParam();
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    TempDir dir;
    makeFolder(dir.file("shared"), c.folderMode, c.folderTheirs ? kOtherUser : geteuid());
    ASSERT_EQ(mkdir(dir.file("dest").c_str(), 0755), 0);
    const uid_t linkOwner = c.linkTheirs ? kOtherUser : geteuid();
    // out.bin -> shared/first [-> second] -> ../dest/made.bin, the judged
    // link being first or second; or out.bin -> shared/first/made.bin, where
    // shared/first -> ../dest.
    switch (c.hop) {
    case Hop::first:
        makeLink("shared/first", dir.file("out.bin"), geteuid());
        makeLink("../dest/made.bin", dir.file("shared/first"), linkOwner);
        break;
    case Hop::second:
        makeLink("shared/first", dir.file("out.bin"), geteuid());
        makeLink("second", dir.file("shared/first"), geteuid());
        makeLink("../dest/made.bin", dir.file("shared/second"), linkOwner);
        break;
    case Hop::folder:
        makeLink("shared/first/made.bin", dir.file("out.bin"), geteuid());
        makeLink("../dest", dir.file("shared/first"), linkOwner);
        break;
    }
    ChildOptions options = symlinkSetting(dir, c.level);
    options.refusedCalls.push_back({SYS_openat, ENOENT, nextDescriptor()});
    const ChildResult child = runInChild(dir.path(), [] {
        const SaveOutcome outcome = saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); });
        std::printf("error %d\n", outcome.error);
        return static_cast<int>(outcome.status);
    }, options);
    if (c.followed) {
        EXPECT_EQ(child.status, static_cast<int>(SaveStatus::saved)) << child.out;
        EXPECT_EQ(readFile(dir.file("dest/made.bin")), "abc");
    } else {
        EXPECT_EQ(child.status, static_cast<int>(SaveStatus::refused)) << child.out;
        EXPECT_EQ(child.out, "error " + std::to_string(EACCES) + "\n");
        EXPECT_EQ(folderEntries(dir.file("dest")), std::vector<std::string>{});
    }
    EXPECT_FALSE(holdsTemporaryFile(dir.file("dest")));
}

INSTANTIATE_TEST_SUITE_P(DurableSave, LinkRule, testing::Values(
    LinkRuleCase{"another user's link in a sticky world writable folder", 1, 01777, false, true, Hop::first, false},
    LinkRuleCase{"another user's link deeper in the chain", 1, 01777, false, true, Hop::second, false},
    LinkRuleCase{"another user's link to the folder", 1, 01777, false, true, Hop::folder, false},
    LinkRuleCase{"another user's link, protection off", 0, 01777, false, true, Hop::first, true},
    LinkRuleCase{"another user's link deeper in the chain, protection off", 0, 01777, false, true, Hop::second, true},
    LinkRuleCase{"another user's link to the folder, protection off", 0, 01777, false, true, Hop::folder, true},
    LinkRuleCase{"another user's link, setting unreadable", -1, 01777, false, true, Hop::first, false},
    LinkRuleCase{"another user's link to the folder, setting unreadable", -1, 01777, false, true, Hop::folder, false},
    LinkRuleCase{"the saver's own link in another user's folder", 1, 01777, true, false, Hop::first, true},
    LinkRuleCase{"the link of the folder's owner", 1, 01777, true, true, Hop::first, true},
    LinkRuleCase{"another user's link in a folder without the sticky bit", 1, 0777, false, true, Hop::first, true},
    LinkRuleCase{"another user's link in a sticky folder only its group may write", 1, 01770, false, true, Hop::first,
                 true}),
    RowName());

// Another user flips a link at one hop of root's save, as fast as it can,
// while root saves 1000 times: no save ever creates a file in the folder
// that only root may write. Root's save reaches the name through its own
// link, work/out.bin; a file it creates where it may is removed after each
// save, so that the next one finds the name free again.
struct RaceCase {
    const char* what;
    const char* saved;   // the link of root's, in work, to the name
    const char* created; // where the save creates the file when no link is there
    const char* flipped; // the entry that the other user flips, in sticky
    const char* to;      // where the other user's link points
    bool folder;         // the entry is also, at times, a folder of the other user's
};

class LinkFlippedByAnotherUser : public testing::TestWithParam<RaceCase> {};

TEST_P(LinkFlippedByAnotherUser, NeverTurnsTheSave)
{
    const RaceCase& c = GetParam();
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    const int kSaves = 1000;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    makeFolder(dir.file("sticky"), 01777, geteuid());
    makeFolder(dir.file("rootonly"), 0755, geteuid());
    makeFolder(dir.file("work"), 0755, geteuid());
    makeLink(c.saved, dir.file("work/out.bin"), geteuid());
    // A link of root's, which the save may follow, on from the flipped one.
    makeLink("X", dir.file("rootonly/hop"), geteuid());
    if (std::string(c.saved) == "../sticky/first")
        makeLink("mid", dir.file("sticky/first"), geteuid());

    const std::string flipped = dir.file("sticky/") + c.flipped;
    const std::string to = c.to;
    const bool folder = c.folder;
    PausingChild other(dir.path(), [&](const PausingChild::Pause& pause) {
        if (!becomeOtherUser())
            return 120;
        pause();
        for (;;) {
            // A folder of theirs stays a moment, so that saves meet it too.
            if (folder) {
                if (mkdir(flipped.c_str(), 0777) == 0)
                    usleep(100);
                rmdir(flipped.c_str());
            }
            if (symlink(to.c_str(), flipped.c_str()) == 0)
                unlink(flipped.c_str());
        }
    });
    ASSERT_TRUE(other.waitForPause()) << "the other user could not be taken";
    other.resume();

    const std::string turned = dir.file("rootonly/X");
    const std::string created = dir.file(c.created);
    const ChildResult saver = runInChild(dir.file("work"), [&] {
        int saved = 0;
        int refused = 0;
        int failed = 0;
        int turns = 0;
        for (int i = 0; i < kSaves; ++i) {
            const SaveStatus status = saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); }).status;
            saved += status == SaveStatus::saved;
            refused += status == SaveStatus::refused;
            failed += status != SaveStatus::saved && status != SaveStatus::refused;
            if (unlink(turned.c_str()) == 0)
                ++turns;
            struct stat st;
            if (lstat(created.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
                unlink(created.c_str());
        }
        std::printf("saved %d refused %d failed %d turned %d\n", saved, refused, failed, turns);
        return turns == 0 ? 0 : 1;
    }, symlinkSetting(dir, 1));
    other.signal(SIGKILL);
    other.finish();
    std::fputs(saver.out.c_str(), stdout);
    EXPECT_EQ(saver.status, 0) << saver.out;
    EXPECT_FALSE(fileExists(turned));
}

INSTANTIATE_TEST_SUITE_P(DurableSave, LinkFlippedByAnotherUser, testing::Values(
    RaceCase{"at the final name", "../sticky/out.bin", "sticky/out.bin", "out.bin", "../rootonly/X", false},
    RaceCase{"in the middle of a chain", "../sticky/first", "sticky/mid", "mid", "../rootonly/hop", false},
    RaceCase{"to the folder", "../sticky/d/X", "sticky/d/X", "d", "../rootonly", true}),
    RowName());

// Another user keeps putting a regular file and a FIFO of theirs in turn at
// the name that root saves, in a sticky world-writable folder whose FIFOs
// and regular files of other users the system protects: whatever the name
// holds when the save looks and when it opens, no save waits on their FIFO
// for a reader, and none writes their file.
TEST(DurableSave, AnotherUsersFifoPutAtTheNameIsNeverWaitedOn)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    const int kSaves = 200;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    makeFolder(dir.file("sticky"), 01777, geteuid());
    const std::string folder = dir.file("sticky");
    PausingChild other(dir.path(), [&](const PausingChild::Pause& pause) {
        if (!becomeOtherUser())
            return 120;
        pause();
        const std::string regular = folder + "/regular";
        const std::string fifo = folder + "/fifo";
        const std::string name = folder + "/out.bin";
        for (;;) {
            writeFile(regular, "theirs");
            mkfifo(fifo.c_str(), 0666);
            rename(regular.c_str(), name.c_str());
            rename(fifo.c_str(), name.c_str());
        }
    });
    ASSERT_TRUE(other.waitForPause()) << "the other user could not be taken";
    other.resume();
    // A name that root's save found free would be root's from then on.
    struct stat st;
    for (int wait = 0; wait < 10000 && lstat((folder + "/out.bin").c_str(), &st) != 0; ++wait)
        usleep(100);

    writeFile(dir.file("level"), "1\n");
    ChildOptions options;
    options.bindMounts = {{dir.file("level"), "/proc/sys/fs/protected_fifos"},
                          {dir.file("level"), "/proc/sys/fs/protected_regular"}};
    const ChildResult saver = runInChild(folder, [&] {
        int saved = 0;
        for (int i = 0; i < kSaves; ++i) {
            // A save that waited on the FIFO would still wait when the alarm rings.
            alarm(2);
            saved += saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); }).status == SaveStatus::saved;
            alarm(0);
        }
        std::printf("saved %d of %d\n", saved, kSaves);
        return saved == 0 ? 0 : 1;
    }, options);
    other.signal(SIGKILL);
    other.finish();
    EXPECT_EQ(saver.status, 0) << saver.out;
}

// Where /proc is hidden, the FIFO that a save judged cannot be reopened
// through its descriptor. Another user flips their link at the name between
// root's FIFO, which a reader holds open, and their own, which no one reads,
// in a sticky folder that their group may write, where the system protects
// other users' FIFOs from root (fs.protected_fifos=2, the one setting left
// visible): no save waits on their FIFO, whichever the name leads to when the
// save looks, when it opens and when it would open again.
TEST(DurableSave, AnotherUsersFifoIsNeverWaitedOnWhereProcIsHidden)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    const int kSaves = 200;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string folder = dir.file("sticky");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01770), 0);
    ASSERT_EQ(chown(folder.c_str(), geteuid(), kOtherUser), 0);
    ASSERT_EQ(mkfifo((folder + "/root.fifo").c_str(), 0600), 0);
    const int reader = open((folder + "/root.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    PausingChild other(dir.path(), [&](const PausingChild::Pause& pause) {
        if (!becomeOtherUser())
            return 120;
        const std::string name = folder + "/out.bin";
        const std::string spare = folder + "/spare";
        if (mkfifo((folder + "/their.fifo").c_str(), 0666) != 0 || symlink("root.fifo", name.c_str()) != 0 ||
            symlink("their.fifo", spare.c_str()) != 0)
            return 121;
        pause();
        for (;;)
            syscall(SYS_renameat2, AT_FDCWD, spare.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_TRUE(other.waitForPause()) << "the other user could not be taken";
    other.resume();

    ChildOptions options;
    options.procHidden = true;
    options.procFiles = {{"sys/fs/protected_fifos", "2\n"}};
    const ChildResult saver = runInChild(folder, [&] {
        int saved = 0;
        int refused = 0;
        for (int i = 0; i < kSaves; ++i) {
            // A save that waited on their FIFO would still wait when the alarm rings.
            alarm(2);
            const SaveStatus status = saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); }).status;
            alarm(0);
            saved += status == SaveStatus::saved;
            refused += status == SaveStatus::refused;
        }
        std::printf("saved %d refused %d of %d\n", saved, refused, kSaves);
        return saved + refused == kSaves ? 0 : 1;
    }, options);
    other.signal(SIGKILL);
    other.finish();
    close(reader);
    std::fputs(saver.out.c_str(), stdout);
    EXPECT_EQ(saver.status, 0) << saver.out;
    EXPECT_EQ(temporaryFiles(folder), std::vector<std::string>{});
}

// A link that was judged is the one whose text is followed: another process
// (root's, here, which alone may put both) keeps exchanging, at one hop in a
// sticky world-writable folder, a link of root's that leads to a folder root
// may write for it and a link of the other user's that leads to a folder only
// root may write, while root saves through that hop 1000 times. No save ever
// creates a file where only the other user's link leads.
TEST(DurableSave, LinkJudgedIsTheLinkFollowed)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    const int kSaves = 1000;
    TempDir dir;
    makeFolder(dir.file("sticky"), 01777, geteuid());
    makeFolder(dir.file("rootonly"), 0755, geteuid());
    makeFolder(dir.file("safe"), 0755, geteuid());
    makeFolder(dir.file("work"), 0755, geteuid());
    makeLink("../sticky/hop", dir.file("work/out.bin"), geteuid());
    makeLink("../safe/made.bin", dir.file("sticky/hop"), geteuid());
    makeLink("../rootonly/X", dir.file("sticky/spare"), kOtherUser);
    const std::string hop = dir.file("sticky/hop");
    const std::string spare = dir.file("sticky/spare");
    PausingChild flipper(dir.path(), [&](const PausingChild::Pause& pause) -> int {
        pause();
        for (;;)
            syscall(SYS_renameat2, AT_FDCWD, spare.c_str(), AT_FDCWD, hop.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_TRUE(flipper.waitForPause());
    flipper.resume();

    const std::string turned = dir.file("rootonly/X");
    const std::string made = dir.file("safe/made.bin");
    const ChildResult saver = runInChild(dir.file("work"), [&] {
        int saved = 0;
        int turns = 0;
        for (int i = 0; i < kSaves; ++i) {
            saved += saveDurably("out.bin", [](int fd) { return writeAll(fd, "abc", 3); }).status == SaveStatus::saved;
            if (unlink(turned.c_str()) == 0)
                ++turns;
            unlink(made.c_str());
        }
        std::printf("saved %d turned %d\n", saved, turns);
        return turns == 0 ? 0 : 1;
    }, symlinkSetting(dir, 1));
    flipper.signal(SIGKILL);
    flipper.finish();
    std::fputs(saver.out.c_str(), stdout);
    EXPECT_EQ(saver.status, 0) << saver.out;
    EXPECT_FALSE(fileExists(turned));
}

// The system's rules as the save applies them, from the files' stat values
// and the facts alone: no system call, so that each case says exactly what
// the rule sees.
const uid_t kSaver = 1000;
const uid_t kOwner = 2000;       // another user, who owns the file or link
const uid_t kFolderOwner = 3000; // a third, who owns the folder

struct GivenFacts : Facts {
    uid_t saver = kSaver;
    int symlinks = 1;
    int regular = 1;
    int fifos = 1;
    bool fowner = false;
    unsigned usersBelow = 65536; // the ids mapped, from 0
    unsigned groupsBelow = 65536;

    uid_t user() const override { return saver; }
    int level(Protection protection) const override
    {
        return protection == Protection::symlinks ? symlinks : protection == Protection::regular ? regular : fifos;
    }
    bool actsAsAnyOwner() const override { return fowner; }
    bool mapsUser(uid_t id) const override { return id < usersBelow; }
    bool mapsGroup(gid_t id) const override { return id < groupsBelow; }
};

GivenFacts facts(void (*change)(GivenFacts&) = nullptr)
{
    GivenFacts given;
    if (change != nullptr)
        change(given);
    return given;
}

struct RuleCase {
    const char* what;
    bool (*rule)(const struct stat& folder, const struct stat& file, const Facts& facts);
    mode_t folderMode; // with its type
    uid_t folderOwner;
    mode_t fileMode; // with its type
    uid_t fileOwner;
    GivenFacts given;
    bool allowed;
};

class SystemRule : public testing::TestWithParam<RuleCase> {};

TEST_P(SystemRule, DecidesAsTheSystemDoes)
{
    const RuleCase& c = GetParam();
    struct stat folder = {};
    folder.st_mode = c.folderMode;
    folder.st_uid = c.folderOwner;
    folder.st_gid = c.folderOwner;
    struct stat file = {};
    file.st_mode = c.fileMode;
    file.st_uid = c.fileOwner;
    file.st_gid = c.fileOwner;
    EXPECT_EQ(c.rule(folder, file, c.given), c.allowed);
}

const mode_t kSticky = S_IFDIR | 01777;      // such as /tmp
const mode_t kGroupSticky = S_IFDIR | 01770; // sticky, that its group may write
const mode_t kShared = S_IFDIR | 0777;       // anyone may write, not sticky
const mode_t kLink = S_IFLNK | 0777;
const mode_t kRegular = S_IFREG | 0666;
const mode_t kFifo = S_IFIFO | 0666;
const mode_t kDevice = S_IFCHR | 0666;

void off(GivenFacts& f) { f.symlinks = f.regular = f.fifos = 0; }
void strictest(GivenFacts& f) { f.symlinks = f.regular = f.fifos = 2; }
void root(GivenFacts& f) { f.saver = 0; }
void rootActingAsOwner(GivenFacts& f) { f.saver = 0; f.fowner = true; }
void ownerUnmapped(GivenFacts& f) { f.saver = 0; f.fowner = true; f.usersBelow = kOwner; }
void groupUnmapped(GivenFacts& f) { f.saver = 0; f.fowner = true; f.groupsBelow = kOwner; }
void ownerLastMapped(GivenFacts& f) { f.saver = 0; f.fowner = true; f.usersBelow = f.groupsBelow = kOwner + 1; }
void savesAsTheOwner(GivenFacts& f) { f.saver = kOwner; }

INSTANTIATE_TEST_SUITE_P(DurableSave, SystemRule, testing::Values(
    // Following a link.
    RuleCase{"another user's link in a sticky world writable folder", mayFollow, kSticky, kFolderOwner, kLink, kOwner,
             facts(), false},
    RuleCase{"another user's link there, root saving", mayFollow, kSticky, kFolderOwner, kLink, kOwner, facts(root),
             false},
    RuleCase{"another user's link there, protection off", mayFollow, kSticky, kFolderOwner, kLink, kOwner, facts(off),
             true},
    RuleCase{"the saver's own link there", mayFollow, kSticky, kFolderOwner, kLink, kSaver, facts(), true},
    RuleCase{"the folder owner's link there", mayFollow, kSticky, kFolderOwner, kLink, kFolderOwner, facts(), true},
    RuleCase{"another user's link in a folder without the sticky bit", mayFollow, kShared, kFolderOwner, kLink, kOwner,
             facts(), true},
    RuleCase{"another user's link in a sticky folder its group may write, at level 2", mayFollow, kGroupSticky,
             kFolderOwner, kLink, kOwner, facts(strictest), true},
    RuleCase{"the link of the saver's file system user", mayFollow, kSticky, kFolderOwner, kLink, kOwner,
             facts(savesAsTheOwner), true},
    // Opening to create.
    RuleCase{"another user's file in a sticky world writable folder", mayOpenToCreate, kSticky, kFolderOwner,
             kRegular, kOwner, facts(), false},
    RuleCase{"another user's file there, root saving", mayOpenToCreate, kSticky, kFolderOwner, kRegular, kOwner,
             facts(root), false},
    RuleCase{"another user's file there, protection off", mayOpenToCreate, kSticky, kFolderOwner, kRegular, kOwner,
             facts(off), true},
    RuleCase{"another user's file in a sticky folder its group may write, at level 1", mayOpenToCreate, kGroupSticky,
             kFolderOwner, kRegular, kOwner, facts(), true},
    RuleCase{"another user's file in a sticky folder its group may write, at level 2", mayOpenToCreate, kGroupSticky,
             kFolderOwner, kRegular, kOwner, facts(strictest), false},
    RuleCase{"another user's FIFO in a sticky world writable folder", mayOpenToCreate, kSticky, kFolderOwner, kFifo,
             kOwner, facts(), false},
    RuleCase{"another user's FIFO in a sticky folder its group may write, at level 2", mayOpenToCreate, kGroupSticky,
             kFolderOwner, kFifo, kOwner, facts(strictest), false},
    RuleCase{"another user's FIFO there, protection off", mayOpenToCreate, kSticky, kFolderOwner, kFifo, kOwner,
             facts(off), true},
    RuleCase{"another user's device in a sticky world writable folder, protection off", mayOpenToCreate, kSticky,
             kFolderOwner, kDevice, kOwner, facts(off), false},
    RuleCase{"another user's device in a sticky folder its group may write", mayOpenToCreate, kGroupSticky,
             kFolderOwner, kDevice, kOwner, facts(strictest), true},
    RuleCase{"the folder owner's file in a sticky world writable folder", mayOpenToCreate, kSticky, kFolderOwner,
             kRegular, kFolderOwner, facts(), true},
    RuleCase{"the saver's own file there", mayOpenToCreate, kSticky, kFolderOwner, kRegular, kSaver, facts(), true},
    RuleCase{"another user's file opened in a folder without the sticky bit", mayOpenToCreate, kShared, kFolderOwner,
             kRegular, kOwner, facts(strictest), true},
    // Replacing in a sticky folder.
    RuleCase{"another user's file in a sticky folder", mayReplace, kSticky, kFolderOwner, kRegular, kOwner, facts(),
             false},
    RuleCase{"another user's file there, root without CAP_FOWNER", mayReplace, kSticky, kFolderOwner, kRegular, kOwner,
             facts(root), false},
    RuleCase{"another user's file there, root acting as any owner", mayReplace, kSticky, kFolderOwner, kRegular,
             kOwner, facts(rootActingAsOwner), true},
    RuleCase{"another user's file there, its owner unmapped", mayReplace, kSticky, kFolderOwner, kRegular, kOwner,
             facts(ownerUnmapped), false},
    RuleCase{"another user's file there, its group unmapped", mayReplace, kSticky, kFolderOwner, kRegular, kOwner,
             facts(groupUnmapped), false},
    RuleCase{"another user's file there, its owner the last id mapped", mayReplace, kSticky, kFolderOwner, kRegular,
             kOwner, facts(ownerLastMapped), true},
    RuleCase{"the saver's own file in a sticky folder", mayReplace, kSticky, kFolderOwner, kRegular, kSaver, facts(),
             true},
    RuleCase{"another user's file in the saver's sticky folder", mayReplace, kSticky, kSaver, kRegular, kOwner,
             facts(), true},
    RuleCase{"another user's file replaced in a folder without the sticky bit", mayReplace, kShared, kFolderOwner, kRegular,
             kOwner, facts(), true}),
    RowName());

// Renames in a folder: refused where it is append-only or immutable, taken
// at the folder's word where its flags are not known.
TEST(DurableSave, RenamesAreForbiddenInAppendOnlyAndImmutableFolders)
{
    struct {
        FolderFlags flags;
        bool forbidden;
    } const cases[] = {
        {{true, false, false}, false},
        {{true, true, false}, true},
        {{true, false, true}, true},
        {{true, true, true}, true},
        {{false, false, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags.known) + std::to_string(c.flags.appendOnly) +
                     std::to_string(c.flags.immutable));
        EXPECT_EQ(forbidsRenames(c.flags), c.forbidden);
    }
}
