#ifndef SAMPLE_SOURCE_DIGEST_H
#define SAMPLE_SOURCE_DIGEST_H

#include <cstdint>
#include <vector>

// A digest of one of roundtrip's blocks of samples, keyed by a key drawn
// afresh for each digester: two blocks of the same length whose bytes differ
// have the same digest with a chance of at most 2^-64, which a writer that
// does not know the key cannot raise by choosing the bytes. (Two NH sums, as
// UMAC hashes with, of 32-bit words paired across the block's halves, the
// second with the key moved by one pair.) It is fast enough to take in
// passing: a few tenths of a cycle a byte.
struct BlockDigest {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    bool operator==(const BlockDigest& other) const { return first == other.first && second == other.second; }
    bool operator!=(const BlockDigest& other) const { return !(*this == other); }
};

class BlockDigester {
public:
    BlockDigester();

    // The digest of count bytes, count at most a block's length.
    BlockDigest of(const char* bytes, unsigned count) const;

private:
    std::vector<std::uint32_t> key_;
};

#endif
