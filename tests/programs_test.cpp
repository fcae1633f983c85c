#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "spectrum_edit.h"
#include "test_support.h"

namespace {

std::string monoHeader(std::size_t count)
{
    return mono8Wav(std::string(count, '\0')).substr(0, 44);
}

std::string randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

// Upward crossings of the middle level 10, one per cycle of a tone.
int cycles(const std::string& samples)
{
    int count = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 10 && samples[i] >= 10)
            ++count;
    return count;
}

// Runs roundtrip on a COW.WAV of the given bytes and returns its samples.
struct RoundtripRun {
    ChildResult child;
    std::string output;
};

RoundtripRun runRoundtrip(const std::string& cowBytes)
{
    TempDir dir;
    writeFile(dir.file("COW.WAV"), cowBytes);
    RoundtripRun run{runProgram(dir.path(), ROUNDTRIP_PATH), readFile(dir.file("cowfft.WAV"))};
    return run;
}

} // namespace

TEST(Tonegen, WritesBothTones)
{
    TempDir dir;
    const ChildResult child = runProgram(dir.path(), TONEGEN_PATH);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "Save file: \"purla.WAV\"\n\n1\nSave file: \"purdo.WAV\"\n\n1\n");
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"purdo.WAV", "purla.WAV"}));

    struct Tone {
        const char* file;
        double samplesPerCycle;
        std::uint64_t hash;
    };
    const Tone tones[] = {
        {"purla.WAV", 50.9, 0xe1d2b043d8cd4a48ull},
        {"purdo.WAV", 85.9, 0xf1896600901ee6cbull},
    };
    for (const Tone& tone : tones) {
        SCOPED_TRACE(tone.file);
        const std::string file = readFile(dir.file(tone.file));
        ASSERT_EQ(file.size(), 224044u);
        EXPECT_EQ(file.substr(0, 44), monoHeader(224000));
        const std::string samples = file.substr(44);
        EXPECT_EQ(samples[0], 10);
        EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), 0);
        EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 20);
        EXPECT_NEAR(224000.0 / cycles(samples), tone.samplesPerCycle, 0.1);
        // Every bit of the single-precision synthesis is pinned.
        EXPECT_EQ(fnv1a(samples), tone.hash) << std::hex << fnv1a(samples);
    }
}

TEST(Tonegen, GoesOnAfterAFailedSaveAndExitsWithOne)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("purla.WAV").c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), TONEGEN_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "Save file: \"purla.WAV\"\n\nSave file: \"purdo.WAV\"\n\n1\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(readFile(dir.file("purdo.WAV")).size(), 224044u);
}

// Whatever the input's length and format, every byte comes back as it was
// or one step toward zero, in a mono 8-bit 22400 Hz file of the same size.
TEST(Roundtrip, EveryByteComesBackOrOneStepTowardZero)
{
    struct Case {
        const char* what;
        std::string cow;
    };
    std::string edges = randomBytes(1000, 3);
    edges[0] = '\x80';
    edges[1] = '\x7F';
    edges[2] = '\0';
    const Case cases[] = {
        {"short, with the extremes", mono8Wav(edges)},
        {"exactly one block", mono8Wav(randomBytes(65536, 4))},
        {"three blocks, the last one partial", mono8Wav(randomBytes(150000, 5))},
        {"16-bit stereo", wavBytes(1, 2, 44100, 176400, 4, 16, randomBytes(40000, 6))},
        {"no samples", mono8Wav("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string input = c.cow.substr(44);
        const RoundtripRun run = runRoundtrip(c.cow);
        EXPECT_EQ(run.child.status, 0);
        EXPECT_EQ(run.child.err, "");
        EXPECT_EQ(run.child.out.substr(0, 21), "Load file: \"COW.WAV\"\n");
        const std::string tail = "file closed\n" + std::to_string(input.size()) + "\n" +
                                 "Save file: \"cowfft.WAV\"\n\n1\n";
        EXPECT_EQ(lastChars(run.child.out, tail.size()), tail);

        ASSERT_EQ(run.output.size(), input.size() + 44);
        EXPECT_EQ(run.output.substr(0, 44), monoHeader(input.size()));
        std::size_t moved = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const int before = static_cast<signed char>(input[i]);
            const int after = static_cast<signed char>(run.output[44 + i]);
            if (after != before) {
                ++moved;
                ASSERT_EQ(after, before > 0 ? before - 1 : before + 1) << "byte " << i;
            }
        }
        EXPECT_LE(moved, input.size() / 2);
    }
}

// Each block of 65536 samples is transformed on its own, the last one
// padded with zeros: a file's output is its blocks' outputs side by side.
TEST(Roundtrip, BlocksAreIndependent)
{
    const std::string first = randomBytes(65536, 8);
    const std::string second = randomBytes(65536, 9);
    const std::string rest = randomBytes(1234, 10);
    const RoundtripRun whole = runRoundtrip(mono8Wav(first + second + rest));
    const RoundtripRun a = runRoundtrip(mono8Wav(first));
    const RoundtripRun b = runRoundtrip(mono8Wav(second));
    const RoundtripRun c = runRoundtrip(mono8Wav(rest));
    ASSERT_EQ(whole.child.status, 0);
    EXPECT_EQ(whole.output.substr(44), a.output.substr(44) + b.output.substr(44) + c.output.substr(44));
}

TEST(Roundtrip, BundledSampleGivesItsKnownOutput)
{
    const RoundtripRun run = runRoundtrip(readFile(SAMPLES_DIR "/COW.WAV"));
    EXPECT_EQ(run.child.status, 0);
    ASSERT_EQ(run.output.size(), 40820u);
    // Which bytes move depends on the last bit of the transform's rounding.
    EXPECT_EQ(fnv1a(run.output), 0x5a7b093fbf5628daull) << std::hex << fnv1a(run.output);
}

TEST(Roundtrip, StopsAfterAFailedLoad)
{
    struct Case {
        const char* what;
        const char* cow; // null: no COW.WAV at all
        const char* error;
    };
    const Case cases[] = {
        {"missing input", nullptr, kLoadOpenError},
        {"not a WAVE file", "RIFX\x24\x00\x00\x00WAVE", kSignatureError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.cow != nullptr)
            writeFile(dir.file("COW.WAV"), c.cow);
        const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, c.error);
        EXPECT_EQ(child.out.find("Save file"), std::string::npos);
        EXPECT_FALSE(fileExists(dir.file("cowfft.WAV")));
    }
}

TEST(Roundtrip, FailedSaveExitsWithOne)
{
    TempDir dir;
    writeFile(dir.file("COW.WAV"), mono8Wav("abc"));
    ASSERT_EQ(mkdir(dir.file("cowfft.WAV").c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH);
    EXPECT_EQ(child.status, 1);
    const std::string end = "file closed\n3\nSave file: \"cowfft.WAV\"\n\n";
    EXPECT_EQ(lastChars(child.out, end.size()), end);
    EXPECT_EQ(child.err, kSaveOpenError);
}

TEST(Freqmod, PrintsTheLastEvenBinAndWritesTheEditedTone)
{
    TempDir dir;
    const ChildResult child = runProgram(dir.path(), FREQMOD_PATH);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "6.344081 Save file: \"modifreq.WAV\"\n\n1\n");
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"modifreq.WAV"});
    const std::string file = readFile(dir.file("modifreq.WAV"));
    ASSERT_EQ(file.size(), 89644u);
    EXPECT_EQ(file.substr(0, 44), monoHeader(89600));
    EXPECT_EQ(fnv1a(file), 0xfec52f064ed5eafcull) << std::hex << fnv1a(file);
}

TEST(Freqmod, FailedSaveExitsWithOne)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("modifreq.WAV").c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), FREQMOD_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "6.344081 Save file: \"modifreq.WAV\"\n\n");
    EXPECT_EQ(child.err, kSaveOpenError);
}

TEST(SpectrumEdit, EvenBinsFillTheirPairWithZeroImaginaryParts)
{
    const int count = 10;
    double X[count][2];
    double Y[count + 2][2];
    for (int i = 0; i < count; ++i) {
        X[i][0] = 1.5 * i - 4;
        X[i][1] = 100.0 + i;
    }
    for (auto& y : Y)
        y[0] = y[1] = 7.0;
    pairEvenBins(X, Y, count);
    for (int m = 0; m < count / 2; ++m) {
        EXPECT_EQ(Y[2 * m][0], X[2 * m][0]);
        EXPECT_EQ(Y[2 * m + 1][0], X[2 * m][0]);
        EXPECT_EQ(Y[2 * m][1], 0.0);
        EXPECT_EQ(Y[2 * m + 1][1], 0.0);
    }
    EXPECT_EQ(Y[count][0], 7.0);
}

// The programs under write failures: each failed save is reported once, the
// program exits with 1, and the files of an earlier run stay as they were,
// with no temporary file left beside them.
TEST(ProgramFaults, FailedSavesLeaveEarlierFilesIntact)
{
    const std::string older = mono8Wav("an earlier run");
    const std::string cow = mono8Wav(randomBytes(70000, 11));
    const std::string twice = std::string(kWriteError) + kWriteError;
    const std::string openTwice = std::string(kSaveOpenError) + kSaveOpenError;
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> outputs;
        ChildOptions options;
        std::string error;
    };
    const Case cases[] = {
        {"tonegen, limit below the header", TONEGEN_PATH, {"purdo.WAV", "purla.WAV"}, {30, false}, twice},
        {"tonegen, limit inside the data", TONEGEN_PATH, {"purdo.WAV", "purla.WAV"}, {100000, false}, twice},
        {"tonegen, limit one byte short", TONEGEN_PATH, {"purdo.WAV", "purla.WAV"}, {224043, false}, twice},
        {"tonegen, folder not writable", TONEGEN_PATH, {"purdo.WAV", "purla.WAV"}, {-1, true}, openTwice},
        {"freqmod, limit inside the data", FREQMOD_PATH, {"modifreq.WAV"}, {50000, false}, kWriteError},
        {"freqmod, limit one byte short", FREQMOD_PATH, {"modifreq.WAV"}, {89643, false}, kWriteError},
        {"freqmod, folder not writable", FREQMOD_PATH, {"modifreq.WAV"}, {-1, true}, kSaveOpenError},
        {"roundtrip, limit below the header", ROUNDTRIP_PATH, {"cowfft.WAV"}, {10, false}, kWriteError},
        {"roundtrip, limit one byte short", ROUNDTRIP_PATH, {"cowfft.WAV"}, {70043, false}, kWriteError},
        {"roundtrip, folder not writable", ROUNDTRIP_PATH, {"cowfft.WAV"}, {-1, true}, kSaveOpenError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> files{{"COW.WAV", cow}};
        for (const std::string& name : c.outputs)
            files.emplace_back(name, older);
        std::optional<ReadOnlyFolder> readOnly;
        std::string folder = dir.path();
        if (c.options.unprivileged) {
            readOnly.emplace(dir, "run", files);
            folder = readOnly->path();
        } else {
            for (const auto& [name, bytes] : files)
                writeFile(dir.file(name), bytes);
        }
        const ChildResult child = runProgram(folder, c.program, c.options);
        if (child.status == kCannotDropPrivileges)
            GTEST_SKIP() << "running as root and cannot become the user nobody, for whom permissions count";
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, c.error);
        std::vector<std::string> expected = c.outputs;
        expected.push_back("COW.WAV");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(folderEntries(folder), expected);
        for (const std::string& name : c.outputs)
            EXPECT_EQ(readFile(folder + "/" + name), older) << name;
    }
}
