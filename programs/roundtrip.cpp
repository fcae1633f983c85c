// Loads "COW.WAV", passes its sample bytes through the forward and the
// inverse transform, one block at a time, and writes the bytes that come back
// to "cowfft.WAV" as mono 8-bit 22400 Hz. Exits with 1 when the input
// could not be loaded, or the output or the console text could not be
// written.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "fft.h"
#include "mono8.h"
#include "program.h"
#include "roundtrip_block.h"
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
    const char* samples = wav.data();
    char* out = new char[count];
    // The signal and its spectrum share one block, one large page; the
    // result comes back over the signal.
    const fft_array arrays = fft_make_array(2 * kRoundtripBlock);
    double (*input)[2] = arrays.get();
    double (*spectrum)[2] = input + kRoundtripBlock;
    double (*result)[2] = input;

    // The last block is padded with zeros.
    for (std::uint64_t start = 0; start < count; start += kRoundtripBlock) {
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kRoundtripBlock, count - start));
        for (unsigned i = 0; i < kRoundtripBlock; ++i) {
            input[i][0] = i < n ? static_cast<double>(static_cast<signed char>(samples[start + i])) : 0.0;
            input[i][1] = 0.0;
        }
        fft(kRoundtripBlock, input, spectrum);
        ifft(kRoundtripBlock, result, spectrum);
        for (unsigned i = 0; i < n; ++i)
            out[start + i] = lowByte(static_cast<int>(result[i][0]));
    }

    setMono8Format(wav);
    installSamples(wav, out, count);
    return finishProgram(wav.save("cowfft.WAV") == 1 ? 0 : 1);
}
