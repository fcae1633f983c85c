// Writes ten seconds each of two pure tones, about 440 Hz and 261 Hz, to
// "purla.WAV" and "purdo.WAV". Exits with 1 when a file or the console text
// could not be written.
#include "mono8.h"
#include "program.h"
#include "tone.h"
#include "wavdata.h"

namespace {

const int kSamples = 224000;       // ten seconds
const float kOmegaLa = 2763.2f;    // rad/s: 2 x 3.14 x 440
const float kOmegaDo = 1639.08f;   // rad/s: 2 x 3.14 x 261

} // namespace

int main()
{
    startProgram();
    WavData wav;
    char* laBuf = new char[kSamples];
    char* doBuf = new char[kSamples];
    toneSamples(kOmegaLa, kSamples, laBuf);
    toneSamples(kOmegaDo, kSamples, doBuf);
    setMono8Format(wav);

    installSamples(wav, laBuf, kSamples);
    const bool laSaved = wav.save("purla.WAV") == 1;
    installSamples(wav, doBuf, kSamples);
    const bool doSaved = wav.save("purdo.WAV") == 1;
    return finishProgram(laSaved && doSaved ? 0 : 1);
}
