/*
 * Tests how WAV records are loaded, saved and parsed, by comparing files byte for byte with
 * expected ones and the printed text line for line. Most tests run in a fresh current folder, make
 * their input with the writers of test files, call the record inside a console capture and then
 * look at the status, the text, the samples held and the folder's entries. Open descriptors and
 * heap use are measured around loads to see what a record keeps. Faults during a save are raised
 * in a forked child, as they end the process.
 */
#include "wavdata.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count, declared here as its header is not always installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "failures.h"
#include "files.h"
#include "wav_bytes.h"
#include "wav_format.h"

namespace {

// What loading a mono 8-bit 22400 Hz file of 224000 samples prints.
const char kPurlaListing[] =
    "Load file: \"purla.WAV\"\n"
    "\n"
    "[Bloc de declaration d'un fichier au format WAVE]\n"
    "|\n"
    "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n"
    "|    ->RIFF\n"
    "|\n"
    "| FileSize        (4 octets) : Taille du fichier moins 8 octets\n"
    "|    ->224036\n"
    "|\n"
    "| FileFormatID    (4 octets) : Format = 'WAVE'\n"
    "|    ->WAVE\n"
    "|\n"
    "\n"
    "[Bloc decrivant le format audio]\n"
    "|\n"
    "| FormatBlocID    (4 octets) : Identifiant 'fmt'\n"
    "|    ->fmt \n"
    "|\n"
    "| BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)\n"
    "|    ->16\n"
    "|\n"
    "| AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)\n"
    "|    ->1\n"
    "|\n"
    "| NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)\n"
    "|    ->1\n"
    "|\n"
    "| Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)\n"
    "|    ->22400\n"
    "|\n"
    "| BytePerSec      (4 octets) : Nombre d'octets a lire par seconde\n"
    "|    ->22400\n"
    "|\n"
    "| BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage\n"
    "|    ->1\n"
    "|\n"
    "| BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon\n"
    "|    ->8\n"
    "|\n"
    "[Bloc des donnees]\n"
    "| DataBlocID      (4 octets) : Constante 'data'\n"
    "|    ->data\n"
    "|\n"
    "| DataSize        (4 octets) : Nombre d'octets des donnees\n"
    "|    ->224000\n"
    "|\n"
    "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
    "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]\n"
    "\n"
    "close file\n"
    "file closed\n";

// Sample i is (7i + 3) modulo 256: 3, 10, 17 and so on, with 255 at index 36 and 6 at index 37. As
// 7 is odd, the pattern takes all 256 byte values before it repeats, zero included, so a shifted
// read or one that stops at a zero byte shows up.
std::string rampSamples(std::size_t count)
{
    std::string samples(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<char>(i * 7 + 3);
    return samples;
}

// Gives a new[] buffer to hand to a record. It holds just the bytes, with no zero after them, so
// it must be read by its count.
char* copyOf(const std::string& bytes)
{
    char* buffer = new char[bytes.size()];
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

// Fills a record with the values that go with mono8Wav. The old buffer is cleared before the new
// count and buffer are set, since a clear afterwards would drop the samples just given.
void setMono8(WavData& wav, const std::string& samples)
{
    wav.setAudioFormat(1);
    wav.setNbrChanel(1);
    wav.setFrequency(22400);
    wav.setBytePerBloc(1);
    wav.setBytePerSec(22400);
    wav.setBitsPerSample(8);
    wav.clearData();
    wav.setDatasize(static_cast<unsigned>(samples.size()));
    wav.setData(copyOf(samples));
}

// Overwrites bytes in place, so the length stays the same as long as the replacement ends inside
// the string. The argument is a copy and the caller's string is untouched. A replacement holding
// zero bytes must come as a std::string with its length, as a plain literal would be cut at the
// first zero.
std::string replaceAt(std::string bytes, std::size_t offset, const std::string& with)
{
    return bytes.replace(offset, with.size(), with);
}

// Built from the count and not from a terminator, so zero samples are kept. It needs samples in
// memory: after a load that leaves them in their file, data() is null.
std::string heldSamples(const WavData& wav)
{
    return std::string(wav.data(), wav.datasize());
}

// How many descriptors this process has open.
int openDescriptors()
{
    int open = 0;
    // F_GETFD fails on a number that is not open, so each success counts one descriptor. Numbers
    // from 4096 up are not seen, which does not matter to a comparison of two counts made before
    // and after a call.
    for (int fd = 0; fd < 4096; ++fd)
        open += fcntl(fd, F_GETFD) != -1;
    return open;
}

// What a call printed on standard output and standard error.
struct Console {
    std::string out;
    std::string err;
};

// The capture replaces the process's own standard output and error while the call runs. Captures
// of one stream cannot be nested, so a call must not start another. Descriptor counts are taken
// outside it, as the capture holds descriptors of its own meanwhile.
Console consoleOf(const std::function<void()>& call)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    Console console;
    console.out = testing::internal::GetCapturedStdout();
    console.err = testing::internal::GetCapturedStderr();
    return console;
}

// Each case works in a fresh folder of its own, as the programs do in theirs.
class WavFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The folder to come back to is noted before the move, as the current folder belongs to
        // the whole process and the next test would inherit it.
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        previous = here;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // Runs before the members are destroyed, so the temporary folder is no longer the current one
    // when it is removed.
    void TearDown() override { ASSERT_EQ(chdir(previous.c_str()), 0); }

    TempDir dir;
    std::string previous;
};

} // namespace

TEST(ByteHelpers, FromLittleEndianComposesUpToPos)
{
    struct Case {
        const char* bytes;
        int pos;
        int expected;
    };
    // In the rows with pos 4 and 2 the byte at index pos is zero, so it adds nothing to the value.
    // Four bytes of 0xFF give -1, as the result is signed, and 80 57 gives 0x5780 = 22400. A pos
    // of -1 takes no byte at all and gives 0.
    const Case cases[] = {
        {"\x10\x00\x00\x00\x00", 4, 16},
        {"\xFF\xFF\xFF\xFF\x00", 4, -1},
        {"\x80\x57\x00\x00\x00", 4, 22400},
        {"\x00\x00\x00\x80\x00", 4, static_cast<int>(0x80000000u)},
        {"\x01\x02\x00", 2, 0x0201},
        {"\x7F\x00", -1, 0},
    };
    WavData wav;
    for (const Case& c : cases)
        EXPECT_EQ(wav.fromLittleEndian(c.bytes, c.pos), c.expected) << "pos " << c.pos;
}

TEST(ByteHelpers, ToLittleEndianKeepsLenLowBytes)
{
    WavData wav;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    wav.toLittleEndian(buffer, 22400, 4);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x80\x57\x00\x00", 4));
    // 65537 is 0x10001, so its two low bytes are 01 00 and the higher 01 is lost. The last two
    // bytes of the buffer are still the zeros of the call before, which shows that nothing is
    // written past len.
    wav.toLittleEndian(buffer, 65537, 2);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x01\x00\x00\x00", 4));
    // A length of 0 leaves the buffer as it was, whatever the value.
    wav.toLittleEndian(buffer, 0xFFFFFFFF, 0);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x01\x00\x00\x00", 4));
}

TEST(ByteHelpers, CompComparesLenBytes)
{
    WavData wav;
    // No bytes to compare counts as equal; the two words differ only in their fourth byte, so 3 is
    // still equal and 4 is not.
    EXPECT_TRUE(wav.comp("RIFF", "RIFX", 0));
    EXPECT_TRUE(wav.comp("RIFF", "RIFX", 3));
    EXPECT_FALSE(wav.comp("RIFF", "RIFX", 4));
}

// The bytes read count, and those of the header are kept as read.
TEST_F(WavFiles, ReadFillsPastTheEndWithFF)
{
    writeFile("f", "ab");
    WavData wav;
    WavData::Input in;
    in.fd = open("f", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in.fd, 0);

    // A read of no bytes still returns a buffer, holding just the closing zero, and the caller
    // must delete it.
    char* none = wav.read(&in, 0);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(in.position, 0u);
    delete[] none;

    // The file has two bytes and four are asked for: the buffer gets both, then two 0xFF, then a
    // closing zero. The position moves by the 2 bytes really read, not by 4.
    char* bytes = wav.read(&in, 4);
    EXPECT_EQ(std::string(bytes, 5), std::string("ab\xFF\xFF\x00", 5));
    EXPECT_EQ(in.position, 2u);
    // The kept header has the two bytes read and a zero after them: the 0xFF filler goes to the
    // returned buffer alone.
    EXPECT_EQ(std::string(in.header, 3), std::string("ab\0", 3));
    delete[] bytes;
    close(in.fd);
}

// Every row of the table of failures, and a code that has none.
TEST(ErrorReporter, PrintsOneLinePerCodeAndReturnsTheCode)
{
    WavData wav;
    for (const FailureLine& row : kFailureLines) {
        int returned = 0;
        const Console console = consoleOf([&] { returned = wav.error(row.code, row.line); });
        EXPECT_EQ(returned, row.code);
        EXPECT_EQ(console.err, errorLine(row.failure));
        EXPECT_EQ(console.out, "");
    }
    int returned = 0;
    // The code 5 has no row, so the line carries the number passed in, 10, and the text for an
    // unknown error.
    const Console console = consoleOf([&] { returned = wav.error(5, 10); });
    EXPECT_EQ(returned, 5);
    EXPECT_EQ(console.err, "Erreur wavdata.cpp L10: inconnue\n");
}

// A record that has never had a buffer can be cleared: the pointer stays null and the count of 12
// is not reset.
TEST(WavRecord, ClearDataWithoutBufferKeepsTheCount)
{
    WavData wav;
    wav.setDatasize(12);
    wav.clearData();
    EXPECT_EQ(wav.data(), nullptr);
    EXPECT_EQ(wav.datasize(), 12u);
}

TEST_F(WavFiles, WriterWritesTheCanonicalHeaderAndSamples)
{
    const std::string samples = rampSamples(224000);
    WavData wav;
    setMono8(wav, samples);
    int status = 0;
    const Console console = consoleOf([&] { status = wav.save("purla.WAV"); });
    EXPECT_EQ(status, 1);
    // The 1 on the last line is the audio format and not the status of the save; with a format of
    // 65539 that line reads 65539.
    EXPECT_EQ(console.out, "Save file: \"purla.WAV\"\n\n1\n");
    EXPECT_EQ(console.err, "");

    // Written out by hand so that the writer is not checked against the helper that makes the
    // other test files. The bytes 24 6B 03 00 are 0x36B24 = 224036, which is DataSize 224000 plus
    // 36, and 80 57 00 00 is 22400.
    const std::string header(
        "\x52\x49\x46\x46\x24\x6B\x03\x00\x57\x41\x56\x45\x66\x6D\x74\x20"
        "\x10\x00\x00\x00\x01\x00\x01\x00\x80\x57\x00\x00\x80\x57\x00\x00"
        "\x01\x00\x08\x00\x64\x61\x74\x61\x00\x6B\x03\x00", 44);
    const std::string file = readFile("purla.WAV");
    ASSERT_EQ(file.size(), 224044u);
    EXPECT_TRUE(sameBytes(file.substr(0, 44), header));
    EXPECT_TRUE(sameBytes(file.substr(44), samples));
    // The saved file is the sole entry, so no temporary file is left behind.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"purla.WAV"});
}

// With no samples the file is the 44-byte header alone, and the save still counts as a success.
TEST_F(WavFiles, EmptyRecordGivesA44ByteFile)
{
    WavData wav;
    setMono8(wav, "");
    consoleOf([&] { EXPECT_EQ(wav.save("empty.WAV"), 1); });
    EXPECT_TRUE(sameBytes(readFile("empty.WAV"), mono8Wav("")));
}

// The file keeps 65539 as 3, 0x12345 as 0x2345, 0xFFFF0002 as 2 and 0x10010 as 16. The record
// itself is not cut down, which the printed 65539 shows.
TEST_F(WavFiles, TwoByteFieldsKeepTheirLow16Bits)
{
    WavData wav;
    setMono8(wav, "xy");
    wav.setAudioFormat(65536 + 3);
    wav.setNbrChanel(0x12345);
    wav.setBytePerBloc(0xFFFF0002);
    wav.setBitsPerSample(0x10010);
    const Console console = consoleOf([&] { EXPECT_EQ(wav.save("f.WAV"), 1); });
    EXPECT_EQ(console.out, "Save file: \"f.WAV\"\n\n65539\n");
    EXPECT_TRUE(sameBytes(readFile("f.WAV"), wavBytes(3, 0x2345, 22400, 22400, 2, 16, "xy")));
}

// A save that is refused prints the banner and L260 and writes nothing, not
// even the format line; one whose bytes cannot all be written prints the
// format line, then L290. The older file stays either way.
TEST_F(WavFiles, EachFailureOfTheSaveIsReportedOnce)
{
    writeFile("kept.WAV", "older");
    // /dev/full can be opened, but writes to it fail for lack of space, so this save gets past the
    // opening and fails at the header.
    ASSERT_EQ(symlink("/dev/full", "full.WAV"), 0);
    WavData wav;
    setMono8(wav, "abc");
    int status = 0;
    Console console = consoleOf([&] { status = wav.save("nowhere/out.WAV"); });
    EXPECT_EQ(status, failureLine(Failure::saveOpen).code);
    EXPECT_EQ(console.out, "Save file: \"nowhere/out.WAV\"\n\n");
    EXPECT_EQ(console.err, errorLine(Failure::saveOpen));

    console = consoleOf([&] { status = wav.save("full.WAV"); });
    EXPECT_EQ(status, failureLine(Failure::write).code);
    EXPECT_EQ(console.out, "Save file: \"full.WAV\"\n\n1\n");
    EXPECT_EQ(console.err, errorLine(Failure::write));
    // The link is still there after the failed write, and neither failure leaves another entry in
    // the folder.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"full.WAV", "kept.WAV"}));
}

// FileSize is DataSize + 36 in 32 bits: the largest DataSize it can hold is
// saved (here to /dev/null, from zero pages that take no memory); one more
// is refused before anything is written, not even the header.
TEST_F(WavFiles, DataSizeIsSavedUpToWhatFileSizeCanHold)
{
    // 0xFFFFFFDB + 36 is 0xFFFFFFFF, the largest 32-bit value; one more sample would make the sum
    // wrap to 0.
    const unsigned largest = 0xFFFFFFDBu;
    void* zeros = mmap(nullptr, largest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    writeFile("big.WAV", "older");
    WavData wav;
    setMono8(wav, "");
    // Gives back the buffer that setMono8 allocated, before the pointer is replaced by the
    // mapping.
    wav.clearData();
    wav.setData(static_cast<char*>(zeros));
    wav.setDatasize(largest);
    int status = 0;
    Console console = consoleOf([&] { status = wav.save("/dev/null"); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.err, "");

    // The first count is just past the limit and the second is the largest a count can be, where
    // the sum would wrap to 35.
    for (const unsigned count : {largest + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        wav.setDatasize(count);
        console = consoleOf([&] { status = wav.save("big.WAV"); });
        EXPECT_EQ(status, failureLine(Failure::tooLarge).code);
        EXPECT_EQ(console.out, "Save file: \"big.WAV\"\n\n");
        EXPECT_EQ(console.err, errorLine(Failure::tooLarge));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.WAV"});
        EXPECT_EQ(readFile("big.WAV"), "older");
    }
    // The mapping did not come from new[], so the record must let go of it before it is destroyed,
    // and before the pages are unmapped.
    wav.setData(nullptr);
    munmap(zeros, largest);
}

TEST_F(WavFiles, LoaderListsEveryFieldOfAFileTheWriterMade)
{
    const std::string samples = rampSamples(224000);
    writeFile("purla.WAV", mono8Wav(samples));
    WavData wav;
    int status = 0;
    const Console console = consoleOf([&] { status = wav.load("purla.WAV"); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.out, kPurlaListing);
    EXPECT_EQ(console.err, "");
    EXPECT_TRUE(sameBytes(heldSamples(wav), samples));
    // One zero byte follows the samples, outside datasize, so the buffer is one byte longer than
    // the count.
    EXPECT_EQ(wav.data()[224000], 0);
}

TEST_F(WavFiles, SaveThenLoadGivesBackFieldsAndSamples)
{
    // 3001 samples are not a whole number of the 4-byte blocks set below, and the data still comes
    // back complete: the count is not rounded to blocks.
    const std::string samples = rampSamples(3001);
    WavData saved;
    setMono8(saved, samples);
    saved.setAudioFormat(0x10003);
    saved.setNbrChanel(2);
    // The top bit is set on purpose: the getter gives the value back unsigned, while the listing
    // prints the same 32 bits as signed, -2147483647.
    saved.setFrequency(0x80000001u);
    saved.setBytePerSec(176400);
    saved.setBytePerBloc(4);
    saved.setBitsPerSample(16);
    WavData loaded;
    const Console console = consoleOf([&] {
        EXPECT_EQ(saved.save("f.WAV"), 1);
        EXPECT_EQ(loaded.load("f.WAV"), 1);
    });
    EXPECT_EQ(loaded.getAudioFormat(), 3u);
    EXPECT_EQ(loaded.getNbrChanel(), 2u);
    EXPECT_EQ(loaded.getFrequency(), 0x80000001u);
    EXPECT_EQ(loaded.getBytePerSec(), 176400u);
    EXPECT_EQ(loaded.getBytePerBloc(), 4u);
    EXPECT_EQ(loaded.getBitsPerSample(), 16u);
    EXPECT_TRUE(sameBytes(heldSamples(loaded), samples));
    EXPECT_NE(console.out.find("| Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)\n"
                               "|    ->-2147483647\n"),
              std::string::npos);
}

// The two files differ in length, 5 and 7 samples, so both the buffer and the count must come from
// the second load.
TEST_F(WavFiles, LoadingTwiceReplacesTheSamples)
{
    writeFile("a.WAV", mono8Wav("first"));
    writeFile("b.WAV", mono8Wav("second!"));
    WavData wav;
    consoleOf([&] {
        wav.load("a.WAV");
        wav.load("b.WAV");
    });
    EXPECT_EQ(heldSamples(wav), "second!");
}

// Even with no samples the buffer is not null: it holds just the closing zero, so a caller can
// read data()[0].
TEST_F(WavFiles, ZeroDataSizeHoldsAOneByteBuffer)
{
    writeFile("f.WAV", mono8Wav(""));
    WavData wav;
    consoleOf([&] { EXPECT_EQ(wav.load("f.WAV"), 1); });
    EXPECT_EQ(wav.datasize(), 0u);
    ASSERT_NE(wav.data(), nullptr);
    EXPECT_EQ(wav.data()[0], 0);
}

TEST_F(WavFiles, OddFieldValuesAreListedAndStoredAsRead)
{
    // A FileSize of 0xFFFFFFFF does not fit the file's real length. It is listed as the signed
    // value -1 and does not make the load fail.
    std::string bytes = replaceAt(mono8Wav("abcd"), 4, "\xFF\xFF\xFF\xFF");
    // The six bytes cover BlocSize at offset 16 and AudioFormat at offset 20, giving 18 and 7.
    // Their length is passed because they hold zeros. A BlocSize other than the expected 16 is
    // listed and accepted.
    bytes = replaceAt(bytes, 16, std::string("\x12\x00\x00\x00\x07\x00", 6));
    writeFile("f.WAV", bytes);
    WavData wav;
    const Console console = consoleOf([&] { EXPECT_EQ(wav.load("f.WAV"), 1); });
    EXPECT_EQ(wav.getAudioFormat(), 7u);
    EXPECT_NE(console.out.find("moins 8 octets\n|    ->-1\n"), std::string::npos);
    EXPECT_NE(console.out.find("(attendue: 16)\n|    ->18\n"), std::string::npos);
}

TEST_F(WavFiles, MissingFileIsReportedAndChangesNothing)
{
    // A folder can be opened for reading on POSIX systems, so the loader has to refuse it after
    // the opening and close its descriptor again.
    ASSERT_EQ(mkdir("folder.WAV", 0755), 0);
    for (const char* name : {"COW.WAV", "folder.WAV"}) {
        SCOPED_TRACE(name);
        WavData wav;
        // 77 is a mark: if it is still there after the load, the failed load has not touched the
        // record.
        wav.setDatasize(77);
        const int before = openDescriptors();
        int status = 0;
        const Console console = consoleOf([&] { status = wav.load(name); });
        EXPECT_EQ(openDescriptors(), before) << "the folder was left open";
        EXPECT_EQ(status, failureLine(Failure::loadOpen).code);
        EXPECT_EQ(wav.datasize(), 77u);
        EXPECT_EQ(wav.data(), nullptr);
        EXPECT_EQ(console.out, "Load file: \"" + std::string(name) + "\"\n\n");
        EXPECT_EQ(console.err, errorLine(Failure::loadOpen));
    }
}

// The load takes DataSize samples and stops, and what follows them is neither kept nor reported as
// an error.
TEST_F(WavFiles, LoaderIgnoresBytesAfterTheData)
{
    writeFile("f.WAV", mono8Wav("samples") + "LIST\x04\x00\x00\x00info");
    WavData wav;
    const Console console = consoleOf([&] { EXPECT_EQ(wav.load("f.WAV"), 1); });
    EXPECT_EQ(heldSamples(wav), "samples");
    EXPECT_EQ(console.err, "");
    const std::string end = "\n\nclose file\nfile closed\n";
    EXPECT_EQ(lastChars(console.out, end.size()), end);
}

// Broken files: each is listed up to the field that fails, which is shown
// with the bytes found; the load reports one error and returns 0, keeping
// the samples held before.
struct BrokenFile {
    const char* what;
    // The whole content of the file, mostly a good file with a field replaced or its end cut off.
    std::string bytes;
    // Compared with the end of what the load prints, so a single character printed after the
    // failing field breaks the match.
    std::string listingEnd;
    Failure failure;
};

// WavFiles is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in Test a second time.
class BrokenFiles : public WavFiles, public testing::WithParamInterface<BrokenFile> {};


// Each broken file is loaded in both modes, as the checks must not depend on whether the samples
// are to be read.
TEST_P(BrokenFiles, AreReportedOnce)
{
    const BrokenFile& c = GetParam();
    writeFile("f.WAV", c.bytes);
    for (const WavData::Samples where : {WavData::Samples::read, WavData::Samples::leftInFile}) {
        SCOPED_TRACE(where == WavData::Samples::read ? "read" : "left in their file");
        WavData wav;
        wav.clearData();
        wav.setDatasize(2);
        // The earlier samples that must survive the failed load. There is no zero after them,
        // hence the comparison over two characters.
        wav.setData(new char[2]{'o', 'k'});
        const int before = openDescriptors();
        // Starts at the value of a successful load, so the 0 expected below can only come from the
        // call.
        int status = 1;
        const Console console = consoleOf([&] { status = wav.load("f.WAV", where); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(wav.data(), 2), "ok");
        EXPECT_EQ(console.err, errorLine(c.failure));
        EXPECT_EQ(lastChars(console.out, c.listingEnd.size()), c.listingEnd);
        // The lines that end a successful listing must be missing, since the load stops at the
        // field that fails.
        EXPECT_EQ(console.out.find("close file"), std::string::npos);
        EXPECT_EQ(console.out.find("Data[]"), std::string::npos);
        EXPECT_EQ(openDescriptors(), before) << "the load left its file open";
    }
}

const std::string kGood = mono8Wav("samples");

// The good file has 51 bytes, 44 of header and 7 samples, with signatures at offsets 0, 8, 12 and
// 36. Missing bytes read as 0xFF: a file cut at 30 fails at the data signature, because the
// numbers before it are not checked, and one cut at 40 gets a DataSize listed as -1. Cut at 48, it
// holds 4 of its 7 samples.
INSTANTIATE_TEST_SUITE_P(WavLoader, BrokenFiles, testing::Values(
    BrokenFile{"RIFX signature", replaceAt(kGood, 0, "RIFX"),
               "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n|    ->RIFX\n|\n", Failure::signature},
    BrokenFile{"WAVE signature", replaceAt(kGood, 8, "AVI "),
               "| FileFormatID    (4 octets) : Format = 'WAVE'\n|    ->AVI \n|\n", Failure::signature},
    BrokenFile{"fmt signature", replaceAt(kGood, 12, "JUNK"),
               "| FormatBlocID    (4 octets) : Identifiant 'fmt'\n|    ->JUNK\n|\n", Failure::signature},
    BrokenFile{"data signature", replaceAt(kGood, 36, "LIST"),
               "| DataBlocID      (4 octets) : Constante 'data'\n|    ->LIST\n|\n", Failure::signature},
    BrokenFile{"empty file", "",
               "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n|    ->\xFF\xFF\xFF\xFF\n|\n", Failure::signature},
    BrokenFile{"cut inside the header", kGood.substr(0, 30),
               "| DataBlocID      (4 octets) : Constante 'data'\n|    ->\xFF\xFF\xFF\xFF\n|\n", Failure::signature},
    BrokenFile{"cut after the data signature", kGood.substr(0, 40),
               "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->-1\n|\n", Failure::truncated},
    BrokenFile{"cut inside the samples", kGood.substr(0, 48),
               "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->7\n|\n", Failure::truncated},
    BrokenFile{"DataSize far past the end", replaceAt(kGood + std::string(9, 'x'), 40, "\xFF\xFF\xFF\xFF"),
               "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->-1\n|\n", Failure::truncated}),
    RowName());

// A pipe cannot tell its size: the samples are read as they come, and a
// pipe that ends early is reported as truncated all the same.
TEST_F(WavFiles, LoaderReadsFromAPipe)
{
    // Far more than a pipe usually holds, so the writer has to wait for the loader, which gets the
    // samples in pieces.
    const std::string samples = rampSamples(3000000);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole file" : "cut inside the samples");
        const std::string bytes = whole ? mono8Wav(samples) : mono8Wav(samples).substr(0, 2000000);
        // In the second round the name still belongs to the first pipe, and mkfifo fails on a name
        // that exists. In the first round there is nothing to remove, and the failure is ignored.
        unlink("pipe.WAV");
        ASSERT_EQ(mkfifo("pipe.WAV", 0600), 0);
        // Opening a pipe waits for its other end, so the writer needs its own thread; in one
        // thread the test would wait for itself.
        std::thread writer([&] { writeFile("pipe.WAV", bytes); });
        WavData wav;
        int status = -9;
        const Console console = consoleOf([&] { status = wav.load("pipe.WAV"); });
        // The thread uses bytes by reference, so it must be over before the round ends and the
        // string goes.
        writer.join();
        EXPECT_EQ(status, whole ? 1 : 0);
        EXPECT_EQ(console.err, whole ? "" : errorLine(Failure::truncated));
        if (whole)
            EXPECT_TRUE(sameBytes(heldSamples(wav), samples));
        else
            EXPECT_EQ(wav.data(), nullptr);
    }
}

namespace {

// Bytes the allocator hands out at this moment, small blocks and mapped ones.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer brings its own allocator, so the C library's figures would not count these
    // blocks.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped one by one and counted in hblkhd, not in uordblks; without the
    // second term a buffer of a megabyte could go unnoticed.
    return info.uordblks + info.hblkhd;
#endif
}

// The record gives -1 when it has no file, which counts as not open. A number that was closed and
// then taken by a later open counts as open.
bool isOpen(int fd)
{
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

} // namespace

// Samples read into memory are the record's own, with a zero after them,
// whether or not they end on a page's end. Samples left in a regular file
// are not read: the record holds the file open, where its samples start and
// what it was when opened; the listing is the same.
struct HeldInput {
    const char* what;
    std::size_t count;
    const char* after; // bytes after the samples
};

class HeldInputs : public WavFiles, public testing::WithParamInterface<HeldInput> {};

// One record goes through both ways of loading in turn, so the second half also shows that samples
// read before are let go once the new ones stay in their file.
TEST_P(HeldInputs, HoldTheSamplesInMemoryOrInTheirFile)
{
    const HeldInput& c = GetParam();
    const std::string samples = rampSamples(c.count);
    const std::string bytes = mono8Wav(samples) + c.after;
    writeFile("f.WAV", bytes);
    WavData wav;
    const int before = openDescriptors();
    const Console read = consoleOf([&] { EXPECT_EQ(wav.load("f.WAV"), 1); });
    EXPECT_EQ(openDescriptors(), before) << "samples read leave their file open";
    EXPECT_TRUE(sameBytes(heldSamples(wav), samples));
    // With 4052 samples the file fills 4096 bytes exactly, so this zero cannot come from the
    // padding of the file's last page.
    EXPECT_EQ(wav.data()[c.count], 0);
    EXPECT_EQ(wav.sampleFile().fd, -1);
    // The samples are the record's own: writing them leaves the file be.
    wav.data()[0] ^= 1;
    EXPECT_TRUE(sameBytes(readFile("f.WAV"), bytes));

    const Console left = consoleOf([&] { EXPECT_EQ(wav.load("f.WAV", WavData::Samples::leftInFile), 1); });
    // The listing is the same text in both modes, so what is printed does not tell where the
    // samples are.
    EXPECT_EQ(left.out, read.out);
    EXPECT_EQ(wav.data(), nullptr);
    EXPECT_EQ(wav.datasize(), c.count);
    const WavData::SampleFile& file = wav.sampleFile();
    ASSERT_TRUE(isOpen(file.fd));
    EXPECT_EQ(file.offset, 44u);
    struct stat st;
    ASSERT_EQ(stat("f.WAV", &st), 0);
    // The same inode, and a size that counts the bytes after the samples too: the record describes
    // the whole file as it was opened, not just its data.
    EXPECT_EQ(file.opened.st_ino, st.st_ino);
    EXPECT_EQ(file.opened.st_size, static_cast<off_t>(bytes.size()));
    std::string got(c.count, '\0');
    // pread names its own offset, so this check does not depend on where the load left the
    // descriptor, nor does it move it.
    EXPECT_EQ(pread(file.fd, &got[0], c.count, 44), static_cast<ssize_t>(c.count));
    EXPECT_TRUE(sameBytes(got, samples));
}

// With the 44 bytes of header, 4051, 4052 and 4053 samples end the data at 4095, 4096 and 4097
// bytes, on either side of a 4096-byte page.
INSTANTIATE_TEST_SUITE_P(WavLoader, HeldInputs, testing::Values(
    HeldInput{"ending a byte before a page", 4051, ""},
    HeldInput{"ending on a page", 4052, ""},
    HeldInput{"ending a byte after a page", 4053, ""},
    HeldInput{"followed by a block", 4052, "LIST"},
    HeldInput{"many pages", 300000, ""},
    HeldInput{"one sample", 1, "tail"}),
    RowName());

// What a load holds it gives back on clearData, and on a second load, which
// keeps only its own: the buffer of samples read, the file of samples left
// in it, which are never read.
TEST_F(WavFiles, LoadsGiveBackWhatTheyHeld)
{
    // The slack allows for small allocations that are not samples. It must stay well under the
    // difference of the sizes: 300000 + 65536 is 365536, far below the 1048576 that would show the
    // first buffer still held.
    const std::size_t big = 1 << 20, small = 300000, slack = 64 << 10;
    writeFile("big.WAV", mono8Wav(rampSamples(big)));
    writeFile("small.WAV", mono8Wav(rampSamples(small)));
    // One capture covers both blocks and its text is fetched at the end, so the strings it returns
    // are not allocated between two measurements.
    testing::internal::CaptureStdout();
    {
        WavData wav;
        // Measured once the record exists, so the differences below come from the loads.
        const std::size_t before = heapInUse();
        EXPECT_EQ(wav.load("big.WAV"), 1);
        EXPECT_GE(heapInUse(), before + big);
        EXPECT_EQ(wav.load("small.WAV"), 1);
        EXPECT_LE(heapInUse(), before + small + slack) << "the first samples are still held";
        EXPECT_GE(heapInUse(), before + small);
        wav.clearData();
        EXPECT_EQ(wav.data(), nullptr);
        EXPECT_LE(heapInUse(), before + slack);
    }
    {
        // Now the order is left in file, left in file, read, left in file, so each change from one
        // way to the other is passed through once.
        WavData wav;
        const std::size_t before = heapInUse();
        EXPECT_EQ(wav.load("big.WAV", WavData::Samples::leftInFile), 1);
        EXPECT_LE(heapInUse(), before + slack) << "the samples were read";
        // The number is copied, since sampleFile() will describe the next file after the next
        // load.
        const int first = wav.sampleFile().fd;
        EXPECT_TRUE(isOpen(first));
        EXPECT_EQ(wav.load("small.WAV", WavData::Samples::leftInFile), 1);
        const int second = wav.sampleFile().fd;
        EXPECT_FALSE(isOpen(first)) << "the first file is still open";
        EXPECT_TRUE(isOpen(second));
        EXPECT_EQ(wav.load("big.WAV"), 1);
        EXPECT_FALSE(isOpen(second)) << "samples read do not give back the file";
        EXPECT_EQ(wav.sampleFile().fd, -1);
        EXPECT_EQ(wav.load("small.WAV", WavData::Samples::leftInFile), 1);
        EXPECT_LE(heapInUse(), before + slack) << "samples left in their file do not give back the buffer";
        wav.clearData();
        EXPECT_EQ(wav.sampleFile().fd, -1);
    }
    testing::internal::GetCapturedStdout();
}

// Left in their file or not, samples that the file does not hold are
// reported as read ones are, and the record keeps what it held; a pipe's
// are read into memory all the same.
TEST_F(WavFiles, SamplesLeftInTheirFileAreCheckedAsReadOnes)
{
    writeFile("held.WAV", mono8Wav("held"));
    // The header announces 7 samples and the 48 bytes hold 4.
    writeFile("cut.WAV", mono8Wav("samples").substr(0, 48));
    WavData wav;
    consoleOf([&] { EXPECT_EQ(wav.load("held.WAV", WavData::Samples::leftInFile), 1); });
    const int held = wav.sampleFile().fd;
    const Console cut = consoleOf([&] { EXPECT_EQ(wav.load("cut.WAV", WavData::Samples::leftInFile), 0); });
    EXPECT_EQ(cut.err, errorLine(Failure::truncated));
    // A fresh record that reads the same file prints the same listing, so both ways stop at the
    // same field.
    EXPECT_EQ(cut.out, consoleOf([&] { WavData().load("cut.WAV"); }).out);
    // The failed load left the earlier file in place: the same descriptor, still open.
    EXPECT_EQ(wav.sampleFile().fd, held);
    EXPECT_TRUE(isOpen(held));

    ASSERT_EQ(mkfifo("pipe.WAV", 0600), 0);
    std::thread writer([] { writeFile("pipe.WAV", mono8Wav("piped")); });
    // A pipe's samples cannot be fetched again later, so the request to leave them is not followed
    // and they go into memory.
    consoleOf([&] { EXPECT_EQ(wav.load("pipe.WAV", WavData::Samples::leftInFile), 1); });
    writer.join();
    EXPECT_EQ(heldSamples(wav), "piped");
    EXPECT_EQ(wav.sampleFile().fd, -1);
    // The load from the pipe succeeded, and so this time the file held before is closed.
    EXPECT_FALSE(isOpen(held));
}

// A save whose samples come from the caller's writer, written after the
// header of the record: a writer that fails, or a header that could not be
// written, fails the save as any write does, and the older file stays.
struct SampleWriterCase {
    const char* what;
    // The file to save to: out.WAV holds an older file, and full.WAV is a link to /dev/full.
    const char* name;
    bool fails;  // the writer fails halfway
    bool called; // the writer is asked for samples
    // What save returns: 1 for a success, -4 for a write that failed.
    int status;
};

class SampleWriters : public WavFiles, public testing::WithParamInterface<SampleWriterCase> {};

TEST_P(SampleWriters, SaveTheSamplesAsTheRecordsOwn)
{
    const SampleWriterCase& c = GetParam();
    const std::string samples = rampSamples(50000);
    // The record's own samples in reverse order: the file then tells whether its data came from
    // the writer or from the record, while the count in the header, 50000, suits both.
    const std::string made(samples.rbegin(), samples.rend());
    writeFile("out.WAV", mono8Wav("older"));
    ASSERT_EQ(symlink("/dev/full", "full.WAV"), 0);
    WavData wav;
    setMono8(wav, samples);
    bool called = false;
    int status = 0;
    const Console console = consoleOf([&] {
        status = wav.save(c.name, [&](int fd) -> std::optional<Failure> {
            called = true;
            // The failing writer puts down 25000 of the 50000 bytes before it reports the failure,
            // so there is half a file to throw away.
            const unsigned count = static_cast<unsigned>(c.fails ? made.size() / 2 : made.size());
            // An empty optional tells the save that the samples are complete; a Failure makes it
            // end with that failure's code.
            if (wav.write(fd, made.data(), count) && !c.fails)
                return std::nullopt;
            return Failure::write;
        });
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(called, c.called);
    // The format line is printed in all three cases, even where the header cannot be written.
    EXPECT_EQ(console.out, "Save file: \"" + std::string(c.name) + "\"\n\n1\n");
    EXPECT_EQ(console.err, c.status == 1 ? "" : errorLine(Failure::write));
    // Checked in the third case too, where the save went to the other name and out.WAV must still
    // be the older file.
    EXPECT_TRUE(sameBytes(readFile("out.WAV"), mono8Wav(c.status == 1 ? made : "older")));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"full.WAV", "out.WAV"}));
}

INSTANTIATE_TEST_SUITE_P(WavWriter, SampleWriters, testing::Values(
    SampleWriterCase{"complete", "out.WAV", false, true, 1},
    SampleWriterCase{"writer failing halfway", "out.WAV", true, true, -4},
    SampleWriterCase{"header cut short", "full.WAV", false, false, -4}),
    RowName());

namespace {

// Faults as the processor raises them, in the thread that runs the code.
void busError()
{
    // The file is empty, so the mapping succeeds but no byte of the page lies within the file, and
    // reading it raises SIGBUS. The read is volatile so that it is not dropped as unused.
    const int fd = memfd_create("empty", 0);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    if (page != MAP_FAILED)
        static_cast<void>(*static_cast<volatile char*>(page)); // past the end of the file
}

void segmentationFault()
{
    // The page exists but allows no access, so reading it raises SIGSEGV. Were the mapping to
    // fail, the function would return, the save would finish and the expected status would not
    // match.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED)
        static_cast<void>(*static_cast<volatile char*>(page));
}

void illegalInstruction()
{
    // On x86 this becomes an invalid instruction, which raises SIGILL.
    __builtin_trap();
}

void divisionByZero()
{
#if defined(__x86_64__)
    // Divides 1 by a register set to zero. It is written in assembly because a division by zero in
    // C++ is undefined and could be removed or changed. cltd extends eax into edx, as idivl
    // divides the pair.
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#else
    // Other processors may give a result for a division by zero instead of a fault, so here the
    // signal is raised by a call.
    raise(SIGFPE);
#endif
}

} // namespace

// A fault in the middle of a save removes its temporary file, whether the
// program inherited the fault's signal at its default action, ignored or
// blocked, and then ends it as the system would; the older file stays. An
// ignored fault signal that a process sends stays ignored.
struct FaultInASave {
    const char* what;
    int sig;
    void (*fault)(); // null: the signal is sent with kill
    // Kept as a plain pointer and cast back to a handler type in the child, just before it is
    // given to signal.
    void* inherited;  // SIG_DFL or SIG_IGN
    // The child's exit status: 128 plus the signal that ended it, or 0 when the save went through.
    int status;
    bool blocked = false; // the signal inherited blocked too
};

class FaultsInASave : public WavFiles, public testing::WithParamInterface<FaultInASave> {};

TEST_P(FaultsInASave, RemoveTheTemporaryFile)
{
    const FaultInASave& c = GetParam();
    writeFile("out.WAV", mono8Wav("older"));
    // The fault ends the process, so it happens in a child while the test looks at the folder
    // afterwards.
    const ChildResult child = runInChild(dir.path(), [&] {
        // Action and mask are set before the save starts, as if the program had been started with
        // them.
        signal(c.sig, reinterpret_cast<sighandler_t>(c.inherited));
        if (c.blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, c.sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
        }
        WavData wav;
        setMono8(wav, "samples");
        // The fault comes between the two halves of the samples, when the temporary file already
        // holds the header and three of the seven bytes.
        const int status = wav.save("out.WAV", [&](int fd) -> std::optional<Failure> {
            if (!wav.write(fd, "sam", 3))
                return Failure::write;
            if (c.fault != nullptr)
                c.fault();
            else
                kill(getpid(), c.sig);
            // Reached when a sent signal is ignored. A fault raised by the processor does not get
            // here, even if its signal is ignored or blocked, as the system then ends the process.
            if (!wav.write(fd, "ples", 4))
                return Failure::write;
            return std::nullopt;
        });
        // Turns the save's 1 for success into the exit status 0, which the rows with an ignored
        // signal sent by kill expect.
        return status == 1 ? 0 : 1;
    });
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
    // The new samples are in place if the save was left to finish; otherwise the file still has
    // its earlier content.
    EXPECT_EQ(readFile("out.WAV"), mono8Wav(c.status == 0 ? "samples" : "older"));
}

void* const kDefault = reinterpret_cast<void*>(SIG_DFL);
void* const kIgnored = reinterpret_cast<void*>(SIG_IGN);

// The ignored rows come in two sorts. Raised by the processor, an ignored signal still ends the
// child with 128 plus its number; sent with kill, it is dropped and the child ends with 0.
INSTANTIATE_TEST_SUITE_P(WavWriter, FaultsInASave, testing::Values(
    FaultInASave{"SIGBUS", SIGBUS, busError, kDefault, 128 + SIGBUS},
    FaultInASave{"SIGBUS ignored", SIGBUS, busError, kIgnored, 128 + SIGBUS},
    FaultInASave{"SIGSEGV", SIGSEGV, segmentationFault, kDefault, 128 + SIGSEGV},
    FaultInASave{"SIGSEGV ignored", SIGSEGV, segmentationFault, kIgnored, 128 + SIGSEGV},
    FaultInASave{"SIGILL", SIGILL, illegalInstruction, kDefault, 128 + SIGILL},
    FaultInASave{"SIGILL ignored", SIGILL, illegalInstruction, kIgnored, 128 + SIGILL},
    FaultInASave{"SIGFPE", SIGFPE, divisionByZero, kDefault, 128 + SIGFPE},
    FaultInASave{"SIGFPE ignored", SIGFPE, divisionByZero, kIgnored, 128 + SIGFPE},
    FaultInASave{"SIGSEGV blocked", SIGSEGV, segmentationFault, kDefault, 128 + SIGSEGV, true},
    FaultInASave{"SIGBUS ignored and blocked", SIGBUS, busError, kIgnored, 128 + SIGBUS, true},
    FaultInASave{"SIGBUS sent", SIGBUS, nullptr, kDefault, 128 + SIGBUS},
    FaultInASave{"SIGBUS ignored and sent", SIGBUS, nullptr, kIgnored, 0},
    FaultInASave{"SIGSEGV ignored and sent", SIGSEGV, nullptr, kIgnored, 0}),
    RowName());

// The parse takes bytes, reads and prints nothing, and says how far the
// header is right: every field up to the first wrong signature, which
// counts; then whether the file holds the samples, where its size is known.
struct ParseCase {
    const char* what;
    // The bytes handed to the parse, which can be fewer than the file has: one row gives 44 bytes
    // of a 51-byte file.
    std::string bytes;
    std::optional<std::uint64_t> fileSize; // the bytes' own size when they are the whole file
    // How many fields were gone through, a wrong signature included, out of 13: a bad first
    // signature gives 1 and a bad data signature 12.
    std::size_t parsed;
    std::optional<Failure> failure;
};

class HeaderParse : public testing::TestWithParam<ParseCase> {};

TEST_P(HeaderParse, SaysHowFarTheHeaderIsRight)
{
    const ParseCase& c = GetParam();
    WavHeader header;
    const Console console = consoleOf([&] { header = parseWavHeader(c.bytes.data(), c.bytes.size(), c.fileSize); });
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(header.parsed, c.parsed);
    EXPECT_EQ(header.failure(), c.failure);
    // A wrong field is named for a bad signature alone. A truncated file has 13 good fields, and
    // what is missing is samples.
    EXPECT_EQ(header.wrongField.has_value(), c.failure == Failure::signature);
    // Each field parsed holds the bytes at its place, 0xFF past the end.
    for (std::size_t i = 0; i < header.parsed; ++i) {
        const WavField& field = kWavFields[i];
        std::string expected;
        for (unsigned at = field.offset; at < field.offset + field.size; ++at)
            expected += at < c.bytes.size() ? c.bytes[at] : '\xFF';
        EXPECT_EQ(std::string(header.fields[i].bytes, field.size), expected) << field.label;
        // A zero follows the field's own bytes, so a four-letter signature can be printed as a
        // string.
        EXPECT_EQ(header.fields[i].bytes[field.size], '\0');
        unsigned value = 0;
        // Goes from the last byte down to the first, as the first is the lowest: 80 57 00 00 gives
        // 0, 0, 0x57 and then 0x5780 = 22400. The test before the decrement lets the unsigned
        // index stop at 0.
        for (unsigned at = field.size; at-- > 0;)
            value = value << 8 | static_cast<unsigned char>(expected[at]);
        EXPECT_EQ(header.fields[i].value, value) << field.label;
    }
}

// Changes DataSize alone, at offsets 40 to 43 with the lowest byte first. FileSize and the samples
// stay as they were, so the header can announce more than the file holds.
std::string sizedWav(const std::string& samples, unsigned dataSize)
{
    std::string bytes = mono8Wav(samples);
    for (int i = 0; i < 4; ++i)
        bytes[40 + i] = static_cast<char>(dataSize >> (8 * i));
    return bytes;
}

const std::string kFine = mono8Wav("samples");

// The good file has 51 bytes. The 26-byte description block gets two more bytes at offset 36,
// which push the data signature to 38, so the twelfth field is wrong; BlocSize changed alone does
// no harm. With an unknown size, or with 51 given for a file of which just the header is passed,
// 44 bytes are enough. One sample short, 50 bytes against 51, is truncated.
INSTANTIATE_TEST_SUITE_P(WavFormat, HeaderParse, testing::Values(
    ParseCase{"a whole file", kFine, kFine.size(), 13, std::nullopt},
    ParseCase{"bytes after the samples", kFine + "LIST", kFine.size() + 4, 13, std::nullopt},
    ParseCase{"a header alone, the file's size unknown", kFine.substr(0, 44), std::nullopt, 13, std::nullopt},
    ParseCase{"no samples", mono8Wav(""), 44, 13, std::nullopt},
    ParseCase{"RIFX", replaceAt(kFine, 0, "RIFX"), kFine.size(), 1, Failure::signature},
    ParseCase{"AVI", replaceAt(kFine, 8, "AVI "), kFine.size(), 3, Failure::signature},
    ParseCase{"a block before fmt", replaceAt(kFine, 12, "LIST"), kFine.size(), 4, Failure::signature},
    ParseCase{"a description block of 26 bytes",
              replaceAt(kFine, 16, "\x12").insert(36, std::string(2, '\0')), kFine.size() + 2, 12, Failure::signature},
    ParseCase{"BlocSize alone wrong", replaceAt(kFine, 16, "\x12"), kFine.size(), 13, std::nullopt},
    ParseCase{"data misplaced", replaceAt(kFine, 36, "atad"), kFine.size(), 12, Failure::signature},
    ParseCase{"nothing", "", 0, 1, Failure::signature},
    ParseCase{"cut inside the header", kFine.substr(0, 30), 30, 12, Failure::signature},
    ParseCase{"cut after the data signature", kFine.substr(0, 40), 40, 13, Failure::truncated},
    ParseCase{"one sample short", kFine.substr(0, kFine.size() - 1), kFine.size() - 1, 13, Failure::truncated},
    ParseCase{"DataSize past any file", sizedWav("abc", 0xFFFFFFFFu), 47, 13, Failure::truncated},
    ParseCase{"the header of a longer file", kFine.substr(0, 44), kFine.size(), 13, std::nullopt}),
    RowName());
