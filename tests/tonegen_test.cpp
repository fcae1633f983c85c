/*
 * Runs the tone generator as a separate program in a fresh folder and judges it from outside, by
 * its exit status, its printed lines and the two WAV files it leaves. The files are checked for
 * size and header, then for sample range, tone period and a hash of the samples. A second test
 * blocks one output name to see that the other file is still written.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const char kSaveOpenError[] = "Erreur wavdata.cpp L260: ouverture du fichier\n";

std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Upward crossings of the middle level 10, one per cycle of the tone.
int cycles(const std::string& samples)
{
    int count = 0;
    // Starts at the second sample, as a crossing needs the one before it: 9 then 10 counts, 10
    // then 10 does not.
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 10 && samples[i] >= 10)
            ++count;
    return count;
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
        const std::string samples = file.substr(44);
        // The length 44 is given because the header holds zero bytes, which would end the string
        // early. Its two sizes are 0x36B24 = 224036 and 0x36B00 = 224000.
        EXPECT_EQ(file.substr(0, 44), std::string(
            "RIFF\x24\x6B\x03\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x57\x00\x00"
            "\x80\x57\x00\x00\x01\x00\x08\x00" "data\x00\x6B\x03\x00", 44));
        EXPECT_EQ(samples[0], 10);
        int highest = 0;
        for (char s : samples) {
            ASSERT_GE(s, 0);
            ASSERT_LE(s, 20);
            highest = std::max<int>(highest, s);
        }
        EXPECT_EQ(highest, 20);
        EXPECT_NEAR(224000.0 / cycles(samples), tone.samplesPerCycle, 0.1);
        // Every bit of the single-precision synthesis is pinned.
        EXPECT_EQ(fnv1a(samples), tone.hash) << std::hex << fnv1a(samples);
    }
}

TEST(Tonegen, GoesOnAfterAFailedSaveAndExitsWithOne)
{
    TempDir dir;
    // A folder in the place of the first file makes that save fail.
    ASSERT_EQ(mkdir(dir.file("purla.WAV").c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), TONEGEN_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, "Save file: \"purla.WAV\"\n\nSave file: \"purdo.WAV\"\n\n1\n");
    EXPECT_EQ(child.err, kSaveOpenError);
    EXPECT_EQ(readFile(dir.file("purdo.WAV")).size(), 224044u);
}
