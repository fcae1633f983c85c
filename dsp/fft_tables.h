#ifndef FFT_TABLES_H
#define FFT_TABLES_H

#include <memory>

#include "fft_internal.h"

// The twiddle factors of a length N >= 4, in one block from 16 points on.
class Twiddles {
public:
    explicit Twiddles(int N);
    ~Twiddles();
    Twiddles(const Twiddles&) = delete;
    Twiddles& operator=(const Twiddles&) = delete;

    const FftTables& tables() const { return t; }

private:
    double* memory;
    FftTables t;
};

// The twiddle factors of the longest length whose tables fft makes without
// computing them: fft_twiddle(k, kBuiltInTwiddleLength) as (cs, sn) for k <
// kBuiltInTwiddleLength / 2, computed when the library is built and kept in
// its read-only data (1 MiB). Entry k of a length N up to it is entry k
// kBuiltInTwiddleLength / N here, with the same bits.
const int kBuiltInTwiddleLength = 1 << 17;
extern "C" const double builtInTwiddles[][2] __attribute__((visibility("hidden")));

// The tables of length N, kept from an earlier call at that length or made
// now; the two most recent lengths are kept.
std::shared_ptr<const Twiddles> twiddlesFor(int N);

#endif
