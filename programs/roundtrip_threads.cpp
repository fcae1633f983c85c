#include "roundtrip_threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "fft.h"
#include "mono8.h"
#include "roundtrip_block.h"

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

// Transforms block `block` of the samples with the arrays of one thread, the
// signal and its spectrum side by side, and narrows the result into out;
// returns the block's number of bytes. afterForward, when given, is called
// once the forward transform is done.
unsigned transformBlock(const char* samples, std::uint64_t count, std::uint64_t block, fft_complex* arrays,
                        char* out, const std::function<void()>& afterForward = {})
{
    const std::uint64_t start = block * kRoundtripBlock;
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kRoundtripBlock, count - start));
    double (*input)[2] = arrays;
    double (*spectrum)[2] = arrays + kRoundtripBlock;
    double (*result)[2] = arrays; // the result comes back over the signal
    for (unsigned i = 0; i < kRoundtripBlock; ++i) {
        input[i][0] = i < n ? static_cast<double>(static_cast<signed char>(samples[start + i])) : 0.0;
        input[i][1] = 0.0;
    }
    fft(kRoundtripBlock, input, spectrum);
    if (afterForward)
        afterForward();
    ifft(kRoundtripBlock, result, spectrum);
    for (unsigned i = 0; i < n; ++i)
        out[i] = lowByte(static_cast<int>(result[i][0]));
    return n;
}

// One finished block waiting to be handed on.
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
class Workers {
public:
    Workers(const char* samples, std::uint64_t count, int threads, const BlockSink& sink)
        : samples_(samples), count_(count), blocks_(blocksOf(count)), sink_(sink),
          slots_(static_cast<std::size_t>(threads) * kSlotsPerThread)
    {
        // Signals that come from outside go to the calling thread, whose
        // save handles them; those of a fault stay with the thread at fault.
        sigset_t outside, before;
        sigfillset(&outside);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT})
            sigdelset(&outside, sig);
        pthread_sigmask(SIG_BLOCK, &outside, &before);
        // Where the system cannot start them all, fewer do the work.
        for (int i = 0; i < threads; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, i == 0 ? runFirst : runOther, this) != 0)
                break;
            threads_.push_back(thread);
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    // Whether any worker could be started.
    bool started() const { return !threads_.empty(); }

    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Waits for the workers; false, with the sink's errno, when it failed.
    bool finish()
    {
        for (pthread_t thread : threads_)
            pthread_join(thread, nullptr);
        errno = error_;
        return !failed_;
    }

private:
    static void* runFirst(void* self)
    {
        static_cast<Workers*>(self)->work(true);
        return nullptr;
    }
    static void* runOther(void* self)
    {
        static_cast<Workers*>(self)->work(false);
        return nullptr;
    }

    // The first worker makes the transform's table, which the others then
    // share: they wait for it, rather than each making its own at once, and
    // take their arrays only then, so that the threads still to start are
    // not kept waiting by the system's clearing of their pages.
    void work(bool first)
    {
        if (!first) {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [&] { return tableMade_ || stopped_; });
        }
        const fft_array arrays = fft_make_array(2 * kRoundtripBlock);
        const std::function<void()> tableMade = [this] { madeTable(); };
        const std::function<void()> nothing;
        for (bool made = !first;;) {
            std::uint64_t block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                freed_.wait(lock, [&] { return stopped_ || taken_ == blocks_ || taken_ < handedOn_ + slots_.size(); });
                if (stopped_ || taken_ == blocks_)
                    break;
                block = taken_++;
            }
            Slot& slot = slots_[block % slots_.size()];
            const unsigned n = transformBlock(samples_, count_, block, arrays.get(), slot.bytes.get(),
                                              made ? nothing : tableMade);
            made = true;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                slot.count = n;
                slot.block = block;
                if (!handingOn_)
                    handOn(lock);
            }
        }
        if (first)
            madeTable();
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
                failed_ = true;
                error_ = error;
                stopped_ = true;
            } else {
                ++handedOn_;
            }
            freed_.notify_all();
        }
        handingOn_ = false;
    }

    void madeTable()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (tableMade_)
                return;
            tableMade_ = true;
        }
        freed_.notify_all();
    }

    const char* const samples_;
    const std::uint64_t count_;
    const std::uint64_t blocks_;
    const BlockSink& sink_;
    std::vector<Slot> slots_;
    std::vector<pthread_t> threads_;

    std::mutex mutex_;
    std::condition_variable freed_; // a slot was handed on, the table is made, or the work stops
    std::uint64_t taken_ = 0;       // blocks taken by the workers
    std::uint64_t handedOn_ = 0;    // blocks handed on to the sink
    bool handingOn_ = false;        // a worker is handing blocks on
    bool tableMade_ = false;
    bool stopped_ = false;
    bool failed_ = false;
    int error_ = 0;                 // the errno of the sink that failed
};

} // namespace

int roundtripThreads(std::uint64_t count)
{
    const std::uint64_t repaid = std::max<std::uint64_t>(1, blocksOf(count) / kBlocksPerThread);
    return static_cast<int>(std::min<std::uint64_t>(repaid, static_cast<std::uint64_t>(processorsAllowed())));
}

bool roundtripBlocks(const char* samples, std::uint64_t count, int threads, const BlockSink& sink)
{
    if (threads > 1) {
        Workers workers(samples, count, threads, sink);
        if (workers.started())
            return workers.finish();
    }
    const fft_array arrays = fft_make_array(2 * kRoundtripBlock);
    const std::unique_ptr<char[]> out(new char[kRoundtripBlock]);
    for (std::uint64_t block = 0; block < blocksOf(count); ++block) {
        const unsigned n = transformBlock(samples, count, block, arrays.get(), out.get());
        if (!sink(out.get(), n))
            return false;
    }
    return true;
}
