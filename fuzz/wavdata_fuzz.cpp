// libFuzzer target for WavData::load. For every input it checks that the
// loader
//  - neither crashes nor reads out of bounds (AddressSanitizer and
//    UndefinedBehaviorSanitizer watch it),
//  - never allocates much more than the input's size, whatever DataSize says,
//  - returns 1 exactly when the four signatures stand at their places and
//    DataSize does not exceed the bytes after the header, and 0 otherwise,
//  - and, for a header in the writer's form (FileSize = DataSize + 36,
//    BlocSize = 16), that save gives back the input's first 44 + DataSize
//    bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include "wavdata.h"

namespace {

// Room for the stream buffers and the little else that a load allocates
// besides the samples.
const std::size_t kAllocationSlack = 64 * 1024;

// Swallows the listing and the error lines.
class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

bool tracking = false;
std::size_t largestAllocation = 0;

void onMalloc(const volatile void*, std::size_t size)
{
    if (tracking && size > largestAllocation)
        largestAllocation = size;
}

void onFree(const volatile void*) {}

struct Setup {
    int input = -1;
    std::string inputPath;
    std::string outputFolder; // mkdtemp's pattern
};

const Setup& setup()
{
    static Setup s = [] {
        static Discard discard;
        std::cout.rdbuf(&discard);
        std::cerr.rdbuf(&discard);
        Setup made;
        made.input = memfd_create("wavdata-fuzz-input", 0);
        if (made.input < 0) {
            std::perror("wavdata_fuzz: memfd_create");
            std::abort();
        }
        made.inputPath = "/proc/self/fd/" + std::to_string(made.input);
        // Saves go to memory where there is a tmpfs, where syncing costs nothing.
        made.outputFolder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/wavdata-fuzz-XXXXXX"
                                                            : "/tmp/wavdata-fuzz-XXXXXX";
        __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
        return made;
    }();
    return s;
}

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[noreturn]] void fail(const char* what, std::size_t size)
{
    std::fprintf(stderr, "wavdata_fuzz: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

bool canonical(const std::uint8_t* data, std::size_t size)
{
    return size >= 44 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0 &&
           std::memcmp(data + 12, "fmt ", 4) == 0 && std::memcmp(data + 36, "data", 4) == 0 &&
           le32(data + 40) <= size - 44;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Setup& s = setup();
    if (ftruncate(s.input, 0) != 0 ||
        pwrite(s.input, data, size, 0) != static_cast<ssize_t>(size))
        fail("cannot write the input file", size);

    WavData wav;
    largestAllocation = 0;
    tracking = true;
    const int status = wav.load(s.inputPath.c_str());
    tracking = false;

    if (largestAllocation > size + kAllocationSlack)
        fail("load allocated much more than the input holds", size);
    if (status != 0 && status != 1)
        fail("load returned neither 0 nor 1", size);
    if ((status == 1) != canonical(data, size))
        fail("load's result disagrees with the file's layout", size);

    if (status == 1 && le32(data + 4) == le32(data + 40) + 36 && le32(data + 16) == 16) {
        std::string folder = s.outputFolder;
        if (mkdtemp(&folder[0]) == nullptr)
            fail("cannot make a folder for the saved file", size);
        const std::string path = folder + "/out.WAV";
        if (wav.save(path.c_str()) != 1)
            fail("save of a loaded file failed", size);
        std::stringstream bytes;
        bytes << std::ifstream(path, std::ios::binary).rdbuf();
        unlink(path.c_str());
        rmdir(folder.c_str());
        const std::string expected(reinterpret_cast<const char*>(data), 44 + std::size_t(le32(data + 40)));
        if (bytes.str() != expected)
            fail("save did not give back the loaded bytes", size);
    }
    return 0;
}
