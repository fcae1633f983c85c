#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "roundtrip_block.h"
#include "bytes.h"
#include "cases.h"
#include "child.h"
#include "failures.h"
#include "files.h"
#include "wav_bytes.h"

namespace {

std::string monoHeader(std::size_t count)
{
    return mono8Wav(std::string(count, '\0')).substr(0, 44);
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

// A failed save is reported, the other file is still written, complete, and
// tonegen exits with 1.
struct TonegenFailure {
    const char* what; // the file that cannot be saved
    const char* written;
    const char* out;
};

class TonegenFailures : public testing::TestWithParam<TonegenFailure> {};

TEST_P(TonegenFailures, GoOnAfterAFailedSaveAndExitWithOne)
{
    const TonegenFailure& c = GetParam();
    TempDir reference;
    ASSERT_EQ(runProgram(reference.path(), TONEGEN_PATH).status, 0);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file(c.what).c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), TONEGEN_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err, errorLine(Failure::saveOpen));
    EXPECT_TRUE(sameBytes(readFile(dir.file(c.written)), readFile(reference.file(c.written))));
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Tonegen, TonegenFailures, testing::Values(
    TonegenFailure{"purla.WAV", "purdo.WAV", "Save file: \"purla.WAV\"\n\nSave file: \"purdo.WAV\"\n\n1\n"},
    TonegenFailure{"purdo.WAV", "purla.WAV", "Save file: \"purla.WAV\"\n\n1\nSave file: \"purdo.WAV\"\n\n"}),
    RowName());

// Whatever the input's length and format, every byte comes back as it was
// or one step toward zero, in a mono 8-bit 22400 Hz file of the same size.
struct RoundtripInput {
    const char* what;
    std::string cow;
};

class RoundtripInputs : public testing::TestWithParam<RoundtripInput> {};

TEST_P(RoundtripInputs, EveryByteComesBackOrOneStepTowardZero)
{
    const RoundtripInput& c = GetParam();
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

std::string withExtremes(std::string samples)
{
    samples[0] = '\x80';
    samples[1] = '\x7F';
    samples[2] = '\0';
    return samples;
}

INSTANTIATE_TEST_SUITE_P(Roundtrip, RoundtripInputs, testing::Values(
    RoundtripInput{"short, with the extremes", mono8Wav(withExtremes(randomBytes(1000, 3)))},
    RoundtripInput{"exactly one block", mono8Wav(randomBytes(kRoundtripBlock, 4))},
    RoundtripInput{"three blocks, the last one partial", mono8Wav(randomBytes(2 * kRoundtripBlock + 18928, 5))},
    RoundtripInput{"16-bit stereo", wavBytes(1, 2, 44100, 176400, 4, 16, randomBytes(40000, 6))},
    RoundtripInput{"no samples", mono8Wav("")}),
    RowName());

// Each block of samples is transformed on its own, the last one
// padded with zeros: a file's output is its blocks' outputs side by side.
TEST(Roundtrip, BlocksAreIndependent)
{
    const std::string first = randomBytes(kRoundtripBlock, 8);
    const std::string second = randomBytes(kRoundtripBlock, 9);
    const std::string rest = randomBytes(1234, 10);
    const RoundtripRun whole = runRoundtrip(mono8Wav(first + second + rest));
    const RoundtripRun a = runRoundtrip(mono8Wav(first));
    const RoundtripRun b = runRoundtrip(mono8Wav(second));
    const RoundtripRun c = runRoundtrip(mono8Wav(rest));
    ASSERT_EQ(whole.child.status, 0);
    EXPECT_TRUE(sameBytes(whole.output.substr(44), a.output.substr(44) + b.output.substr(44) + c.output.substr(44)));
}

TEST(Roundtrip, BundledSampleGivesItsKnownOutput)
{
    const RoundtripRun run = runRoundtrip(readFile(SAMPLES_DIR "/COW.WAV"));
    EXPECT_EQ(run.child.status, 0);
    ASSERT_EQ(run.output.size(), 40820u);
    // Which bytes move depends on the last bit of the transform's rounding.
    EXPECT_EQ(fnv1a(run.output), 0x5a7b093fbf5628daull) << std::hex << fnv1a(run.output);
}

struct FailedLoad {
    const char* what;
    const char* cow; // null: no COW.WAV at all
    bool folder;     // COW.WAV is a folder
    Failure failure;
};

class FailedLoads : public testing::TestWithParam<FailedLoad> {};

TEST_P(FailedLoads, StopRoundtripBeforeItSaves)
{
    const FailedLoad& c = GetParam();
    TempDir dir;
    if (c.cow != nullptr)
        writeFile(dir.file("COW.WAV"), c.cow);
    if (c.folder) {
        ASSERT_EQ(mkdir(dir.file("COW.WAV").c_str(), 0755), 0);
    }
    const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(c.failure));
    if (c.cow == nullptr) {
        EXPECT_EQ(child.out, "Load file: \"COW.WAV\"\n\n");
    }
    EXPECT_EQ(child.out.find("Save file"), std::string::npos);
    EXPECT_FALSE(fileExists(dir.file("cowfft.WAV")));
}

INSTANTIATE_TEST_SUITE_P(Roundtrip, FailedLoads, testing::Values(
    FailedLoad{"missing input", nullptr, false, Failure::loadOpen},
    FailedLoad{"a folder", nullptr, true, Failure::loadOpen},
    FailedLoad{"not a WAVE file", "RIFX\x24\x00\x00\x00WAVE", false, Failure::signature}),
    RowName());

TEST(Roundtrip, FailedSaveExitsWithOne)
{
    TempDir dir;
    writeFile(dir.file("COW.WAV"), mono8Wav("abc"));
    ASSERT_EQ(mkdir(dir.file("cowfft.WAV").c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH);
    EXPECT_EQ(child.status, 1);
    const std::string end = "file closed\n3\nSave file: \"cowfft.WAV\"\n\n";
    EXPECT_EQ(lastChars(child.out, end.size()), end);
    EXPECT_EQ(child.err, errorLine(Failure::saveOpen));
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
    EXPECT_EQ(child.err, errorLine(Failure::saveOpen));
}

// The programs under write failures: each failed save is reported once, the
// program exits with 1, and the files of an earlier run stay as they were,
// with no temporary file left beside them. A file size limit is what a plain
// shell gives: nothing ignores the signal it raises.
struct FaultCase {
    const char* what;
    const char* program;
    std::vector<std::string> outputs;
    long long fileSizeLimit;
    bool folderNotWritable;
    std::string error;
};

class ProgramFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(ProgramFaults, FailedSavesLeaveEarlierFilesIntact)
{
    const FaultCase& c = GetParam();
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files{{"COW.WAV", mono8Wav(randomBytes(70000, 11))}};
    for (const std::string& name : c.outputs)
        files.emplace_back(name, older);
    std::optional<ReadOnlyFolder> readOnly;
    std::string folder = dir.path();
    ChildOptions options;
    options.fileSizeLimit = c.fileSizeLimit;
    if (c.folderNotWritable) {
        readOnly.emplace(dir, "run", files);
        folder = readOnly->path();
        options.permissionsCount = true;
    } else {
        for (const auto& [name, bytes] : files)
            writeFile(dir.file(name), bytes);
    }
    const ChildResult child = runProgram(folder, c.program, options);
    if (child.status == kCannotDropPrivileges)
        GTEST_SKIP() << kCannotDropPrivilegesReason;
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, c.error);
    std::vector<std::string> expected = c.outputs;
    expected.push_back("COW.WAV");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folderEntries(folder), expected);
    for (const std::string& name : c.outputs)
        EXPECT_EQ(readFile(folder + "/" + name), older) << name;
}

const std::string kWriteErrorTwice = std::string(errorLine(Failure::write)) + errorLine(Failure::write);
const std::string kSaveOpenErrorTwice = std::string(errorLine(Failure::saveOpen)) + errorLine(Failure::saveOpen);
const std::vector<std::string> kTones = {"purdo.WAV", "purla.WAV"};

INSTANTIATE_TEST_SUITE_P(Programs, ProgramFaults, testing::Values(
    FaultCase{"tonegen, limit below the header", TONEGEN_PATH, kTones, 30, false, kWriteErrorTwice},
    FaultCase{"tonegen, limit inside the data", TONEGEN_PATH, kTones, 100000, false, kWriteErrorTwice},
    FaultCase{"tonegen, limit one byte short", TONEGEN_PATH, kTones, 224043, false, kWriteErrorTwice},
    FaultCase{"tonegen, folder not writable", TONEGEN_PATH, kTones, -1, true, kSaveOpenErrorTwice},
    FaultCase{"freqmod, limit inside the data", FREQMOD_PATH, {"modifreq.WAV"}, 50000, false, errorLine(Failure::write)},
    FaultCase{"freqmod, limit one byte short", FREQMOD_PATH, {"modifreq.WAV"}, 89643, false, errorLine(Failure::write)},
    FaultCase{"freqmod, folder not writable", FREQMOD_PATH, {"modifreq.WAV"}, -1, true, errorLine(Failure::saveOpen)},
    FaultCase{"roundtrip, limit below the header", ROUNDTRIP_PATH, {"cowfft.WAV"}, 10, false, errorLine(Failure::write)},
    FaultCase{"roundtrip, limit one byte short", ROUNDTRIP_PATH, {"cowfft.WAV"}, 70043, false, errorLine(Failure::write)},
    FaultCase{"roundtrip, folder not writable", ROUNDTRIP_PATH, {"cowfft.WAV"}, -1, true, errorLine(Failure::saveOpen)}),
    RowName());

namespace {

// What a program writes, and the files it leaves, on a run where nothing
// goes wrong; roundtrip runs on the bundled sample.
struct ProgramRun {
    const char* name;
    const char* path;
    std::vector<std::string> outputs;
};

const ProgramRun kPrograms[] = {
    {"tonegen", TONEGEN_PATH, {"purdo.WAV", "purla.WAV"}},
    {"freqmod", FREQMOD_PATH, {"modifreq.WAV"}},
    {"roundtrip", ROUNDTRIP_PATH, {"cowfft.WAV"}},
};

const ProgramRun& program(const std::string& name)
{
    for (const ProgramRun& run : kPrograms)
        if (name == run.name)
            return run;
    std::abort();
}

// A folder ready for a run of the program, holding the files of an earlier
// run, and the bundled sample.
std::string prepare(const TempDir& dir, const ProgramRun& run, const std::string& older)
{
    writeFile(dir.file("COW.WAV"), readFile(SAMPLES_DIR "/COW.WAV"));
    for (const std::string& name : run.outputs)
        writeFile(dir.file(name), older);
    return dir.path();
}

// The console text and files of a run where nothing goes wrong.
struct NormalRun {
    ChildResult child;
    std::vector<std::string> files;
};

NormalRun normalRun(const ProgramRun& run)
{
    TempDir dir;
    prepare(dir, run, "");
    NormalRun normal{runProgram(dir.path(), run.path), {}};
    for (const std::string& name : run.outputs)
        normal.files.push_back(readFile(dir.file(name)));
    return normal;
}

} // namespace

// A program started with standard descriptors closed must not let a file it
// opens take their number: its files are those of any other run.
struct ClosedAtStart {
    const char* what;
    const char* program;
    std::vector<int> closed;
};

class ClosedDescriptors : public testing::TestWithParam<ClosedAtStart> {};

TEST_P(ClosedDescriptors, NeverReceiveConsoleText)
{
    const ClosedAtStart& c = GetParam();
    const ProgramRun& run = program(c.program);
    const NormalRun normal = normalRun(run);
    TempDir dir;
    prepare(dir, run, "older");
    ChildOptions options;
    options.closed = c.closed;
    const ChildResult child = runProgram(dir.path(), run.path, options);
    EXPECT_EQ(child.status, 0);
    for (std::size_t i = 0; i < run.outputs.size(); ++i)
        EXPECT_TRUE(sameBytes(readFile(dir.file(run.outputs[i])), normal.files[i])) << run.outputs[i];
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(ProgramStart, ClosedDescriptors, testing::Values(
    ClosedAtStart{"tonegen, output closed", "tonegen", {1}},
    ClosedAtStart{"tonegen, all three closed", "tonegen", {0, 1, 2}},
    ClosedAtStart{"freqmod, output closed", "freqmod", {1}},
    ClosedAtStart{"roundtrip, output closed", "roundtrip", {1}}),
    RowName());

// Standard output that cannot be written is a failure: status 1 and one
// line; the files are written all the same. Some file systems (NFS) report
// the failed write only when the file is closed.
TEST(ProgramStart, ConsoleTextThatCannotBeWrittenIsAFailure)
{
    for (const ProgramRun& run : kPrograms)
    for (const bool atClose : {false, true}) {
        SCOPED_TRACE(std::string(run.name) + (atClose ? ", failing when closed" : ", to /dev/full"));
        const NormalRun normal = normalRun(run);
        TempDir dir;
        prepare(dir, run, "older");
        ChildOptions options;
        options.output = "/dev/full";
        if (atClose) {
            writeFile(dir.file("out.log"), "");
            options.output = dir.file("out.log");
            options.refusedCalls.push_back({SYS_close, EIO, STDOUT_FILENO});
        }
        const ChildResult child = runProgram(dir.path(), run.path, options);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, errorLine(Failure::console));
        for (std::size_t i = 0; i < run.outputs.size(); ++i)
            EXPECT_TRUE(sameBytes(readFile(dir.file(run.outputs[i])), normal.files[i])) << run.outputs[i];
    }
}

// With a descriptor closed and no /dev/null to put in its place, a program
// does nothing and says so.
TEST(ProgramStart, ClosedDescriptorWithoutDevNullStopsTheProgram)
{
    TempDir dir;
    const ChildResult child = runInChild(dir.path(), [&] {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 120;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            return 121;
        close(STDOUT_FILENO);
        execl(TONEGEN_PATH, TONEGEN_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    if (child.status == 120 || child.status == 121)
        GTEST_SKIP() << "hiding /dev/null needs a mount namespace of the test's own, which this system refuses";
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::devNull));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A signal that arrives during a save removes the temporary file; the
// program then ends as the signal ends it, and the files of an earlier run
// stay as they were. Each program is held inside its first save by a
// standard output that takes no more bytes.
struct SignalCase {
    const char* what;
    const char* program;
    int sig; // SIGPIPE: the reader of standard output goes away
};

class SignalDuringASave : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringASave, RemovesTheTemporaryFile)
{
    const SignalCase& c = GetParam();
    const ProgramRun& run = program(c.program);
    // roundtrip prints its listing before it saves: room for it, no more.
    std::size_t room = 0;
    if (run.path == std::string(ROUNDTRIP_PATH)) {
        const std::string end = "file closed\n";
        room = normalRun(run).child.out.find(end) + end.size();
    }
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    prepare(dir, run, older);
    HeldProgram held(dir.path(), run.path, room);
    ASSERT_TRUE(held.waitForTemporaryFile(dir.path()));
    if (c.sig == SIGPIPE)
        held.closeOutput();
    else
        held.signal(c.sig);
    const ChildResult child = held.finish();
    EXPECT_EQ(child.status, 128 + c.sig);
    EXPECT_EQ(child.err, "");
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    for (const std::string& name : run.outputs)
        EXPECT_EQ(readFile(dir.file(name)), older) << name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SignalDuringASave, testing::Values(
    SignalCase{"tonegen, output closed", "tonegen", SIGPIPE},
    SignalCase{"freqmod, output closed", "freqmod", SIGPIPE},
    SignalCase{"roundtrip, output closed", "roundtrip", SIGPIPE},
    SignalCase{"tonegen, SIGINT", "tonegen", SIGINT},
    SignalCase{"tonegen, SIGTERM", "tonegen", SIGTERM},
    SignalCase{"tonegen, SIGHUP", "tonegen", SIGHUP},
    SignalCase{"freqmod, SIGALRM", "freqmod", SIGALRM},
    SignalCase{"roundtrip, SIGTERM", "roundtrip", SIGTERM},
    SignalCase{"roundtrip, SIGUSR1", "roundtrip", SIGUSR1}),
    RowName());

// The save works in its target's folder through a descriptor: renamed while
// a save is in progress, the folder gets the file, or loses the temporary
// file when a signal ends the save.
TEST(ProgramFaults, FolderRenamedDuringASave)
{
    const NormalRun normal = normalRun(program("tonegen"));
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "ended by a signal" : "save completed");
        TempDir dir;
        const std::string older = mono8Wav("an earlier run");
        ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
        writeFile(dir.file("run/purla.WAV"), older);
        HeldProgram held(dir.file("run"), TONEGEN_PATH, 0);
        ASSERT_TRUE(held.waitForTemporaryFile(dir.file("run")));
        ASSERT_EQ(rename(dir.file("run").c_str(), dir.file("moved").c_str()), 0);
        if (interrupted)
            held.signal(SIGTERM);
        const ChildResult child = held.finish();
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"moved"});
        EXPECT_FALSE(holdsTemporaryFile(dir.file("moved")));
        if (interrupted) {
            EXPECT_EQ(child.status, 128 + SIGTERM);
            EXPECT_EQ(readFile(dir.file("moved/purla.WAV")), older);
        } else {
            EXPECT_EQ(child.status, 0);
            EXPECT_EQ(child.out, normal.child.out);
            EXPECT_TRUE(sameBytes(readFile(dir.file("moved/purla.WAV")), normal.files[1]));
            EXPECT_TRUE(sameBytes(readFile(dir.file("moved/purdo.WAV")), normal.files[0]));
        }
    }
}

// A dangling link names no file until the save is complete: a save that
// cannot clean up, ended by SIGKILL, leaves its temporary file, never an
// empty or partial file under the name.
TEST(ProgramFaults, DanglingLinkNamesNoFileUntilTheSaveIsComplete)
{
    TempDir dir;
    ASSERT_EQ(symlink("made.WAV", dir.file("purla.WAV").c_str()), 0);
    HeldProgram held(dir.path(), TONEGEN_PATH, 0);
    ASSERT_TRUE(held.waitForTemporaryFile(dir.path()));
    EXPECT_FALSE(fileExists(dir.file("made.WAV")));
    held.signal(SIGKILL);
    EXPECT_EQ(held.finish().status, 128 + SIGKILL);
    EXPECT_FALSE(fileExists(dir.file("made.WAV")));
    EXPECT_TRUE(holdsTemporaryFile(dir.path()));
}

// A record whose FileSize would overflow 32 bits cannot be written:
// roundtrip says so once it knows the size, before any transform.
TEST(Roundtrip, RefusesSamplesTooManyForTheFormat)
{
    TempDir dir;
    writeSparseWav(dir.file("COW.WAV"), 0xFFFFFFDCu);
    const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::tooLarge));
    EXPECT_EQ(lastChars(child.out, 16), "file closed\n-36\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"COW.WAV"});
}

#if !defined(__SANITIZE_ADDRESS__)
// Out of memory, a program ends with one line and status 1, and writes
// nothing. (The sanitizers' allocator reports instead of failing, so these
// run in the plain build only.)
struct OutOfMemory {
    const char* what;
    const char* program;
    long long memoryLimit;
    unsigned cowSize; // 0: no COW.WAV
    const char* outEnd;
};

class OutOfMemoryRuns : public testing::TestWithParam<OutOfMemory> {};

TEST_P(OutOfMemoryRuns, EndWithOneLine)
{
    const OutOfMemory& c = GetParam();
    TempDir dir;
    std::vector<std::string> entries;
    if (c.cowSize != 0) {
        writeSparseWav(dir.file("COW.WAV"), c.cowSize);
        entries.push_back("COW.WAV");
    }
    ChildOptions options;
    options.memoryLimit = c.memoryLimit;
    const ChildResult child = runProgram(dir.path(), c.program, options);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::memory));
    EXPECT_EQ(lastChars(child.out, std::strlen(c.outEnd)), c.outEnd);
    EXPECT_EQ(dir.entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(ProgramFaults, OutOfMemoryRuns, testing::Values(
    // Between what the libraries take and what freqmod needs, some 15 MB.
    OutOfMemory{"freqmod, 9 MB", FREQMOD_PATH, 9000 << 10, 0, ""},
    OutOfMemory{"roundtrip, 4 GB of samples in 1 GB", ROUNDTRIP_PATH, 1ll << 30, 0xF0000000u,
                "| DataSize        (4 octets) : Nombre d'octets des donnees\n|    ->-268435456\n|\n"}),
    RowName());
#endif

namespace {

// An input of many blocks, which roundtrip spreads over every processor it
// may use.
std::string longCow()
{
    return mono8Wav(randomBytes(40 * kRoundtripBlock + 777, 12));
}

// One processor, two, and every one this test may use.
std::vector<std::vector<int>> processorSets()
{
    const std::vector<int> all = allowedProcessors();
    std::vector<std::vector<int>> sets = {{all[0]}};
    if (all.size() >= 2)
        sets.push_back({all[0], all[1]});
    if (all.size() > 2)
        sets.push_back(all);
    return sets;
}

std::string processorsName(const std::vector<int>& cpus)
{
    return std::to_string(cpus.size()) + " processor" + (cpus.size() > 1 ? "s" : "");
}

} // namespace

// The console text and the file are the same whatever the number of threads.
TEST(Roundtrip, SameOutputOnOneTwoAndEveryProcessor)
{
    const std::vector<std::vector<int>> sets = processorSets();
    if (sets.size() < 2)
        GTEST_SKIP() << "this process may run on one processor only";
    const std::string cow = longCow();
    std::optional<RoundtripRun> first;
    for (const std::vector<int>& cpus : sets) {
        SCOPED_TRACE(processorsName(cpus));
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        ChildOptions options;
        options.cpus = cpus;
        const RoundtripRun run{runProgram(dir.path(), ROUNDTRIP_PATH, options), readFile(dir.file("cowfft.WAV"))};
        EXPECT_EQ(run.child.status, 0);
        EXPECT_EQ(run.child.err, "");
        ASSERT_EQ(run.output.size(), cow.size());
        if (!first) {
            first = run;
            continue;
        }
        EXPECT_EQ(run.child.out, first->child.out);
        EXPECT_TRUE(sameBytes(run.output, first->output));
    }
}

// A save that fails in the middle of a long input, as its blocks are being
// made, leaves the older file as it was and no temporary file.
TEST(Roundtrip, SaveFailingInTheMiddleOfALongInputKeepsTheOlderFile)
{
    const std::string cow = longCow();
    const std::string older = mono8Wav("an earlier run");
    const std::string end = "file closed\n" + std::to_string(cow.size() - 44) + "\nSave file: \"cowfft.WAV\"\n\n1\n";
    const long long limits[] = {44 + 13 * kRoundtripBlock + 5, static_cast<long long>(cow.size()) - 1};
    for (const std::vector<int>& cpus : processorSets()) {
        for (const long long limit : limits) {
            SCOPED_TRACE(processorsName(cpus) + ", file size limit " + std::to_string(limit));
            TempDir dir;
            writeFile(dir.file("COW.WAV"), cow);
            writeFile(dir.file("cowfft.WAV"), older);
            ChildOptions options;
            options.cpus = cpus;
            options.fileSizeLimit = limit;
            const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH, options);
            EXPECT_EQ(child.status, 1);
            EXPECT_EQ(child.err, errorLine(Failure::write));
            EXPECT_EQ(lastChars(child.out, end.size()), end);
            EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"COW.WAV", "cowfft.WAV"}));
        }
    }
}
