#ifndef SUPPORT_FILES_H
#define SUPPORT_FILES_H

#include <string>
#include <utility>
#include <vector>

// Folders and files for tests.

// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::string& path);

// The temporary files of saves that a folder holds, sorted.
std::vector<std::string> temporaryFiles(const std::string& path);

// Whether a folder holds the temporary file of a save.
bool holdsTemporaryFile(const std::string& path);

// The size of the temporary file of a save in a folder, or -1 while there
// is none.
long long temporarySize(const std::string& path);

// A fresh folder under the system's temporary folder, removed with its
// content, at any depth, when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const { return folderEntries(path_); }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
// The permission bits of a file, not following a link.
unsigned fileMode(const std::string& path);

// A folder inside a TempDir whose content cannot be changed by the children
// that run with ChildOptions::permissionsCount (child.h); it is made writable again
// when the object goes, so that the TempDir can remove it.
class ReadOnlyFolder {
public:
    ReadOnlyFolder(const TempDir& parent, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& files);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const { return folderEntries(path_); }

private:
    std::string path_;
};

#endif
