#include "target.h"

#include <cerrno>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "capabilities.h"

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

// Opens a folder, readable where it can be so that it can be synced, and
// otherwise as a place only. A relative path is taken from at.
int openFolder(int at, const std::string& path)
{
    const int fd = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The user that the system compares with the owners of files when it
// decides what this process may do to them: the effective one, unless the
// process chose another for the file system. Asking for an invalid id
// changes nothing and answers the current one; where a filter of system
// calls refuses the call, that is the effective one.
uid_t fileSystemUser()
{
    const int current = setfsuid(static_cast<uid_t>(-1));
    return current == -1 ? geteuid() : static_cast<uid_t>(current);
}

// The level of a protection of fs.protected_symlinks, fs.protected_regular
// or fs.protected_fifos: 0 off, 1 in world-writable sticky folders, 2 in
// group-writable ones too. One that cannot be read (no /proc, as in a
// chroot or a small container) is taken as the strictest.
int protectionLevel(const char* setting)
{
    const Descriptor fd(open(setting, O_RDONLY | O_CLOEXEC));
    char level = '2';
    if (fd.get() < 0 || read(fd.get(), &level, 1) != 1 || level < '0' || level > '2')
        return 2;
    return level - '0';
}

// Whether the system lets this user follow link, which is in folder. Where
// it protects links (fs.protected_symlinks), it follows a link in a sticky
// world-writable folder only when the link is this user's or the folder
// owner's, whoever this user is. The system cannot be asked about one link:
// an open that follows a name judges whatever link is there by then.
bool mayFollow(const struct stat& folder, const struct stat& link)
{
    const mode_t kShared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & kShared) != kShared || link.st_uid == fileSystemUser() || link.st_uid == folder.st_uid ||
           protectionLevel("/proc/sys/fs/protected_symlinks") == 0;
}

// Follows the links at name in folder one entry at a time, as the system
// walks a path, to the folder and the name of the entry they lead to, which
// is not a link or does not exist. Every link on the way, also one that
// leads to a folder, is judged as the system would judge it at that hop
// (mayFollow), and read through the descriptor that was judged, so that a
// link put in its place meanwhile is never followed unjudged. No path is
// built, so that any depth works.
bool followLinks(int folder, const std::string& name, Target* target)
{
    const int kMostLinks = 40; // as many as the system follows
    Descriptor at(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    bool walked = false; // at is a folder that the walk opened as a place only
    std::string rest = name; // the entries still to walk, between slashes
    for (int links = 0;;) {
        const std::size_t slash = rest.find('/');
        const bool last = slash == std::string::npos;
        const std::string entryName = rest.substr(0, slash);
        rest = last ? std::string() : rest.substr(slash + 1);
        // A path that ends in a slash names a folder, whatever is there.
        if ((entryName.empty() && last) ||
            (!entryName.empty() && !last && rest.find_first_not_of('/') == std::string::npos)) {
            errno = EISDIR;
            return false;
        }
        if (entryName.empty() || (entryName == "." && !last))
            continue;
        if (!last) {
            // Opened as a folder, as the system's walk opens one, a folder
            // that is mounted when first used (an automount point) is.
            Descriptor folderEntry(openat(at.get(), entryName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folderEntry.get() >= 0) {
                at.reset(folderEntry.release());
                walked = true;
                continue;
            }
            if (errno != ENOTDIR)
                return false;
        }
        Descriptor entry(openat(at.get(), entryName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (entry.get() < 0 ? !last || errno != ENOENT : fstat(entry.get(), &st) != 0)
            return false;
        if (entry.get() < 0 || !S_ISLNK(st.st_mode)) {
            if (last) {
                target->folder.reset(walked ? openFolder(at.get(), ".") : at.release());
                target->name = entryName;
                return target->folder.get() >= 0;
            }
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            at.reset(entry.release());
            walked = true;
            continue;
        }
        struct stat folderStat;
        if (links++ == kMostLinks) {
            errno = ELOOP;
            return false;
        }
        if (fstat(at.get(), &folderStat) != 0)
            return false;
        if (!mayFollow(folderStat, st)) {
            errno = EACCES;
            return false;
        }
        char link[PATH_MAX];
        const ssize_t length = readlinkat(entry.get(), "", link, sizeof link - 1);
        if (length <= 0)
            return false;
        rest = std::string(link, static_cast<std::size_t>(length)) + (last ? "" : "/" + rest);
        if (link[0] == '/') {
            at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            walked = true;
        }
    }
}

// Whether id is mapped in this process's user namespace (map is its
// uid_map or gid_map), as it must be for a capability to count for a file
// of that owner. A map that cannot be read (no descriptor left, no /proc)
// maps nothing: the capability is not counted on a guess.
bool mappedHere(const char* map, unsigned id)
{
    std::ifstream ranges(map);
    if (!ranges)
        return false;
    unsigned inside, outside, count;
    while (ranges >> inside >> outside >> count)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

// Whether this user may rename a file over file in folder: in a folder with
// the sticky bit only the owner of the file or of the folder may, or a user
// who may act as any file's owner.
bool mayReplace(const struct stat& folder, const struct stat& file)
{
    const uid_t user = fileSystemUser();
    return (folder.st_mode & S_ISVTX) == 0 || file.st_uid == user || folder.st_uid == user ||
           (hasCapability(CAP_FOWNER) && mappedHere("/proc/self/uid_map", file.st_uid) &&
            mappedHere("/proc/self/gid_map", file.st_gid));
}

// Whether an ordinary open for writing that may create the file, as a
// shell's redirection opens it, may open file, which is in folder. Some
// systems protect the regular files and FIFOs of other users in sticky
// folders from such opens, root's among them; files of other kinds there
// (devices) the system always protects in world-writable ones.
bool mayOpenToCreate(const struct stat& folder, const struct stat& file)
{
    if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid || file.st_uid == fileSystemUser())
        return true;
    const bool worldWritable = (folder.st_mode & S_IWOTH) != 0;
    const char* setting = S_ISREG(file.st_mode)    ? "/proc/sys/fs/protected_regular"
                          : S_ISFIFO(file.st_mode) ? "/proc/sys/fs/protected_fifos"
                                                   : nullptr;
    if (setting == nullptr)
        return !worldWritable;
    const int level = protectionLevel(setting);
    return !(level >= 1 && worldWritable) && !(level >= 2 && (folder.st_mode & S_IWGRP) != 0);
}

// Whether the folder refuses to rename or remove its entries (it is
// append-only or immutable), which a save needs. The system tells it even
// for a folder that this user may not read; a folder whose flags cannot be
// had at all (a file system without them) is taken at its word when the
// rename comes.
bool forbidsRenames(int folder)
{
    const unsigned long long kForbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx st;
    if (statx(folder, "", AT_EMPTY_PATH, 0, &st) == 0 && (st.stx_attributes_mask & kForbidding) == kForbidding)
        return (st.stx_attributes & kForbidding) != 0;
    const Descriptor readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (readable.get() < 0 || ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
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

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the look at a file pinned from name in folder finds.
enum class Judged {
    allowed, // an open that may create it may open it, as name reaches it
    refused, // it may not be opened, or not reached; errno says why
    changed, // name no longer reaches it: another process changed the way
};

// Judges placed, the file pinned from name in folder, as an open that may
// create it would: the links to it followed, each judged at its hop, and
// the file they reach, which must still be placed.
Judged judgePinned(int folder, const std::string& name, const struct stat& placed)
{
    Target reached;
    struct stat folderStat;
    struct stat found;
    if (!followLinks(folder, name, &reached) || fstat(reached.folder.get(), &folderStat) != 0)
        return Judged::refused;
    if (fstatat(reached.folder.get(), reached.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(found, placed))
        return Judged::changed;
    if (!mayOpenToCreate(folderStat, placed)) {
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
bool refusedBeforeOpening(int folder, const std::string& name)
{
    const Descriptor place(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
    struct stat placed;
    if (place.get() < 0 || fstat(place.get(), &placed) != 0 || S_ISREG(placed.st_mode))
        return false;
    return judgePinned(folder, name, placed) == Judged::refused && errno == EACCES;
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
int openFifoForWriting(int folder, const std::string& name)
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
    switch (judgePinned(folder, name, st)) {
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
int openForWriting(int folder, const std::string& name)
{
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENXIO ? openFifoForWriting(folder, name) : -1;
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

// One look for the target of name in folder, which it fills in. It is
// changed where another process renamed a file over the name between the
// open that reached a file and the look at the name, or created one where
// the look found none.
Reached reach(int folder, const std::string& name, Target* target)
{
    if (refusedBeforeOpening(folder, name))
        return refuse(EACCES);
    Descriptor opened(openForWriting(folder, name));
    struct stat folderStat;
    if (opened.get() < 0 && errno == EAGAIN)
        return Reached::changed;
    if (opened.get() < 0) {
        // The system follows what links it may without creating anything:
        // a name it may not reach is refused, one that is free is not. The
        // links to the free name are followed again, each judged as the
        // system judges it, since another user may have put one on the way
        // since the open.
        if (errno != ENOENT || !followLinks(folder, name, target))
            return Reached::refused;
        // A file that appeared since is looked at again.
        const Descriptor probe(openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
        if (probe.get() >= 0)
            return Reached::changed;
        if (errno != ENOENT)
            return Reached::refused;
        return forbidsRenames(target->folder.get()) ? refuse(EPERM) : Reached::target;
    }
    struct stat reached;
    struct stat found;
    if (fstat(opened.get(), &reached) != 0 || !followLinks(folder, name, target) ||
        fstat(target->folder.get(), &folderStat) != 0)
        return Reached::refused;
    if (fstatat(target->folder.get(), target->name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(found, reached))
        return Reached::changed;
    if (!mayOpenToCreate(folderStat, reached))
        return refuse(EACCES);
    if (!S_ISREG(reached.st_mode)) {
        target->inPlace.reset(opened.release());
        return Reached::target;
    }
    if (!mayReplace(folderStat, found) || forbidsRenames(target->folder.get()))
        return refuse(EPERM);
    if (isMountPoint(target->folder.get(), target->name, folderStat, found))
        return refuse(EBUSY);
    target->replacing = true;
    target->mode = found.st_mode & 07777;
    target->owner = found.st_uid;
    target->group = found.st_gid;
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
    const Descriptor folder(openFolder(AT_FDCWD, folderPath));
    if (folder.get() < 0)
        return false;
    if (namesAFolder || base.empty()) {
        errno = EISDIR;
        return false;
    }
    // Concurrent saves of one name replace its file under each other's
    // feet: each change starts the look over.
    for (int attempt = 0; attempt < 8; ++attempt) {
        switch (reach(folder.get(), base, target)) {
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
