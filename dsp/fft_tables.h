#ifndef FFT_TABLES_H
#define FFT_TABLES_H

#include <memory>

#include "fft_internal.h"

// The twiddle factors of a length N >= 4.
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

// The stages of the tables of kBuiltInTwiddleLength points, as FftTables
// holds them, computed when the library is built and kept in its read-only
// data (2 MiB). Stage h holds the factors fft_twiddle(k, 2h) at any length,
// so these serve every length up to that one as they are.
const int kBuiltInTwiddleLength = 1 << 17;
extern "C" const double builtInTwiddleStages[] __attribute__((visibility("hidden")));

// The tables of a length 4 <= N <= kBuiltInTwiddleLength, which lie in the
// built-in stages: nothing is made, kept or locked.
FftTables builtInTables(int N);

// The tables of length N, kept from an earlier call at that length or made
// now; the two most recent lengths are kept. Up to kBuiltInTwiddleLength
// they are builtInTables(N).
std::shared_ptr<const Twiddles> twiddlesFor(int N);

#endif
