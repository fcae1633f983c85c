#ifndef SUPPORT_WAV_BYTES_H
#define SUPPORT_WAV_BYTES_H

#include <string>

// Canonical WAV bytes: the 44-byte header followed by the samples.
std::string wavBytes(unsigned audioFormat, unsigned channels, unsigned rate,
                     unsigned bytePerSec, unsigned bytePerBloc, unsigned bitsPerSample,
                     const std::string& samples);
std::string mono8Wav(const std::string& samples);

// A mono 8-bit file whose DataSize is dataSize, of 44 + dataSize bytes that
// take no room on the disk: zero samples, in a sparse file.
void writeSparseWav(const std::string& path, unsigned dataSize);

#endif
