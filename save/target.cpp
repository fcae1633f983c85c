#include "target.h"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Follows the symbolic links at name in folder one at a time, as the system
// does, to the folder and the name of the entry they lead to, which is not a
// link or does not exist. No path is built, so that any depth works.
bool followLinks(int folder, const std::string& name, Target* target)
{
    const int kMostLinks = 40; // as many as the system follows
    target->folder.reset(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    target->name = name;
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (fstatat(target->folder.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        if (hops == kMostLinks)
            return false;
        char link[PATH_MAX];
        const ssize_t length = readlinkat(target->folder.get(), target->name.c_str(), link, sizeof link - 1);
        if (length <= 0)
            return false;
        link[length] = '\0';
        std::string linkFolder;
        splitPath(link, &linkFolder, &target->name);
        const int next = openFolder(target->folder.get(), linkFolder);
        if (next < 0 || target->name.empty())
            return false;
        target->folder.reset(next);
    }
}

bool hasCapability(int capability)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1;
}

// Whether id is mapped in this process's user namespace (map is its
// uid_map or gid_map), as it must be for a capability to count for a file
// of that owner. Without the map to read, the namespace is the first one,
// where every id is mapped.
bool mappedHere(const char* map, unsigned id)
{
    std::ifstream ranges(map);
    if (!ranges)
        return true;
    unsigned inside, outside, count;
    while (ranges >> inside >> outside >> count)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

// Whether this user may rename a file over file in folder: in a folder with
// the sticky bit only the owner of the file or of the folder may, or a user
// who may act as any file's owner.
bool mayReplace(int folder, const struct stat& file)
{
    struct stat st;
    if (fstat(folder, &st) != 0)
        return false;
    const uid_t user = geteuid();
    return (st.st_mode & S_ISVTX) == 0 || file.st_uid == user || st.st_uid == user ||
           (hasCapability(CAP_FOWNER) && mappedHere("/proc/self/uid_map", file.st_uid) &&
            mappedHere("/proc/self/gid_map", file.st_gid));
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool findTarget(const char* name, Target* target)
{
    if (*name == '\0')
        return false;
    std::string folderPath;
    std::string base;
    splitPath(name, &folderPath, &base);
    const Descriptor folder(openFolder(AT_FDCWD, folderPath));
    if (folder.get() < 0 || base.empty())
        return false;

    Descriptor opened(openat(folder.get(), base.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) {
        // The system follows what links it may without creating anything:
        // a name it may not reach is refused, one that is free is not.
        if (errno != ENOENT || !followLinks(folder.get(), base, target))
            return false;
        const Descriptor probe(openat(folder.get(), base.c_str(), O_PATH | O_CLOEXEC));
        return probe.get() < 0 && errno == ENOENT;
    }
    struct stat reached;
    if (fstat(opened.get(), &reached) != 0)
        return false;
    if (!S_ISREG(reached.st_mode)) {
        target->inPlace.reset(opened.release());
        return true;
    }
    struct stat found;
    if (!followLinks(folder.get(), base, target) ||
        fstatat(target->folder.get(), target->name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(found.st_mode) || !sameFile(found, reached) || !mayReplace(target->folder.get(), found))
        return false;
    target->replacing = true;
    target->mode = found.st_mode & 07777;
    return true;
}

