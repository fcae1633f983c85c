// Loads "COW.WAV", passes its sample bytes through the forward and the
// inverse transform, one block at a time, and writes the bytes that come back
// to "cowfft.WAV" as mono 8-bit 22400 Hz. Long inputs are transformed on
// every processor the process may use. Exits with 1 when the input could not
// be loaded or read, changed while it was read, or the output or the console
// text could not be written.
#include <cstdint>
#include <cstdio>
#include <optional>

#include "mono8.h"
#include "program.h"
#include "roundtrip_threads.h"
#include "sample_source.h"
#include "wavdata.h"

int main()
{
    startProgram();
    WavData wav;
    if (wav.load("COW.WAV", WavData::Samples::leftInFile) != 1)
        return finishProgram(1);
    const unsigned count = wav.datasize();
    std::printf("%d\n", static_cast<int>(count));
    // The output has as many samples: refuse now, not after the transforms.
    if (wav.checkDatasize() != 1)
        return finishProgram(1);

    // Every byte is taken as one signed 8-bit sample, whatever the format.
    // The blocks are read and made as the save writes them, in order, so
    // that neither the input nor the output is ever held whole; the record
    // keeps the loaded samples, or their file, and its count, until the end.
    // A file that ends early, fails to read or changes before the output
    // takes its name fails the save, which keeps the older file: where its
    // file holds no lease, every block is read again to be sure.
    SampleSource source(wav);
    setMono8Format(wav);
    const BlockSource read = [&](std::uint64_t first, char* bytes, unsigned n) { return source.read(first, bytes, n); };
    const BlockSource readAgain = [&](std::uint64_t first, char* bytes, unsigned n) {
        return source.readAgain(first, bytes, n);
    };
    const WavData::SampleWriter writeSamples = [&](int fd) -> std::optional<Failure> {
        const bool made =
            roundtripBlocks(read, count, roundtripThreads(count),
                            [&](const char* bytes, unsigned n) { return wav.write(fd, bytes, n); },
                            source.checksAgain() ? readAgain : BlockSource());
        if (made && source.unchanged())
            return std::nullopt;
        Failure failure = Failure::write;
        source.failed(&failure);
        return failure;
    };
    return finishProgram(wav.save("cowfft.WAV", writeSamples) == 1 ? 0 : 1);
}
