#ifndef SAMPLE_SOURCE_H
#define SAMPLE_SOURCE_H

#include <atomic>
#include <cstdint>

#include "failures.h"
#include "wavdata.h"

// The samples of a loaded record, read as they are needed: from its memory,
// or from the file that load() left them in, each call with its own pread,
// so that calls from several threads at once do not disturb one another.
// The first failure met is kept for the caller to report.
class SampleSource {
public:
    // The record keeps what it holds while the source is used.
    explicit SampleSource(const WavData& wav);

    // Copies the count samples from sample first on into bytes; false, with
    // errno set, when the file ends before them or cannot be read.
    bool read(std::uint64_t first, char* bytes, unsigned count);

    // Once every sample is read: false when the file was written since it
    // was opened (its size, its change or modification time), for the output
    // could then mix its old and new bytes. A file renamed over its name
    // leaves the one opened whole.
    bool unchanged();

    // What went wrong first, or false when nothing did.
    bool failed(Failure* failure) const;

private:
    void fail(Failure failure);

    const char* memory_;
    std::uint64_t count_;
    WavData::SampleFile file_;
    std::atomic<int> failure_{-1};
};

#endif
