#include "roundtrip_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "files.h"
#include "prerequisites.h"
#include "fft.h"
#include "mono8.h"
#include "roundtrip_block.h"
#include "vector_path_names.h"

namespace {

// What a sink received: the bytes side by side and each block's count; and
// the blocks that the check read again, in the order it took them, each
// with the blocks handed on by then and its length.
struct Received {
    bool result = false;
    int error = 0;
    std::string bytes;
    std::vector<unsigned> counts;
    struct Check {
        std::uint64_t block;
        std::size_t handedOn;
        unsigned count;
    };
    std::vector<Check> checks;
};

// How the source, the sink and the check of a run behave: each fails, with
// its own errno, on the block numbered at the given place; the sink may be
// slow; without a check, no block is read again.
struct Behaviour {
    std::size_t sinkFailsAt = SIZE_MAX;
    std::size_t sourceFailsAt = SIZE_MAX;
    std::size_t checkFailsAt = SIZE_MAX;
    int sinkMicroseconds = 0;
    bool check = false;
};

// Runs the blocks of samples on threads, errno cleared first.
Received transform(const std::string& samples, int threads, const Behaviour& how = {})
{
    Received got;
    std::mutex checking;
    const BlockSource source = [&](std::uint64_t first, char* bytes, unsigned n) {
        if (first / kRoundtripBlock == how.sourceFailsAt) {
            errno = EIO;
            return false;
        }
        std::memcpy(bytes, samples.data() + first, n);
        return true;
    };
    const BlockSource again = [&](std::uint64_t first, char*, unsigned n) {
        const std::lock_guard<std::mutex> lock(checking);
        got.checks.push_back({first / kRoundtripBlock, got.counts.size(), n});
        if (first / kRoundtripBlock == how.checkFailsAt) {
            errno = ESTALE;
            return false;
        }
        return true;
    };
    errno = 0;
    got.result = roundtripBlocks(source, samples.size(), threads, [&](const char* bytes, unsigned n) {
        if (got.counts.size() == how.sinkFailsAt) {
            errno = EFBIG;
            return false;
        }
        if (how.sinkMicroseconds > 0)
            usleep(static_cast<useconds_t>(how.sinkMicroseconds));
        got.bytes.append(bytes, n);
        got.counts.push_back(n);
        return true;
    }, how.check ? again : BlockSource());
    got.error = errno;
    return got;
}

} // namespace

// More threads than blocks, as many, and fewer: the same bytes, handed on
// block after block, from samples in memory or from a source.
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
    for (int threads : {1, 2, 3, 8, 40}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform(samples, threads);
        EXPECT_TRUE(got.result);
        EXPECT_EQ(got.counts, counts);
        EXPECT_TRUE(got.bytes == one.bytes) << "the bytes differ";
        std::string inMemory;
        EXPECT_TRUE(roundtripBlocks(samples.data(), samples.size(), threads, [&](const char* bytes, unsigned n) {
            inMemory.append(bytes, n);
            return true;
        }));
        EXPECT_TRUE(inMemory == one.bytes) << "the bytes of samples in memory differ";
    }
}

namespace {

// The bytes of samples as plain code makes them, block after block: each
// sample widened to a point, the transform and its inverse, the low 8 bits
// of each real part truncated toward zero.
std::string plainBytes(const std::string& samples)
{
    std::string bytes;
    const fft_array input = fft_make_array(kRoundtripBlock);
    const fft_array spectrum = fft_make_array(kRoundtripBlock);
    for (std::size_t first = 0; first < samples.size(); first += kRoundtripBlock) {
        const std::size_t n = std::min<std::size_t>(kRoundtripBlock, samples.size() - first);
        for (std::size_t i = 0; i < kRoundtripBlock; ++i) {
            input[i][0] = i < n ? static_cast<double>(static_cast<signed char>(samples[first + i])) : 0.0;
            input[i][1] = 0.0;
        }
        fft(kRoundtripBlock, input.get(), spectrum.get());
        ifft(kRoundtripBlock, input.get(), spectrum.get());
        for (std::size_t i = 0; i < n; ++i)
            bytes += lowByte(static_cast<int>(input[i][0]));
    }
    return bytes;
}

// Runs each test with the conversions on one vector path, where the
// processor has it, and goes back to the one the calls take by default.
class ConversionPath : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (!roundtripUsePath(GetParam()))
            GTEST_SKIP() << "this processor has no " << GetParam();
    }
    void TearDown() override
    {
        ASSERT_TRUE(roundtripUsePath(preferredVectorPathName()));
    }
};

} // namespace

// Every path widens and narrows as plain code does: every byte value, a
// block whose length is no multiple of the vectors' and one shorter than
// a vector.
TEST_P(ConversionPath, GivesThePlainCodesBytes)
{
    std::string samples;
    for (int i = 0; i < 2 * kRoundtripBlock + 13; ++i)
        samples += static_cast<char>(i * 167 + i / 256);
    for (const std::string& input : {samples, samples.substr(0, 5)}) {
        std::string got;
        EXPECT_TRUE(roundtripBlocks(input.data(), input.size(), 1, [&](const char* bytes, unsigned n) {
            got.append(bytes, n);
            return true;
        }));
        EXPECT_TRUE(got == plainBytes(input)) << input.size() << " samples";
    }
}

INSTANTIATE_TEST_SUITE_P(, ConversionPath, testing::ValuesIn(vectorPathNames()),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST(ConversionPaths, AreFoundByNameAndTakenOnlyWhereTheProcessorHasThem)
{
    for (const VectorPathFacts& path : kVectorPathFacts)
        EXPECT_EQ(roundtripUsePath(path.name), path.available()) << path.name;
    EXPECT_FALSE(roundtripUsePath("none"));
    EXPECT_TRUE(roundtripUsePath(preferredVectorPathName()));
}

// A sink slower than the transforms keeps the threads waiting for their
// slots to be handed on: the bytes are still the one thread's.
TEST(RoundtripThreads, ASlowSinkGetsTheOneThreadBytes)
{
    const std::string samples = randomBytes(40 * kRoundtripBlock + 5, 3);
    const Received one = transform(samples, 1);
    Behaviour slow;
    slow.sinkMicroseconds = 2000;
    const Received got = transform(samples, 2, slow);
    EXPECT_TRUE(got.result);
    EXPECT_EQ(got.counts, one.counts);
    EXPECT_TRUE(got.bytes == one.bytes) << "the bytes differ";
}

// No samples: no block, and the call returns, on any number of threads.
TEST(RoundtripThreads, AnEmptyInputReturnsAtOnce)
{
    for (int threads : {1, 2, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform("", threads);
        EXPECT_TRUE(got.result);
        EXPECT_TRUE(got.counts.empty());
    }
}

// A sink or a source that fails stops the work at once: nothing more is
// handed on, and its errno comes back once the threads have ended. The
// blocks handed on before are the first ones, as on one thread.
struct Stop {
    const char* what;
    Behaviour how;
    int error;
    std::size_t handedOn; // at most
};

class Stops : public testing::TestWithParam<Stop> {};

TEST_P(Stops, StopTheWorkWithTheirErrno)
{
    const Stop& c = GetParam();
    const std::string samples = randomBytes(30 * kRoundtripBlock, 2);
    const Received one = transform(samples, 1);
    for (int threads : {1, 4, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform(samples, threads, c.how);
        EXPECT_FALSE(got.result);
        EXPECT_EQ(got.error, c.error);
        EXPECT_LE(got.counts.size(), c.handedOn);
        if (threads == 1) {
            EXPECT_EQ(got.counts.size(), c.handedOn);
        }
        EXPECT_EQ(got.bytes, one.bytes.substr(0, got.bytes.size()));
    }
}

Behaviour sinkFailingAt(std::size_t block)
{
    Behaviour how;
    how.sinkFailsAt = block;
    return how;
}

Behaviour sourceFailingAt(std::size_t block)
{
    Behaviour how;
    how.sourceFailsAt = block;
    return how;
}

Behaviour checkFailingAt(std::size_t block)
{
    Behaviour how;
    how.check = true;
    how.checkFailsAt = block;
    return how;
}

INSTANTIATE_TEST_SUITE_P(RoundtripThreads, Stops, testing::Values(
    Stop{"sink failing at the sixth block", sinkFailingAt(5), EFBIG, 5},
    Stop{"sink failing at the first block", sinkFailingAt(0), EFBIG, 0},
    Stop{"source failing at the sixth block", sourceFailingAt(5), EIO, 5},
    Stop{"source failing at the first block", sourceFailingAt(0), EIO, 0},
    Stop{"source failing at the last block", sourceFailingAt(29), EIO, 29},
    Stop{"check failing at the first block", checkFailingAt(0), ESTALE, 30},
    Stop{"check failing at the last block", checkFailingAt(29), ESTALE, 30}),
    RowName());

// Where a check is asked for, every block is read again once, after the
// last one is handed on, with its length: side by side on the threads.
TEST(RoundtripThreads, EveryBlockIsReadAgainOnceAfterTheLastIsHandedOn)
{
    const std::size_t blocks = 30;
    const std::string samples = randomBytes(blocks * kRoundtripBlock - 100, 6);
    Behaviour checked;
    checked.check = true;
    for (int threads : {1, 4, 15}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const Received got = transform(samples, threads, checked);
        EXPECT_TRUE(got.result);
        EXPECT_EQ(got.counts.size(), blocks);
        std::vector<std::uint64_t> order;
        for (const Received::Check& check : got.checks) {
            order.push_back(check.block);
            EXPECT_EQ(check.handedOn, blocks) << "block " << check.block << " read again too soon";
            EXPECT_EQ(check.count, check.block + 1 < blocks ? kRoundtripBlock : kRoundtripBlock - 100);
        }
        std::sort(order.begin(), order.end());
        std::vector<std::uint64_t> every(blocks);
        for (std::size_t block = 0; block < blocks; ++block)
            every[block] = block;
        EXPECT_EQ(order, every);
        EXPECT_TRUE(transform(samples, threads).checks.empty());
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

// A thread more for each four blocks, up to one a processor: up to seven
// blocks stay on one, eight take two, twelve three.
struct ThreadCount {
    const char* what;
    std::uint64_t count;
    int threads; // on three processors or more
};

class ThreadCounts : public testing::TestWithParam<ThreadCount> {};

TEST_P(ThreadCounts, OneMoreForEachFourBlocks)
{
    const ThreadCount& c = GetParam();
    SKIP_UNLESS(Need::twoProcessors);
    std::vector<int> allowed = allowedProcessors();
    allowed.resize(std::min<std::size_t>(allowed.size(), 3));
    ChildOptions options;
    options.cpus = allowed;
    TempDir dir;
    const std::uint64_t count = c.count;
    EXPECT_EQ(runInChild(dir.path(), [count] { return roundtripThreads(count); }, options).status,
              std::min(c.threads, static_cast<int>(allowed.size())));
}

INSTANTIATE_TEST_SUITE_P(RoundtripThreads, ThreadCounts, testing::Values(
    ThreadCount{"4 blocks", 4 * kRoundtripBlock, 1},
    ThreadCount{"5 blocks", 4 * kRoundtripBlock + 1, 1},
    ThreadCount{"6 blocks", 6 * kRoundtripBlock, 1},
    ThreadCount{"7 blocks", 7 * kRoundtripBlock, 1},
    ThreadCount{"8 blocks, the last of one sample", 7 * kRoundtripBlock + 1, 2},
    ThreadCount{"8 blocks", 8 * kRoundtripBlock, 2},
    ThreadCount{"9 blocks", 9 * kRoundtripBlock, 2},
    ThreadCount{"11 blocks", 11 * kRoundtripBlock, 2},
    ThreadCount{"12 blocks", 12 * kRoundtripBlock, 3},
    ThreadCount{"many blocks", std::uint64_t(1) << 32, 3}),
    RowName());

// The calling thread's signal mask is the one it had, and a signal from
// outside during the work still reaches it: SIGTERM ends the process.
TEST(RoundtripThreads, SignalsFromOutsideStillReachTheCallingThread)
{
    const std::string samples = randomBytes(20 * kRoundtripBlock, 4);
    TempDir dir;
    const ChildResult kept = runInChild(dir.path(), [&] {
        sigset_t mask, before, after;
        sigemptyset(&mask);
        sigaddset(&mask, SIGUSR1);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        roundtripBlocks(samples.data(), samples.size(), 4, [](const char*, unsigned) { return true; });
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sigismember(&before, sig) != sigismember(&after, sig))
                return 10;
        return 0;
    });
    EXPECT_EQ(kept.status, 0) << "the mask changed";

    const ChildResult ended = runInChild(dir.path(), [&] {
        signal(SIGTERM, SIG_DFL);
        std::size_t handed = 0;
        roundtripBlocks(samples.data(), samples.size(), 4, [&](const char*, unsigned) {
            if (++handed == 5)
                kill(getpid(), SIGTERM);
            return true;
        });
        sleep(1); // a signal left pending on a blocked thread ends nothing
        return 0;
    });
    EXPECT_EQ(ended.status, 128 + SIGTERM);
}

namespace {

// The write end of a pipe whose read end is closed, in a process where
// SIGPIPE has its default action, so that the first write to it ends the
// process; -1 where no pipe could be made.
int pipeNobodyReads()
{
    signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    close(ends[0]);
    return ends[1];
}

} // namespace

// A block written to a pipe that nobody reads raises SIGPIPE in the thread
// that writes it, which ends the process as on one thread.
TEST(RoundtripThreads, AWriteToAPipeNobodyReadsEndsTheProcessOnAnyThread)
{
    const std::string samples = randomBytes(20 * kRoundtripBlock, 5);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TempDir dir;
        const ChildResult child = runInChild(dir.path(), [&] {
            const int out = pipeNobodyReads();
            if (out < 0)
                return 10;
            const bool done = roundtripBlocks(samples.data(), samples.size(), threads,
                                              [&](const char* bytes, unsigned n) { return write(out, bytes, n) == n; });
            return done ? 11 : 12;
        });
        EXPECT_EQ(child.status, 128 + SIGPIPE);
    }
}

// A worker that writes a block to a pipe that nobody reads dies of SIGPIPE
// as the calling thread would: the sink writes only from the other threads,
// whose blocks are the slow ones, so that they are the ones that hand on.
TEST(RoundtripThreads, AWriteToAPipeNobodyReadsFromAnotherThreadEndsTheProcess)
{
    const std::string samples = randomBytes(20 * kRoundtripBlock, 7);
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        const int out = pipeNobodyReads();
        if (out < 0)
            return 10;
        const pthread_t caller = pthread_self();
        const BlockSource source = [&](std::uint64_t first, char* bytes, unsigned n) {
            if (!pthread_equal(pthread_self(), caller))
                usleep(20000);
            std::memcpy(bytes, samples.data() + first, n);
            return true;
        };
        const bool done = roundtripBlocks(source, samples.size(), 4, [&](const char* bytes, unsigned n) {
            return pthread_equal(pthread_self(), caller) || write(out, bytes, n) == n;
        });
        return done ? 11 : 12;
    });
    EXPECT_EQ(child.status, 128 + SIGPIPE) << (child.status == 11 ? "no other thread handed a block on" : "");
}

namespace {

// The threads that did something, each counted once.
class ThreadsSeen {
public:
    void note()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (pthread_t thread : threads_)
            if (pthread_equal(thread, pthread_self()))
                return;
        threads_.push_back(pthread_self());
    }
    std::size_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }

private:
    std::mutex mutex_;
    std::vector<pthread_t> threads_;
};

} // namespace

// The blocks are read on as many threads as asked, no more: the others
// start while the calling thread makes its first block, before it hands it
// on, and the check is shared among them too.
TEST(RoundtripThreads, TheOtherThreadsStartDuringTheFirstBlockAndShareTheWork)
{
    const std::string samples = randomBytes(40 * kRoundtripBlock, 8);
    for (int threads : {2, 4, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const pthread_t caller = pthread_self();
        ThreadsSeen readers, checkers;
        std::atomic<bool> anotherRead{false};
        bool waitedInVain = false;
        bool firstHandOn = true;
        const BlockSource source = [&](std::uint64_t first, char* bytes, unsigned n) {
            readers.note();
            if (!pthread_equal(pthread_self(), caller))
                anotherRead.store(true);
            usleep(5000);
            std::memcpy(bytes, samples.data() + first, n);
            return true;
        };
        const BlockSource again = [&](std::uint64_t, char*, unsigned) {
            checkers.note();
            usleep(2000);
            return true;
        };
        const bool done = roundtripBlocks(source, samples.size(), threads, [&](const char*, unsigned) {
            if (firstHandOn) {
                firstHandOn = false;
                for (int waited = 0; !anotherRead.load() && waited < 10000; ++waited)
                    usleep(1000);
                waitedInVain = !anotherRead.load();
            }
            return true;
        }, again);
        EXPECT_TRUE(done);
        EXPECT_EQ(readers.count(), static_cast<std::size_t>(threads));
        EXPECT_FALSE(waitedInVain) << "no other thread read a block before the first was handed on";
        EXPECT_GT(checkers.count(), 1u) << "the check was left to one thread";
    }
}

// Two failures in one run, the second long after the first: the errno of
// the first is the one that comes back.
TEST(RoundtripThreads, TheFirstFailuresErrnoComesBack)
{
    const std::string samples = randomBytes(30 * kRoundtripBlock, 9);
    std::atomic<bool> secondBegun{false};
    std::atomic<bool> firstFailed{false};
    const BlockSource source = [&](std::uint64_t first, char* bytes, unsigned n) {
        const std::uint64_t block = first / kRoundtripBlock;
        if (block == 1) {
            for (int waited = 0; !secondBegun.load() && waited < 10000; ++waited)
                usleep(1000);
            errno = EIO;
            firstFailed.store(true);
            return false;
        }
        if (block == 2) {
            secondBegun.store(true);
            for (int waited = 0; !firstFailed.load() && waited < 10000; ++waited)
                usleep(1000);
            usleep(100000);
            errno = EACCES;
            return false;
        }
        std::memcpy(bytes, samples.data() + first, n);
        return true;
    };
    errno = 0;
    EXPECT_FALSE(roundtripBlocks(source, samples.size(), 4, [](const char*, unsigned) { return true; }));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(secondBegun.load()) << "the second failure was never met";
}
