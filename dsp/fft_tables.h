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

// The tables of length N, kept from an earlier call at that length or made
// now; the two most recent lengths are kept.
std::shared_ptr<const Twiddles> twiddlesFor(int N);

#endif
