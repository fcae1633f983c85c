// libFuzzer target for the WAV format's parse (wav_format.h), called on the
// input as it is, at its exact size, with the file's size known: the very
// function whose verdict the loader follows. For every input it checks that
// the parse
//  - neither crashes nor reads out of bounds (AddressSanitizer and
//    UndefinedBehaviorSanitizer watch it),
//  - never allocates much more than the input's size, whatever DataSize says,
//  - parses every field up to the first it finds wrong, with the bytes that
//    stand at its place and the value they make,
//  - and, where it finds the file right: that the signatures stand at their
//    places and the file holds DataSize samples after the header; and, for a
//    header in the writer's form (FileSize = DataSize + 36, BlocSize = 16),
//    that the record it fills, written by the block writers, gives back the
//    input's first 44 + DataSize bytes.
// Only these consequences of a right file are checked, never what makes one
// right: a rule added to the parse reaches the fuzzer with it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include "wav_format.h"
#include "wavdata.h"

namespace {

// Room for the little that the writer allocates besides the samples.
const std::size_t kAllocationSlack = 64 * 1024;

// Swallows anything printed.
class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool tracking = false;
std::size_t largestAllocation = 0;

void onMalloc(const volatile void*, std::size_t size)
{
    if (tracking && size > largestAllocation)
        largestAllocation = size;
}

void onFree(const volatile void*) {}

// A file in memory for the block writers, made once.
int output()
{
    static const int fd = [] {
        static Discard discard;
        std::cout.rdbuf(&discard);
        std::cerr.rdbuf(&discard);
        __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
        const int made = memfd_create("wavdata-fuzz-output", 0);
        if (made < 0) {
            std::perror("wavdata_fuzz: memfd_create");
            std::abort();
        }
        return made;
    }();
    return fd;
}

std::uint32_t littleEndian(const std::uint8_t* p, unsigned size)
{
    std::uint32_t value = 0;
    for (unsigned i = size; i-- > 0;)
        value = value << 8 | p[i];
    return value;
}

[[noreturn]] void fail(const char* what, std::size_t size)
{
    std::fprintf(stderr, "wavdata_fuzz: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

// The bytes the block writers give for the record that header fills.
std::string written(const WavHeader& header, const char* samples)
{
    WavData wav;
    wav.setAudioFormat(header.value(WavFieldName::audioFormat));
    wav.setNbrChanel(header.value(WavFieldName::nbrCanaux));
    wav.setFrequency(header.value(WavFieldName::frequence));
    wav.setBytePerSec(header.value(WavFieldName::bytePerSec));
    wav.setBytePerBloc(header.value(WavFieldName::bytePerBloc));
    wav.setBitsPerSample(header.value(WavFieldName::bitsPerSample));
    const unsigned count = header.value(WavFieldName::dataSize);
    wav.setDatasize(count);
    const int fd = output();
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        fail("cannot empty the output", 0);
    const bool done = wav.saveFormatBloc(fd) == 1 && wav.saveDescriptionBloc(fd) == 1 &&
                      wav.saveDataBloc(fd, [&](int out) -> std::optional<Failure> {
                          if (!wav.write(out, samples, count))
                              return Failure::write;
                          return std::nullopt;
                      }) == 1;
    std::string bytes(kWavHeaderSize + std::size_t(count), '\0');
    if (!done || pread(fd, &bytes[0], bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        fail("the block writers could not write the record", bytes.size());
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    output();
    const char* bytes = reinterpret_cast<const char*>(data);
    largestAllocation = 0;
    tracking = true;
    const WavHeader header = parseWavHeader(bytes, size, size);
    tracking = false;
    if (largestAllocation > size + kAllocationSlack)
        fail("the parse allocated much more than the input holds", size);

    if (header.parsed == 0 || header.parsed > kWavFieldCount ||
        (header.parsed < kWavFieldCount && !header.wrongField))
        fail("the parse stopped before a field it did not find wrong", size);
    for (std::size_t i = 0; i < header.parsed; ++i) {
        const WavField& field = kWavFields[i];
        std::uint8_t expected[4];
        for (unsigned at = 0; at < field.size; ++at)
            expected[at] = field.offset + at < size ? data[field.offset + at] : 0xFF;
        if (std::memcmp(header.fields[i].bytes, expected, field.size) != 0 || header.fields[i].bytes[field.size] != 0 ||
            header.fields[i].value != littleEndian(expected, field.size))
            fail("a field parsed is not the bytes at its place", size);
    }
    if (header.failure())
        return 0;

    for (const WavField& field : kWavFields)
        if (field.signature != nullptr && std::memcmp(data + field.offset, field.signature, field.size) != 0)
            fail("a file found right has a signature out of its place", size);
    const std::uint32_t count = littleEndian(data + 40, 4);
    if (count > size - kWavHeaderSize)
        fail("a file found right holds fewer samples than its DataSize", size);
    if (littleEndian(data + 4, 4) == count + 36 && littleEndian(data + 16, 4) == 16) {
        tracking = true;
        const std::string bytesWritten = written(header, bytes + kWavHeaderSize);
        tracking = false;
        if (largestAllocation > size + kAllocationSlack)
            fail("the writer allocated much more than the input holds", size);
        if (bytesWritten != std::string(bytes, kWavHeaderSize + std::size_t(count)))
            fail("the record parsed, written, does not give back the input", size);
    }
    return 0;
}
