#include "roundtrip_threads.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "child.h"
#include "files.h"
#include "roundtrip_block.h"

namespace {

// What a sink received: the bytes side by side and each block's count.
struct Received {
    bool result = false;
    int error = 0;
    std::string bytes;
    std::vector<unsigned> counts;
};

// Runs the blocks of samples on threads; the sink fails, with EFBIG, on the
// block numbered failAt.
Received transform(const std::string& samples, int threads, std::size_t failAt = SIZE_MAX)
{
    Received got;
    got.result = roundtripBlocks(samples.data(), samples.size(), threads, [&](const char* bytes, unsigned n) {
        if (got.counts.size() == failAt) {
            errno = EFBIG;
            return false;
        }
        got.bytes.append(bytes, n);
        got.counts.push_back(n);
        return true;
    });
    got.error = errno;
    return got;
}

} // namespace

// More threads than blocks, as many, and fewer: the same bytes, handed on
// block after block.
TEST(RoundtripThreads, SameBytesInOrderWhateverTheNumberOfThreads)
{
    const std::size_t blocks = 37;
    const std::string samples = randomBytes(blocks * kRoundtripBlock + 1000, 1);
    const Received one = transform(samples, 1);
    ASSERT_TRUE(one.result);
    std::vector<unsigned> counts(blocks, kRoundtripBlock);
    counts.push_back(1000);
    EXPECT_EQ(one.counts, counts);
    ASSERT_EQ(one.bytes.size(), samples.size());
    for (int threads : {2, 3, 8, 40}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform(samples, threads);
        EXPECT_TRUE(got.result);
        EXPECT_EQ(got.counts, counts);
        EXPECT_TRUE(got.bytes == one.bytes) << "the bytes differ";
    }
}

// A sink that fails stops the work at once: nothing more is handed on, and
// the sink's errno comes back once the threads have ended.
TEST(RoundtripThreads, ASinkThatFailsStopsTheWork)
{
    const std::string samples = randomBytes(30 * kRoundtripBlock, 2);
    for (int threads : {1, 4, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform(samples, threads, 5);
        EXPECT_FALSE(got.result);
        EXPECT_EQ(got.error, EFBIG);
        EXPECT_EQ(got.counts.size(), 5u);
    }
}

// Short inputs stay on one thread; long ones use every processor the
// process may run on, and no more, as its affinity says.
TEST(RoundtripThreads, AsManyThreadsAsProcessorsAllowedOnLongInputs)
{
    EXPECT_EQ(roundtripThreads(0), 1);
    EXPECT_EQ(roundtripThreads(40776), 1);
    EXPECT_EQ(roundtripThreads(3 * kRoundtripBlock), 1);
    const std::vector<int> allowed = allowedProcessors();
    EXPECT_EQ(roundtripThreads(std::uint64_t(1) << 32), static_cast<int>(allowed.size()));
    ChildOptions options;
    options.cpus = {allowed.front()};
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [] { return roundtripThreads(std::uint64_t(1) << 32); }, options);
    EXPECT_EQ(child.status, 1);
}
