#include "sample_source_digest.h"

#include <cstring>
#include <ctime>

#include <sys/random.h>
#include <unistd.h>

#include "roundtrip_block.h"

namespace {

// A block is this many 32-bit words, paired word i with word i + kHalf.
const unsigned kWords = kRoundtripBlock / 4;
const unsigned kHalf = kWords / 2;

std::uint32_t wordAt(const char* bytes, unsigned i)
{
    std::uint32_t word;
    std::memcpy(&word, bytes + 4 * std::size_t(i), 4);
    return word;
}

// Word i of count bytes padded with zeros to a whole block.
std::uint32_t paddedWordAt(const char* bytes, unsigned count, unsigned i)
{
    const std::size_t at = 4 * std::size_t(i);
    if (at + 4 <= count)
        return wordAt(bytes, i);
    std::uint32_t word = 0;
    if (at < count)
        std::memcpy(&word, bytes + at, count - at);
    return word;
}

// A key for when the system gives no random bytes: it still tells apart
// every change that was not made to match it.
void fallbackKey(std::uint32_t* key, std::size_t words)
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t state = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(getpid()) << 48) ^ reinterpret_cast<std::uintptr_t>(key);
    for (std::size_t i = 0; i < words; ++i) {
        // splitmix64
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        key[i] = static_cast<std::uint32_t>(z ^ (z >> 31));
    }
}

} // namespace

BlockDigester::BlockDigester() : key_(2 * (kHalf + 1))
{
    char* bytes = reinterpret_cast<char*>(key_.data());
    const std::size_t size = key_.size() * sizeof key_[0];
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, GRND_NONBLOCK);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < size)
        fallbackKey(key_.data(), key_.size());
}

BlockDigest BlockDigester::of(const char* bytes, unsigned count) const
{
    // The key of the first halves' words, then that of the second halves',
    // each one pair longer than a block for the second sum.
    const std::uint32_t* low = key_.data();
    const std::uint32_t* high = key_.data() + kHalf + 1;
    std::uint64_t first = 0, second = 0;
    if (count == static_cast<unsigned>(kRoundtripBlock)) {
        for (unsigned i = 0; i < kHalf; ++i) {
            const std::uint32_t a = wordAt(bytes, i), b = wordAt(bytes, kHalf + i);
            first += std::uint64_t(std::uint32_t(a + low[i])) * std::uint32_t(b + high[i]);
            second += std::uint64_t(std::uint32_t(a + low[i + 1])) * std::uint32_t(b + high[i + 1]);
        }
    } else {
        for (unsigned i = 0; i < kHalf; ++i) {
            const std::uint32_t a = paddedWordAt(bytes, count, i), b = paddedWordAt(bytes, count, kHalf + i);
            first += std::uint64_t(std::uint32_t(a + low[i])) * std::uint32_t(b + high[i]);
            second += std::uint64_t(std::uint32_t(a + low[i + 1])) * std::uint32_t(b + high[i + 1]);
        }
    }
    return {first, second};
}
