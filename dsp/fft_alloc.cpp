#include "fft.h"
#include "fft_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace {

const std::size_t kPage = 4096;
// Every block starts on a cache line, where the widest vectors of the
// transform never straddle two.
const std::size_t kAlignment = 64;

// The 16 bytes before the memory of every block: the length of its mapping,
// or 0 for a block from calloc, and where that block starts.
struct BlockHeader {
    std::size_t mapping;
    void* start;
};

BlockHeader* headerOf(void* memory)
{
    return static_cast<BlockHeader*>(memory) - 1;
}

// A large block: large pages aligned on their size, offered to the system to
// back with them, preceded by one small page for the header. Fresh from the
// system, so already zero. On the development machine one large page costs
// the system as much to map and clear as about 30 small pages, and a
// quarter of it holds 128.
void* mapLargeBlock(std::size_t bytes)
{
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    const std::size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    const std::size_t span = kPage + rounded + kLargePage;
    void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t start = (first + kPage + kLargePage - 1) / kLargePage * kLargePage;
    const std::uintptr_t begin = start - kPage;
    const std::uintptr_t end = start + rounded;
    if (begin > first)
        munmap(mapped, begin - first);
    if (first + span > end)
        munmap(reinterpret_cast<void*>(end), first + span - end);
    void* memory = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
    madvise(memory, rounded, MADV_HUGEPAGE);
#endif
    headerOf(memory)->mapping = end - begin;
    headerOf(memory)->start = reinterpret_cast<void*>(begin);
    return memory;
}

} // namespace

void* allocateBlock(std::size_t bytes)
{
    if (bytes >= kLargeBlock)
        return mapLargeBlock(bytes);
    // calloc clears only what it reuses: memory fresh from the system is
    // zero. Its 16-byte alignment leaves room for the header in the first
    // 64 bytes.
    void* block = std::calloc(1, kAlignment + bytes);
    if (block == nullptr)
        return nullptr;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block) + sizeof(BlockHeader);
    void* memory = reinterpret_cast<void*>((address + kAlignment - 1) / kAlignment * kAlignment);
    headerOf(memory)->mapping = 0;
    headerOf(memory)->start = block;
    return memory;
}

void releaseBlock(void* memory)
{
    if (memory == nullptr)
        return;
    const BlockHeader* header = headerOf(memory);
    if (header->mapping != 0)
        munmap(header->start, header->mapping);
    else
        std::free(header->start);
}

void* allocateOrAbort(void* (*allocate)(std::size_t), std::size_t bytes, const char* what, int N)
{
    for (;;) {
        void* memory = allocate(bytes);
        if (memory != nullptr)
            return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            std::fprintf(stderr, "fft: cannot allocate the %s of %d points\n", what, N);
            std::abort();
        }
        handler();
    }
}

fft_complex* fft_alloc(int n)
{
    const std::size_t bytes = sizeof(fft_complex) * static_cast<std::size_t>(n);
    return static_cast<fft_complex*>(allocateOrAbort(allocateBlock, bytes, "complex array", n));
}

fft_complex* fft_try_alloc(int n)
{
    return static_cast<fft_complex*>(allocateBlock(sizeof(fft_complex) * static_cast<std::size_t>(n)));
}

void fft_free(fft_complex* points)
{
    releaseBlock(points);
}
