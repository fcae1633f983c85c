#include "wavdata.h"

#include <algorithm>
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

    if (source.fd >= 0 && wanted == Samples::leftInFile) {
        // The file must hold them all when it is opened; a file that
        // changes later is for the reader to find out.
        const std::streampos here = in->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        const long long left = bytesLeft(in);
        if (here == std::streampos(-1) || left < dataLen ||
            static_cast<long long>(here) + dataLen > source.opened.st_size)
            return reportFailure(Failure::truncated);
        std::cout << kDataLegend << "\n\n";
        clearData();
        samplesFile = source;
        samplesFile.offset = static_cast<std::uint64_t>(here);
        source.fd = -1;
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
    // A folder opens, but holds no bytes to read.
    struct stat st;
    const bool seen = stat(name, &st) == 0;
    if (seen && S_ISDIR(st.st_mode))
        return reportFailure(Failure::loadOpen);
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (in.fail())
        return reportFailure(Failure::loadOpen);
    // Samples left in a regular file are read from it opened again: the
    // same file as the stream's when it is still the one seen before the
    // stream was opened. Anything else is read from the stream.
    wanted = samples;
    source = SampleFile();
    if (samples == Samples::leftInFile && seen && S_ISREG(st.st_mode))
        source.fd = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (source.fd >= 0 && (fstat(source.fd, &source.opened) != 0 || source.opened.st_dev != st.st_dev ||
                           source.opened.st_ino != st.st_ino || !S_ISREG(source.opened.st_mode))) {
        close(source.fd);
        source.fd = -1;
    }
    const bool loaded = openFormatBloc(&in) == 1 && openDescriptionBloc(&in) == 1 && openDataBloc(&in) == 1;
    if (source.fd >= 0)
        close(source.fd);
    source = SampleFile();
    wanted = Samples::read;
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
