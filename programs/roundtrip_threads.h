#ifndef ROUNDTRIP_THREADS_H
#define ROUNDTRIP_THREADS_H

#include <cstdint>
#include <functional>

// roundtrip's blocks on threads: each block of samples passes through fft and
// ifft on its own, so blocks can be transformed side by side, each thread
// with its own arrays, and their bytes handed on in order.

// Receives the output bytes of the next block; false stops the work.
using BlockSink = std::function<bool(const char* bytes, unsigned count)>;

// Copies the count samples from sample first on into bytes; false, with
// errno set, stops the work. It may be called from several threads at once.
using BlockSource = std::function<bool(std::uint64_t first, char* bytes, unsigned count)>;

// How many threads transform count samples: one for a short input, which
// would not repay the start of others, up to as many as the processors this
// process may run on (its affinity, which taskset and containers set).
int roundtripThreads(std::uint64_t count);

// Passes count samples, each byte a signed 8-bit value, through the forward
// and the inverse transform in blocks of kRoundtripBlock points, the last one
// padded with zeros, on the given number of threads, and hands each block's
// bytes to sink in order, one call at a time, from any of those threads; the
// bytes are the same whatever the number of threads. Each block's samples
// come from source as a thread takes the block. The calling thread works
// too: it has its arrays before any other starts, and a thread that cannot
// have its own leaves its blocks to those that have theirs. Signals from
// outside are left to the calling thread, whose signal mask is as it was;
// a write to a pipe that nobody reads (SIGPIPE) acts as it would on the
// calling thread. Once every block is handed on, and where again is given,
// each block's samples are read once more through again, on the same
// threads side by side, and their bytes dropped: again checks them. Returns
// false as soon as sink, source or again does, once every thread has ended,
// with the errno of the first that did.
bool roundtripBlocks(const BlockSource& source, std::uint64_t count, int threads, const BlockSink& sink,
                     const BlockSource& again = {});

// The same, of samples held in memory.
bool roundtripBlocks(const char* samples, std::uint64_t count, int threads, const BlockSink& sink);

// Makes the calls that follow, in every thread, widen the samples to points
// and narrow the results back on the vector path of that name
// (dsp/vector_paths.h), so that tests reach each one: the bytes are the
// same on every path. False, and nothing changed, where the processor lacks
// it or no path has that name. By default the path of the highest priority
// that the processor has is taken, as the transform takes its own.
bool roundtripUsePath(const char* name);

#endif
