#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
#include "program_table.h"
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

// The programs of WAVTOOLS_PROGRAMS, as PROGRAM_PATHS gives them
// ("name=path,..."), in the list's order.
std::vector<std::pair<std::string, std::string>> listedPrograms()
{
    std::vector<std::pair<std::string, std::string>> listed;
    std::istringstream entries(PROGRAM_PATHS);
    for (std::string entry; std::getline(entries, entry, ',');) {
        const std::size_t equals = entry.find('=');
        listed.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return listed;
}

const std::vector<ProgramRow>& tableRows()
{
    static const std::vector<ProgramRow> rows = readProgramTable(PROGRAM_TABLE);
    return rows;
}

// A program of the list and its row of tests/programs.table: what every
// per-program case is made from.
struct Program {
    std::string what; // its name
    std::string path;
    ProgramRow row;
};

std::ostream& operator<<(std::ostream& out, const Program& p)
{
    return out << p.what;
}

// Every program of the list that has a row (ProgramTable checks that each
// one has), in the list's order.
const std::vector<Program>& programs()
{
    static const std::vector<Program> found = [] {
        std::vector<Program> made;
        for (const auto& [name, path] : listedPrograms())
            for (const ProgramRow& row : tableRows())
                if (row.name == name)
                    made.push_back({name, path, row});
        return made;
    }();
    return found;
}

const Program& program(const std::string& name)
{
    for (const Program& p : programs())
        if (p.what == name)
            return p;
    std::fprintf(stderr, "%s has no row in %s\n", name.c_str(), PROGRAM_TABLE);
    std::abort();
}

// The bundled sample as COW.WAV in dir, where each program's row is run.
void writeSample(const TempDir& dir)
{
    writeFile(dir.file("COW.WAV"), readFile(SAMPLES_DIR "/COW.WAV"));
}

// A folder ready for a run of the program: the bundled sample, and the files
// the program writes as an earlier run left them.
std::string prepare(const TempDir& dir, const Program& p, const std::string& older)
{
    writeSample(dir);
    for (const ProgramFile& file : p.row.writes)
        writeFile(dir.file(file.name), older);
    return dir.path();
}

// What a folder holds after a run of the program: the sample and its files.
std::vector<std::string> entriesAfter(const Program& p)
{
    std::vector<std::string> names = {"COW.WAV"};
    for (const ProgramFile& file : p.row.writes)
        names.push_back(file.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the file at path is the one the program's row says it writes: a
// mono 8-bit 22400 Hz file of its size and hash.
testing::AssertionResult asItsRowSays(const std::string& path, const ProgramFile& file)
{
    const std::string bytes = readFile(path);
    if (bytes.size() != file.bytes)
        return testing::AssertionFailure() << path << ": " << bytes.size() << " bytes, not " << file.bytes;
    if (bytes.substr(0, 44) != monoHeader(file.bytes - 44))
        return testing::AssertionFailure() << path << ": not the header of a mono 8-bit 22400 Hz file";
    if (fnv1a(bytes) != file.hash)
        return testing::AssertionFailure() << path << ": hash " << std::hex << std::setw(16) << std::setfill('0')
                                           << fnv1a(bytes) << ", not " << std::setw(16) << file.hash;
    return testing::AssertionSuccess();
}

// The console text of a run whose save of name fails at its open: the
// banner, without the format line that the written file would have.
std::string withFailedSave(const std::string& out, const std::string& name)
{
    const std::string banner = "Save file: \"" + name + "\"\n\n";
    const std::size_t at = out.find(banner + "1\n");
    if (at == std::string::npos)
        return "(the row's console text has no save of " + name + ")";
    return out.substr(0, at + banner.size()) + out.substr(at + banner.size() + 2);
}

} // namespace

// Every program of the list has one row, and every row is a program's: the
// per-program cases below are made from the rows, so that a program without
// one would have none. The programs run in one folder (harness.py): no file
// is written by two of them.
TEST(ProgramTable, HasOneRowForEachProgramOfTheList)
{
    std::vector<std::string> listed;
    for (const auto& entry : listedPrograms())
        listed.push_back(entry.first);
    std::vector<std::string> rows;
    std::vector<std::string> files;
    for (const ProgramRow& row : tableRows()) {
        rows.push_back(row.name);
        EXPECT_FALSE(row.writes.empty()) << row.name << " writes no file";
        for (const ProgramFile& file : row.writes) {
            files.push_back(file.name);
            EXPECT_GE(file.bytes, 44u) << file.name;
        }
    }
    std::sort(listed.begin(), listed.end());
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, listed) << "the rows of " PROGRAM_TABLE " against WAVTOOLS_PROGRAMS";
    std::sort(files.begin(), files.end());
    EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end()) << "a file written by two programs";
}

// On the bundled sample, where nothing goes wrong, each program prints,
// exits with and writes what its row says, every bit of its files pinned.
class ProgramRuns : public testing::TestWithParam<Program> {};

TEST_P(ProgramRuns, PrintAndWriteWhatTheirRowSays)
{
    const Program& p = GetParam();
    TempDir dir;
    writeSample(dir);
    const ChildResult child = runProgram(dir.path(), p.path);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, p.row.out);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(dir.entries(), entriesAfter(p));
    for (const ProgramFile& file : p.row.writes)
        EXPECT_TRUE(asItsRowSays(dir.file(file.name), file));
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramRuns, testing::ValuesIn(programs()), RowName());

// tonegen's tones, 10 × (1 + sin ωt): from the middle level 10, between 0
// and 20, at 50.9 and 85.9 samples a cycle (439.8 and 260.9 Hz).
TEST(Tonegen, TonesLieBetweenZeroAndTwentyAtTheirPitch)
{
    TempDir dir;
    ASSERT_EQ(runProgram(dir.path(), TONEGEN_PATH).status, 0);
    struct Tone {
        const char* file;
        double samplesPerCycle;
    };
    for (const Tone& tone : {Tone{"purla.WAV", 50.9}, Tone{"purdo.WAV", 85.9}}) {
        SCOPED_TRACE(tone.file);
        const std::string file = readFile(dir.file(tone.file));
        ASSERT_EQ(file.size(), 224044u);
        const std::string samples = file.substr(44);
        EXPECT_EQ(samples[0], 10);
        EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), 0);
        EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 20);
        EXPECT_NEAR(224000.0 / cycles(samples), tone.samplesPerCycle, 0.1);
    }
}

// A save that cannot open its file (a folder stands in its place) is
// reported, without the format line; the program goes on and writes its
// other files whole, and exits with 1.
struct FailedSave {
    std::string what;
    const Program* program;
    std::size_t file; // the one in whose place the folder stands
};

std::vector<FailedSave> failedSaves()
{
    std::vector<FailedSave> cases;
    for (const Program& p : programs())
        for (std::size_t i = 0; i < p.row.writes.size(); ++i)
            cases.push_back({p.what + ", " + p.row.writes[i].name + " a folder", &p, i});
    return cases;
}

class FailedSaves : public testing::TestWithParam<FailedSave> {};

TEST_P(FailedSaves, GoOnWithTheOtherFilesAndExitWithOne)
{
    const FailedSave& c = GetParam();
    const Program& p = *c.program;
    const std::string failed = p.row.writes[c.file].name;
    TempDir dir;
    writeSample(dir);
    ASSERT_EQ(mkdir(dir.file(failed).c_str(), 0755), 0);
    const ChildResult child = runProgram(dir.path(), p.path);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.out, withFailedSave(p.row.out, failed));
    EXPECT_EQ(child.err, errorLine(Failure::saveOpen));
    for (const ProgramFile& file : p.row.writes) {
        if (file.name != failed) {
            EXPECT_TRUE(asItsRowSays(dir.file(file.name), file));
        }
    }
    EXPECT_EQ(dir.entries(), entriesAfter(p));
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Programs, FailedSaves, testing::ValuesIn(failedSaves()), RowName());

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

// The programs under write failures: each failed save is reported once, the
// program exits with 1, and the files of an earlier run stay as they were,
// with no temporary file left beside them. A file size limit is what a plain
// shell gives: nothing ignores the signal it raises. Under a limit, the
// files larger than it fail and the others are written whole; in a folder
// that cannot be written, every file fails.
struct FaultCase {
    std::string what;
    const Program* program;
    long long fileSizeLimit; // -1: none
    bool folderNotWritable;
};

std::vector<FaultCase> faultCases()
{
    std::vector<FaultCase> cases;
    for (const Program& p : programs()) {
        const long long first = static_cast<long long>(p.row.writes.front().bytes);
        cases.push_back({p.what + ", limit below the header", &p, 30, false});
        cases.push_back({p.what + ", limit inside the data", &p, 44 + (first - 44) / 2, false});
        cases.push_back({p.what + ", limit one byte short", &p, first - 1, false});
        cases.push_back({p.what + ", folder not writable", &p, -1, true});
    }
    return cases;
}

class ProgramFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(ProgramFaults, FailedSavesLeaveEarlierFilesIntact)
{
    const FaultCase& c = GetParam();
    const Program& p = *c.program;
    if (c.folderNotWritable)
        SKIP_UNLESS(Need::permissionsCount);
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> files{{"COW.WAV", readFile(SAMPLES_DIR "/COW.WAV")}};
    for (const ProgramFile& file : p.row.writes)
        files.emplace_back(file.name, older);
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
    const ChildResult child = runProgram(folder, p.path, options);
    EXPECT_EQ(child.status, 1);
    std::string errors;
    for (const ProgramFile& file : p.row.writes) {
        if (c.folderNotWritable || static_cast<long long>(file.bytes) > c.fileSizeLimit) {
            errors += errorLine(c.folderNotWritable ? Failure::saveOpen : Failure::write);
            EXPECT_EQ(readFile(folder + "/" + file.name), older) << file.name;
        } else {
            EXPECT_TRUE(asItsRowSays(folder + "/" + file.name, file));
        }
    }
    EXPECT_EQ(child.err, errors);
    EXPECT_EQ(folderEntries(folder), entriesAfter(p));
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramFaults, testing::ValuesIn(faultCases()), RowName());

// A program started with standard descriptors closed must not let a file it
// opens take their number: its files are those of any other run.
struct ClosedAtStart {
    std::string what;
    const Program* program;
    std::vector<int> closed;
};

std::vector<ClosedAtStart> closedAtStart()
{
    std::vector<ClosedAtStart> cases;
    for (const Program& p : programs()) {
        cases.push_back({p.what + ", output closed", &p, {1}});
        cases.push_back({p.what + ", all three closed", &p, {0, 1, 2}});
    }
    return cases;
}

class ClosedDescriptors : public testing::TestWithParam<ClosedAtStart> {};

TEST_P(ClosedDescriptors, NeverReceiveConsoleText)
{
    const ClosedAtStart& c = GetParam();
    const Program& p = *c.program;
    TempDir dir;
    prepare(dir, p, "older");
    ChildOptions options;
    options.closed = c.closed;
    const ChildResult child = runProgram(dir.path(), p.path, options);
    EXPECT_EQ(child.status, 0);
    for (const ProgramFile& file : p.row.writes)
        EXPECT_TRUE(asItsRowSays(dir.file(file.name), file));
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(ProgramStart, ClosedDescriptors, testing::ValuesIn(closedAtStart()), RowName());

// Standard output that cannot be written is a failure: status 1 and one
// line; the files are written all the same. Some file systems (NFS) report
// the failed write only when the file is closed.
struct UnwritableConsole {
    std::string what;
    const Program* program;
    bool atClose; // the output takes every byte and fails when closed
};

std::vector<UnwritableConsole> unwritableConsoles()
{
    std::vector<UnwritableConsole> cases;
    for (const Program& p : programs()) {
        cases.push_back({p.what + ", to /dev/full", &p, false});
        cases.push_back({p.what + ", failing when closed", &p, true});
    }
    return cases;
}

class UnwritableConsoles : public testing::TestWithParam<UnwritableConsole> {};

TEST_P(UnwritableConsoles, AreAFailure)
{
    const UnwritableConsole& c = GetParam();
    const Program& p = *c.program;
    TempDir dir;
    prepare(dir, p, "older");
    ChildOptions options;
    options.output = "/dev/full";
    if (c.atClose) {
        writeFile(dir.file("out.log"), "");
        options.output = dir.file("out.log");
        options.refusedCalls.push_back({SYS_close, EIO, STDOUT_FILENO});
    }
    const ChildResult child = runProgram(dir.path(), p.path, options);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err, errorLine(Failure::console));
    for (const ProgramFile& file : p.row.writes)
        EXPECT_TRUE(asItsRowSays(dir.file(file.name), file));
}

INSTANTIATE_TEST_SUITE_P(ProgramStart, UnwritableConsoles, testing::ValuesIn(unwritableConsoles()), RowName());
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
// standard output that takes no more bytes than it prints before that save
// (its row's flushed-through), or at the sync of its complete temporary file.
struct SignalCase {
    std::string what;
    const Program* program;
    int sig; // SIGPIPE: the reader of standard output goes away
    bool atSync;
};

std::vector<SignalCase> signalCases()
{
    struct Signal {
        int sig;
        const char* name;
    };
    const Signal held[] = {{SIGPIPE, "output closed"}, {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"},
                           {SIGHUP, "SIGHUP"}, {SIGALRM, "SIGALRM"}, {SIGUSR1, "SIGUSR1"}};
    const Signal atSync[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    std::vector<SignalCase> cases;
    for (const Program& p : programs()) {
        for (const Signal& s : held)
            cases.push_back({p.what + ", " + s.name, &p, s.sig, false});
        for (const Signal& s : atSync)
            cases.push_back({p.what + ", " + s.name + " at the sync", &p, s.sig, true});
    }
    return cases;
}

class SignalDuringASave : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringASave, RemovesTheTemporaryFile)
{
    const SignalCase& c = GetParam();
    const Program& p = *c.program;
    if (c.atSync)
        SKIP_UNLESS(Need::syscallHold);
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    prepare(dir, p, older);
    std::optional<HeldProgram> held;
    if (c.atSync)
        held.emplace(dir.path(), p.path, HeldProgram::AtFirstSync{});
    else
        held.emplace(dir.path(), p.path, p.row.flushedBeforeSaving);
    ASSERT_TRUE(held->waitForTemporaryFile(dir.path()))
        << "no save began: does the row's flushed-through end where the first save begins?";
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
    for (const ProgramFile& file : p.row.writes)
        EXPECT_EQ(readFile(dir.file(file.name)), older) << file.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SignalDuringASave, testing::ValuesIn(signalCases()), RowName());

// A save's new file takes the name only once it is complete and synced.
class SyncedSaves : public testing::TestWithParam<Program> {};

// Until its complete temporary file has been synced and renamed, a save
// leaves the older file under the name; let go on, it writes what a run
// that was never held writes.
TEST_P(SyncedSaves, KeepTheOlderFileUntilTheNewOneIsSynced)
{
    SKIP_UNLESS(Need::syscallHold);
    const Program& p = GetParam();
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    prepare(dir, p, older);
    HeldProgram held(dir.path(), p.path, HeldProgram::AtFirstSync{});
    ASSERT_TRUE(held.waitForTemporaryFile(dir.path()));
    EXPECT_EQ(temporaryFiles(dir.path()).size(), 1u);
    EXPECT_EQ(readFile(dir.file(p.row.writes.front().name)), older);
    const ChildResult child = held.finish();
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, p.row.out);
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    for (const ProgramFile& file : p.row.writes)
        EXPECT_TRUE(asItsRowSays(dir.file(file.name), file));
}

// A folder whose sync fails once a file has its name is a failure that each
// program reports with the write's line: the new file is there, but a crash
// could still lose its name. Each descriptor has its sync refused in turn;
// one of them is the folder's.
TEST_P(SyncedSaves, ReportAFolderThatCannotBeSynced)
{
    const Program& p = GetParam();
    std::string writeErrors;
    for (std::size_t i = 0; i < p.row.writes.size(); ++i)
        writeErrors += errorLine(Failure::write);
    int reported = 0;
    for (int fd = 3; fd < 24; ++fd) {
        TempDir dir;
        prepare(dir, p, "older");
        ChildOptions options;
        options.refusedCalls.push_back({SYS_fsync, EIO, fd});
        const ChildResult child = runProgram(dir.path(), p.path, options);
        bool renewed = true;
        for (const ProgramFile& file : p.row.writes)
            renewed = renewed && asItsRowSays(dir.file(file.name), file);
        if (child.status != 0 && renewed) {
            ++reported;
            EXPECT_EQ(child.status, 1) << "fd " << fd;
            EXPECT_EQ(child.err, writeErrors) << "fd " << fd;
        }
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    }
    EXPECT_EQ(reported, 1);
}

INSTANTIATE_TEST_SUITE_P(ProgramFaults, SyncedSaves, testing::ValuesIn(programs()), RowName());

// The save works in its target's folder through a descriptor: renamed while
// a save is in progress, the folder gets the file, or loses the temporary
// file when a signal ends the save.
TEST(ProgramFaults, FolderRenamedDuringASave)
{
    const Program& tonegen = program("tonegen");
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "ended by a signal" : "save completed");
        TempDir dir;
        const std::string older = mono8Wav("an earlier run");
        ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
        writeFile(dir.file("run/purla.WAV"), older);
        HeldProgram held(dir.file("run"), tonegen.path, 0);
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
            EXPECT_EQ(child.out, tonegen.row.out);
            for (const ProgramFile& file : tonegen.row.writes)
                EXPECT_TRUE(asItsRowSays(dir.file("moved/" + file.name), file));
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
    SKIP_UNLESS(Need::twoProcessors);
    const std::vector<std::vector<int>> sets = processorSets();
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
    SKIP_UNLESS(Need::fourProcessors);
    const std::vector<int> allowed = allowedProcessors();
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
    SKIP_UNLESS(Need::twoProcessors);
    const std::vector<std::vector<int>> sets = processorSets();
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
