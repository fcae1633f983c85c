#ifndef FFT_H
#define FFT_H

#include <memory>

// Radix-2 discrete Fourier transform of N complex points, N a power of two
// of at least 2. A complex array is a contiguous array of (real, imaginary)
// pairs of doubles; input and output are distinct arrays of at least N pairs.
//
// Scaling: the forward transform is unscaled, the inverse divides by N, so
// that ifft after fft gives the input back up to rounding.
//
// A length that is not a power of two of at least 2 is a programming error:
// the transforms report it on standard error and abort.

// A complex point: real part, then imaginary part.
typedef double fft_complex[2];

// A zeroed complex array of n points, 64-byte aligned, released with
// fft_free. Arrays of 32768 points or more are mapped apart on whole large
// pages, which spares thousands of page faults, and are not cleared again
// since the system gives them zeroed. When the memory cannot be had, the
// transforms' allocations behave as operator new: they call the installed
// new-handler and try again; with no handler installed they report it on
// standard error and abort.
fft_complex* fft_alloc(int n);
// As fft_alloc, but null when the memory cannot be had: no handler is called.
fft_complex* fft_try_alloc(int n);
void fft_free(fft_complex* points);

// An array from fft_alloc that releases itself.
using fft_array = std::unique_ptr<fft_complex[], void (*)(fft_complex*)>;
inline fft_array fft_make_array(int n)
{
    return fft_array(fft_alloc(n), fft_free);
}

// X[k] = sum over n of x[n] e^(-2 pi i k n / N), for k = 0 .. N-1.
void fft(int N, const double (*x)[2], double (*X)[2]);

// x[n] = (1/N) sum over k of X[k] e^(+2 pi i k n / N), for n = 0 .. N-1.
void ifft(int N, double (*x)[2], const double (*X)[2]);

// fft keeps the twiddle table of the most recent lengths for the calls that
// follow; this releases them, so that the next call makes its table afresh.
// Up to 2^17 points the tables are built into the library, and making one
// computes nothing.
void fft_release_tables();

// The recursion behind fft: transforms the N points x[offset + j delta],
// j = 0 .. N-1, into the same positions of X, with the same positions of XX
// as scratch.
void fft_rec(int N, int offset, int delta, const double (*x)[2], double (*X)[2], double (*XX)[2]);

// The twiddle factor of butterfly k at length N, as every transform here
// computes it: theta = k 2 pi / N in long double, with 2 pi rounded to 64
// bits and N converted to double first; cs and sn are the long double cosine
// and sine of theta, each rounded to double.
void fft_twiddle(int k, int N, double* cs, double* sn);

// Writes fft_twiddle(k, N, &table[k][0], &table[k][1]) for k = 0 .. N/2 - 1,
// N a power of two of at least 2: the same bits, an order of magnitude faster.
void fft_twiddle_table(int N, double (*table)[2]);

// The vector paths that fft, ifft and fft_twiddle_table run on: SSE2, which
// every x86-64 processor has, and wider ones where the processor has them
// (the list in dsp/CMakeLists.txt). Every path does the same IEEE
// operations on the same values and gives the same bits; by default the
// calls take the path of the highest priority that the processor has. The
// paths are numbered 0 .. fft_path_count() - 1, in no order that means
// anything; tests and benchmarks find one by its name.

// How many paths there are, whether this processor has them or not.
int fft_path_count();

// The name of a path, as "AVX2"; each is also a valid name for a test.
// "none" for a number that is no path's.
const char* fft_path_name(int path);

// The number of the path of that name, or -1.
int fft_find_path(const char* name);

// A path's priority: where the processor has several, the calls take the
// one of the highest by default.
int fft_path_priority(int path);

// Whether this processor can run path.
bool fft_path_available(int path);

// Runs the calls that follow, in every thread, on path, so that tests and
// benchmarks can reach each path; returns false and changes nothing where
// the processor lacks it.
bool fft_use_path(int path);

// The path the calls take.
int fft_current_path();

#endif
