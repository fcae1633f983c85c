#ifndef ROUNDTRIP_THREADS_H
#define ROUNDTRIP_THREADS_H

#include <cstdint>
#include <functional>

// roundtrip's blocks on threads: each block of samples passes through fft and
// ifft on its own, so blocks can be transformed side by side, each thread
// with its own arrays, and their bytes handed on in order.

// Receives the output bytes of the next block; false stops the work.
using BlockSink = std::function<bool(const char* bytes, unsigned count)>;

// How many threads transform count samples: one for a short input, which
// would not repay the start of others, up to as many as the processors this
// process may run on (its affinity, which taskset and containers set).
int roundtripThreads(std::uint64_t count);

// Passes count samples, each byte a signed 8-bit value, through the forward
// and the inverse transform in blocks of kRoundtripBlock points, the last one
// padded with zeros, on the given number of threads, and hands each block's
// bytes to sink in order, one call at a time, from any of those threads; the
// bytes are the same whatever the number of threads. Signals from outside
// are left to the calling thread. Returns false as soon as sink does, once
// every thread has ended, with sink's errno.
bool roundtripBlocks(const char* samples, std::uint64_t count, int threads, const BlockSink& sink);

#endif
