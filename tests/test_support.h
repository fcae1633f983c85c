#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The error lines of the WAV module, as the programs print them.
inline constexpr char kLoadOpenError[] = "Erreur wavdata.cpp L194: ouverture du fichier\n";
inline constexpr char kSignatureError[] = "Erreur wavdata.cpp L88: le fichier n'est pas au format WAVE\n";
inline constexpr char kTruncatedError[] = "Erreur wavdata.cpp L160: le fichier est tronque\n";
inline constexpr char kTooLargeError[] = "Erreur wavdata.cpp L250: le fichier serait trop grand pour le format WAVE\n";
inline constexpr char kSaveOpenError[] = "Erreur wavdata.cpp L260: ouverture du fichier\n";
inline constexpr char kWriteError[] = "Erreur wavdata.cpp L290: ecriture du fichier\n";
inline constexpr char kMemoryError[] = "Erreur wavdata.cpp L120: memoire insuffisante\n";
inline constexpr char kConsoleError[] = "Erreur wavdata.cpp L330: ecriture de la sortie standard\n";
inline constexpr char kDevNullError[] = "Erreur wavdata.cpp L30: ouverture de /dev/null\n";

// Names of the entries of a folder, sorted.
std::vector<std::string> folderEntries(const std::string& path);

// Whether a folder holds the temporary file of a save.
bool holdsTemporaryFile(const std::string& path);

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

// What a child process left: its exit status (or 128 + the signal that
// ended it) and everything it wrote to standard output and standard error.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct ChildOptions {
    long long fileSizeLimit = -1; // RLIMIT_FSIZE in bytes, none when negative
    long long memoryLimit = -1;   // RLIMIT_AS in bytes, none when negative
    // Drops the capabilities that let root ignore permission bits, for the
    // child and what it executes, so that the bits count as for any user.
    bool permissionsCount = false;
    int umask = -1;               // the child's umask, the test's when negative
    std::vector<int> closed;      // standard descriptors closed in the child
    std::string output;           // a file to open as standard output, instead of a pipe
    std::vector<int> cpus;        // the processors the child may run on, the test's when empty
};

// The processors this process may run on, in increasing order.
std::vector<int> allowedProcessors();

// The exit status of a child that could not drop its capabilities.
const int kCannotDropPrivileges = 124;
const char kCannotDropPrivilegesReason[] =
    "running as root without the capability to drop capabilities (CAP_SETPCAP), so permission bits do not count";

// Another user than the one running the tests, who owns what a test gives
// it with chown: only root can.
const uid_t kOtherUser = 65534;
bool canGiveFilesAway();
const char kCannotGiveFilesAwayReason[] = "giving a file to another user needs root";

// Runs body in a forked child whose working folder is dir; its return value
// is the child's exit status.
ChildResult runInChild(const std::string& dir, const std::function<int()>& body,
                       ChildOptions options = {});

// Runs an executable, with no arguments, in the same way, with every signal
// at its default action and none blocked.
ChildResult runProgram(const std::string& dir, const std::string& executable,
                       ChildOptions options = {});

// A program whose standard output takes only `room` bytes before it blocks
// at its next flush: started with room 0, a program that prints during its
// save is held inside the save, with its temporary file there, until the
// test signals it, closes its standard output or lets it go on.
class HeldProgram {
public:
    HeldProgram(const std::string& dir, const std::string& executable, std::size_t room);
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    // Waits until the temporary file of a save appears in folder.
    bool waitForTemporaryFile(const std::string& folder) const;
    void signal(int sig) const;
    // The reader of standard output goes away, as after `| head -c1`.
    void closeOutput();
    // Reads standard output and standard error to their end and waits for
    // the program; out holds what it printed after the bytes that filled it.
    ChildResult finish();

private:
    pid_t pid_ = -1;
    std::size_t filler_ = 0;
    int out_ = -1;
    int err_ = -1;
};

// A folder inside a TempDir whose content cannot be changed by the children
// that run with ChildOptions::permissionsCount; it is made writable again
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

// Canonical WAV bytes: the 44-byte header followed by the samples.
std::string wavBytes(unsigned audioFormat, unsigned channels, unsigned rate,
                     unsigned bytePerSec, unsigned bytePerBloc, unsigned bitsPerSample,
                     const std::string& samples);
std::string mono8Wav(const std::string& samples);

// A mono 8-bit file whose DataSize is dataSize, of 44 + dataSize bytes that
// take no room on the disk: zero samples, in a sparse file.
void writeSparseWav(const std::string& path, unsigned dataSize);

// A name for a case of a parameterised test, from its description: letters
// and digits, the rest as underscores.
std::string testName(const std::string& what);

// The last n characters of text, or all of it when it is shorter.
std::string lastChars(const std::string& text, std::size_t n);

// A 64-bit FNV-1a hash, to pin every bit of a program's output.
std::uint64_t fnv1a(const std::string& bytes);

#endif
