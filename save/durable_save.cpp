#include "durable_save.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "capabilities.h"
#include "pending.h"
#include "target.h"
#include "temporary_file.h"

namespace {

SaveOutcome outcome(SaveStatus status)
{
    return {status, status == SaveStatus::saved ? 0 : errno};
}

// Gives the temporary file, open as fd, what the file it replaces had: its
// owner and group where this user may give them, then its access ACL or the
// lack of one, then its permission bits. In that order, since a change of
// owner clears the set-user-ID and set-group-ID bits, and so that the file
// carries them only once it is the old owner's: a file of the saver's
// (root's, say) never carries the bits that another user left on a file of
// theirs. Where the owner cannot be kept the file stays the saver's and
// loses those bits; where the group cannot be kept, the group's bits
// are cleared rather than handed to the saver's own group. A file given to
// another owner can be given its ACL and bits only by a user who may act as
// any file's owner: without that capability the owner is not kept. The bits
// are checked once set, since the system may drop some (a setgid bit)
// without saying so.
bool takeOverPermissions(int fd, const Target& target)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    mode_t mode = target.mode;
    if (target.owner != st.st_uid &&
        !(hasCapability(CAP_FOWNER) && fchown(fd, target.owner, static_cast<gid_t>(-1)) == 0))
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (target.group != st.st_gid && fchown(fd, static_cast<uid_t>(-1), target.group) != 0)
        mode &= ~static_cast<mode_t>(S_IRWXG | S_ISGID);
    // A file without one gets none, not the one a new file inherits from a
    // folder's default ACL, whose named users the file did not admit.
    if (target.acl.empty() ? fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP
                           : fsetxattr(fd, kAccessAcl, target.acl.data(), target.acl.size(), 0) != 0)
        return false;
    if (fchmod(fd, mode) != 0 || fstat(fd, &st) != 0)
        return false;
    if ((st.st_mode & 07777) != mode) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Gives the complete temporary file the target's name. A new file takes the
// name only while it is still free, so that a file that appeared there
// during the save is not replaced unseen; where the file system cannot tell,
// or a filter of system calls (a container's) refuses the call, the name is
// taken as a plain rename takes it. The system is called directly: the C
// library may turn its ENOSYS into EINVAL.
bool takeName(const Target& target, int folder, const char* temporary)
{
    if (target.replacing)
        return renameat(folder, temporary, folder, target.name.c_str()) == 0;
    if (syscall(SYS_renameat2, folder, temporary, folder, target.name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    return (errno == EINVAL || errno == EPERM || errno == ENOSYS) &&
           renameat(folder, temporary, folder, target.name.c_str()) == 0;
}

// Waits until the folder's entries are on the disk, so that the new name
// survives a crash too. A folder that this user may not read cannot be
// synced, nor can one on a file system that does not support it.
bool syncFolder(int folder)
{
    const int flags = fcntl(folder, F_GETFL);
    if (flags >= 0 && (flags & O_PATH) != 0)
        return true;
    return fsync(folder) == 0 || errno == EINVAL;
}

} // namespace

bool writeAll(int fd, const void* bytes, std::size_t len)
{
    const char* next = static_cast<const char*>(bytes);
    while (len > 0) {
        const ssize_t written = ::write(fd, next, std::min<std::size_t>(len, std::size_t(1) << 30));
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return false;
        next += written;
        len -= static_cast<std::size_t>(written);
    }
    return true;
}

SaveOutcome saveDurably(const char* name, const SaveWriter& writer)
{
    Target target; // outlives the temporary file, which is named in its folder
    const SignalGuard guard;
    if (!findTarget(name, &target))
        return outcome(SaveStatus::refused);

    if (target.inPlace.get() >= 0) {
        const bool written = writer(target.inPlace.get());
        const int error = errno;
        const bool closed = target.inPlace.closeChecked();
        if (!written)
            errno = error;
        return outcome(written && closed ? SaveStatus::saved : SaveStatus::failed);
    }

    PendingFile pending;
    std::string temporary;
    // A temporary file that will hold a replaced file's bytes is readable by
    // its owner only until it takes that file's permissions.
    Descriptor file(createTemporary(pending, target.folder.get(), target.name, target.replacing ? 0600 : 0666,
                                    &temporary));
    if (file.get() < 0)
        return outcome(SaveStatus::refused);
    // The bytes are synced through the descriptor that wrote them, which the
    // file's final permissions do not affect.
    const bool written = writer(file.get()) && (!target.replacing || takeOverPermissions(file.get(), target)) &&
                         fsync(file.get()) == 0;
    const int error = errno;
    if (!file.closeChecked() || !written) {
        if (!written)
            errno = error;
        return outcome(SaveStatus::failed);
    }
    if (!pending.rename([&](int folder, const char* from) { return takeName(target, folder, from); }))
        // A file that took the new name during the save is kept.
        return outcome(errno == EEXIST ? SaveStatus::refused : SaveStatus::failed);
    return outcome(syncFolder(target.folder.get()) ? SaveStatus::saved : SaveStatus::folderUnsynced);
}
