#include "roundtrip_threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "fft.h"
#include "mono8.h"
#include "roundtrip_block.h"
#include "vector_paths.h"

namespace {

// A thread pays for its start (its arrays are one large page that the system
// clears) once it has a few blocks to transform.
const std::uint64_t kBlocksPerThread = 4;

// Finished blocks that may wait for the blocks before them, per thread: room
// for a thread that the system keeps waiting for a few milliseconds.
const std::size_t kSlotsPerThread = 8;

std::uint64_t blocksOf(std::uint64_t count)
{
    return (count + kRoundtripBlock - 1) / kRoundtripBlock;
}

int processorsAllowed()
{
    for (int size = CPU_SETSIZE;; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr)
            return 1;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        const int status = sched_getaffinity(0, bytes, set);
        const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (status == 0)
            return std::max(count, 1);
        if (errno != EINVAL || size >= (1 << 20))
            return 1;
    }
}

unsigned blockLength(std::uint64_t count, std::uint64_t block)
{
    return static_cast<unsigned>(std::min<std::uint64_t>(kRoundtripBlock, count - block * kRoundtripBlock));
}

// Eight samples or points at a time, in vectors, compiled for each vector
// path (dsp/vector_paths.h) and chosen as the transform chooses its own:
// every lane does what the scalar code does, so the bytes are the same on
// every path.
typedef signed char SampleLanes __attribute__((vector_size(8)));
typedef int IntLanes __attribute__((vector_size(32)));
typedef double DoubleLanes __attribute__((vector_size(64)));
typedef long long LongLanes __attribute__((vector_size(64)));
const unsigned kLanes = 8;
const LongLanes kFirstHalves = {0, 8, 1, 9, 2, 10, 3, 11};   // lanes 0 to 3 of a, each before one of b
const LongLanes kSecondHalves = {4, 12, 5, 13, 6, 14, 7, 15}; // lanes 4 to 7 of a, each before one of b
const LongLanes kEvenLanes = {0, 2, 4, 6, 8, 10, 12, 14};     // the even lanes of a, then of b

// The count samples, each byte a signed 8-bit value, as points with no
// imaginary part, then zeros to the block's end.
__attribute__((always_inline)) inline void widenSamples(const char* bytes, unsigned count, fft_complex* points)
{
    double* out = points[0];
    const DoubleLanes zeros = {};
    unsigned i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        SampleLanes samples;
        std::memcpy(&samples, bytes + i, sizeof samples);
        const DoubleLanes values = __builtin_convertvector(samples, DoubleLanes);
        const DoubleLanes low = __builtin_shuffle(values, zeros, kFirstHalves);
        const DoubleLanes high = __builtin_shuffle(values, zeros, kSecondHalves);
        std::memcpy(out + 2 * i, &low, sizeof low);
        std::memcpy(out + 2 * i + kLanes, &high, sizeof high);
    }
    for (; i < count; ++i) {
        out[2 * i] = static_cast<double>(static_cast<signed char>(bytes[i]));
        out[2 * i + 1] = 0.0;
    }
    for (std::size_t at = 2 * std::size_t(count); at < 2 * std::size_t(kRoundtripBlock); ++at)
        out[at] = 0.0;
}

// The low 8 bits of the real part of each of count points, truncated toward
// zero to an int.
__attribute__((always_inline)) inline void narrowPoints(const fft_complex* points, unsigned count, char* bytes)
{
    const double* in = points[0];
    unsigned i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        DoubleLanes low, high;
        std::memcpy(&low, in + 2 * i, sizeof low);
        std::memcpy(&high, in + 2 * i + kLanes, sizeof high);
        const DoubleLanes reals = __builtin_shuffle(low, high, kEvenLanes);
        const IntLanes truncated = __builtin_convertvector(reals, IntLanes);
        const SampleLanes samples = __builtin_convertvector(truncated & 0xFF, SampleLanes);
        std::memcpy(bytes + i, &samples, sizeof samples);
    }
    for (; i < count; ++i)
        bytes[i] = lowByte(static_cast<int>(in[2 * i]));
}

#define CONVERSIONS(NAME, name, doubles, priority, sets, words, available)                               \
    __attribute__((target(sets))) void widen_##name(const char* bytes, unsigned count, fft_complex* points) \
    {                                                                                                   \
        widenSamples(bytes, count, points);                                                             \
    }                                                                                                   \
    __attribute__((target(sets))) void narrow_##name(const fft_complex* points, unsigned count, char* bytes) \
    {                                                                                                   \
        narrowPoints(points, count, bytes);                                                             \
    }
VECTOR_PATH_LIST(CONVERSIONS)
#undef CONVERSIONS

struct Conversions {
    void (*widen)(const char* bytes, unsigned count, fft_complex* points);
    void (*narrow)(const fft_complex* points, unsigned count, char* bytes);
};

#define CONVERSION_PATH(NAME, name, doubles, priority, sets, words, available) \
    {VECTOR_PATH_ROW_HEAD(NAME, priority, available), {widen_##name, narrow_##name}},
const VectorPathRow<Conversions> kConversionPaths[] = {VECTOR_PATH_LIST(CONVERSION_PATH)};
#undef CONVERSION_PATH

VectorPathChoice conversionPaths(kConversionPaths);

// Reads block `block` of the samples from source into bytes, transforms it
// with the arrays of one thread, the signal and its spectrum side by side,
// and narrows the result into bytes; *n is the block's number of bytes.
// False, with the source's errno, when they could not be read. afterForward,
// when given, is called once the forward transform is done.
bool transformBlock(const BlockSource& source, std::uint64_t count, std::uint64_t block, fft_complex* arrays,
                    char* bytes, unsigned* n, const std::function<void()>& afterForward = {})
{
    const std::uint64_t start = block * kRoundtripBlock;
    *n = blockLength(count, block);
    if (!source(start, bytes, *n))
        return false;
    double (*input)[2] = arrays;
    double (*spectrum)[2] = arrays + kRoundtripBlock;
    double (*result)[2] = arrays; // the result comes back over the signal
    conversionPaths.functions().widen(bytes, *n, input);
    fft(kRoundtripBlock, input, spectrum);
    if (afterForward)
        afterForward();
    ifft(kRoundtripBlock, result, spectrum);
    conversionPaths.functions().narrow(result, *n, bytes);
    return true;
}

// One block waiting to be handed on: its samples, then its output bytes.
struct Slot {
    std::uint64_t block = UINT64_MAX;
    unsigned count = 0;
    std::unique_ptr<char[]> bytes{new char[kRoundtripBlock]};
};

// Workers take the blocks in turn and put each one's bytes in the slot of
// its number; a slot is taken again only once handed on. Whichever worker
// finds the next block finished hands it on, with those that follow it, so
// that no thread has to be woken to write: a thread that waits to be woken
// can wait long on a machine whose processors are busy.
//
// The calling thread is the first worker: it takes everything it needs (its
// arrays, the slots, room for the others' handles, the transform's table,
// which its first block makes) before another thread exists, so that what
// the others take cannot make it fail. The others then start, each taking
// its arrays without the new-handler: one that cannot have them ends, its
// blocks left to the rest. Once the last block is handed on, the workers
// take the blocks again in turn for the check, into their arrays, whose
// transforms are done.
class Workers {
public:
    Workers(const BlockSource& source, std::uint64_t count, int threads, const BlockSink& sink,
            const BlockSource& again)
        : source_(source), count_(count), blocks_(blocksOf(count)), sink_(sink), again_(again), threads_(threads),
          slots_(static_cast<std::size_t>(threads) * kSlotsPerThread)
    {
        started_.reserve(static_cast<std::size_t>(threads - 1));
    }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Works on the calling thread until every block is handed on or the
    // work stops, then waits for the others; false, with the errno of the
    // sink or the source that failed, when one did.
    bool run()
    {
        const fft_array arrays = fft_make_array(2 * kRoundtripBlock);
        work(arrays.get(), true);
        for (pthread_t thread : started_)
            pthread_join(thread, nullptr);
        errno = error_;
        return !failed_;
    }

private:
    void startOthers()
    {
        // Signals that come from outside go to the calling thread, whose
        // save handles them; those of a fault stay with the thread at fault,
        // and so does SIGPIPE, which a write to a pipe that nobody reads
        // raises in the thread that writes (a SIGPIPE sent from outside may
        // then reach a worker, where the save's handler acts as well).
        sigset_t outside, before;
        sigfillset(&outside);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE})
            sigdelset(&outside, sig);
        pthread_sigmask(SIG_BLOCK, &outside, &before);
        // Where the system cannot start them all, fewer do the work.
        for (int i = 1; i < threads_; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, runOther, this) != 0)
                break;
            started_.push_back(thread);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    static void* runOther(void* self)
    {
        fft_complex* arrays = fft_try_alloc(2 * kRoundtripBlock);
        if (arrays != nullptr) {
            static_cast<Workers*>(self)->work(arrays, false);
            fft_free(arrays);
        }
        return nullptr;
    }

    void work(fft_complex* arrays, bool calling)
    {
        const std::function<void()> others = [this] { startOthers(); };
        const std::function<void()> nothing;
        for (bool first = calling;;) {
            std::uint64_t block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                freed_.wait(lock, [&] { return stopped_ || taken_ == blocks_ || taken_ < handedOn_ + slots_.size(); });
                if (stopped_ || taken_ == blocks_)
                    break;
                block = taken_++;
                // The workers that wait for a slot now wait for nothing.
                if (taken_ == blocks_)
                    freed_.notify_all();
            }
            Slot& slot = slots_[block % slots_.size()];
            unsigned n = 0;
            const bool read = transformBlock(source_, count_, block, arrays, slot.bytes.get(), &n,
                                             first ? others : nothing);
            const int error = errno;
            first = false;
            std::unique_lock<std::mutex> lock(mutex_);
            if (!read) {
                stop(error);
                break;
            }
            slot.count = n;
            slot.block = block;
            if (!handingOn_)
                handOn(lock);
        }
        if (again_)
            check(reinterpret_cast<char*>(arrays));
    }

    // Once every block is handed on, reads blocks again until none is left.
    void check(char* bytes)
    {
        for (;;) {
            std::uint64_t block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                freed_.wait(lock, [&] { return stopped_ || handedOn_ == blocks_; });
                if (stopped_ || checked_ == blocks_)
                    return;
                block = checked_++;
            }
            const bool same = again_(block * kRoundtripBlock, bytes, blockLength(count_, block));
            const int error = errno;
            if (!same) {
                std::unique_lock<std::mutex> lock(mutex_);
                stop(error);
                return;
            }
        }
    }

    // Hands on the finished blocks that come next, the lock released while
    // the sink has them.
    void handOn(std::unique_lock<std::mutex>& lock)
    {
        handingOn_ = true;
        while (!stopped_ && handedOn_ < blocks_) {
            const Slot& next = slots_[handedOn_ % slots_.size()];
            if (next.block != handedOn_)
                break;
            lock.unlock();
            const bool taken = sink_(next.bytes.get(), next.count);
            const int error = errno;
            lock.lock();
            if (!taken) {
                stop(error);
                break;
            }
            ++handedOn_;
            // One slot is free, for one worker: waking them all to contend
            // for it would stall the thread that hands on, on the lock they
            // take. The last block frees every worker for the check.
            if (handedOn_ == blocks_)
                freed_.notify_all();
            else
                freed_.notify_one();
        }
        handingOn_ = false;
    }

    // With the lock held: the first failure stops the work.
    void stop(int error)
    {
        if (!failed_) {
            failed_ = true;
            error_ = error;
        }
        stopped_ = true;
        freed_.notify_all();
    }

    const BlockSource& source_;
    const std::uint64_t count_;
    const std::uint64_t blocks_;
    const BlockSink& sink_;
    const BlockSource& again_;
    const int threads_;
    std::vector<Slot> slots_;
    std::vector<pthread_t> started_; // the threads besides the calling one

    std::mutex mutex_;
    std::condition_variable freed_; // a slot was handed on, the last block taken, or the work stops
    std::uint64_t taken_ = 0;       // blocks taken by the workers
    std::uint64_t handedOn_ = 0;    // blocks handed on to the sink
    std::uint64_t checked_ = 0;     // blocks taken again for the check
    bool handingOn_ = false;        // a worker is handing blocks on
    bool stopped_ = false;
    bool failed_ = false;
    int error_ = 0;                 // the errno of the first sink or source that failed
};

} // namespace

int roundtripThreads(std::uint64_t count)
{
    const std::uint64_t repaid = std::max<std::uint64_t>(1, blocksOf(count) / kBlocksPerThread);
    return static_cast<int>(std::min<std::uint64_t>(repaid, static_cast<std::uint64_t>(processorsAllowed())));
}

bool roundtripBlocks(const BlockSource& source, std::uint64_t count, int threads, const BlockSink& sink,
                     const BlockSource& again)
{
    if (threads > 1) {
        Workers workers(source, count, threads, sink, again);
        return workers.run();
    }
    const fft_array arrays = fft_make_array(2 * kRoundtripBlock);
    const std::unique_ptr<char[]> bytes(new char[kRoundtripBlock]);
    for (std::uint64_t block = 0; block < blocksOf(count); ++block) {
        unsigned n = 0;
        if (!transformBlock(source, count, block, arrays.get(), bytes.get(), &n) || !sink(bytes.get(), n))
            return false;
    }
    if (again)
        for (std::uint64_t block = 0; block < blocksOf(count); ++block)
            if (!again(block * kRoundtripBlock, bytes.get(), blockLength(count, block)))
                return false;
    return true;
}

bool roundtripBlocks(const char* samples, std::uint64_t count, int threads, const BlockSink& sink)
{
    const BlockSource source = [samples](std::uint64_t first, char* bytes, unsigned n) {
        if (n > 0)
            std::memcpy(bytes, samples + first, n);
        return true;
    };
    return roundtripBlocks(source, count, threads, sink);
}

bool roundtripUsePath(const char* name)
{
    return conversionPaths.use(name);
}
