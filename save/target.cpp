#include "target.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "link_walk.h"
#include "rules.h"
#include "system_facts.h"

namespace {

// "a/b" gives the folder "a" and the name "b", "b" gives "." and "b", "/b"
// gives "/" and "b", "a/" gives "a" and an empty name.
void splitPath(const std::string& path, std::string* folder, std::string* name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *name = path;
        return;
    }
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
}

// The flags of a folder that bear on renames (append-only, immutable). The
// system tells them even for a folder that this user may not read; where it
// cannot (a file system without them), they are not known.
FolderFlags folderFlags(int folder)
{
    const unsigned long long kForbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    FolderFlags flags;
    struct statx st;
    if (statx(folder, "", AT_EMPTY_PATH, 0, &st) == 0 && (st.stx_attributes_mask & kForbidding) == kForbidding) {
        flags.known = true;
        flags.appendOnly = (st.stx_attributes & STATX_ATTR_APPEND) != 0;
        flags.immutable = (st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
        return flags;
    }
    const Descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int bits = 0;
    if (readable.get() < 0 || ioctl(readable.get(), FS_IOC_GETFLAGS, &bits) != 0)
        return flags;
    flags.known = true;
    flags.appendOnly = (bits & FS_APPEND_FL) != 0;
    flags.immutable = (bits & FS_IMMUTABLE_FL) != 0;
    return flags;
}

// Whether name in folder is where a file system is mounted (a bind-mounted
// file, as container volumes are), which no rename may replace.
bool isMountPoint(int folder, const std::string& name, const struct stat& folderStat, const struct stat& file)
{
    struct statx st;
    if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &st) == 0 &&
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return file.st_dev != folderStat.st_dev;
}

// The access ACL of the file open as fd, as the system stores it, or an
// empty string where it has none.
std::string accessAcl(int fd)
{
    std::string acl(256, '\0');
    for (;;) {
        const ssize_t size = fgetxattr(fd, kAccessAcl, acl.data(), acl.size());
        if (size >= 0) {
            acl.resize(static_cast<std::size_t>(size));
            return acl;
        }
        if (errno != ERANGE)
            return std::string();
        acl.resize(acl.size() * 4);
    }
}

// What the look at a file pinned from name in folder finds.
enum class Judged {
    allowed, // an open that may create it may open it, as name reaches it
    refused, // it may not be opened, or not reached; errno says why
    changed, // name no longer reaches it: another process changed the way
};

// Judges placed, the file pinned from name in folder, as an open that may
// create it would: the links to it walked, each judged at its hop, to the
// entry they pin, which must still be placed.
Judged judgePinned(int folder, const std::string& name, const struct stat& placed, const Facts& facts)
{
    Pinned reached;
    if (!walkLinks(folder, name, facts, &reached))
        return Judged::refused;
    if (reached.entry.get() < 0 || !sameFile(reached.entryStat, placed))
        return Judged::changed;
    if (!mayOpenToCreate(reached.folderStat, placed, facts)) {
        errno = EACCES;
        return Judged::refused;
    }
    return Judged::allowed;
}

// Whether name in folder reaches a file that is not a regular one and that
// an open that may create it may not open, or reaches it through a link
// that may not be followed. Opening a FIFO for writing waits for a reader,
// and opening a device may act on it: such a refusal is found before the
// open. A file that changes meanwhile is left to the check after.
bool refusedBeforeOpening(int folder, const std::string& name, const Facts& facts)
{
    const Descriptor place(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat placed;
    if (place.get() < 0 || fstat(place.get(), &placed) != 0 || S_ISREG(placed.st_mode))
        return false;
    return judgePinned(folder, name, placed, facts) == Judged::refused && errno == EACCES;
}

// Opens for writing the FIFO at name in folder, which no process reads yet,
// waiting for a reader as an ordinary open does, but only once the FIFO is
// judged: it is pinned, judged as an open that may create it would judge
// it, and opened through the pinned descriptor, so that a FIFO another user
// puts at the name meanwhile is never waited on. Where /proc cannot reopen
// it (a chroot, a small container), it is refused as the open that does not
// wait found it, without a reader (ENXIO), never opened by name: the name
// may lead to another FIFO by then. -1 with errno set where it may not be
// opened, and EAGAIN where the name no longer holds a FIFO.
int openFifoForWriting(int folder, const std::string& name, const Facts& facts)
{
    const Descriptor pinned(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat st;
    if (pinned.get() < 0 || fstat(pinned.get(), &st) != 0)
        return -1;
    if (!S_ISFIFO(st.st_mode)) {
        // A device without its driver answers so too; anything else took
        // the FIFO's place.
        errno = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? ENXIO : EAGAIN;
        return -1;
    }
    switch (judgePinned(folder, name, st, facts)) {
    case Judged::allowed:
        break;
    case Judged::refused:
        return -1;
    case Judged::changed:
        errno = EAGAIN;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
    const int fd = open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        errno = ENXIO;
    return fd;
}

// Opens name in folder for writing, as an ordinary open without O_CREAT
// does, but never waits on a FIFO that was not judged (openFifoForWriting).
int openForWriting(int folder, const std::string& name, const Facts& facts)
{
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENXIO ? openFifoForWriting(folder, name, facts) : -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// What one look for the target of a name finds.
enum class Reached {
    target,  // the target is found: the save may write it
    refused, // the save may not write the name; errno says why
    changed, // another process changed a file on the way during the look,
             // which is to be taken again
};

// A refusal of this module's own, with the error the system gives for it.
Reached refuse(int error)
{
    errno = error;
    return Reached::refused;
}

// The target of a name that the system's open found free: the folder where
// the walk of its links ends, judged as the system judges them, since
// another user may have put one on the way since the open. A file that
// appeared at the name since is looked at again.
Reached reachFree(int folder, const std::string& name, const Facts& facts, Target* target)
{
    Pinned pinned;
    if (!walkLinks(folder, name, facts, &pinned))
        return Reached::refused;
    const Descriptor probe(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    if (probe.get() >= 0 || pinned.entry.get() >= 0)
        return Reached::changed;
    if (errno != ENOENT)
        return Reached::refused;
    if (forbidsRenames(folderFlags(pinned.folder.get())))
        return refuse(EPERM);
    target->folder.reset(pinned.folder.release());
    target->name = pinned.name;
    return Reached::target;
}

// One look for the target of name in folder, which it fills in. It is
// changed where another process renamed a file over the name between the
// open that reached a file and the walk to the name, or created one where
// the look found none.
Reached reach(int folder, const std::string& name, const Facts& facts, Target* target)
{
    if (refusedBeforeOpening(folder, name, facts))
        return refuse(EACCES);
    Descriptor opened(openForWriting(folder, name, facts));
    if (opened.get() < 0 && errno == EAGAIN)
        return Reached::changed;
    // The system follows what links it may without creating anything: a
    // name it may not reach is refused, one that is free is not.
    if (opened.get() < 0)
        return errno == ENOENT ? reachFree(folder, name, facts, target) : Reached::refused;
    struct stat reached;
    Pinned pinned;
    if (fstat(opened.get(), &reached) != 0 || !walkLinks(folder, name, facts, &pinned))
        return Reached::refused;
    if (pinned.entry.get() < 0 || !sameFile(pinned.entryStat, reached))
        return Reached::changed;
    if (!mayOpenToCreate(pinned.folderStat, reached, facts))
        return refuse(EACCES);
    target->folder.reset(pinned.folder.release());
    target->name = pinned.name;
    if (!S_ISREG(reached.st_mode)) {
        target->inPlace.reset(opened.release());
        return Reached::target;
    }
    if (!mayReplace(pinned.folderStat, pinned.entryStat, facts) || forbidsRenames(folderFlags(target->folder.get())))
        return refuse(EPERM);
    if (isMountPoint(target->folder.get(), target->name, pinned.folderStat, pinned.entryStat))
        return refuse(EBUSY);
    target->replacing = true;
    target->mode = pinned.entryStat.st_mode & 07777;
    target->owner = pinned.entryStat.st_uid;
    target->group = pinned.entryStat.st_gid;
    target->acl = accessAcl(opened.get());
    return Reached::target;
}

} // namespace

bool findTarget(const char* name, Target* target)
{
    if (*name == '\0') {
        errno = ENOENT;
        return false;
    }
    // A name that ends in a slash names a folder, which is no file to
    // write, once the folder that holds it is found.
    std::string path = name;
    const bool namesAFolder = path.back() == '/';
    const std::size_t end = path.find_last_not_of('/');
    path.erase(end == std::string::npos ? 1 : end + 1);
    std::string folderPath;
    std::string base;
    splitPath(path, &folderPath, &base);
    const Descriptor folder(openFolder(AT_FDCWD, folderPath.c_str()));
    if (folder.get() < 0)
        return false;
    if (namesAFolder || base.empty()) {
        errno = EISDIR;
        return false;
    }
    // Concurrent saves of one name replace its file under each other's
    // feet: each change starts the look over.
    const SystemFacts facts;
    for (int attempt = 0; attempt < 8; ++attempt) {
        switch (reach(folder.get(), base, facts, target)) {
        case Reached::target:
            return true;
        case Reached::refused:
            return false;
        case Reached::changed:
            break;
        }
    }
    errno = EAGAIN;
    return false;
}
