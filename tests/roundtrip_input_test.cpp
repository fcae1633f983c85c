// roundtrip's input as other processes change it: the file that is listed
// is the file that is read, and an input written during the run fails the
// save or gives the output of one version of the file, never a mix.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "failures.h"
#include "files.h"
#include "prerequisites.h"
#include "roundtrip_block.h"
#include "wav_bytes.h"

namespace {

// The child becomes the other user for good.
bool becomeOtherUser()
{
    return setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
           setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// What a run printed and wrote.
struct Output {
    ChildResult child;
    std::string file; // cowfft.WAV, empty when there is none
};

Output outputOf(const std::string& dir, ChildOptions options = {})
{
    Output output;
    output.child = runProgram(dir, ROUNDTRIP_PATH, options);
    if (fileExists(dir + "/cowfft.WAV"))
        output.file = readFile(dir + "/cowfft.WAV");
    return output;
}

// What roundtrip prints and writes for a COW.WAV of these bytes.
Output outputFor(const std::string& cow)
{
    TempDir dir;
    writeFile(dir.file("COW.WAV"), cow);
    const Output output = outputOf(dir.path());
    EXPECT_EQ(output.child.status, 0) << output.child.err;
    return output;
}

bool same(const Output& a, const Output& b)
{
    return a.child.status == b.child.status && a.child.out == b.child.out && a.child.err == b.child.err &&
           a.file == b.file;
}

} // namespace

// Another user flips COW.WAV, a link of theirs, between two WAV files of
// different lengths, formats and samples as fast as it can, while roundtrip
// runs again and again: each run lists, reads and writes one of them, never
// the header of one with the samples of the other.
TEST(RoundtripInput, ALinkFlippedBetweenTwoFilesGivesTheOutputOfOne)
{
    SKIP_UNLESS(Need::otherUser);
    const int kRuns = 300;
    const std::string a = mono8Wav(randomBytes(3 * kRoundtripBlock + 100, 21));
    const std::string b = wavBytes(1, 2, 44100, 176400, 4, 16, randomBytes(2 * kRoundtripBlock + 7, 22));
    const Output fromA = outputFor(a);
    const Output fromB = outputFor(b);
    ASSERT_FALSE(same(fromA, fromB));

    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chown(shared.c_str(), kOtherUser, kOtherUser), 0);
    writeFile(shared + "/a.WAV", a);
    writeFile(shared + "/b.WAV", b);
    PausingChild other(shared, [](const PausingChild::Pause& pause) {
        if (!becomeOtherUser() || symlink("a.WAV", "COW.WAV") != 0)
            return 120;
        pause();
        for (;;)
            for (const char* to : {"b.WAV", "a.WAV"})
                if (symlink(to, "next") == 0)
                    rename("next", "COW.WAV");
    });
    ASSERT_TRUE(other.waitForPause()) << "the other user could not be taken";
    other.resume();

    int ofA = 0;
    int ofB = 0;
    for (int run = 0; run < kRuns; ++run) {
        const Output output = outputOf(shared);
        if (same(output, fromA)) {
            ++ofA;
        } else if (same(output, fromB)) {
            ++ofB;
        } else {
            ADD_FAILURE() << "run " << run << " gave the output of neither file: status " << output.child.status
                          << ", " << output.child.err << ", " << output.file.size() << " bytes";
        }
    }
    other.signal(SIGKILL);
    other.finish();
    std::printf("%d runs of the first file, %d of the second\n", ofA, ofB);
    EXPECT_GT(ofA, 0);
    EXPECT_GT(ofB, 0);
}
