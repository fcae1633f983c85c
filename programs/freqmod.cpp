// Synthesises four seconds of a tone of about 440 Hz, rebuilds its spectrum
// from the real parts of the even-numbered bins, transforms back, prints one
// spectrum value and writes the result to "modifreq.WAV" as mono 8-bit
// 22400 Hz. Exits with 1 when the file or the console text could not be
// written.
#include <cstdio>

#include "fft.h"
#include "mono8.h"
#include "program.h"
#include "spectrum_edit.h"
#include "tone.h"
#include "wavdata.h"

namespace {

const int kSamples = 89600;     // four seconds
const int kPoints = 131072;
const float kOmega = 2763.2f;   // rad/s: 2 x 3.14 x 440

} // namespace

int main()
{
    startProgram();
    char* in8 = new char[kSamples];
    char* out8 = new char[kSamples];
    WavData wav;

    // Two arrays serve the four steps: the signal x, whose points past the
    // tone stay zero, becomes the edited spectrum Y, still zero past the
    // tone, and the spectrum X becomes the signal z that comes back.
    const fft_array signal = fft_make_array(kPoints);
    const fft_array spectrum = fft_make_array(kPoints);
    double (*x)[2] = signal.get();
    double (*X)[2] = spectrum.get();

    toneSamples(kOmega, kSamples, in8);
    for (int i = 0; i < kSamples; ++i) {
        const double v = static_cast<double>(static_cast<signed char>(in8[i]));
        x[i][0] = v;
        x[i][1] = v;
    }
    fft(kPoints, x, X);

    double (*Y)[2] = signal.get();
    pairEvenBins(X, Y, kSamples);
    double (*z)[2] = spectrum.get();
    ifft(kPoints, z, Y);

    // The value of the last even-numbered bin, in single precision.
    const float shown = static_cast<float>(Y[kSamples - 2][0]);
    std::printf("%f ", shown);

    for (int i = 0; i < kSamples; ++i)
        out8[i] = lowByte(static_cast<int>(z[i][0] * 5.0 + 50.0));
    delete[] in8;

    setMono8Format(wav);
    installSamples(wav, out8, kSamples);
    return finishProgram(wav.save("modifreq.WAV") == 1 ? 0 : 1);
}
