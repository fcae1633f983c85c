#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The error lines of the WAV module, as the programs print them.
inline constexpr char kLoadOpenError[] = "Erreur wavdata.cpp L194: ouverture du fichier\n";
inline constexpr char kSignatureError[] = "Erreur wavdata.cpp L88: le fichier n'est pas au format WAVE\n";
inline constexpr char kTruncatedError[] = "Erreur wavdata.cpp L160: le fichier est tronque\n";
inline constexpr char kSaveOpenError[] = "Erreur wavdata.cpp L260: ouverture du fichier\n";
inline constexpr char kWriteError[] = "Erreur wavdata.cpp L290: ecriture du fichier\n";

// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::string& path);

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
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

// What a child process left: its exit status (or 128 + the signal that
// ended it) and everything it wrote to standard output and standard error.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct ChildOptions {
    long long fileSizeLimit = -1; // RLIMIT_FSIZE in bytes, none when negative
    // Run as the user nobody when started as root, for whom permission bits
    // do not count.
    bool unprivileged = false;
};

// The exit status of a child that could not drop root's privileges, or
// could not reach its folder without them.
const int kCannotDropPrivileges = 124;

// Runs body in a forked child whose working folder is dir; its return value
// is the child's exit status. SIGXFSZ is ignored, so that writing past the
// file size limit fails instead of killing the child.
ChildResult runInChild(const std::string& dir, const std::function<int()>& body,
                       ChildOptions options = {});

// Runs an executable, with no arguments, in the same way.
ChildResult runProgram(const std::string& dir, const std::string& executable,
                       ChildOptions options = {});

// A folder inside a TempDir whose content cannot be changed by the children
// that run with ChildOptions::unprivileged; it is made writable again when
// the object goes, so that the TempDir can remove it.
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

// Canonical WAV bytes: the 44-byte header followed by the samples.
std::string wavBytes(unsigned audioFormat, unsigned channels, unsigned rate,
                     unsigned bytePerSec, unsigned bytePerBloc, unsigned bitsPerSample,
                     const std::string& samples);
std::string mono8Wav(const std::string& samples);

// The last n characters of text, or all of it when it is shorter.
std::string lastChars(const std::string& text, std::size_t n);

// A 64-bit FNV-1a hash, to pin every bit of a program's output.
std::uint64_t fnv1a(const std::string& bytes);

#endif
