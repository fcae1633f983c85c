#include "wavdata.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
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

int WavData::testString(std::ifstream* in, const char* expected, int len, const char* label)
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
        return reportFailure(Failure::truncated);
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
        return reportFailure(Failure::loadOpen);
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (in.fail())
        return reportFailure(Failure::loadOpen);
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
    return write(fd, bloc, sizeof bloc) && writeSamples(fd) ? 1 : failureLine(Failure::write).code;
}

int WavData::checkDatasize()
{
    return dataLen > kLargestDatasize ? reportFailure(Failure::tooLarge) : 1;
}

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
    // The description block is tried whatever happens, so that the format
    // line is printed; no samples are made for a file that already failed.
    return reportSaveOutcome(saveDurably(name, [&](int fd) {
        const int format = saveFormatBloc(fd);
        const int description = saveDescriptionBloc(fd);
        return format == 1 && description == 1 && saveDataBloc(fd, writeSamples) == 1;
    }));
}
