#include "wavdata.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "durable_save.h"
#include "failures.h"
#include "save_report.h"

namespace {

// The largest DataSize whose FileSize, DataSize + 36, fits in 32 bits.
const unsigned kLargestDatasize = 0xFFFFFFFFu - 36;

const char kDataLegend[] =
    "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
    "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]";

// Reads up to len bytes from fd, as many calls as that takes; fewer where
// the file ends first or cannot be read.
std::size_t readUpTo(int fd, char* bytes, std::size_t len)
{
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, bytes + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Reads exactly len bytes plus a terminating zero into a buffer from array
// new, or returns null when the file ends first. Never allocates much more
// than the file holds, whatever len says.
char* readExactly(WavData::Input* in, unsigned len)
{
    if (S_ISREG(in->opened.st_mode)) {
        const std::uint64_t size = static_cast<std::uint64_t>(in->opened.st_size);
        if (in->position > size || len > size - in->position)
            return nullptr;
        char* buffer = new char[std::size_t(len) + 1];
        const std::size_t got = readUpTo(in->fd, buffer, len);
        in->position += got;
        if (got != len) {
            delete[] buffer;
            return nullptr;
        }
        buffer[len] = 0;
        return buffer;
    }

    // A file of unknown size, a pipe, grows its buffer only as bytes arrive.
    const std::size_t step = 1 << 20;
    std::vector<char> got;
    while (got.size() < len) {
        const std::size_t before = got.size();
        got.resize(before + std::min<std::size_t>(step, len - before));
        got.resize(before + readUpTo(in->fd, got.data() + before, got.size() - before));
        in->position += got.size() - before;
        if (got.size() == before)
            return nullptr;
    }
    char* buffer = new char[std::size_t(len) + 1];
    std::memcpy(buffer, got.data(), len);
    buffer[len] = 0;
    return buffer;
}

} // namespace

WavData::WavData()
    : audioFormat(0), nbrChanel(0), frequency(0), bytePerBloc(0), bytePerSec(0), bitsPerSample(0),
      dataPtr(nullptr), dataLen(0), wanted(Samples::read)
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
    if (samplesFile.fd >= 0)
        close(samplesFile.fd);
    samplesFile = SampleFile();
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

char* WavData::read(Input* in, unsigned len)
{
    char* buffer = new char[std::size_t(len) + 1];
    const std::size_t got = readUpTo(in->fd, buffer, len);
    std::memset(buffer + got, 0xFF, len - got);
    buffer[len] = 0;
    for (std::size_t i = 0; i < got && in->position + i < kHeaderSize; ++i)
        in->header[in->position + i] = buffer[i];
    in->position += got;
    return buffer;
}

bool WavData::write(int fd, const char* bytes, unsigned len)
{
    return writeAll(fd, bytes, len);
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
    return reportCode(code, line);
}

int WavData::testString(Input* in, const char* expected, int len, const char* label)
{
    char* bytes = read(in, static_cast<unsigned>(len));
    std::cout << "| " << label << std::endl;
    std::cout << "|    ->" << bytes << std::endl;
    std::cout << "|" << std::endl;
    const bool same = comp(bytes, expected, len);
    delete[] bytes;
    if (!same)
        return reportFailure(Failure::signature);
    return 1;
}

int WavData::testInt(Input* in, int len, const char* label, unsigned* out)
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

int WavData::openFormatBloc(Input* in)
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

int WavData::openDescriptionBloc(Input* in)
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

int WavData::openDataBloc(Input* in)
{
    std::cout << "[Bloc des donnees]\n";
    int result = testString(in, "data", 4, "DataBlocID      (4 octets) : Constante 'data'");
    if (result <= 0)
        return result;
    result = testInt(in, 4, "DataSize        (4 octets) : Nombre d'octets des donnees", &dataLen);
    if (result <= 0)
        return result;

    if (wanted == Samples::leftInFile && S_ISREG(in->opened.st_mode)) {
        // The file must hold them all when it is opened; a file that
        // changes later is for the reader to find out.
        if (in->position + dataLen > static_cast<std::uint64_t>(in->opened.st_size))
            return reportFailure(Failure::truncated);
        std::cout << kDataLegend << "\n\n";
        clearData();
        samplesFile.fd = in->fd;
        samplesFile.offset = in->position;
        samplesFile.opened = in->opened;
        std::memcpy(samplesFile.header, in->header, kHeaderSize);
        in->fd = -1; // the record's now
        return 1;
    }
    char* samples = readExactly(in, dataLen);
    if (samples == nullptr)
        return reportFailure(Failure::truncated);
    std::cout << kDataLegend << "\n\n";
    clearData();
    dataPtr = samples;
    return 1;
}

int WavData::load(const char* name, Samples samples)
{
    std::cout << "Load file: \"" << name << "\"" << std::endl << std::endl;
    Input in;
    do
        in.fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (in.fd < 0 && errno == EINTR);
    // A folder opens, but holds no bytes to read.
    if (in.fd >= 0 && (fstat(in.fd, &in.opened) != 0 || S_ISDIR(in.opened.st_mode))) {
        close(in.fd);
        in.fd = -1;
    }
    if (in.fd < 0)
        return reportFailure(Failure::loadOpen);
    wanted = samples;
    const bool loaded = openFormatBloc(&in) == 1 && openDescriptionBloc(&in) == 1 && openDataBloc(&in) == 1;
    wanted = Samples::read;
    if (!loaded) {
        close(in.fd);
        return 0;
    }
    std::cout << "close file" << std::endl;
    if (in.fd >= 0)
        close(in.fd);
    std::cout << "file closed" << std::endl;
    return 1;
}

int WavData::saveFormatBloc(int fd)
{
    char bloc[12];
    std::memcpy(bloc, "RIFF", 4);
    toLittleEndian(bloc + 4, dataLen + 36, 4);
    std::memcpy(bloc + 8, "WAVE", 4);
    return write(fd, bloc, sizeof bloc) ? 1 : failureLine(Failure::write).code;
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
    return write(fd, bloc, sizeof bloc) ? 1 : failureLine(Failure::write).code;
}

int WavData::saveDataBloc(int fd, const SampleWriter& writeSamples)
{
    char bloc[8];
    std::memcpy(bloc, "data", 4);
    toLittleEndian(bloc + 4, dataLen, 4);
    if (!write(fd, bloc, sizeof bloc))
        return failureLine(Failure::write).code;
    const int made = writeSamples(fd);
    return made == 1 ? 1 : made == 0 ? failureLine(Failure::write).code : made;
}

int WavData::checkDatasize()
{
    return dataLen > kLargestDatasize ? reportFailure(Failure::tooLarge) : 1;
}

int WavData::save(const char* name)
{
    return save(name, [this](int fd) { return write(fd, dataPtr, dataLen) ? 1 : 0; });
}

int WavData::save(const char* name, const SampleWriter& writeSamples)
{
    std::cout << "Save file: \"" << name << "\"\n\n";
    const int fits = checkDatasize();
    if (fits != 1)
        return fits;
    // The description block is tried whatever happens, so that the format
    // line is printed; no samples are made for a file that already failed.
    int samples = 1;
    const SaveOutcome saved = saveDurably(name, [&](int fd) {
        const int format = saveFormatBloc(fd);
        const int description = saveDescriptionBloc(fd);
        if (format != 1 || description != 1)
            return false;
        samples = saveDataBloc(fd, writeSamples);
        return samples == 1;
    });
    // What stopped the samples is reported in place of the write, where it
    // was not the write.
    Failure stoppedBy = Failure::write;
    for (const FailureLine& row : kFailureLines)
        if (samples != 1 && row.code == samples)
            stoppedBy = row.failure;
    return reportSaveOutcome(saved, stoppedBy);
}
