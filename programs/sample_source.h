#ifndef SAMPLE_SOURCE_H
#define SAMPLE_SOURCE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "failures.h"
#include "sample_source_digest.h"
#include "sample_source_lease.h"
#include "wavdata.h"

// The samples of a loaded record, read in roundtrip's blocks as they are
// needed: from its memory, or from the file that load() left them in, each
// call with its own pread, so that calls from several threads at once do
// not disturb one another. The first failure met is kept for the caller to
// report.
//
// A file is watched for writers from the start: the source takes a read
// lease on it (sample_source_lease.h), which any open for writing or
// truncation breaks. Where the system grants none (a writer has the file
// open or mapped already, this user may not have one, or the file system
// has none), each block's digest is taken as it is first read, and the
// caller reads every block again at the end (readAgain) to compare.
class SampleSource {
public:
    // The record keeps what it holds while the source is used.
    explicit SampleSource(const WavData& wav);

    // Copies the count samples from sample first on into bytes, first a
    // multiple of the block length and count the block's; false, with errno
    // set, when the file ends before them or cannot be read (L160).
    bool read(std::uint64_t first, char* bytes, unsigned count);

    // Whether every block must be read again at the end: where the file
    // holds no lease.
    bool checksAgain() const { return !digests_.empty(); }

    // Reads a block again, into bytes, after every block was read once:
    // false, with errno set, when it is not what it was or is no longer
    // there (L300), or cannot be read (L160).
    bool readAgain(std::uint64_t first, char* bytes, unsigned count);

    // Once every sample is read (and read again where checksAgain()): false
    // when the file may have been written since it was opened, for the
    // output could then mix its old and new bytes: its lease broken, its
    // header's bytes no longer those listed, its size or modification time
    // moved, or its change time moved where its count of links did not. A
    // file renamed or linked over its name, which moves its change time and
    // its count of links, is left whole, and read whole.
    bool unchanged();

    // What went wrong first, or false when nothing did.
    bool failed(Failure* failure) const;

private:
    // A read that meets the end of the file is the failure ended.
    bool readAt(std::uint64_t first, char* bytes, unsigned count, Failure ended);
    void fail(Failure failure);

    const char* memory_;
    std::uint64_t count_;
    WavData::SampleFile file_;
    std::unique_ptr<InputLease> lease_;
    std::unique_ptr<BlockDigester> digester_;
    std::vector<BlockDigest> digests_; // a block's, as first read, where the file holds no lease
    std::atomic<int> failure_{-1};
};

#endif
