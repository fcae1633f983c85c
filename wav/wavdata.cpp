#include "wavdata.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kSourceName[] = "wavdata.cpp";

// Line numbers that the error lines give for each check.
const int kLineSignature = 88;
const int kLineTruncated = 160;
const int kLineLoadOpen = 194;
const int kLineSaveOpen = 260;
const int kLineWrite = 290;

const int kErrorOpen = -1;
const int kErrorSignature = -2;
const int kErrorTruncated = -3;
const int kErrorWrite = -4;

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

// Reads exactly len bytes plus a terminating zero into a buffer from array
// new, or returns null when the file ends first. Never allocates much more
// than the file holds, whatever len says.
char* readExactly(std::ifstream* in, unsigned len)
{
    const long long left = bytesLeft(in);
    if (left >= 0) {
        if (len > left)
            return nullptr;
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

// The file that a save finally replaces: the target itself, or the file a
// symbolic link points to. Fails where opening the target for writing would
// fail: it is a folder, or it exists and may not be written.
bool resolveTarget(const char* name, std::string* path, mode_t* mode)
{
    struct stat st;
    if (*name == '\0')
        return false;
    if (stat(name, &st) != 0) {
        if (errno != ENOENT)
            return false;
        const mode_t mask = umask(0);
        umask(mask);
        *path = name;
        *mode = 0666 & ~mask;
        return true;
    }
    if (S_ISDIR(st.st_mode) || access(name, W_OK) != 0)
        return false;
    char* real = realpath(name, nullptr);
    if (real == nullptr)
        return false;
    *path = real;
    std::free(real);
    *mode = st.st_mode & 07777;
    return true;
}

// Creates an empty file with a unique name beside path, with the given
// permissions, and stores its name in tmp. The name is the target's own with
// a suffix, shortened where the suffix would make it too long for a folder
// entry.
bool createTemporary(const std::string& path, mode_t mode, std::string* tmp)
{
    const std::size_t kKeptNameLength = 200;
    const std::size_t slash = path.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(0, base + std::min(path.size() - base, kKeptNameLength)) + ".tmp-XXXXXX";
    const int fd = mkstemp(&name[0]);
    if (fd < 0)
        return false;
    const bool ok = fchmod(fd, mode) == 0;
    close(fd);
    if (!ok) {
        unlink(name.c_str());
        return false;
    }
    *tmp = name;
    return true;
}

// Waits until the file's bytes are on the disk, so that a crash after the
// rename cannot leave the target empty or partly written.
bool syncToDisk(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

} // namespace

WavData::WavData()
    : audioFormat(0), nbrChanel(0), frequency(0), bytePerBloc(0), bytePerSec(0), bitsPerSample(0),
      dataPtr(nullptr), dataLen(0)
{
}

WavData::~WavData()
{
    clearData();
}

void WavData::clearData()
{
    delete[] dataPtr;
    dataPtr = nullptr;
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

void WavData::write(std::ofstream* out, const char* bytes, unsigned len)
{
    out->write(bytes, len);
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
    default: message = "inconnue"; break;
    }
    std::string text = std::string("Erreur ") + kSourceName + " L" + std::to_string(line) + ": " + message + '\n';
    std::cerr << text;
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

    char* samples = readExactly(in, dataLen);
    if (samples == nullptr)
        return error(kErrorTruncated, kLineTruncated);
    std::cout << kDataLegend << "\n\n";
    clearData();
    dataPtr = samples;
    return 1;
}

int WavData::load(const char* name)
{
    std::cout << "Load file: \"" << name << "\"" << std::endl << std::endl;
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (in.fail())
        return error(kErrorOpen, kLineLoadOpen);

    if (openFormatBloc(&in) != 1 || openDescriptionBloc(&in) != 1 || openDataBloc(&in) != 1) {
        in.close();
        return 0;
    }
    std::cout << "close file" << std::endl;
    in.close();
    std::cout << "file closed" << std::endl;
    return 1;
}

int WavData::saveFormatBloc(std::ofstream* out)
{
    char bloc[12];
    std::memcpy(bloc, "RIFF", 4);
    toLittleEndian(bloc + 4, dataLen + 36, 4);
    std::memcpy(bloc + 8, "WAVE", 4);
    write(out, bloc, sizeof bloc);
    return 1;
}

int WavData::saveDescriptionBloc(std::ofstream* out)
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
    write(out, bloc, sizeof bloc);
    return 1;
}

int WavData::saveDataBloc(std::ofstream* out)
{
    char bloc[8];
    std::memcpy(bloc, "data", 4);
    toLittleEndian(bloc + 4, dataLen, 4);
    write(out, bloc, sizeof bloc);
    write(out, dataPtr, dataLen);
    return 1;
}

// The bytes go to a temporary file beside the target, which replaces the
// target only once it is complete and on the disk: a failed save leaves no
// partial file and whatever file the target named before.
int WavData::save(const char* name)
{
    std::cout << "Save file: \"" << name << "\"\n\n";
    std::string path;
    std::string tmp;
    mode_t mode;
    if (!resolveTarget(name, &path, &mode) || !createTemporary(path, mode, &tmp))
        return error(kErrorOpen, kLineSaveOpen);

    std::ofstream out(tmp.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (out.fail()) {
        unlink(tmp.c_str());
        return error(kErrorOpen, kLineSaveOpen);
    }
    saveFormatBloc(&out);
    saveDescriptionBloc(&out);
    saveDataBloc(&out);
    out.close();
    if (out.fail() || !syncToDisk(tmp) || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return error(kErrorWrite, kLineWrite);
    }
    return 1;
}
