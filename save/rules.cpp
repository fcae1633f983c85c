#include "rules.h"

namespace {

// A folder that others may write, and whose entries only their owners or
// the folder's may remove: at the level given, world-writable ones from 1,
// group-writable ones too from 2.
bool protectedFolder(const struct stat& folder, int level)
{
    if ((folder.st_mode & S_ISVTX) == 0)
        return false;
    return (level >= 1 && (folder.st_mode & S_IWOTH) != 0) || (level >= 2 && (folder.st_mode & S_IWGRP) != 0);
}

} // namespace

// Where the system protects links (fs.protected_symlinks), it follows a link
// in a sticky world-writable folder only when the link is the saver's or the
// folder owner's, whoever the saver is, root included; the level 2 adds no
// folder for links.
bool mayFollow(const struct stat& folder, const struct stat& link, const Facts& facts)
{
    const mode_t kShared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & kShared) != kShared || link.st_uid == facts.user() || link.st_uid == folder.st_uid ||
           facts.level(Protection::symlinks) == 0;
}

// Some systems protect the regular files and FIFOs of other users in sticky
// folders from such opens, root's among them; files of other kinds there
// (devices) the system always protects in world-writable ones. A file of
// the folder's owner or of the saver is never protected.
bool mayOpenToCreate(const struct stat& folder, const struct stat& file, const Facts& facts)
{
    if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == folder.st_uid || file.st_uid == facts.user())
        return true;
    if (S_ISREG(file.st_mode))
        return !protectedFolder(folder, facts.level(Protection::regular));
    if (S_ISFIFO(file.st_mode))
        return !protectedFolder(folder, facts.level(Protection::fifos));
    return (folder.st_mode & S_IWOTH) == 0;
}

// In a folder with the sticky bit only the owner of the file or of the
// folder may, or a saver who may act as any file's owner, for a file whose
// owner and group are both mapped where it holds that capability.
bool mayReplace(const struct stat& folder, const struct stat& file, const Facts& facts)
{
    return (folder.st_mode & S_ISVTX) == 0 || file.st_uid == facts.user() || folder.st_uid == facts.user() ||
           (facts.actsAsAnyOwner() && facts.mapsUser(file.st_uid) && facts.mapsGroup(file.st_gid));
}

bool forbidsRenames(const FolderFlags& folder)
{
    return folder.known && (folder.appendOnly || folder.immutable);
}
