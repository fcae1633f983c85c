#include "sample_source.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "failures.h"
#include "files.h"
#include "roundtrip_block.h"
#include "sample_source_digest.h"
#include "wav_bytes.h"
#include "wavdata.h"

namespace {

const std::size_t kHeader = WavData::kHeaderSize;

// Three whole blocks and a short one.
const std::size_t kCount = 3 * kRoundtripBlock + 5000;

std::uint64_t blockStart(std::size_t block)
{
    return static_cast<std::uint64_t>(block) * kRoundtripBlock;
}

unsigned blockLength(std::size_t block)
{
    return static_cast<unsigned>(std::min<std::uint64_t>(kRoundtripBlock, kCount - blockStart(block)));
}

const std::size_t kBlocks = (kCount + kRoundtripBlock - 1) / kRoundtripBlock;

// COW.WAV in a folder of its own, loaded as roundtrip loads it, its
// samples left in the file; the listing goes nowhere.
class LoadedInput : public testing::Test {
protected:
    void SetUp() override
    {
        samples = randomBytes(kCount, 31);
        writeFile(path(), mono8Wav(samples));
    }

    std::string path() const { return dir.file("COW.WAV"); }

    void load(WavData::Samples where = WavData::Samples::leftInFile)
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(wav.load(path().c_str(), where), 1);
        testing::internal::GetCapturedStdout();
    }

    // The file kept open for writing, as a writer that had it before
    // roundtrip opened it: the system then grants no lease.
    void holdOpenForWriting()
    {
        writer = open(path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
    }

    void TearDown() override
    {
        source.reset();
        if (writer >= 0)
            close(writer);
    }

    // Reads every block once, as roundtrip's first pass does.
    void readEveryBlock()
    {
        std::string bytes(kRoundtripBlock, '\0');
        for (std::size_t block = 0; block < kBlocks; ++block) {
            ASSERT_TRUE(source->read(blockStart(block), &bytes[0], blockLength(block))) << "block " << block;
            EXPECT_TRUE(sameBytes(bytes.substr(0, blockLength(block)), samples.substr(blockStart(block), blockLength(block))));
        }
    }

    TempDir dir;
    std::string samples;
    WavData wav;
    std::unique_ptr<SampleSource> source;
    int writer = -1;
};

Failure failureOf(const SampleSource& source)
{
    Failure failure = Failure::count;
    EXPECT_TRUE(source.failed(&failure));
    return failure;
}

// Runs body in a child process, as another process that writes the file.
// A writer that a lease holds waits for the system's break time, 45
// seconds by default: the child is ended long before.
void inAnotherProcess(const std::string& dir, const std::function<bool()>& body)
{
    const ChildResult child = runInChild(dir, [&] {
        alarm(10);
        return body() ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << (child.status == 128 + SIGALRM ? "the writer was held" : "");
}

} // namespace

// In memory or in their file, the samples are those of the file, block
// after block; no failure is met.
TEST_F(LoadedInput, ReadsTheSamplesFromMemoryOrFromTheirFile)
{
    for (const WavData::Samples where : {WavData::Samples::read, WavData::Samples::leftInFile}) {
        SCOPED_TRACE(where == WavData::Samples::read ? "in memory" : "in their file");
        load(where);
        source = std::make_unique<SampleSource>(wav);
        readEveryBlock();
        EXPECT_TRUE(source->unchanged());
        Failure failure;
        EXPECT_FALSE(source->failed(&failure));
        source.reset();
    }
}

// A file cut short before a block is read: the read fails with the line of
// a file that ends early and ENODATA, whether the block was partly there,
// read in two parts, or not at all.
struct EarlyEnd {
    const char* what;
    std::size_t block;
    long long kept; // samples of the block left in the file
};

class EarlyEnds : public LoadedInput, public testing::WithParamInterface<EarlyEnd> {};

TEST_P(EarlyEnds, FailTheReadAsTruncated)
{
    const EarlyEnd& c = GetParam();
    load();
    source = std::make_unique<SampleSource>(wav);
    ASSERT_EQ(truncate(path().c_str(), static_cast<off_t>(kHeader + blockStart(c.block) + c.kept)), 0);
    std::string bytes(kRoundtripBlock, '\0');
    errno = EBADF;
    EXPECT_FALSE(source->read(blockStart(c.block), &bytes[0], blockLength(c.block)));
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(failureOf(*source), Failure::truncated);
}

INSTANTIATE_TEST_SUITE_P(SampleSource, EarlyEnds, testing::Values(
    EarlyEnd{"cut inside the last block", 3, 4000},
    EarlyEnd{"cut inside a whole block", 1, 100},
    EarlyEnd{"cut before the block", 2, 0}),
    RowName());

// The owner of a file, or root, holds a lease on it; a file that a process
// has open for writing or mapped writable has none, and every block is then
// read again to be compared.
TEST_F(LoadedInput, TakesALeaseWhereNoProcessWritesTheFile)
{
    load();
    source = std::make_unique<SampleSource>(wav);
    EXPECT_FALSE(source->checksAgain());
    source.reset();

    holdOpenForWriting();
    source = std::make_unique<SampleSource>(wav);
    EXPECT_TRUE(source->checksAgain());
    source.reset();
    close(writer);
    writer = -1;

    const int fd = open(path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, kHeader, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    close(fd); // the map keeps the file open for writing
    source = std::make_unique<SampleSource>(wav);
    EXPECT_TRUE(source->checksAgain());
    source.reset();
    munmap(map, kHeader);

    source = std::make_unique<SampleSource>(wav);
    EXPECT_FALSE(source->checksAgain()) << "the lease given up was not given again";
    source.reset();

    // A break could not be answered where SIGIO is blocked: no lease.
    sigset_t sigio, before;
    sigemptyset(&sigio);
    sigaddset(&sigio, SIGIO);
    pthread_sigmask(SIG_BLOCK, &sigio, &before);
    source = std::make_unique<SampleSource>(wav);
    EXPECT_TRUE(source->checksAgain());
    source.reset();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// What another process does to a leased file while its samples are read:
// opening it for writing or truncating it breaks the lease, at once, so
// that the writer is not held; reading it, renaming another file over it
// or linking it does not.
struct LeaseCase {
    const char* what;
    std::function<bool(const std::string& path)> act;
    bool breaks;
};

class LeasedFiles : public LoadedInput, public testing::WithParamInterface<LeaseCase> {};

TEST_P(LeasedFiles, AreSeenChangedWhenAProcessOpensThemForWriting)
{
    const LeaseCase& c = GetParam();
    load();
    source = std::make_unique<SampleSource>(wav);
    ASSERT_FALSE(source->checksAgain());
    std::string bytes(kRoundtripBlock, '\0');
    ASSERT_TRUE(source->read(0, &bytes[0], blockLength(0)));
    const std::string file = path();
    inAnotherProcess(dir.path(), [&] { return c.act(file); });
    EXPECT_EQ(source->unchanged(), !c.breaks);
    if (c.breaks) {
        EXPECT_EQ(failureOf(*source), Failure::changed);
    }
}

bool openForWriting(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    return fd >= 0 && close(fd) == 0;
}

bool openForReading(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && close(fd) == 0;
}

bool truncateByName(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && truncate(path.c_str(), st.st_size) == 0;
}

bool renameAnotherOver(const std::string& path)
{
    writeFile(path + ".new", mono8Wav("another"));
    return rename((path + ".new").c_str(), path.c_str()) == 0;
}

bool linkIt(const std::string& path)
{
    return link(path.c_str(), (path + ".link").c_str()) == 0;
}

INSTANTIATE_TEST_SUITE_P(SampleSource, LeasedFiles, testing::Values(
    LeaseCase{"opened for writing, nothing written", openForWriting, true},
    LeaseCase{"truncated to its own size", truncateByName, true},
    LeaseCase{"opened for reading", openForReading, false},
    LeaseCase{"another file renamed over it", renameAnotherOver, false},
    LeaseCase{"linked", linkIt, false}),
    RowName());

// Without a lease, every block read again is compared with what was read
// first: a changed byte anywhere, or a block no longer there, is a change
// of the file; bytes changed and put back before are not.
struct ReadAgainCase {
    const char* what;
    std::size_t block;
    std::function<void(int fd, const std::string& samples)> change;
    bool same;
};

class ReadAgain : public LoadedInput, public testing::WithParamInterface<ReadAgainCase> {};

TEST_P(ReadAgain, ComparesEveryBlockWithItsFirstRead)
{
    const ReadAgainCase& c = GetParam();
    load();
    holdOpenForWriting();
    source = std::make_unique<SampleSource>(wav);
    ASSERT_TRUE(source->checksAgain());
    readEveryBlock();
    c.change(writer, samples);
    std::string bytes(kRoundtripBlock, '\0');
    for (std::size_t block = 0; block < kBlocks; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        errno = 0;
        const bool same = source->readAgain(blockStart(block), &bytes[0], blockLength(block));
        EXPECT_EQ(same, block != c.block || c.same);
        if (!same) {
            EXPECT_EQ(failureOf(*source), Failure::changed);
        }
    }
}

// One byte of sample at, changed through the descriptor.
std::function<void(int, const std::string&)> flipByte(std::size_t at, char mask = 1)
{
    return [at, mask](int fd, const std::string& samples) {
        const char changed = static_cast<char>(samples[at] ^ mask);
        ASSERT_EQ(pwrite(fd, &changed, 1, static_cast<off_t>(kHeader + at)), 1);
    };
}

void flipAndPutBack(int fd, const std::string& samples)
{
    flipByte(kRoundtripBlock + 77)(fd, samples);
    ASSERT_EQ(pwrite(fd, &samples[kRoundtripBlock + 77], 1, static_cast<off_t>(kHeader + kRoundtripBlock + 77)), 1);
}

void cutTheLastBlock(int fd, const std::string&)
{
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kHeader + blockStart(3) + 10)), 0);
}

INSTANTIATE_TEST_SUITE_P(SampleSource, ReadAgain, testing::Values(
    ReadAgainCase{"first byte", 0, flipByte(0), false},
    ReadAgainCase{"high bit in the second half of a block", 1, flipByte(kRoundtripBlock + 40000, '\x80'), false},
    ReadAgainCase{"last byte of a whole block", 2, flipByte(3 * kRoundtripBlock - 1), false},
    ReadAgainCase{"last byte of the short block", 3, flipByte(kCount - 1), false},
    ReadAgainCase{"short block cut", 3, cutTheLastBlock, false},
    ReadAgainCase{"changed and put back", 1, flipAndPutBack, true}),
    RowName());

// Once the samples are read, whatever the lease and the digests say, the
// file's header must still hold the bytes that were listed, and its size
// and modification time be what they were; its change time too, unless its
// count of links moved, as when a file is renamed over it: that leaves the
// file opened whole.
struct StatCase {
    const char* what;
    std::function<void(const std::string& path, int writer, char* map)> change;
    bool unchanged;
};

class UnchangedChecks : public LoadedInput, public testing::WithParamInterface<StatCase> {};

TEST_P(UnchangedChecks, SeeTheHeaderTheSizeAndTheTimes)
{
    const StatCase& c = GetParam();
    // Pages dirtied through a map before the file is opened: the writes
    // that follow through it move no time stamp.
    holdOpenForWriting();
    const std::size_t mapped = kHeader + kCount;
    char* map = static_cast<char*>(mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, writer, 0));
    ASSERT_NE(map, MAP_FAILED);
    volatile char* pages = map;
    for (std::size_t at = 0; at < mapped; at += 4096)
        pages[at] = pages[at];
    usleep(20000);
    load();
    source = std::make_unique<SampleSource>(wav);
    ASSERT_TRUE(source->checksAgain());
    readEveryBlock();
    usleep(20000); // so that a time stamp moved now differs from the one taken
    c.change(path(), writer, map);
    EXPECT_EQ(source->unchanged(), c.unchanged);
    if (!c.unchanged) {
        EXPECT_EQ(failureOf(*source), Failure::changed);
    }
    munmap(map, mapped);
}

void nothing(const std::string&, int, char*) {}

void headerThroughTheMap(const std::string&, int, char* map)
{
    map[24] ^= 1; // Frequence
}

// As cp -p does: the same bytes written again, the modification time put back.
void rewrittenWithItsTimesPutBack(const std::string& path, int writer, char*)
{
    struct stat st;
    ASSERT_EQ(fstat(writer, &st), 0);
    const std::string bytes = readFile(path);
    ASSERT_EQ(pwrite(writer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(writer, times), 0);
}

void touched(const std::string&, int writer, char*)
{
    ASSERT_EQ(futimens(writer, nullptr), 0);
}

void grown(const std::string&, int writer, char*)
{
    struct stat st;
    ASSERT_EQ(fstat(writer, &st), 0);
    ASSERT_EQ(pwrite(writer, "x", 1, st.st_size), 1);
}

void modeChanged(const std::string&, int writer, char*)
{
    ASSERT_EQ(fchmod(writer, 0600), 0);
}

void renamedOver(const std::string& path, int, char*)
{
    ASSERT_TRUE(renameAnotherOver(path));
}

// Its change time moves, but so does its count of links.
void touchedAndRenamedOver(const std::string& path, int writer, char* map)
{
    touched(path, writer, map);
    renamedOver(path, writer, map);
}

void grownWithItsTimesPutBackAndRenamedOver(const std::string& path, int writer, char* map)
{
    struct stat st;
    ASSERT_EQ(fstat(writer, &st), 0);
    grown(path, writer, map);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(writer, times), 0);
    renamedOver(path, writer, map);
}

void linked(const std::string& path, int, char*)
{
    ASSERT_TRUE(linkIt(path));
}

INSTANTIATE_TEST_SUITE_P(SampleSource, UnchangedChecks, testing::Values(
    StatCase{"nothing done", nothing, true},
    StatCase{"a header byte changed through a map", headerThroughTheMap, false},
    StatCase{"rewritten with its times put back", rewrittenWithItsTimesPutBack, false},
    StatCase{"modification time moved", touched, false},
    StatCase{"grown by a byte", grown, false},
    StatCase{"mode changed", modeChanged, false},
    StatCase{"modification time moved, and another file renamed over it", touchedAndRenamedOver, false},
    StatCase{"grown with its times put back, and another file renamed over it",
             grownWithItsTimesPutBackAndRenamedOver, false},
    StatCase{"another file renamed over it", renamedOver, true},
    StatCase{"linked", linked, true}),
    RowName());

// A block's digest changes with any bit of it, and with the key: two
// digesters, as two runs have, give two digests of the same bytes.
TEST(BlockDigest, ChangesWithAnyBitAndWithTheKey)
{
    const BlockDigester digester;
    const std::string block = randomBytes(kRoundtripBlock, 32);
    const BlockDigest whole = digester.of(block.data(), kRoundtripBlock);
    EXPECT_EQ(digester.of(block.data(), kRoundtripBlock), whole);
    for (const std::size_t at : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(32767),
                                 std::size_t(32768), std::size_t(kRoundtripBlock - 1)}) {
        for (const int bit : {0, 7}) {
            std::string changed = block;
            changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
            EXPECT_NE(digester.of(changed.data(), kRoundtripBlock), whole) << "byte " << at << ", bit " << bit;
        }
    }
    for (const unsigned count : {1u, 5u, 1000u, 40000u}) {
        std::string changed = block;
        changed[count - 1] ^= 1;
        EXPECT_NE(digester.of(changed.data(), count), digester.of(block.data(), count)) << count << " bytes";
        changed = block;
        changed[count] ^= 1; // past the end: not part of the block
        EXPECT_EQ(digester.of(changed.data(), count), digester.of(block.data(), count)) << count << " bytes";
    }
    const BlockDigester another;
    EXPECT_NE(another.of(block.data(), kRoundtripBlock), whole);
}
