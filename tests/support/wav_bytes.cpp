/*
 * Builds WAV files for tests, in memory or directly on disk. wavBytes writes the header fields as
 * given, without checking that they agree, so a test can also ask for a contradictory header.
 */
#include "wav_bytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "files.h"

namespace {

void appendLittleEndian(std::string* bytes, unsigned value, int len)
{
    // Low byte first: 22400 is 0x5780 and gives 80 57 00 00 for a len of 4.
    for (int i = 0; i < len; ++i) {
        bytes->push_back(static_cast<char>(value & 0xFF));
        value >>= 8;
    }
}

} // namespace

std::string wavBytes(unsigned audioFormat, unsigned channels, unsigned rate,
                     unsigned bytePerSec, unsigned bytePerBloc, unsigned bitsPerSample,
                     const std::string& samples)
{
    const unsigned size = static_cast<unsigned>(samples.size());
    std::string bytes = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 + size - 8.
    appendLittleEndian(&bytes, size + 36, 4);
    bytes += "WAVEfmt ";
    appendLittleEndian(&bytes, 16, 4);
    appendLittleEndian(&bytes, audioFormat, 2);
    appendLittleEndian(&bytes, channels, 2);
    appendLittleEndian(&bytes, rate, 4);
    appendLittleEndian(&bytes, bytePerSec, 4);
    appendLittleEndian(&bytes, bytePerBloc, 2);
    appendLittleEndian(&bytes, bitsPerSample, 2);
    bytes += "data";
    appendLittleEndian(&bytes, size, 4);
    return bytes + samples;
}

std::string mono8Wav(const std::string& samples)
{
    return wavBytes(1, 1, 22400, 22400, 1, 8, samples);
}

void writeSparseWav(const std::string& path, unsigned dataSize)
{
    std::string fileSize;
    appendLittleEndian(&fileSize, dataSize + 36, 4);
    // The first 40 bytes stop just before DataSize. For a dataSize of 1000, 1036 goes in at offset
    // 4 and 1000 at offset 40.
    std::string header = mono8Wav("").substr(0, 40).replace(4, 4, fileSize);
    appendLittleEndian(&header, dataSize, 4);
    writeFile(path, header);
    // Growing a file with truncate adds bytes that read as zero. The sum is made in 64 bits
    // because it can pass 32.
    if (truncate(path.c_str(), static_cast<off_t>(44 + static_cast<std::uint64_t>(dataSize))) != 0) {
        std::perror("truncate");
        std::abort();
    }
}
