#include "wavdata.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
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
// in dir; the child's status is what save returned.
ChildResult saveInChild(const std::string& dir, const std::string& name, const std::string& samples,
                        ChildOptions options = {})
{
    ChildResult child = runInChild(dir, [&] {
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
    for (const char* name : {"nowhere/out.WAV", "", "plain/out.WAV"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        writeFile(dir.file("plain"), "a file, not a folder");
        const ChildResult child = saveInChild(dir.path(), name, "abc");
        EXPECT_EQ(child.status, -1);
        EXPECT_EQ(child.out, "Save file: \"" + std::string(name) + "\"\n\n");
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
        const ChildResult child = saveInChild(dir.path(), "out.WAV", samples, ChildOptions{limit, false});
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
    const ChildResult child = saveInChild(dir.path(), "out.WAV", samples, ChildOptions{1044, false});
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
TEST(WavWriter, FolderThatCannotBeWrittenIsNotOpened)
{
    TempDir dir;
    const std::string older = mono8Wav("older");
    ReadOnlyFolder folder(dir, "ro", {{"kept.WAV", older}, {"open.WAV", older}});
    chmod(dir.file("ro/open.WAV").c_str(), 0666);
    for (const char* name : {"new.WAV", "kept.WAV", "open.WAV"}) {
        SCOPED_TRACE(name);
        const ChildResult child = saveInChild(folder.path(), name, "abc", ChildOptions{-1, true});
        if (child.status == kCannotDropPrivileges)
            GTEST_SKIP() << "running as root and cannot become the user nobody, for whom permissions count";
        EXPECT_EQ(child.status, -1);
        EXPECT_EQ(child.out, "Save file: \"" + std::string(name) + "\"\n\n");
        EXPECT_EQ(child.err, kSaveOpenError);
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"kept.WAV", "open.WAV"}));
        EXPECT_EQ(readFile(folder.file("kept.WAV")), older);
        EXPECT_EQ(readFile(folder.file("open.WAV")), older);
    }
}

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
