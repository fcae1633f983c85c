/*
 * Gives tests a folder of their own on disk and small helpers to fill it, list it and look at what
 * is in it. TempDir makes the folder and takes the whole tree away in its destructor;
 * ReadOnlyFolder builds a write-protected folder inside one. The helpers that look for a save's
 * temporary file go through folderEntries and pick names by the marker ".tmp-".
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

TempDir::TempDir()
{
    // mkdtemp writes over the six X in place, so pattern holds the real path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "wavtools-XXXXXX").string();
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = pattern;
}

namespace {

// Removes name in folder and, for a folder, its content first, relative to
// descriptors so that no path grows with the depth.
void removeAll(int folder, const char* name)
{
    // On Linux, unlinkat without AT_REMOVEDIR fails with EISDIR for a folder, the one case that
    // needs the steps below.
    if (unlinkat(folder, name, 0) == 0 || errno != EISDIR)
        return;
    // Without the rights the content may still be removable; go on either way.
    [[maybe_unused]] const int rights = fchmodat(folder, name, 0700, 0);
    const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> names;
        DIR* entries = fdopendir(fd);
        while (const dirent* entry = readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        // The names are gathered first, so that nothing is removed while readdir still walks the
        // folder. closedir also closes fd, so it has to wait until the recursion is done.
        for (const std::string& entry : names)
            removeAll(fd, entry.c_str());
        closedir(entries);
    }
    unlinkat(folder, name, AT_REMOVEDIR);
}

} // namespace

TempDir::~TempDir()
{
    removeAll(AT_FDCWD, path_.c_str());
}

std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaryFiles(const std::string& path)
{
    std::vector<std::string> names;
    for (const std::string& name : folderEntries(path))
        if (name.find(".tmp-") != std::string::npos)
            names.push_back(name);
    return names;
}

bool holdsTemporaryFile(const std::string& path)
{
    return !temporaryFiles(path).empty();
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
    // symlink_status looks at the link itself, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

unsigned fileMode(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

ReadOnlyFolder::ReadOnlyFolder(const TempDir& parent, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& files)
    : path_(parent.file(name))
{
    mkdir(path_.c_str(), 0755);
    for (const auto& [file, bytes] : files)
        writeFile(path_ + "/" + file, bytes);
    // This comes last: without the write bit an ordinary user could not create the files above.
    chmod(path_.c_str(), 0555);
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    chmod(path_.c_str(), 0755);
}

long long temporarySize(const std::string& path)
{
    // A file may be renamed or removed between the listing and stat; the next name is then tried.
    for (const std::string& name : temporaryFiles(path)) {
        struct stat st;
        if (stat((path + "/" + name).c_str(), &st) == 0)
            return st.st_size;
    }
    return -1;
}
