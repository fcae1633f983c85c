#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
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
#include "prerequisites.h"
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

// What README and the manual say of the block length is the program's.
TEST(Roundtrip, DocumentsGiveItsBlockLength)
{
    for (const char* path : {README_PATH, MANUAL_PATH}) {
        SCOPED_TRACE(path);
        std::string text;
        for (const char c : readFile(path))
            if (!std::isspace(static_cast<unsigned char>(c)) || (!text.empty() && text.back() != ' '))
                text += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
        const std::string said = "blocks of ";
        int quoted = 0;
        for (std::size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) {
            const std::size_t digits = at + said.size();
            if (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
                EXPECT_EQ(std::stol(text.substr(digits)), kRoundtripBlock) << text.substr(at, 40);
                ++quoted;
            }
        }
        EXPECT_GE(quoted, 1) << "no block length quoted";
    }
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
    if (c.folderNotWritable)
        SKIP_UNLESS(Need::permissionsCount);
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
        GTEST_SKIP() << "hiding /dev/null needs a mount namespace of the test's own: "
                     << (missing(Need::mountNamespace) ? missing(Need::mountNamespace) : "the mount of /dev failed");
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::devNull));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// A signal that arrives during a save removes the temporary file; the
// program then ends as the signal ends it, and the files of an earlier run
// stay as they were. Each program is held inside its first save by a
// standard output that takes no more bytes, or at the sync of its complete
// temporary file.
struct SignalCase {
    const char* what;
    const char* program;
    int sig; // SIGPIPE: the reader of standard output goes away
    bool atSync = false;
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
    if (c.atSync)
        SKIP_UNLESS(Need::syscallHold);
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    prepare(dir, run, older);
    std::optional<HeldProgram> held;
    if (c.atSync)
        held.emplace(dir.path(), run.path, HeldProgram::AtFirstSync{});
    else
        held.emplace(dir.path(), run.path, room);
    ASSERT_TRUE(held->waitForTemporaryFile(dir.path()));
    if (c.atSync) {
        EXPECT_EQ(temporaryFiles(dir.path()).size(), 1u);
    }
    if (c.sig == SIGPIPE)
        held->closeOutput();
    else
        held->signal(c.sig);
    const ChildResult child = held->finish();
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
    SignalCase{"roundtrip, SIGUSR1", "roundtrip", SIGUSR1},
    SignalCase{"tonegen, SIGTERM at the sync", "tonegen", SIGTERM, true},
    SignalCase{"freqmod, SIGINT at the sync", "freqmod", SIGINT, true},
    SignalCase{"roundtrip, SIGHUP at the sync", "roundtrip", SIGHUP, true}),
    RowName());

// Until its complete temporary file has been synced and renamed, a save
// leaves the older file under the name; let go on, it writes what a run
// that was never held writes.
TEST(ProgramFaults, OlderFileStaysUntilTheNewOneIsSynced)
{
    SKIP_UNLESS(Need::syscallHold);
    for (const ProgramRun& run : kPrograms) {
        SCOPED_TRACE(run.name);
        const NormalRun normal = normalRun(run);
        const std::string older = mono8Wav("an earlier run");
        TempDir dir;
        prepare(dir, run, older);
        HeldProgram held(dir.path(), run.path, HeldProgram::AtFirstSync{});
        ASSERT_TRUE(held.waitForTemporaryFile(dir.path()));
        EXPECT_EQ(temporaryFiles(dir.path()).size(), 1u);
        EXPECT_EQ(readFile(dir.file(run.outputs.back())), older);
        const ChildResult child = held.finish();
        EXPECT_EQ(child.status, normal.child.status);
        EXPECT_EQ(child.out, normal.child.out);
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
        for (std::size_t i = 0; i < run.outputs.size(); ++i)
            EXPECT_TRUE(sameBytes(readFile(dir.file(run.outputs[i])), normal.files[i])) << run.outputs[i];
    }
}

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
// roundtrip says so once it knows the size, before any sample is read:
// also where it may not hold them (a memory limit), and on a tmpfs that is
// smaller than the samples would be, whose holes must not be read.
namespace {

void expectSamplesTooMany(const ChildResult& child)
{
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::tooLarge));
    EXPECT_EQ(lastChars(child.out, 16), "file closed\n-36\n");
}

} // namespace

TEST(Roundtrip, RefusesSamplesTooManyForTheFormat)
{
    for (const long long memoryLimit : {-1ll, 9000ll << 10}) {
        SCOPED_TRACE(memoryLimit < 0 ? "no memory limit" : "9 MB of memory");
        TempDir dir;
        writeSparseWav(dir.file("COW.WAV"), 0xFFFFFFDCu);
        ChildOptions options;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        options.memoryLimit = memoryLimit;
#endif
        expectSamplesTooMany(runProgram(dir.path(), ROUNDTRIP_PATH, options));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"COW.WAV"});
    }
}

TEST(Roundtrip, RefusesSamplesTooManyOnATmpfsSmallerThanThem)
{
    SKIP_UNLESS(Need::mountNamespace);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    const std::string small = dir.file("small");
    const ChildResult child = runInChild(dir.path(), [&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0 || chdir(small.c_str()) != 0)
            return kCannotMount;
        writeSparseWav("COW.WAV", 0xFFFFFFDCu);
        execl(ROUNDTRIP_PATH, ROUNDTRIP_PATH, static_cast<char*>(nullptr));
        return 127;
    });
    ASSERT_NE(child.status, kCannotMount) << "no tmpfs of the test's own could be mounted";
    expectSamplesTooMany(child);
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
    // The samples are read as the blocks need them: 4 GB of them are
    // listed, counted and saved in memory too small for the transform's
    // arrays, which the save's first block cannot have.
    OutOfMemory{"roundtrip, 4 GB of samples in 9 MB", ROUNDTRIP_PATH, 9000 << 10, 0xF0000000u,
                "file closed\n-268435456\nSave file: \"cowfft.WAV\"\n\n1\n"}),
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

// A folder whose sync fails once a file has its name is a failure that each
// program reports with the write's line: the new file is there, but a crash
// could still lose its name. Each descriptor has its sync refused in turn;
// one of them is the folder's.
TEST(ProgramFaults, FolderThatCannotBeSyncedIsReported)
{
    for (const ProgramRun& run : kPrograms) {
        SCOPED_TRACE(run.name);
        const NormalRun normal = normalRun(run);
        std::string writeErrors;
        for (std::size_t i = 0; i < run.outputs.size(); ++i)
            writeErrors += errorLine(Failure::write);
        int reported = 0;
        for (int fd = 3; fd < 24; ++fd) {
            TempDir dir;
            prepare(dir, run, "older");
            ChildOptions options;
            options.refusedCalls.push_back({SYS_fsync, EIO, fd});
            const ChildResult child = runProgram(dir.path(), run.path, options);
            bool renewed = true;
            for (std::size_t i = 0; i < run.outputs.size(); ++i)
                renewed = renewed && sameBytes(readFile(dir.file(run.outputs[i])), normal.files[i]);
            if (child.status != 0 && renewed) {
                ++reported;
                EXPECT_EQ(child.status, 1) << "fd " << fd;
                EXPECT_EQ(child.err, writeErrors) << "fd " << fd;
            }
            EXPECT_FALSE(holdsTemporaryFile(dir.path()));
        }
        EXPECT_EQ(reported, 1);
    }
}

// Where the system's protections cannot be read (no /proc, as in a chroot
// or a small container: an empty folder is bound over /proc/sys/fs), each
// is taken as the strictest. Root's save over another user's file that
// anyone may write, in a sticky world-writable folder of root's, is then
// refused with the open's line, whatever a shell would do there.
TEST(ProgramFaults, ProtectionThatCannotBeReadIsTakenAsTheStrictest)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::mountNamespace);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("no-settings").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
    const std::string theirs = dir.file("shared/modifreq.WAV");
    const std::string older = mono8Wav("an earlier run");
    writeFile(theirs, older);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ChildOptions options;
    options.bindMounts = {{dir.file("no-settings"), "/proc/sys/fs"}};
    const ChildResult child = runProgram(dir.file("shared"), FREQMOD_PATH, options);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::saveOpen));
    EXPECT_EQ(readFile(theirs), older);
    EXPECT_EQ(folderEntries(dir.file("shared")), std::vector<std::string>{"modifreq.WAV"});
}

namespace {

// The test thread runs on the given processors while the object lives, and
// so do the children it starts meanwhile.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cpus)
    {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    ~Pinned() { sched_setaffinity(0, sizeof before_, &before_); }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    cpu_set_t before_;
};

// The size of the temporary file of a save in folder, or -1 while there is none.
long long temporarySize(const std::string& folder)
{
    for (const std::string& name : temporaryFiles(folder)) {
        struct stat st;
        if (stat((folder + "/" + name).c_str(), &st) == 0)
            return st.st_size;
    }
    return -1;
}

// Waits until the temporary file of a save in folder holds at least bytes;
// false when the save ended first.
bool waitForTemporarySize(const std::string& folder, long long bytes, const std::function<bool()>& ended)
{
    for (;;) {
        if (temporarySize(folder) >= bytes)
            return true;
        if (ended())
            return false;
        usleep(200);
    }
}

// roundtrip started on the given processors in dir, with room in its
// standard output for everything it prints: it runs to its end unless the
// test stops it.
class LongRun {
public:
    LongRun(const std::string& dir, const std::vector<int>& cpus) : pinned_(cpus), held_(dir, ROUNDTRIP_PATH, 4000)
    {
    }
    HeldProgram& program() { return held_; }

private:
    Pinned pinned_;
    HeldProgram held_;
};

// An input that lasts on every processor long enough for a test to act
// while its blocks are made: 256 blocks.
std::string longerCow()
{
    return mono8Wav(randomBytes(256 * kRoundtripBlock - 1234, 13));
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under a memory limit, a thread that cannot have its arrays leaves its
// blocks to those that have theirs; only the calling thread's failing fails
// the run, with one line. So once a limit lets a run succeed, every higher
// one does, and gives the same file. (Memory limits do not apply to the
// sanitizers' allocators.)
TEST(Roundtrip, AMemoryLimitThatLetsARunSucceedLetsEveryHigherOne)
{
    const std::vector<int> allowed = allowedProcessors();
    if (allowed.size() < 4)
        GTEST_SKIP() << "this process may run on fewer than four processors";
    const std::vector<int> four(allowed.begin(), allowed.begin() + 4);
    const std::string cow = mono8Wav(randomBytes(22400 * 600, 14)); // ten minutes
    const RoundtripRun free = runRoundtrip(cow);
    ASSERT_EQ(free.child.status, 0);
    bool succeeded = false;
    int failures = 0;
    for (long long megabytes = 8; megabytes <= 80; megabytes += 2) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        ChildOptions options;
        options.cpus = four;
        options.memoryLimit = megabytes << 20;
        const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH, options);
        if (child.status == 0) {
            succeeded = true;
            EXPECT_EQ(child.err, "");
            EXPECT_EQ(child.out, free.child.out);
            EXPECT_TRUE(sameBytes(readFile(dir.file("cowfft.WAV")), free.output));
            continue;
        }
        ++failures;
        EXPECT_FALSE(succeeded) << "failed above a limit that let a run succeed";
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, errorLine(Failure::memory));
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"COW.WAV"});
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0) << "no limit was low enough to fail: the sweep misses the edge";
}
#endif

// cowfft.WAV a FIFO whose reader leaves early: roundtrip dies of SIGPIPE on
// any number of processors, as on one, as any program writing to a pipe
// that nobody reads.
TEST(Roundtrip, AnOutputPipeWhoseReaderLeavesEndsItOnAnyNumberOfProcessors)
{
    const std::string cow = longCow();
    for (const std::vector<int>& cpus : processorSets()) {
        SCOPED_TRACE(processorsName(cpus));
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        ASSERT_EQ(mkfifo(dir.file("cowfft.WAV").c_str(), 0644), 0);
        // The program is forked only once the reader waits, so that no lock
        // of the allocator's can be held by that thread at the fork.
        const std::string fifo = dir.file("cowfft.WAV");
        std::string bytes(100000, '\0');
        std::atomic<bool> waiting{false};
        std::thread reader([&] {
            waiting.store(true);
            const int fd = open(fifo.c_str(), O_RDONLY);
            for (std::size_t got = 0; fd >= 0 && got < bytes.size();) {
                const ssize_t n = read(fd, &bytes[got], bytes.size() - got);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            close(fd);
        });
        while (!waiting.load())
            std::this_thread::yield();
        ChildOptions options;
        options.cpus = cpus;
        const ChildResult child = runProgram(dir.path(), ROUNDTRIP_PATH, options);
        reader.join();
        EXPECT_EQ(child.status, 128 + SIGPIPE);
        EXPECT_EQ(child.err, "");
    }
}

// A SIGTERM while the blocks of a long input are made on several threads
// ends the save: the older file stays, and no temporary file.
TEST(Roundtrip, SigtermDuringALongThreadedSaveEndsIt)
{
    const std::vector<std::vector<int>> sets = processorSets();
    if (sets.size() < 2)
        GTEST_SKIP() << "this process may run on one processor only";
    const std::string cow = longerCow();
    const std::string older = mono8Wav("an earlier run");
    for (std::size_t set = 1; set < sets.size(); ++set) {
        SCOPED_TRACE(processorsName(sets[set]));
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        writeFile(dir.file("cowfft.WAV"), older);
        LongRun run(dir.path(), sets[set]);
        ASSERT_TRUE(waitForTemporarySize(dir.path(), 44 + 4 * kRoundtripBlock, [] { return false; }));
        run.program().signal(SIGTERM);
        const ChildResult child = run.program().finish();
        EXPECT_EQ(child.status, 128 + SIGTERM);
        EXPECT_EQ(child.err, "");
        EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"COW.WAV", "cowfft.WAV"}));
    }
}

// COW.WAV changed by another process while roundtrip reads it, at several
// moments of the save, on one processor and on all: the save either fails,
// with the line that says why, keeping the older file and no temporary
// one, or gives the file of the input as it was loaded; never one that
// mixes the two. A file cut short after its last block was read fails with
// the line of a change, one cut before with that of a file that ends early
// (roundtrip_input_test pins which). A file renamed over the input leaves
// the one being read whole, and read whole: the save goes through.
struct InputChange {
    const char* what;
    void (*change)(const std::string& path, const std::string& replacement);
    std::vector<Failure> failures; // the lines it may give
    bool seen;                     // it fails some of the runs
};

void truncateToHalf(const std::string& path, const std::string& replacement)
{
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(replacement.size() / 2)), 0);
}

void rewriteInPlace(const std::string& path, const std::string& replacement)
{
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::size_t at = replacement.size() / 2;
    EXPECT_EQ(pwrite(fd, replacement.data() + at, 4096, static_cast<off_t>(at)), 4096);
    close(fd);
}

void copyOver(const std::string& path, const std::string& replacement)
{
    writeFile(path, replacement); // as cp does: truncated, then written
}

void renameOver(const std::string& path, const std::string& replacement)
{
    writeFile(path + ".new", replacement);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class InputChanges : public testing::TestWithParam<InputChange> {};

TEST_P(InputChanges, FailTheSaveOrLeaveTheLoadedInputWhole)
{
    const InputChange& c = GetParam();
    const std::string cow = longerCow();
    const std::string replacement = mono8Wav(randomBytes(cow.size() - 44, 15));
    const std::string older = mono8Wav("an earlier run");
    const RoundtripRun loaded = runRoundtrip(cow);
    ASSERT_EQ(loaded.child.status, 0);
    const long long whole = static_cast<long long>(cow.size());
    int failed = 0;
    for (const std::vector<int>& cpus : {processorSets().front(), processorSets().back()}) {
        for (const long long moment : {0ll, whole / 3, 2 * whole / 3}) {
            SCOPED_TRACE(processorsName(cpus) + ", once the output holds " + std::to_string(moment) + " bytes");
            TempDir dir;
            writeFile(dir.file("COW.WAV"), cow);
            writeFile(dir.file("cowfft.WAV"), older);
            LongRun run(dir.path(), cpus);
            const bool during = waitForTemporarySize(dir.path(), moment, [&] { return temporarySize(dir.path()) < 0 &&
                                                                                       readFile(dir.file("cowfft.WAV")) != older; });
            c.change(dir.file("COW.WAV"), replacement);
            const ChildResult child = run.program().finish();
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"COW.WAV", "cowfft.WAV"}));
            if (child.status == 0) {
                EXPECT_EQ(child.err, "");
                EXPECT_TRUE(sameBytes(readFile(dir.file("cowfft.WAV")), loaded.output)) << "a file of mixed inputs";
                continue;
            }
            ++failed;
            EXPECT_TRUE(during);
            EXPECT_EQ(child.status, 1);
            bool known = false;
            for (Failure failure : c.failures)
                known = known || child.err == errorLine(failure);
            EXPECT_TRUE(known) << child.err << child.status;
            EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
        }
    }
    if (c.seen) {
        EXPECT_GT(failed, 0) << "no change was seen";
    }
}

INSTANTIATE_TEST_SUITE_P(Roundtrip, InputChanges, testing::Values(
    InputChange{"truncated", truncateToHalf, {Failure::truncated, Failure::changed}, true},
    InputChange{"rewritten in place", rewriteInPlace, {Failure::changed}, true},
    InputChange{"copied over", copyOver, {Failure::truncated, Failure::changed}, true},
    InputChange{"renamed over", renameOver, {}, false}),
    RowName());

// An input that cannot be read (an I/O error, as a failing disk or a FUSE
// store reports) fails the save with the line of a short file, keeping the
// older file and no temporary one.
TEST(Roundtrip, AnInputThatCannotBeReadFailsTheSave)
{
    const std::string cow = longCow();
    const std::string older = mono8Wav("an earlier run");
    for (const std::vector<int>& cpus : processorSets()) {
        SCOPED_TRACE(processorsName(cpus));
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        writeFile(dir.file("cowfft.WAV"), older);
        ChildOptions options;
        options.cpus = cpus;
        // The input's one descriptor, the first free one with nothing else
        // open from the start, read a block at a time. The dynamic loader's
        // own preads, on 3 too, read less and go through.
        options.refusedCalls.push_back({SYS_pread64, EIO, 3, kRoundtripBlock});
        const ChildResult child = runInChild(dir.path(), [] {
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            signal(SIGPIPE, SIG_DFL);
            execl(ROUNDTRIP_PATH, ROUNDTRIP_PATH, static_cast<char*>(nullptr));
            return 127;
        }, options);
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, errorLine(Failure::truncated));
        const std::string end = "file closed\n" + std::to_string(cow.size() - 44) + "\nSave file: \"cowfft.WAV\"\n\n1\n";
        EXPECT_EQ(lastChars(child.out, end.size()), end);
        EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"COW.WAV", "cowfft.WAV"}));
    }
}
