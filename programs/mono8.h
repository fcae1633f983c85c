#ifndef MONO8_H
#define MONO8_H

#include <cmath>

#include "wavdata.h"

// What the programs share: the mono 8-bit 22400 Hz format of every file they
// write, and the narrowing of values to 8-bit samples.

const unsigned kSampleRate = 22400;

// Keeps the low 8 bits of a value already truncated toward zero to an int.
inline char lowByte(int value)
{
    return static_cast<char>(value & 0xFF);
}

// The tone's sample of the argument x: 10 x (1 + sin x), in single
// precision.
inline char toneLevel(float x)
{
    return lowByte(static_cast<int>(10.0f * (1.0f + std::sin(x))));
}

// Sample i of the tone 10 x (1 + sin(omega t)), t = i / 22400 s, all in
// single precision.
inline char toneSample(float omega, int i)
{
    const float t = static_cast<float>(i) / 22400.0f;
    return toneLevel(omega * t);
}

inline void setMono8Format(WavData& wav)
{
    wav.setAudioFormat(1);
    wav.setNbrChanel(1);
    wav.setFrequency(kSampleRate);
    wav.setBytePerBloc(1);
    wav.setBytePerSec(kSampleRate);
    wav.setBitsPerSample(8);
}

// Hands samples (from array new, count bytes) to wav, releasing what it held.
inline void installSamples(WavData& wav, char* samples, unsigned count)
{
    wav.clearData();
    wav.setDatasize(count);
    wav.setData(samples);
}

#endif
