// Loads "COW.WAV", passes its sample bytes through the forward and the
// inverse transform, one block at a time, and writes the bytes that come back
// to "cowfft.WAV" as mono 8-bit 22400 Hz. Long inputs are transformed on
// every processor the process may use. Exits with 1 when the input could not
// be loaded, or the output or the console text could not be written.
#include <cstdio>

#include "mono8.h"
#include "program.h"
#include "roundtrip_threads.h"
#include "wavdata.h"

int main()
{
    startProgram();
    WavData wav;
    if (wav.load("COW.WAV") != 1)
        return finishProgram(1);
    const unsigned count = wav.datasize();
    std::printf("%d\n", static_cast<int>(count));
    // The output has as many samples: refuse now, not after the transforms.
    if (wav.checkDatasize() != 1)
        return finishProgram(1);

    // Every byte is taken as one signed 8-bit sample, whatever the format.
    // The blocks are made as the save writes them, in order, so that the
    // output is never held whole; the record keeps the loaded samples, and
    // its count, until the end.
    const char* samples = wav.data();
    setMono8Format(wav);
    const WavData::SampleWriter writeSamples = [&](int fd) {
        return roundtripBlocks(samples, count, roundtripThreads(count),
                               [&](const char* bytes, unsigned n) { return wav.write(fd, bytes, n); });
    };
    return finishProgram(wav.save("cowfft.WAV", writeSamples) == 1 ? 0 : 1);
}
