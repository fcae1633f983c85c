#include "wavdata.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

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

std::string rampSamples(std::size_t count)
{
    std::string samples(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<char>(i * 7 + 3);
    return samples;
}

char* copyOf(const std::string& bytes)
{
    char* buffer = new char[bytes.size()];
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
}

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

std::string replaceAt(std::string bytes, std::size_t offset, const std::string& with)
{
    return bytes.replace(offset, with.size(), with);
}

std::string heldSamples(const WavData& wav)
{
    return std::string(wav.data(), wav.datasize());
}

// Saves a mono 8-bit 22400 Hz record of samples as name, in a child working
// in dir that starts as the programs do; the child's status is what save
// returned.
ChildResult saveInChild(const std::string& dir, const std::string& name, const std::string& samples,
                        ChildOptions options = {})
{
    ChildResult child = runInChild(dir, [&] {
        startProgram();
        WavData wav;
        setMono8(wav, samples);
        return wav.save(name.c_str()) & 0xFF;
    }, options);
    child.status = static_cast<signed char>(child.status);
    return child;
}

} // namespace

TEST(ByteHelpers, FromLittleEndianComposesUpToPos)
{
    struct Case {
        const char* bytes;
        int pos;
        int expected;
    };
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
    wav.toLittleEndian(buffer, 65537, 2);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x01\x00\x00\x00", 4));
    wav.toLittleEndian(buffer, 0xFFFFFFFF, 0);
    EXPECT_EQ(std::string(buffer, 4), std::string("\x01\x00\x00\x00", 4));
}

TEST(ByteHelpers, CompComparesLenBytes)
{
    WavData wav;
    EXPECT_TRUE(wav.comp("RIFF", "RIFX", 0));
    EXPECT_TRUE(wav.comp("RIFF", "RIFX", 3));
    EXPECT_FALSE(wav.comp("RIFF", "RIFX", 4));
}

TEST(ByteHelpers, ReadFillsPastTheEndWithFF)
{
    TempDir dir;
    writeFile(dir.file("f"), "ab");
    WavData wav;
    std::ifstream in(dir.file("f"), std::ios::binary);

    char* none = wav.read(&in, 0);
    EXPECT_EQ(none[0], 0);
    delete[] none;

    char* bytes = wav.read(&in, 4);
    EXPECT_EQ(std::string(bytes, 5), std::string("ab\xFF\xFF\x00", 5));
    delete[] bytes;
}

TEST(ErrorReporter, PrintsOneLinePerCodeAndReturnsTheCode)
{
    struct Case {
        int code;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {-1, 194, kLoadOpenError},
        {-2, 88, kSignatureError},
        {-3, 160, kTruncatedError},
        {-4, 290, kWriteError},
        {5, 10, "Erreur wavdata.cpp L10: inconnue\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const ChildResult child = runInChild(dir.path(), [&] {
            WavData wav;
            return wav.error(c.code, c.line) & 0xFF;
        });
        EXPECT_EQ(child.status, c.code & 0xFF);
        EXPECT_EQ(child.err, c.expected);
        EXPECT_EQ(child.out, "");
    }
}

TEST(WavRecord, ClearDataWithoutBufferKeepsTheCount)
{
    WavData wav;
    wav.setDatasize(12);
    wav.clearData();
    EXPECT_EQ(wav.data(), nullptr);
    EXPECT_EQ(wav.datasize(), 12u);
}

TEST(WavWriter, WritesTheCanonicalHeaderAndSamples)
{
    TempDir dir;
    const std::string samples = rampSamples(224000);
    const ChildResult child = saveInChild(dir.path(), "purla.WAV", samples);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "Save file: \"purla.WAV\"\n\n1\n");
    EXPECT_EQ(child.err, "");

    const std::string header(
        "\x52\x49\x46\x46\x24\x6B\x03\x00\x57\x41\x56\x45\x66\x6D\x74\x20"
        "\x10\x00\x00\x00\x01\x00\x01\x00\x80\x57\x00\x00\x80\x57\x00\x00"
        "\x01\x00\x08\x00\x64\x61\x74\x61\x00\x6B\x03\x00", 44);
    const std::string file = readFile(dir.file("purla.WAV"));
    ASSERT_EQ(file.size(), 224044u);
    EXPECT_EQ(file.substr(0, 44), header);
    EXPECT_EQ(file.substr(44), samples);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"purla.WAV"});
}

TEST(WavWriter, EmptyRecordGivesA44ByteFile)
{
    TempDir dir;
    const ChildResult child = saveInChild(dir.path(), "empty.WAV", "");
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(readFile(dir.file("empty.WAV")), mono8Wav(""));
}

TEST(WavWriter, TwoByteFieldsKeepTheirLow16Bits)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        setMono8(wav, "xy");
        wav.setAudioFormat(65536 + 3);
        wav.setNbrChanel(0x12345);
        wav.setBytePerBloc(0xFFFF0002);
        wav.setBitsPerSample(0x10010);
        return wav.save("f.WAV");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "Save file: \"f.WAV\"\n\n65539\n");
    EXPECT_EQ(readFile(dir.file("f.WAV")), wavBytes(3, 0x2345, 22400, 22400, 2, 16, "xy"));
}

TEST(WavWriter, SavingTwiceKeepsTheSecondContent)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        setMono8(wav, rampSamples(5000));
        wav.save("f.WAV");
        setMono8(wav, "short");
        return wav.save("f.WAV");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(readFile(dir.file("f.WAV")), mono8Wav("short"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.WAV"});
}

TEST(WavWriter, ReplacesTheFileALinkPointsToAndKeepsItsMode)
{
    TempDir dir;
    writeFile(dir.file("real.WAV"), "old");
    ASSERT_EQ(chmod(dir.file("real.WAV").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.WAV", dir.file("link.WAV").c_str()), 0);
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        setMono8(wav, "abc");
        return wav.save("link.WAV");
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(readFile(dir.file("real.WAV")), mono8Wav("abc"));
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.WAV").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(dir.file("real.WAV").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WavWriter, TargetThatIsAFolderIsNotOpened)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("out.WAV").c_str(), 0755), 0);
    const ChildResult child = saveInChild(dir.path(), "out.WAV", "abc");
    EXPECT_EQ(child.status, -1);
    EXPECT_EQ(child.out, "Save file: \"out.WAV\"\n\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
}

TEST(WavWriter, NamesThatCannotBeCreatedAreNotOpened)
{
    const std::string tooLong(256, 'w');
    for (const std::string& name : {std::string("nowhere/out.WAV"), std::string(), std::string("plain/out.WAV"),
                                    std::string("out.WAV/"), tooLong}) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeFile(dir.file("plain"), "a file, not a folder");
        const ChildResult child = saveInChild(dir.path(), name, "abc");
        EXPECT_EQ(child.status, -1);
        EXPECT_EQ(child.out, "Save file: \"" + name + "\"\n\n");
        EXPECT_EQ(child.err, kSaveOpenError);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
    }
}

TEST(WavWriter, LongestNamesCanBeSaved)
{
    TempDir dir;
    const std::string name(255, 'w');
    const ChildResult child = saveInChild(dir.path(), name, "abc");
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(readFile(dir.file(name)), mono8Wav("abc"));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

// A file size limit makes the write fail at the given size; the file saved
// before must stay as it was and no temporary file may be left behind.
TEST(WavWriter, FailedWriteKeepsTheOlderFile)
{
    const std::string samples = rampSamples(100000);
    const long long limits[] = {0, 20, 44, 50000, 100043};
    for (long long limit : limits) {
        SCOPED_TRACE("file size limit " + std::to_string(limit));
        TempDir dir;
        const std::string older = mono8Wav("older");
        writeFile(dir.file("out.WAV"), older);
        ChildOptions options;
        options.fileSizeLimit = limit;
        const ChildResult child = saveInChild(dir.path(), "out.WAV", samples, options);
        EXPECT_EQ(child.status, -4);
        EXPECT_EQ(child.out, "Save file: \"out.WAV\"\n\n1\n");
        EXPECT_EQ(child.err, kWriteError);
        EXPECT_EQ(readFile(dir.file("out.WAV")), older);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
    }
}

TEST(WavWriter, WriteWithinTheLimitSucceeds)
{
    TempDir dir;
    const std::string samples = rampSamples(1000);
    ChildOptions options;
    options.fileSizeLimit = 1044;
    const ChildResult child = saveInChild(dir.path(), "out.WAV", samples, options);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(readFile(dir.file("out.WAV")), mono8Wav(samples));
}

TEST(WavLoader, ListsEveryFieldOfAFileTheWriterMade)
{
    TempDir dir;
    const std::string samples = rampSamples(224000);
    writeFile(dir.file("purla.WAV"), mono8Wav(samples));
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        const int status = wav.load("purla.WAV");
        return status == 1 && heldSamples(wav) == samples && wav.data()[224000] == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, kPurlaListing);
    EXPECT_EQ(child.err, "");
}

TEST(WavLoader, SaveThenLoadGivesBackFieldsAndSamples)
{
    TempDir dir;
    const std::string samples = rampSamples(3001);
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData saved;
        setMono8(saved, samples);
        saved.setAudioFormat(0x10003);
        saved.setNbrChanel(2);
        saved.setFrequency(0x80000001u);
        saved.setBytePerSec(176400);
        saved.setBytePerBloc(4);
        saved.setBitsPerSample(16);
        if (saved.save("f.WAV") != 1)
            return 2;
        WavData loaded;
        if (loaded.load("f.WAV") != 1)
            return 3;
        const bool same = loaded.getAudioFormat() == 3 && loaded.getNbrChanel() == 2 &&
                          loaded.getFrequency() == 0x80000001u && loaded.getBytePerSec() == 176400 &&
                          loaded.getBytePerBloc() == 4 && loaded.getBitsPerSample() == 16 &&
                          heldSamples(loaded) == samples;
        return same ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_NE(child.out.find("| Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)\n"
                             "|    ->-2147483647\n"),
              std::string::npos);
}

TEST(WavLoader, LoadingTwiceReplacesTheSamples)
{
    TempDir dir;
    writeFile(dir.file("a.WAV"), mono8Wav("first"));
    writeFile(dir.file("b.WAV"), mono8Wav("second!"));
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        wav.load("a.WAV");
        wav.load("b.WAV");
        return heldSamples(wav) == "second!" ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
}

TEST(WavLoader, ZeroDataSizeHoldsAOneByteBuffer)
{
    TempDir dir;
    writeFile(dir.file("f.WAV"), mono8Wav(""));
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        const int status = wav.load("f.WAV");
        return status == 1 && wav.datasize() == 0 && wav.data() != nullptr && wav.data()[0] == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
}

TEST(WavLoader, OddFieldValuesAreListedAndStoredAsRead)
{
    TempDir dir;
    std::string bytes = replaceAt(mono8Wav("abcd"), 4, "\xFF\xFF\xFF\xFF");
    bytes = replaceAt(bytes, 16, std::string("\x12\x00\x00\x00\x07\x00", 6));
    writeFile(dir.file("f.WAV"), bytes);
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        return wav.load("f.WAV") == 1 && wav.getAudioFormat() == 7 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_NE(child.out.find("moins 8 octets\n|    ->-1\n"), std::string::npos);
    EXPECT_NE(child.out.find("(attendue: 16)\n|    ->18\n"), std::string::npos);
}

TEST(WavLoader, MissingFileIsReportedAndChangesNothing)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        wav.setDatasize(77);
        const int status = wav.load("COW.WAV");
        return status == -1 && wav.datasize() == 77 && wav.data() == nullptr ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "Load file: \"COW.WAV\"\n\n");
    EXPECT_EQ(child.err, kLoadOpenError);
}

// Broken files: each is listed up to the field that fails, which is shown
// with the bytes found; the load reports one error and returns 0, keeping
// the samples held before.
TEST(WavLoader, BrokenFilesAreReportedOnce)
{
    const std::string good = mono8Wav("samples");
    struct Case {
        const char* what;
        std::string bytes;
        std::string listingEnd;
        const char* error;
    };
    const Case cases[] = {
        {"RIFX signature", replaceAt(good, 0, "RIFX"),
         "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n|    ->RIFX\n|\n", kSignatureError},
        {"WAVE signature", replaceAt(good, 8, "AVI "),
         "| FileFormatID    (4 octets) : Format = 'WAVE'\n|    ->AVI \n|\n", kSignatureError},
        {"fmt signature", replaceAt(good, 12, "JUNK"),
         "| FormatBlocID    (4 octets) : Identifiant 'fmt'\n|    ->JUNK\n|\n", kSignatureError},
        {"data signature", replaceAt(good, 36, "LIST"),
         "| DataBlocID      (4 octets) : Constante 'data'\n|    ->LIST\n|\n", kSignatureError},
        {"empty file", "",
         "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n|    ->\xFF\xFF\xFF\xFF\n|\n", kSignatureError},
        {"cut inside the header", good.substr(0, 30),
         "| DataBlocID      (4 octets) : Constante 'data'\n|    ->\xFF\xFF\xFF\xFF\n|\n", kSignatureError},
        {"cut after the data signature", good.substr(0, 40),
         "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->-1\n|\n", kTruncatedError},
        {"cut inside the samples", good.substr(0, 48),
         "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->7\n|\n", kTruncatedError},
        {"DataSize far past the end", replaceAt(good + std::string(9, 'x'), 40, "\xFF\xFF\xFF\xFF"),
         "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->-1\n|\n", kTruncatedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        writeFile(dir.file("f.WAV"), c.bytes);
        const ChildResult child = runInChild(dir.path(), [&] {
            WavData wav;
            wav.clearData();
            wav.setDatasize(2);
            wav.setData(new char[2]{'o', 'k'});
            const int status = wav.load("f.WAV");
            return status == 0 && std::string(wav.data(), 2) == "ok" ? 0 : 1;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.err, c.error);
        EXPECT_EQ(lastChars(child.out, c.listingEnd.size()), c.listingEnd);
        EXPECT_EQ(child.out.find("close file"), std::string::npos);
        EXPECT_EQ(child.out.find("Data[]"), std::string::npos);
    }
}

// In a folder that cannot be written, nothing can be saved, whether the
// target is new or an older file is there, writable or not; the older file
// stays as it was.
class FolderThatCannotBeWritten : public testing::TestWithParam<const char*> {};

TEST_P(FolderThatCannotBeWritten, IsNotOpened)
{
    const char* name = GetParam();
    TempDir dir;
    const std::string older = mono8Wav("older");
    ReadOnlyFolder folder(dir, "ro", {{"kept.WAV", older}, {"open.WAV", older}});
    chmod(dir.file("ro/open.WAV").c_str(), 0666);
    ChildOptions options;
    options.permissionsCount = true;
    const ChildResult child = saveInChild(folder.path(), name, "abc", options);
    if (child.status == kCannotDropPrivileges)
        GTEST_SKIP() << kCannotDropPrivilegesReason;
    EXPECT_EQ(child.status, -1);
    EXPECT_EQ(child.out, "Save file: \"" + std::string(name) + "\"\n\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"kept.WAV", "open.WAV"}));
    EXPECT_EQ(readFile(folder.file("kept.WAV")), older);
    EXPECT_EQ(readFile(folder.file("open.WAV")), older);
}

INSTANTIATE_TEST_SUITE_P(WavWriter, FolderThatCannotBeWritten, testing::Values("new.WAV", "kept.WAV", "open.WAV"),
                         [](const testing::TestParamInfo<const char*>& info) { return testName(info.param); });

// A pipe cannot tell its size: the samples are read as they come, and a
// pipe that ends early is reported as truncated all the same.
TEST(WavLoader, ReadsFromAPipe)
{
    const std::string samples = rampSamples(3000000);
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        const char* error;
    };
    const Case cases[] = {
        {"whole file", mono8Wav(samples), 1, ""},
        {"cut inside the samples", mono8Wav(samples).substr(0, 2000000), 0, kTruncatedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkfifo(dir.file("pipe.WAV").c_str(), 0600), 0);
        const ChildResult child = runInChild(dir.path(), [&] {
            std::thread writer([&] { writeFile("pipe.WAV", c.bytes); });
            WavData wav;
            const int status = wav.load("pipe.WAV");
            writer.join();
            const bool held = status == 1 ? heldSamples(wav) == samples : wav.data() == nullptr;
            return held ? status : 2;
        });
        EXPECT_EQ(child.status, c.status);
        EXPECT_EQ(child.err, c.error);
    }
}

// A program that starts with standard descriptors closed has /dev/null on
// them once it has called startProgram(), so that no file it opens later
// takes their number.
TEST(ProgramStart, ClosedStandardDescriptorsGetDevNull)
{
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        SCOPED_TRACE(testName(std::string(closed.begin(), closed.end())));
        TempDir dir;
        ChildOptions options;
        options.closed = closed;
        // The child's status: the closed descriptors that are not on /dev/null.
        const ChildResult child = runInChild(dir.path(), [&] {
            startProgram();
            int elsewhere = 0;
            for (int fd : closed) {
                struct stat st;
                if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev)
                    elsewhere |= 1 << fd;
            }
            return elsewhere;
        }, options);
        EXPECT_EQ(child.status, 0);
    }
}

TEST(WavLoader, BytesAfterTheDataAreIgnored)
{
    TempDir dir;
    writeFile(dir.file("f.WAV"), mono8Wav("samples") + "LIST\x04\x00\x00\x00info");
    const ChildResult child = runInChild(dir.path(), [&] {
        WavData wav;
        return wav.load("f.WAV") == 1 && heldSamples(wav) == "samples" ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
    const std::string end = "\n\nclose file\nfile closed\n";
    EXPECT_EQ(lastChars(child.out, end.size()), end);
}

// FileSize is DataSize + 36 in 32 bits: a record with more samples cannot be
// written, and nothing is, not even the header.
TEST(WavWriter, TooManySamplesForTheFormatAreRefusedBeforeAnythingIsWritten)
{
    for (unsigned count : {0xFFFFFFDCu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        TempDir dir;
        writeFile(dir.file("big.WAV"), mono8Wav("older"));
        const ChildResult child = runInChild(dir.path(), [&] {
            WavData wav;
            setMono8(wav, "only a few");
            wav.setDatasize(count);
            return wav.save("big.WAV") & 0xFF;
        });
        EXPECT_EQ(static_cast<signed char>(child.status), -6);
        EXPECT_EQ(child.out, "Save file: \"big.WAV\"\n\n");
        EXPECT_EQ(child.err, kTooLargeError);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.WAV"});
        EXPECT_EQ(readFile(dir.file("big.WAV")), mono8Wav("older"));
    }
}

// Where permission bits count, a save works wherever a plain write of the
// same name would, and gives the file the permissions a plain write would.
struct PermissionCase {
    const char* what;
    int existingMode; // the older file's permissions, or -1 for a new file
    int umask;
    int status;
    unsigned mode;
    const char* error;
};

void PrintTo(const PermissionCase& c, std::ostream* out)
{
    *out << c.what;
}

class SavePermissions : public testing::TestWithParam<PermissionCase> {};

TEST_P(SavePermissions, AreThoseOfAPlainWrite)
{
    const PermissionCase& c = GetParam();
    TempDir dir;
    const std::string older = mono8Wav("older");
    if (c.existingMode >= 0) {
        writeFile(dir.file("out.WAV"), older);
        ASSERT_EQ(chmod(dir.file("out.WAV").c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    ChildOptions options;
    options.permissionsCount = true;
    options.umask = c.umask;
    const ChildResult child = saveInChild(dir.path(), "out.WAV", "new samples", options);
    if (child.status == kCannotDropPrivileges)
        GTEST_SKIP() << kCannotDropPrivilegesReason;
    EXPECT_EQ(child.status, c.status);
    EXPECT_EQ(child.err, c.error);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
    EXPECT_EQ(fileMode(dir.file("out.WAV")), c.mode);
    chmod(dir.file("out.WAV").c_str(), 0600);
    EXPECT_EQ(readFile(dir.file("out.WAV")), c.status == 1 ? mono8Wav("new samples") : older);
}

INSTANTIATE_TEST_SUITE_P(WavWriter, SavePermissions, testing::Values(
    PermissionCase{"own file that may be written but not read", 0200, 022, 1, 0200, ""},
    PermissionCase{"own file of group and others", 0664, 077, 1, 0664, ""},
    PermissionCase{"own file that may not be written", 0444, 022, -1, 0444, kSaveOpenError},
    PermissionCase{"new file, umask 022", -1, 022, 1, 0644, ""},
    PermissionCase{"new file, umask 027", -1, 027, 1, 0640, ""},
    PermissionCase{"new file, umask 0222", -1, 0222, 1, 0444, ""}),
    [](const testing::TestParamInfo<PermissionCase>& info) { return testName(info.param.what); });

// A folder with the sticky bit, such as /tmp, of another user, holding
// theirs.WAV, a file of that user that anyone may write.
class StickyFolder : public testing::Test {
protected:
    void SetUp() override
    {
        if (!canGiveFilesAway())
            GTEST_SKIP() << kCannotGiveFilesAwayReason;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
        ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
        writeFile(theirs, older);
        ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
        ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    }

    TempDir dir;
    const std::string folder = dir.file("shared");
    const std::string theirs = folder + "/theirs.WAV";
    const std::string older = mono8Wav("older");
};

// There a file of another user cannot be replaced even where it may be
// written: the save says so before it writes a byte, and the file stays as
// it was. A file of this user's own is saved.
TEST_F(StickyFolder, OnlyFilesThatMayBeReplacedAreSaved)
{
    writeFile(folder + "/mine.WAV", older);
    ChildOptions options;
    options.permissionsCount = true;
    const ChildResult child = saveInChild(folder, "theirs.WAV", "abc", options);
    if (child.status == kCannotDropPrivileges)
        GTEST_SKIP() << kCannotDropPrivilegesReason;
    EXPECT_EQ(child.status, -1);
    EXPECT_EQ(child.out, "Save file: \"theirs.WAV\"\n\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(readFile(theirs), older);

    const ChildResult mine = saveInChild(folder, "mine.WAV", "abc", options);
    EXPECT_EQ(mine.status, 1);
    EXPECT_EQ(readFile(folder + "/mine.WAV"), mono8Wav("abc"));
    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{"mine.WAV", "theirs.WAV"}));
}

// Capabilities held in a user namespace of the process's own count only for
// files whose owners are mapped there: the file of an outside user is
// refused before a byte is written, as without the capability.
TEST_F(StickyFolder, CapabilitiesCountOnlyForOwnersMappedInTheNamespace)
{
    const ChildResult child = runInChild(folder, [&] {
        const std::string self = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
        const std::string group = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
        if (unshare(CLONE_NEWUSER) != 0)
            return 120;
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", self);
        writeFile("/proc/self/gid_map", group);
        WavData wav;
        setMono8(wav, "abc");
        return wav.save("theirs.WAV") & 0xFF;
    });
    if (child.status == 120)
        GTEST_SKIP() << "this system refuses user namespaces";
    EXPECT_EQ(static_cast<signed char>(child.status), -1);
    EXPECT_EQ(child.out, "Save file: \"theirs.WAV\"\n\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(readFile(theirs), older);
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"theirs.WAV"});
}

// A dangling link gets the file it names, as a shell's redirection would
// create it, wherever the link leads; the link stays.
TEST(WavWriter, DanglingLinkGetsTheFileItNames)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string targets[] = {"made.WAV", "sub/made.WAV", dir.file("sub/absolute.WAV")};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target.c_str(), dir.file("link.WAV").c_str()), 0);
        ChildOptions options;
        options.umask = 022;
        const ChildResult child = saveInChild(dir.path(), "link.WAV", "abc", options);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, "");
        const std::string made = target[0] == '/' ? target : dir.file(target);
        EXPECT_EQ(readFile(made), mono8Wav("abc"));
        EXPECT_EQ(fileMode(made), 0666u & ~0022u);
        struct stat st;
        ASSERT_EQ(lstat(dir.file("link.WAV").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
        EXPECT_FALSE(holdsTemporaryFile(dir.file("sub")));
        unlink(dir.file("link.WAV").c_str());
        unlink(made.c_str());
    }
}

// As many links as the system follows lead to the file that is replaced;
// one more, and the system refuses, as the save does.
TEST(WavWriter, FollowsAsManyLinksAsTheSystemDoes)
{
    for (const int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        TempDir dir;
        writeFile(dir.file("f0"), "older");
        for (int i = 1; i < links; ++i)
            ASSERT_EQ(symlink(("f" + std::to_string(i - 1)).c_str(), dir.file("f" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(symlink(("f" + std::to_string(links - 1)).c_str(), dir.file("out.WAV").c_str()), 0);
        const ChildResult child = saveInChild(dir.path(), "out.WAV", "abc");
        EXPECT_EQ(child.status, links == 40 ? 1 : -1);
        EXPECT_EQ(child.err, links == 40 ? "" : kSaveOpenError);
        EXPECT_EQ(readFile(dir.file("f0")), links == 40 ? mono8Wav("abc") : "older");
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    }
}

TEST(WavWriter, LinksThatLeadNowhereAreNotFollowed)
{
    struct Case {
        const char* what;
        const char* link;
    };
    const Case cases[] = {
        {"into a missing folder", "nowhere/made.WAV"},
        {"to a folder", "sub/"},
        {"to itself", "link.WAV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink(c.link, dir.file("link.WAV").c_str()), 0);
        const ChildResult child = saveInChild(dir.path(), "link.WAV", "abc");
        EXPECT_EQ(child.status, -1);
        EXPECT_EQ(child.out, "Save file: \"link.WAV\"\n\n");
        EXPECT_EQ(child.err, kSaveOpenError);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.WAV", "sub"}));
        EXPECT_EQ(folderEntries(dir.file("sub")), std::vector<std::string>{});
    }
}

// A target that is not a regular file is written as any program writes to
// it, and stays what it is: a FIFO passes the bytes on, a null device
// discards them.
TEST(WavWriter, TargetsThatAreNotRegularFilesAreWrittenInPlace)
{
    // Few enough bytes for the FIFO to hold them all: its reader, opened
    // first, reads them after the save, and no thread runs beside the fork.
    const std::string samples = rampSamples(30000);
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "FIFO through a link" : "FIFO");
        TempDir dir;
        ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
        const char* name = "fifo";
        if (throughLink) {
            ASSERT_EQ(symlink("fifo", dir.file("out.WAV").c_str()), 0);
            name = "out.WAV";
        }
        const int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const ChildResult child = saveInChild(dir.path(), name, samples);
        std::string received;
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(reader, chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(got));
        close(reader);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, "");
        EXPECT_EQ(received, mono8Wav(samples));
        struct stat st;
        ASSERT_EQ(lstat(dir.file("fifo").c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    }

    TempDir dir;
    if (mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node of the test's own needs root";
    const int node = open(dir.file("null").c_str(), O_WRONLY | O_CLOEXEC);
    if (node < 0)
        GTEST_SKIP() << "the temporary folder is mounted without devices (nodev)";
    close(node);
    ASSERT_EQ(symlink("null", dir.file("cowfft.WAV").c_str()), 0);
    const ChildResult child = saveInChild(dir.path(), "cowfft.WAV", samples);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, "");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"cowfft.WAV", "null"}));
}

// A save follows a link exactly when an ordinary open for writing of the
// same name by the same user would. Most systems refuse to follow a link of
// another user in a sticky world-writable folder (fs.protected_symlinks):
// there the save must refuse too, and leave the file the link names as it
// was; where the system follows such links, so does the save.
TEST(WavWriter, FollowsALinkOnlyWhereAnOrdinaryOpenWould)
{
    if (!canGiveFilesAway())
        GTEST_SKIP() << kCannotGiveFilesAwayReason;
    TempDir dir;
    const std::string victim = dir.file("victim.WAV");
    writeFile(victim, "not to be replaced");
    const std::string folder = dir.file("public");
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/out.WAV").c_str()), 0);
    ASSERT_EQ(lchown((folder + "/out.WAV").c_str(), kOtherUser, kOtherUser), 0);

    const ChildResult child = runInChild(folder, [&] {
        const int fd = open("out.WAV", O_WRONLY);
        std::cout << (fd >= 0 ? "open follows\n" : "open refuses\n") << std::flush;
        if (fd >= 0)
            close(fd);
        WavData wav;
        setMono8(wav, "abc");
        return wav.save("out.WAV") & 0xFF;
    });
    const bool follows = child.out.rfind("open follows\n", 0) == 0;
    if (follows) {
        std::cout << "this system follows links of other users in sticky folders; the save did too\n";
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(readFile(victim), mono8Wav("abc"));
    } else {
        EXPECT_EQ(static_cast<signed char>(child.status), -1);
        EXPECT_EQ(child.out, "open refuses\nSave file: \"out.WAV\"\n\n");
        EXPECT_EQ(child.err, kSaveOpenError);
        EXPECT_EQ(readFile(victim), "not to be replaced");
    }
    struct stat st;
    ASSERT_EQ(lstat((folder + "/out.WAV").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"out.WAV"});
}

// A signal that ends the process during a save removes its temporary file:
// here the one a file size limit raises where nothing ignores it.
TEST(WavWriter, ASignalDuringTheSaveRemovesItsTemporaryFile)
{
    TempDir dir;
    const std::string older = mono8Wav("older");
    writeFile(dir.file("out.WAV"), older);
    ChildOptions options;
    options.fileSizeLimit = 50000;
    const ChildResult child = runInChild(dir.path(), [&] {
        std::signal(SIGXFSZ, SIG_DFL);
        WavData wav;
        setMono8(wav, rampSamples(100000));
        return wav.save("out.WAV");
    }, options);
    EXPECT_EQ(child.status, 128 + SIGXFSZ);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
    EXPECT_EQ(readFile(dir.file("out.WAV")), older);
}

// No path longer than the system can name is ever built: a file is saved,
// and saved again over itself, in a folder deeper than that.
TEST(WavWriter, SavesInAFolderDeeperThanAPathCanName)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        const std::string level(250, 'd');
        for (int depth = 0; depth < 20; ++depth)
            if (mkdir(level.c_str(), 0755) != 0 || chdir(level.c_str()) != 0)
                return 2;
        WavData wav;
        setMono8(wav, "first");
        if (wav.save("deep.WAV") != 1)
            return 3;
        setMono8(wav, "second");
        if (wav.save("deep.WAV") != 1)
            return 4;
        return readFile("deep.WAV") == mono8Wav("second") && folderEntries(".") == std::vector<std::string>{"deep.WAV"}
                   ? 0 : 5;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
}

namespace {

// The path of the file mapped at address in this process, or "" when none is.
std::string mappedFileAt(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%zx-%zx", &start, &end) != 2 || at < start || at >= end)
            continue;
        const std::size_t slash = line.find('/');
        return slash == std::string::npos ? "" : line.substr(slash);
    }
    return "";
}

} // namespace

// The samples of a regular file are mapped from it, not copied, with the
// zero after them whether or not they end on a page's end; writing them
// leaves the file as it was, and clearData gives the mapping back.
TEST(WavLoader, SamplesOfARegularFileAreMappedFromIt)
{
    struct Case {
        std::size_t count;
        std::string after; // bytes after the samples
    };
    const Case cases[] = {{4051, ""}, {4052, ""}, {4053, ""}, {4052, "LIST"}, {300000, ""}, {1, "tail"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " samples, then \"" + c.after + "\"");
        TempDir dir;
        const std::string samples = rampSamples(c.count);
        writeFile(dir.file("f.WAV"), mono8Wav(samples) + c.after);
        const std::string path = dir.file("f.WAV");
        const ChildResult child = runInChild(dir.path(), [&] {
            WavData wav;
            if (wav.load("f.WAV") != 1 || heldSamples(wav) != samples || wav.data()[c.count] != 0)
                return 1;
            if (mappedFileAt(wav.data()) != path)
                return 2;
            // The samples are the record's own, as a buffer from array new is.
            wav.data()[0] ^= 1;
            if (readFile(path) != mono8Wav(samples) + c.after)
                return 4;
            const char* held = wav.data();
            wav.clearData();
            return mappedFileAt(held) == "" ? 0 : 3;
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.err, "");
    }
}

// A save whose samples come from the caller's writer, written after the
// header of the record: a writer that fails, or a header that could not be
// written, fails the save as any write does, and the older file stays.
TEST(WavWriter, SamplesFromAWriterAreSavedAsTheRecordsOwn)
{
    const std::string samples = rampSamples(50000);
    const std::string made(samples.rbegin(), samples.rend());
    struct Case {
        const char* what;
        std::size_t written; // bytes the writer writes before it returns
        bool fails;
        long long fileSizeLimit;
        int status;
    };
    const Case cases[] = {
        {"complete", made.size(), false, -1, 1},
        {"writer failing halfway", made.size() / 2, true, -1, -4},
        {"header cut short", made.size(), false, 20, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string older = mono8Wav("older");
        writeFile(dir.file("out.WAV"), older);
        ChildOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        const ChildResult child = runInChild(dir.path(), [&] {
            startProgram();
            WavData wav;
            setMono8(wav, samples);
            bool called = false;
            const int status = wav.save("out.WAV", [&](int fd) {
                called = true;
                return wav.write(fd, made.data(), static_cast<unsigned>(c.written)) && !c.fails;
            });
            // A writer is not asked for samples that could not follow the header.
            if (called != (c.fileSizeLimit < 0))
                return 2;
            return status & 0xFF;
        }, options);
        EXPECT_EQ(static_cast<signed char>(child.status), c.status);
        EXPECT_EQ(child.out, "Save file: \"out.WAV\"\n\n1\n");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.WAV"});
        if (c.status == 1) {
            EXPECT_EQ(child.err, "");
            EXPECT_EQ(readFile(dir.file("out.WAV")), mono8Wav(made));
        } else {
            EXPECT_EQ(child.err, kWriteError);
            EXPECT_EQ(readFile(dir.file("out.WAV")), older);
        }
    }
}
