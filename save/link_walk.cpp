#include "link_walk.h"

#include <cerrno>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

namespace {

// A path that ends in a slash names a folder, whatever is there: the name
// of an entry that the rest of the path leaves only slashes after.
bool namesAFolder(const std::string& entryName, bool last, const std::string& rest)
{
    if (last)
        return entryName.empty();
    return !entryName.empty() && rest.find_first_not_of('/') == std::string::npos;
}

// Pins the entry that the walk ends at, name in at, found as entry (-1
// where the name is free) with st, and the folder, which is reopened
// readable where the walk opened it as a place only.
bool pinEnd(Descriptor& at, bool walked, const std::string& name, Descriptor& entry, const struct stat& st,
            Pinned* pinned)
{
    pinned->folder.reset(walked ? openFolder(at.get(), ".") : at.release());
    if (pinned->folder.get() < 0 || fstat(pinned->folder.get(), &pinned->folderStat) != 0)
        return false;
    pinned->name = name;
    pinned->entry.reset(entry.release());
    pinned->entryStat = st;
    return true;
}

} // namespace

int openFolder(int at, const char* path)
{
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES)
        return fd;
    return openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool walkLinks(int folder, const std::string& name, const Facts& facts, Pinned* pinned)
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
        if (namesAFolder(entryName, last, rest)) {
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
        struct stat st = {};
        if (entry.get() < 0) {
            // Only the last entry may be missing: the name is free there.
            if (!last || errno != ENOENT)
                return false;
            return pinEnd(at, walked, entryName, entry, st, pinned);
        }
        if (fstat(entry.get(), &st) != 0)
            return false;
        if (!S_ISLNK(st.st_mode)) {
            if (last)
                return pinEnd(at, walked, entryName, entry, st, pinned);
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
        if (!mayFollow(folderStat, st, facts)) {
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
