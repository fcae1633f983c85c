#include "wavdata.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
    return composeLittleEndian(bytes, pos);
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
    return equalBytes(a, b, len);
}

int WavData::error(int code, int line)
{
    return reportCode(code, line);
}

int WavData::testString(Input* in)
{
    const WavField& field = kWavFields[in->next];
    const WavHeader::Field& parsed = in->parsed.fields[in->next++];
    std::printf("| %s\n|    ->%s\n|\n", field.label, parsed.bytes);
    if (in->next == in->parsed.parsed && in->parsed.wrongField)
        return reportFailure(*in->parsed.wrongField);
    return 1;
}

int WavData::testInt(Input* in, unsigned* out)
{
    const WavField& field = kWavFields[in->next];
    const WavHeader::Field& parsed = in->parsed.fields[in->next++];
    std::printf("| %s\n|    ->%d\n|\n", field.label, static_cast<int>(parsed.value));
    if (out != nullptr)
        *out = parsed.value;
    if (in->next == in->parsed.parsed && in->parsed.wrongField)
        return reportFailure(*in->parsed.wrongField);
    return 1;
}

unsigned* WavData::fieldOf(WavFieldName name)
{
    switch (name) {
    case WavFieldName::audioFormat: return &audioFormat;
    case WavFieldName::nbrCanaux: return &nbrChanel;
    case WavFieldName::frequence: return &frequency;
    case WavFieldName::bytePerSec: return &bytePerSec;
    case WavFieldName::bytePerBloc: return &bytePerBloc;
    case WavFieldName::bitsPerSample: return &bitsPerSample;
    case WavFieldName::dataSize: return &dataLen;
    default: return nullptr; // listed only
    }
}

int WavData::listFields(Input* in, WavBlock block)
{
    while (in->next < in->parsed.parsed && kWavFields[in->next].block == block) {
        const WavField& field = kWavFields[in->next];
        const int result = field.signature != nullptr ? testString(in) : testInt(in, fieldOf(field.name));
        if (result <= 0)
            return result;
    }
    return 1;
}

int WavData::openFormatBloc(Input* in)
{
    std::fputs("[Bloc de declaration d'un fichier au format WAVE]\n|\n", stdout);
    const int result = listFields(in, WavBlock::format);
    if (result <= 0)
        return result;
    std::fputs("\n", stdout);
    return 1;
}

int WavData::openDescriptionBloc(Input* in)
{
    std::fputs("[Bloc decrivant le format audio]\n|\n", stdout);
    return listFields(in, WavBlock::description);
}

int WavData::openDataBloc(Input* in)
{
    std::fputs("[Bloc des donnees]\n", stdout);
    const int result = listFields(in, WavBlock::data);
    if (result <= 0)
        return result;
    if (in->parsed.wrongSamples)
        return reportFailure(*in->parsed.wrongSamples);

    if (wanted == Samples::leftInFile && S_ISREG(in->opened.st_mode)) {
        // The file holds them all as it was opened; a file that changes
        // later is for the reader to find out.
        std::printf("%s\n\n", kDataLegend);
        clearData();
        samplesFile.fd = in->fd;
        samplesFile.offset = in->position;
        samplesFile.opened = in->opened;
        std::memcpy(samplesFile.header, in->header, kHeaderSize);
        in->fd = -1; // the record's now
        return 1;
    }
    std::fflush(stdout);
    char* samples = readExactly(in, dataLen);
    if (samples == nullptr) {
        // The file's end is known now: it is the parse that says what that is.
        const WavHeader seen = parseWavHeader(in->header, kHeaderSize, in->position);
        return reportFailure(seen.failure().value_or(Failure::truncated));
    }
    std::printf("%s\n\n", kDataLegend);
    clearData();
    dataPtr = samples;
    return 1;
}

int WavData::load(const char* name, Samples samples)
{
    // The listing is written as it is made only where it can be seen: the
    // banner before the open, which may wait for a FIFO's writer; the rest
    // before samples are read into memory, which may wait on a pipe, and
    // at the end of the load, before anything that may wait after it. A
    // line on standard error flushes it first, as standard error is tied
    // to standard output.
    std::printf("Load file: \"%s\"\n\n", name);
    std::fflush(stdout);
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
    // The size of a regular file is known, that of a pipe only once it ends.
    char* header = read(&in, kHeaderSize);
    std::optional<std::uint64_t> size;
    if (S_ISREG(in.opened.st_mode))
        size = static_cast<std::uint64_t>(in.opened.st_size);
    in.parsed = parseWavHeader(header, kHeaderSize, size);
    delete[] header;
    wanted = samples;
    const bool loaded = openFormatBloc(&in) == 1 && openDescriptionBloc(&in) == 1 && openDataBloc(&in) == 1;
    wanted = Samples::read;
    if (!loaded) {
        close(in.fd);
        return 0;
    }
    std::fputs("close file\n", stdout);
    if (in.fd >= 0)
        close(in.fd);
    std::fputs("file closed\n", stdout);
    std::fflush(stdout);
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
    const std::optional<Failure> failed = writeSamples(fd);
    return failed ? failureLine(*failed).code : 1;
}

int WavData::checkDatasize()
{
    return dataLen > kLargestDatasize ? reportFailure(Failure::tooLarge) : 1;
}

int WavData::save(const char* name)
{
    return save(name, [this](int fd) -> std::optional<Failure> {
        if (!write(fd, dataPtr, dataLen))
            return Failure::write;
        return std::nullopt;
    });
}

int WavData::save(const char* name, const SampleWriter& writeSamples)
{
    std::printf("Save file: \"%s\"\n\n", name);
    const int fits = checkDatasize();
    if (fits != 1)
        return fits;
    // The description block is tried whatever happens, so that the format
    // line is printed; no samples are made for a file that already failed.
    // What stopped the samples is reported in place of the write, where it
    // was not the write.
    std::optional<Failure> stoppedBy;
    const SaveOutcome saved = saveDurably(name, [&](int fd) {
        const int format = saveFormatBloc(fd);
        // The banner and the format line are out before the samples are made.
        std::printf("%u\n", audioFormat);
        std::fflush(stdout);
        const int description = saveDescriptionBloc(fd);
        if (format != 1 || description != 1)
            return false;
        return saveDataBloc(fd, [&](int samplesFd) { return stoppedBy = writeSamples(samplesFd); }) == 1;
    });
    return reportSaveOutcome(saved, stoppedBy.value_or(Failure::write));
}
