#include "wavdata.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kSourceName[] = "wavdata.cpp";

// Line numbers that the error lines give for each check.
const int kLineDevNull = 30;
const int kLineSignature = 88;
const int kLineMemory = 120;
const int kLineTruncated = 160;
const int kLineLoadOpen = 194;
const int kLineTooLarge = 250;
const int kLineSaveOpen = 260;
const int kLineWrite = 290;
const int kLineConsole = 330;

const int kErrorOpen = -1;
const int kErrorSignature = -2;
const int kErrorTruncated = -3;
const int kErrorWrite = -4;
const int kErrorMemory = -5;
const int kErrorTooLarge = -6;
const int kErrorConsole = -7;
const int kErrorDevNull = -8;

// The largest DataSize whose FileSize, DataSize + 36, fits in 32 bits.
const unsigned kLargestDatasize = 0xFFFFFFFFu - 36;

const char kDataLegend[] =
    "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
    "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]";

// Bytes between the stream's position and the end of its file, or -1 when
// the stream cannot tell (a pipe, for instance).
long long bytesLeft(std::ifstream* in)
{
    std::streambuf* buf = in->rdbuf();
    const std::streampos here = buf->pubseekoff(0, std::ios::cur, std::ios::in);
    if (here == std::streampos(-1))
        return -1;
    const std::streampos end = buf->pubseekoff(0, std::ios::end, std::ios::in);
    buf->pubseekpos(here, std::ios::in);
    if (end == std::streampos(-1))
        return -1;
    return static_cast<long long>(end - here);
}

// A private mapping of a file's bytes: its start and its length.
struct Mapping {
    char* start = nullptr;
    std::size_t length = 0;
};

// Maps the len bytes at offset in fd, a regular file that holds them, and a
// zero after them, in a private mapping that a write changes only in the
// process; null where the system cannot. The bytes are read from the file at
// once, so that the transforms do not wait on faults.
char* mapExactly(int fd, std::uint64_t offset, unsigned len, Mapping* mapping)
{
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t first = offset / page * page;
    const std::uint64_t end = offset + len;
    const std::uint64_t fileSpan = (end - first + page - 1) / page * page;
    // The zero lies in the last page of the file's bytes, or in one page more.
    const std::uint64_t span = (end + 1 - first + page - 1) / page * page;
    if (span > SIZE_MAX)
        return nullptr;
    void* area = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED)
        return nullptr;
    if (mmap(area, fileSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, static_cast<off_t>(first)) ==
        MAP_FAILED) {
        munmap(area, span);
        return nullptr;
    }
    // Read, not written: populating for writing would copy every page. A
    // system that cannot populate reads the pages as they are touched.
    char* const start = static_cast<char*>(area);
    madvise(start, fileSpan, MADV_POPULATE_READ);
    char* samples = start + (offset - first);
    samples[len] = 0;
    mapping->start = start;
    mapping->length = span;
    return samples;
}

// Reads exactly len bytes plus a terminating zero into a buffer from array
// new, or maps them from fd when it is not -1 (see mapExactly), or returns
// null when the file ends first. Never allocates much more than the file
// holds, whatever len says.
char* readExactly(std::ifstream* in, unsigned len, int fd, Mapping* mapping)
{
    const long long left = bytesLeft(in);
    if (left >= 0) {
        if (len > left)
            return nullptr;
        if (fd >= 0 && len > 0) {
            const std::streampos here = in->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
            struct stat st;
            if (fstat(fd, &st) == 0 && static_cast<long long>(here) + len <= st.st_size) {
                if (char* mapped = mapExactly(fd, static_cast<std::uint64_t>(here), len, mapping))
                    return mapped;
            }
        }
        char* buffer = new char[std::size_t(len) + 1];
        in->read(buffer, len);
        if (static_cast<unsigned long long>(in->gcount()) != len) {
            delete[] buffer;
            return nullptr;
        }
        buffer[len] = 0;
        return buffer;
    }

    // A stream of unknown size grows its buffer only as bytes arrive.
    const std::size_t step = 1 << 20;
    std::vector<char> got;
    while (got.size() < len) {
        const std::size_t before = got.size();
        got.resize(before + std::min<std::size_t>(step, len - before));
        in->read(got.data() + before, static_cast<std::streamsize>(got.size() - before));
        got.resize(before + static_cast<std::size_t>(in->gcount()));
        if (got.size() == before)
            return nullptr;
    }
    char* buffer = new char[std::size_t(len) + 1];
    std::memcpy(buffer, got.data(), len);
    buffer[len] = 0;
    return buffer;
}

// Signals whose default action ends the process, and that can be caught:
// all but SIGKILL and SIGSTOP, and those that stop, continue or are ignored.
bool endsTheProcess(int sig)
{
    switch (sig) {
    case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGCONT: case SIGCHLD: case SIGURG: case SIGWINCH:
        return false;
    default:
        return true;
    }
}

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig)
        if (endsTheProcess(sig))
            sigaddset(&set, sig);
    return set;
}

// The temporary file of the save in progress, which it removes if it cannot
// finish: a folder's descriptor and a name in it. It changes only while the
// ending signals are blocked, and is read by the handlers of those signals.
struct Leftover {
    int folder = -1;
    char name[NAME_MAX + 1];
};
Leftover leftover;

void removeLeftover()
{
    if (leftover.folder >= 0)
        unlinkat(leftover.folder, leftover.name, 0);
}

void removeLeftoverAndEnd(int sig)
{
    removeLeftover();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Blocks the ending signals while it lives, so that a file and the leftover
// that names it come and go together.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        const sigset_t set = endingSignals();
        pthread_sigmask(SIG_BLOCK, &set, &before);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t before;
};

// The guard of one save's leftover. While it lives, the ending signals whose
// action is the default one remove the leftover before they end the process
// (signals that are ignored or handled elsewhere are left as they are); when
// it goes, it removes the leftover unless it was forgotten.
class SaveGuard {
public:
    SaveGuard()
    {
        struct sigaction action = {};
        action.sa_handler = removeLeftoverAndEnd;
        action.sa_mask = endingSignals();
        action.sa_flags = SA_RESTART;
        sigemptyset(&caught);
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction old;
            if (!endsTheProcess(sig) || sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;
            if (sigaction(sig, &action, nullptr) == 0)
                sigaddset(&caught, sig);
        }
    }
    ~SaveGuard()
    {
        {
            const SignalsBlocked blocked;
            removeLeftover();
            forget();
        }
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&caught, sig) == 1)
                signal(sig, SIG_DFL);
    }
    SaveGuard(const SaveGuard&) = delete;
    SaveGuard& operator=(const SaveGuard&) = delete;

    // Call with the ending signals blocked.
    void keep(int folder, const std::string& name)
    {
        std::memcpy(leftover.name, name.c_str(), std::min(name.size() + 1, sizeof leftover.name));
        leftover.name[NAME_MAX] = '\0';
        leftover.folder = folder;
    }
    void forget() { leftover.folder = -1; }

private:
    sigset_t caught;
};

// A file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    // Closes it now; false when closing reports an error (a write that failed late).
    bool closeChecked()
    {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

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

// What a save writes: the regular file that it replaces or creates, as a
// name in a folder, or a file of another kind (a FIFO, a device), opened for
// writing in place.
struct Target {
    Descriptor folder;
    std::string name;
    bool replacing = false; // a file is there, whose permissions are kept;
                            // otherwise the name is free
    mode_t mode = 0;
    Descriptor inPlace;
};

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

// Finds what a save of name writes. The system decides which file an
// ordinary open for writing of name reaches, and whether it may follow the
// links on the way (some systems refuse to follow links of other users in
// sticky world-writable folders); the save replaces only that file. Where
// there is none, the file is new, in the folder where a shell's redirection
// would create it: beside name, or where a dangling link points. False where
// an ordinary open for writing of name would fail, and where the file
// reached cannot be replaced.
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

std::uint64_t randomBits(int attempt)
{
    std::uint64_t bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<std::uint64_t>(now.tv_nsec) << 24) ^ static_cast<std::uint64_t>(now.tv_sec) ^
           (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(attempt);
}

// Creates the file that takes the target's name once complete: a new name
// beside it, the target's own cut to a length that leaves room for the
// suffix. It is readable by its owner only while it holds a replaced file's
// bytes, and has a new file's permissions, from the umask, when the target is
// new.
int createTemporary(const Target& target, std::string* name)
{
    const std::size_t kKeptNameLength = 200;
    const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const mode_t mode = target.replacing ? 0600 : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = randomBits(attempt);
        *name = target.name.substr(0, kKeptNameLength) + ".tmp-";
        for (int i = 0; i < 6; ++i) {
            *name += kLetters[bits % (sizeof kLetters - 1)];
            bits /= sizeof kLetters - 1;
        }
        const int fd = openat(target.folder.get(), name->c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the complete temporary file the target's name. A new file takes the
// name only while it is still free, so that a file that appeared there
// during the save is not replaced unseen; where the file system cannot tell,
// the name is taken as a plain rename takes it.
bool takeName(const Target& target, const std::string& temporary)
{
    const int folder = target.folder.get();
    if (target.replacing)
        return renameat(folder, temporary.c_str(), folder, target.name.c_str()) == 0;
    if (renameat2(folder, temporary.c_str(), folder, target.name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    return errno == EINVAL && renameat(folder, temporary.c_str(), folder, target.name.c_str()) == 0;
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

WavData::WavData()
    : audioFormat(0), nbrChanel(0), frequency(0), bytePerBloc(0), bytePerSec(0), bitsPerSample(0),
      dataPtr(nullptr), dataLen(0), mapStart(nullptr), mapLength(0), source(-1)
{
}

WavData::~WavData()
{
    clearData();
}

void WavData::clearData()
{
    if (mapStart != nullptr)
        munmap(mapStart, mapLength);
    else
        delete[] dataPtr;
    dataPtr = nullptr;
    mapStart = nullptr;
}

int WavData::fromLittleEndian(const char* bytes, int pos)
{
    unsigned value = 0;
    for (int i = pos; i >= 0; --i)
        value = (value << 8) + static_cast<unsigned char>(bytes[i]);
    return static_cast<int>(value);
}

void WavData::toLittleEndian(char* buffer, unsigned value, int len)
{
    for (int i = 0; i < len; ++i) {
        buffer[i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

char* WavData::read(std::ifstream* in, unsigned len)
{
    char* buffer = new char[std::size_t(len) + 1];
    in->read(buffer, len);
    const std::size_t got = static_cast<std::size_t>(in->gcount());
    std::memset(buffer + got, 0xFF, len - got);
    buffer[len] = 0;
    return buffer;
}

bool WavData::write(int fd, const char* bytes, unsigned len)
{
    std::size_t left = len;
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, std::min<std::size_t>(left, std::size_t(1) << 30));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool WavData::comp(const char* a, const char* b, int len)
{
    for (int i = 0; i < len; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

int WavData::error(int code, int line)
{
    const char* message;
    switch (code) {
    case kErrorSignature: message = "le fichier n'est pas au format WAVE"; break;
    case kErrorOpen: message = "ouverture du fichier"; break;
    case kErrorTruncated: message = "le fichier est tronque"; break;
    case kErrorWrite: message = "ecriture du fichier"; break;
    case kErrorMemory: message = "memoire insuffisante"; break;
    case kErrorTooLarge: message = "le fichier serait trop grand pour le format WAVE"; break;
    case kErrorConsole: message = "ecriture de la sortie standard"; break;
    case kErrorDevNull: message = "ouverture de /dev/null"; break;
    default: message = "inconnue"; break;
    }
    char text[128];
    const int length = std::snprintf(text, sizeof text, "Erreur %s L%d: %s\n", kSourceName, line, message);
    std::cerr.write(text, std::clamp<int>(length, 0, sizeof text - 1));
    return code;
}

int WavData::testString(std::ifstream* in, const char* expected, int len, const char* label)
{
    char* bytes = read(in, static_cast<unsigned>(len));
    std::cout << "| " << label << std::endl;
    std::cout << "|    ->" << bytes << std::endl;
    std::cout << "|" << std::endl;
    const bool same = comp(bytes, expected, len);
    delete[] bytes;
    if (!same)
        return error(kErrorSignature, kLineSignature);
    return 1;
}

int WavData::testInt(std::ifstream* in, int len, const char* label, unsigned* out)
{
    char* bytes = read(in, static_cast<unsigned>(len));
    const int value = fromLittleEndian(bytes, len);
    std::cout << "| " << label << std::endl;
    std::cout << "|    ->" << value << std::endl;
    std::cout << "|" << std::endl;
    if (out != nullptr)
        *out = static_cast<unsigned>(value);
    delete[] bytes;
    return 1;
}

int WavData::openFormatBloc(std::ifstream* in)
{
    std::cout << "[Bloc de declaration d'un fichier au format WAVE]" << std::endl;
    std::cout << "|" << std::endl;
    int result = testString(in, "RIFF", 4, "FileTypeBlocID  (4 octets) : Constante 'RIFF'");
    if (result <= 0)
        return result;
    result = testInt(in, 4, "FileSize        (4 octets) : Taille du fichier moins 8 octets", nullptr);
    if (result <= 0)
        return result;
    result = testString(in, "WAVE", 4, "FileFormatID    (4 octets) : Format = 'WAVE'");
    if (result <= 0)
        return result;
    std::cout << std::endl;
    return 1;
}

int WavData::openDescriptionBloc(std::ifstream* in)
{
    struct Field {
        int len;
        const char* label;
        unsigned* out;
    };
    const Field fields[] = {
        {4, "BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)", nullptr},
        {2, "AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)", &audioFormat},
        {2, "NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)", &nbrChanel},
        {4, "Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)", &frequency},
        {4, "BytePerSec      (4 octets) : Nombre d'octets a lire par seconde", &bytePerSec},
        {2, "BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage", &bytePerBloc},
        {2, "BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon", &bitsPerSample},
    };

    std::cout << "[Bloc decrivant le format audio]" << std::endl;
    std::cout << "|" << std::endl;
    int result = testString(in, "fmt ", 4, "FormatBlocID    (4 octets) : Identifiant 'fmt'");
    if (result <= 0)
        return result;
    for (const Field& field : fields) {
        result = testInt(in, field.len, field.label, field.out);
        if (result <= 0)
            return result;
    }
    return 1;
}

int WavData::openDataBloc(std::ifstream* in)
{
    std::cout << "[Bloc des donnees]\n";
    int result = testString(in, "data", 4, "DataBlocID      (4 octets) : Constante 'data'");
    if (result <= 0)
        return result;
    result = testInt(in, 4, "DataSize        (4 octets) : Nombre d'octets des donnees", &dataLen);
    if (result <= 0)
        return result;

    Mapping mapping;
    char* samples = readExactly(in, dataLen, source, &mapping);
    if (samples == nullptr)
        return error(kErrorTruncated, kLineTruncated);
    std::cout << kDataLegend << "\n\n";
    clearData();
    dataPtr = samples;
    mapStart = mapping.start;
    mapLength = mapping.length;
    return 1;
}

int WavData::load(const char* name)
{
    std::cout << "Load file: \"" << name << "\"" << std::endl << std::endl;
    // A folder opens, but holds no bytes to read.
    struct stat st;
    const bool seen = stat(name, &st) == 0;
    if (seen && S_ISDIR(st.st_mode))
        return error(kErrorOpen, kLineLoadOpen);
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (in.fail())
        return error(kErrorOpen, kLineLoadOpen);
    // The samples of a regular file are mapped from it, opened again: the
    // same file as the stream's when it is still the one seen before the
    // stream was opened. Anything else is read from the stream.
    source = seen && S_ISREG(st.st_mode) ? open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    struct stat opened;
    if (source >= 0 && (fstat(source, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
        close(source);
        source = -1;
    }
    const bool loaded = openFormatBloc(&in) == 1 && openDescriptionBloc(&in) == 1 && openDataBloc(&in) == 1;
    if (source >= 0)
        close(source);
    source = -1;
    if (!loaded) {
        in.close();
        return 0;
    }
    std::cout << "close file" << std::endl;
    in.close();
    std::cout << "file closed" << std::endl;
    return 1;
}

int WavData::saveFormatBloc(int fd)
{
    char bloc[12];
    std::memcpy(bloc, "RIFF", 4);
    toLittleEndian(bloc + 4, dataLen + 36, 4);
    std::memcpy(bloc + 8, "WAVE", 4);
    return write(fd, bloc, sizeof bloc) ? 1 : kErrorWrite;
}

int WavData::saveDescriptionBloc(int fd)
{
    char bloc[24];
    std::memcpy(bloc, "fmt ", 4);
    toLittleEndian(bloc + 4, 16, 4);
    std::cout << audioFormat << std::endl;
    toLittleEndian(bloc + 8, audioFormat, 2);
    toLittleEndian(bloc + 10, nbrChanel, 2);
    toLittleEndian(bloc + 12, frequency, 4);
    toLittleEndian(bloc + 16, bytePerSec, 4);
    toLittleEndian(bloc + 20, bytePerBloc, 2);
    toLittleEndian(bloc + 22, bitsPerSample, 2);
    return write(fd, bloc, sizeof bloc) ? 1 : kErrorWrite;
}

int WavData::saveDataBloc(int fd, const SampleWriter& writeSamples)
{
    char bloc[8];
    std::memcpy(bloc, "data", 4);
    toLittleEndian(bloc + 4, dataLen, 4);
    return write(fd, bloc, sizeof bloc) && writeSamples(fd) ? 1 : kErrorWrite;
}

int WavData::checkDatasize()
{
    return dataLen > kLargestDatasize ? error(kErrorTooLarge, kLineTooLarge) : 1;
}

// The bytes go to a temporary file beside the file they replace, which takes
// its name only once complete and on the disk: a failed save leaves no
// partial file and whatever file the name held before. A target that is not
// a regular file is written in place, as any program writes to it.
int WavData::save(const char* name)
{
    return save(name, [this](int fd) { return write(fd, dataPtr, dataLen); });
}

int WavData::save(const char* name, const SampleWriter& writeSamples)
{
    std::cout << "Save file: \"" << name << "\"\n\n";
    const int fits = checkDatasize();
    if (fits != 1)
        return fits;
    Target target; // outlives the leftover, which is named in its folder
    SaveGuard guard;
    if (!findTarget(name, &target))
        return error(kErrorOpen, kLineSaveOpen);

    // The description block is tried whatever happens, so that the format
    // line is printed; no samples are made for a file that already failed.
    const auto writeBlocks = [&](int fd) {
        const int format = saveFormatBloc(fd);
        const int description = saveDescriptionBloc(fd);
        return format == 1 && description == 1 && saveDataBloc(fd, writeSamples) == 1;
    };
    if (target.inPlace.get() >= 0) {
        const bool written = writeBlocks(target.inPlace.get());
        return target.inPlace.closeChecked() && written ? 1 : error(kErrorWrite, kLineWrite);
    }

    Descriptor file;
    std::string temporary;
    {
        const SignalsBlocked blocked;
        file.reset(createTemporary(target, &temporary));
        if (file.get() >= 0)
            guard.keep(target.folder.get(), temporary);
    }
    if (file.get() < 0)
        return error(kErrorOpen, kLineSaveOpen);
    // The bytes are synced through the descriptor that wrote them, which the
    // file's final permissions do not affect.
    const bool written = writeBlocks(file.get()) && (!target.replacing || fchmod(file.get(), target.mode) == 0) &&
                         fsync(file.get()) == 0;
    if (!file.closeChecked() || !written)
        return error(kErrorWrite, kLineWrite);
    {
        const SignalsBlocked blocked;
        if (!takeName(target, temporary)) {
            if (errno == EEXIST) // a file took the new name during the save
                return error(kErrorOpen, kLineSaveOpen);
            return error(kErrorWrite, kLineWrite);
        }
        guard.forget();
    }
    return syncFolder(target.folder.get()) ? 1 : error(kErrorWrite, kLineWrite);
}

namespace {

// Running out of memory ends the program: nothing is half-written, and the
// error line is written without allocating.
void outOfMemory()
{
    removeLeftover();
    WavData().error(kErrorMemory, kLineMemory);
    _exit(1);
}

} // namespace

void startProgram()
{
    // Each open takes the lowest free number, which is the closed one.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            WavData().error(kErrorDevNull, kLineDevNull);
            _exit(1);
        }
    }
    std::signal(SIGXFSZ, SIG_IGN);
    std::set_new_handler(outOfMemory);
}

int finishProgram(int status)
{
    std::cout.flush();
    if (!std::cout.good() || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        WavData().error(kErrorConsole, kLineConsole);
        return 1;
    }
    return status;
}
