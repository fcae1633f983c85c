// roundtrip's input as other processes change it: the file that is listed
// is the file that is read, and an input written during the run fails the
// save or gives the output of one version of the file, never a mix.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
    std::string file; // cowfft.WAV, empty when there is none or it is not a regular file
};

Output outputOf(const std::string& dir, ChildOptions options = {})
{
    Output output;
    output.child = runProgram(dir, ROUNDTRIP_PATH, options);
    struct stat st;
    if (stat((dir + "/cowfft.WAV").c_str(), &st) == 0 && S_ISREG(st.st_mode))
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

enum class Writer {
    mappedBefore,    // a shared map whose pages were dirtied before roundtrip opened the file
    openedBefore,    // write() through a descriptor opened before roundtrip opened the file
    openedDuring,    // write() through a descriptor opened during the run
    truncatedBefore, // ftruncate() through a descriptor opened before
    truncatedDuring, // truncate() by name during the run
};

enum class Moment {
    start,  // roundtrip is held in its save before it reads a sample
    middle, // the output holds 40% of the samples
    end,    // the output holds 95% of them
};

enum class Seen {
    never,  // the change comes before every read, and no time stamp shows it: the new version's output
    maybe,  // a consistent output is as right as a failure
    once,   // on one processor, where the first region is read and the second not
    always, // on every run
};

struct WriterCase {
    const char* what;
    Writer writer;
    Moment moment;
    Seen seen;
};

namespace {

// An input of 256 blocks, long enough for a change to come in the middle
// of its reading on every processor.
const std::size_t kLongSamples = 256 * kRoundtripBlock - 1234;

std::string longInput()
{
    return mono8Wav(randomBytes(kLongSamples, 23));
}

// The regions a writer rewrites, at 5% and 90% of the samples: the first
// is read long before the second.
const std::size_t kRegions[] = {kLongSamples / 20, kLongSamples * 9 / 10};
const std::size_t kRegionSize = 4096;

std::string rewrittenInput(const std::string& cow)
{
    std::string changed = cow;
    for (const std::size_t at : kRegions)
        changed.replace(44 + at, kRegionSize, randomBytes(kRegionSize, static_cast<unsigned>(at)));
    return changed;
}

// Where the input is cut short.
const std::size_t kCutTo = 44 + kLongSamples * 6 / 10;

bool truncates(Writer writer)
{
    return writer == Writer::truncatedBefore || writer == Writer::truncatedDuring;
}

// The other process: it opens or maps the file first where the row says
// so, pauses, makes its change when let go, and pauses again, holding what
// it opened until it ends.
int writeInput(const Writer writer, const std::string& changed, const PausingChild::Pause& pause)
{
    const bool before = writer == Writer::mappedBefore || writer == Writer::openedBefore ||
                        writer == Writer::truncatedBefore;
    int fd = before ? open("COW.WAV", O_RDWR | O_CLOEXEC) : -1;
    char* map = nullptr;
    if (writer == Writer::mappedBefore) {
        map = static_cast<char*>(mmap(nullptr, changed.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (map == MAP_FAILED)
            return 121;
        volatile char* pages = map;
        for (std::size_t at = 0; at < changed.size(); at += 4096)
            pages[at] = pages[at];
    }
    if (before && fd < 0)
        return 122;
    pause();
    if (writer == Writer::openedDuring)
        fd = open("COW.WAV", O_RDWR | O_CLOEXEC);
    bool done = true;
    switch (writer) {
    case Writer::mappedBefore:
        for (const std::size_t at : kRegions)
            std::memcpy(map + 44 + at, changed.data() + 44 + at, kRegionSize);
        break;
    case Writer::openedBefore:
    case Writer::openedDuring:
        for (const std::size_t at : kRegions)
            done = done && pwrite(fd, changed.data() + 44 + at, kRegionSize, static_cast<off_t>(44 + at)) ==
                               static_cast<ssize_t>(kRegionSize);
        break;
    case Writer::truncatedBefore:
        done = ftruncate(fd, static_cast<off_t>(kCutTo)) == 0;
        break;
    case Writer::truncatedDuring:
        done = truncate("COW.WAV", static_cast<off_t>(kCutTo)) == 0;
        break;
    }
    pause();
    return done ? 0 : 123;
}

} // namespace

// Another process writes COW.WAV while roundtrip reads it, through a map
// whose pages it dirtied before roundtrip opened the file (so that no time
// stamp moves), with write() or by truncating it, through what it opened
// before roundtrip (which then has no lease) or during the run (which
// breaks the lease), at the start, in the middle and at the end of a long
// input, on one processor and on all: the save fails with L300 (or, where
// a read meets the end of a file cut short, L160), keeping the older file
// and no temporary one, or the output is that of one version of the file.
class InputWriters : public testing::TestWithParam<WriterCase> {};

TEST_P(InputWriters, FailTheSaveOrGiveTheOutputOfOneVersion)
{
    const WriterCase& c = GetParam();
    const std::string cow = longInput();
    const std::string changed = truncates(c.writer) ? cow : rewrittenInput(cow);
    const Output ofOld = outputFor(cow);
    const Output ofNew = truncates(c.writer) ? ofOld : outputFor(changed);
    const std::string older = mono8Wav("an earlier run");
    const std::vector<int> all = allowedProcessors();
    int failed = 0;
    for (const std::vector<int>& cpus : {std::vector<int>{all.front()}, all}) {
        SCOPED_TRACE(std::to_string(cpus.size()) + " processors");
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        writeFile(dir.file("cowfft.WAV"), older);
        PausingChild other(dir.path(), [&](const PausingChild::Pause& pause) { return writeInput(c.writer, changed, pause); });
        ASSERT_TRUE(other.waitForPause()) << "the writer could not start";
        ChildResult child;
        {
            const Pinned pinned(cpus);
            // Held at the format line of its save, whose flush comes after
            // the listing; or with room for everything it prints.
            const std::size_t listing = ofOld.child.out.find("file closed\n") + 12;
            HeldProgram run(dir.path(), ROUNDTRIP_PATH, c.moment == Moment::start ? listing : 4000);
            if (c.moment == Moment::start) {
                ASSERT_TRUE(run.waitForTemporaryFile(dir.path()));
            } else {
                const long long at = 44 + static_cast<long long>(kLongSamples) * (c.moment == Moment::middle ? 40 : 95) / 100;
                while (temporarySize(dir.path()) < at && readFile(dir.file("cowfft.WAV")) == older)
                    usleep(100);
            }
            other.resume();
            ASSERT_TRUE(other.waitForPause()) << "the writer could not make its change";
            child = run.finish();
        }
        EXPECT_EQ(other.finish().status, 0);
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
        const std::string file = readFile(dir.file("cowfft.WAV"));
        if (child.status == 0) {
            EXPECT_EQ(child.err, "");
            EXPECT_TRUE(file == ofOld.file || file == ofNew.file) << "a file of mixed versions";
            if (c.seen == Seen::never) {
                EXPECT_TRUE(file == ofNew.file);
            }
            EXPECT_NE(c.seen, Seen::always) << "the change was not seen";
            if (cpus.size() == 1) {
                EXPECT_NE(c.seen, Seen::once) << "the change was not seen on one processor";
            }
            continue;
        }
        ++failed;
        EXPECT_NE(c.seen, Seen::never) << "a change that mixes nothing failed the save";
        EXPECT_EQ(child.status, 1);
        if (truncates(c.writer)) {
            EXPECT_TRUE(child.err == errorLine(Failure::changed) || child.err == errorLine(Failure::truncated))
                << child.err;
        } else {
            EXPECT_EQ(child.err, errorLine(Failure::changed));
        }
        EXPECT_EQ(file, older);
    }
    std::printf("%d of 2 runs failed\n", failed);
}

INSTANTIATE_TEST_SUITE_P(RoundtripInput, InputWriters, testing::Values(
    WriterCase{"map dirtied before, at the start", Writer::mappedBefore, Moment::start, Seen::never},
    WriterCase{"map dirtied before, in the middle", Writer::mappedBefore, Moment::middle, Seen::once},
    WriterCase{"map dirtied before, at the end", Writer::mappedBefore, Moment::end, Seen::maybe},
    WriterCase{"write opened before, at the start", Writer::openedBefore, Moment::start, Seen::maybe},
    WriterCase{"write opened before, in the middle", Writer::openedBefore, Moment::middle, Seen::once},
    WriterCase{"write opened before, at the end", Writer::openedBefore, Moment::end, Seen::maybe},
    WriterCase{"write opened during the run, at the start", Writer::openedDuring, Moment::start, Seen::always},
    WriterCase{"write opened during the run, in the middle", Writer::openedDuring, Moment::middle, Seen::always},
    WriterCase{"write opened during the run, at the end", Writer::openedDuring, Moment::end, Seen::maybe},
    WriterCase{"truncated through a descriptor opened before, at the start", Writer::truncatedBefore, Moment::start,
               Seen::always},
    WriterCase{"truncated through a descriptor opened before, in the middle", Writer::truncatedBefore,
               Moment::middle, Seen::always},
    WriterCase{"truncated through a descriptor opened before, at the end", Writer::truncatedBefore, Moment::end,
               Seen::maybe},
    WriterCase{"truncated by name, at the start", Writer::truncatedDuring, Moment::start, Seen::always},
    WriterCase{"truncated by name, in the middle", Writer::truncatedDuring, Moment::middle, Seen::always},
    WriterCase{"truncated by name, at the end", Writer::truncatedDuring, Moment::end, Seen::maybe}),
    RowName());

namespace {

// roundtrip in dir, held at the format line of its save, which it prints
// once the listing is out and before it reads a sample.
class HeldBeforeItsSamples {
public:
    HeldBeforeItsSamples(const std::string& dir, const Output& unheld)
        : run_(dir, ROUNDTRIP_PATH, unheld.child.out.find("file closed\n") + 12)
    {
        held_ = run_.waitForTemporaryFile(dir);
    }
    bool held() const { return held_; }
    HeldProgram& program() { return run_; }

private:
    HeldProgram run_;
    bool held_ = false;
};

} // namespace

// A file cut short before roundtrip reads a sample fails the save with the
// line of a file that ends early, and that line alone: also where the cut
// lies inside the last block, which a read then gets only in part.
struct Cut {
    const char* what;
    std::size_t kept; // bytes of the file
};

class CutsBeforeTheSamples : public testing::TestWithParam<Cut> {};

TEST_P(CutsBeforeTheSamples, FailTheSaveAsTruncated)
{
    const Cut& c = GetParam();
    const std::string cow = longInput();
    const Output unheld = outputFor(cow);
    const std::string older = mono8Wav("an earlier run");
    const std::vector<int> all = allowedProcessors();
    for (const std::vector<int>& cpus : {std::vector<int>{all.front()}, all}) {
        SCOPED_TRACE(std::to_string(cpus.size()) + " processors");
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        writeFile(dir.file("cowfft.WAV"), older);
        const Pinned pinned(cpus);
        HeldBeforeItsSamples run(dir.path(), unheld);
        ASSERT_TRUE(run.held());
        ASSERT_EQ(truncate(dir.file("COW.WAV").c_str(), static_cast<off_t>(c.kept)), 0);
        const ChildResult child = run.program().finish();
        EXPECT_EQ(child.status, 1);
        EXPECT_EQ(child.err, errorLine(Failure::truncated));
        EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
        EXPECT_FALSE(holdsTemporaryFile(dir.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(RoundtripInput, CutsBeforeTheSamples, testing::Values(
    Cut{"inside the last block", 44 + kLongSamples - 1000},
    Cut{"to half", (44 + kLongSamples) / 2},
    Cut{"to the header alone", 44}),
    RowName());

// A SIGIO that another process sends during the save, where the input is
// leased, does what it does by default: it ends roundtrip, whose temporary
// file goes; the older file stays.
TEST(RoundtripInput, ASigioSentDuringTheSaveEndsItAsByDefault)
{
    const std::string cow = longInput();
    const Output unheld = outputFor(cow);
    const std::string older = mono8Wav("an earlier run");
    TempDir dir;
    writeFile(dir.file("COW.WAV"), cow);
    writeFile(dir.file("cowfft.WAV"), older);
    HeldBeforeItsSamples run(dir.path(), unheld);
    ASSERT_TRUE(run.held());
    run.program().signal(SIGIO);
    const ChildResult child = run.program().finish();
    EXPECT_EQ(child.status, 128 + SIGIO);
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(readFile(dir.file("cowfft.WAV")), older);
    EXPECT_FALSE(holdsTemporaryFile(dir.path()));
}

// roundtrip run by a user who neither owns COW.WAV nor may take leases has
// none: it reads every block again, and writes what a run with a lease
// writes, on one processor and on all.
TEST(RoundtripInput, AnInputWithoutALeaseIsReadAgainAndGivesTheSameOutput)
{
    SKIP_UNLESS(Need::otherUser);
    SKIP_UNLESS(Need::permissionsCount);
    const std::string cow = longInput();
    const Output leased = outputFor(cow);
    const std::vector<int> all = allowedProcessors();
    for (const std::vector<int>& cpus : {std::vector<int>{all.front()}, all}) {
        SCOPED_TRACE(std::to_string(cpus.size()) + " processors");
        TempDir dir;
        writeFile(dir.file("COW.WAV"), cow);
        ASSERT_EQ(chown(dir.file("COW.WAV").c_str(), kOtherUser, kOtherUser), 0);
        ChildOptions options;
        options.permissionsCount = true;
        options.cpus = cpus;
        EXPECT_TRUE(same(outputOf(dir.path(), options), leased));
    }
}

namespace {

std::vector<std::string> everyProgram()
{
    // PROGRAM_PATHS is "name=path,...".
    std::vector<std::string> paths;
    const std::string list = PROGRAM_PATHS;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        const std::string entry = list.substr(at, end - at);
        paths.push_back(entry.substr(entry.find('=') + 1));
        at = end + 1;
    }
    return paths;
}

} // namespace

// Under a stack limit too small for the work (the size a thread's stack
// takes from it too), every program ends at once with the memory line,
// having printed and written nothing; at 64 KiB, the smallest allowed,
// roundtrip makes the blocks of a long input on every processor, and
// writes what it writes under the usual limit.
TEST(ProgramStart, AStackTooSmallForTheWorkEndsWithTheMemoryLine)
{
    // Below about 20 KiB the system's own start of a program (the loader,
    // the C library's, with the stack's random offset) may not fit, as for
    // any program: 24 KiB is the lowest limit where every start reaches the
    // programs' code. The sanitizers' own start needs more than that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::vector<long long> limits = {(64ll << 10) - 4096};
#else
    const std::vector<long long> limits = {24ll << 10, (64ll << 10) - 4096};
#endif
    for (const std::string& program : everyProgram()) {
        for (const long long limit : limits) {
            SCOPED_TRACE(program + ", " + std::to_string(limit) + " bytes of stack");
            TempDir dir;
            writeFile(dir.file("COW.WAV"), readFile(SAMPLES_DIR "/COW.WAV"));
            ChildOptions options;
            options.stackLimit = limit;
            const ChildResult child = runProgram(dir.path(), program, options);
            EXPECT_EQ(child.status, 1);
            EXPECT_EQ(child.out, "");
            EXPECT_EQ(child.err, errorLine(Failure::memory));
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"COW.WAV"});
        }
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const std::string cow = longInput();
    const Output usual = outputFor(cow);
    TempDir dir;
    writeFile(dir.file("COW.WAV"), cow);
    ChildOptions options;
    options.stackLimit = 64 << 10;
    EXPECT_TRUE(same(outputOf(dir.path(), options), usual));
#endif
}

// Standard output and standard error in one file, as `roundtrip > log 2>&1`
// makes them, hold what each holds alone, the error line after everything
// printed before it: at every failure of the load and of the save.
struct OneFileCase {
    const char* what;
    std::function<void(const TempDir& dir)> prepare;
    Failure failure;
    std::vector<RefusedCall> refused = {};
};

class ConsoleInOneFile : public testing::TestWithParam<OneFileCase> {};

TEST_P(ConsoleInOneFile, KeepsTheOrderOfTheLines)
{
    const OneFileCase& c = GetParam();
    TempDir apart;
    c.prepare(apart);
    ChildOptions options;
    options.refusedCalls = c.refused;
    const Output alone = outputOf(apart.path(), options);
    ASSERT_EQ(alone.child.status, 1);
    ASSERT_EQ(alone.child.err, errorLine(c.failure));

    TempDir together;
    c.prepare(together);
    const std::string log = together.file("log");
    const ChildResult child = runInChild(together.path(), [&] {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
            return 125;
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        execl(ROUNDTRIP_PATH, ROUNDTRIP_PATH, static_cast<char*>(nullptr));
        return 127;
    }, options);
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(readFile(log), alone.child.out + alone.child.err);
}

void cowOf(const TempDir& dir, const std::string& bytes)
{
    writeFile(dir.file("COW.WAV"), bytes);
}

INSTANTIATE_TEST_SUITE_P(RoundtripInput, ConsoleInOneFile, testing::Values(
    OneFileCase{"no input", [](const TempDir&) {}, Failure::loadOpen},
    OneFileCase{"a signature wrong", [](const TempDir& dir) { cowOf(dir, mono8Wav("abc").replace(12, 4, "JUNK")); },
                Failure::signature},
    OneFileCase{"cut inside the samples", [](const TempDir& dir) { cowOf(dir, mono8Wav("samples").substr(0, 48)); },
                Failure::truncated},
    OneFileCase{"the output a folder",
                [](const TempDir& dir) {
                    cowOf(dir, mono8Wav("abc"));
                    EXPECT_EQ(mkdir(dir.file("cowfft.WAV").c_str(), 0755), 0);
                },
                Failure::saveOpen},
    OneFileCase{"the output a full device",
                [](const TempDir& dir) {
                    cowOf(dir, longInput());
                    EXPECT_EQ(symlink("/dev/full", dir.file("cowfft.WAV").c_str()), 0);
                },
                Failure::write},
    // The input's descriptor is the first free one.
    OneFileCase{"the input unreadable during the save", [](const TempDir& dir) { cowOf(dir, longInput()); },
                Failure::truncated, {{SYS_pread64, EIO, -1, kRoundtripBlock}}}),
    RowName());

namespace {

// roundtrip in dir, started with a standard output that the test reads as
// it comes.
class Watched {
public:
    explicit Watched(const std::string& dir)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (chdir(dir.c_str()) != 0)
                _exit(125);
            for (int sig = 1; sig < NSIG; ++sig)
                signal(sig, SIG_DFL);
            execl(ROUNDTRIP_PATH, ROUNDTRIP_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~Watched()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // What it printed once text ends it, or after ten seconds without.
    std::string shownUpTo(const std::string& text)
    {
        for (int waited = 0; waited < 1000 && (shown_.size() < text.size() ||
                                               shown_.compare(shown_.size() - text.size(), text.size(), text) != 0);) {
            pollfd fd = {out_, POLLIN, 0};
            if (poll(&fd, 1, 10) == 0) {
                ++waited;
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got <= 0)
                break;
            shown_.append(chunk, static_cast<std::size_t>(got));
        }
        return shown_;
    }
    // Everything it printed, and its status.
    ChildResult finish()
    {
        ChildResult result;
        char chunk[4096];
        for (ssize_t got; (got = read(out_, chunk, sizeof chunk)) > 0;)
            shown_.append(chunk, static_cast<std::size_t>(got));
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = shown_;
        return result;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string shown_;
};

} // namespace

// While roundtrip waits, what it printed before is shown: the banner while
// COW.WAV is a FIFO without a writer; the listing up to DataSize while the
// samples of a pipe are to come; the whole listing while cowfft.WAV is a
// FIFO without a reader; the save's format line too while its reader has
// taken only the header.
enum class Waits { forAWriter, forTheSamples, forAReader, onItsReader };

struct WaitCase {
    const char* what;
    Waits waits;
    const char* shownUpTo;
};

class ShownWhileItWaits : public testing::TestWithParam<WaitCase> {};

TEST_P(ShownWhileItWaits, IsWhatItPrintedBefore)
{
    const WaitCase& c = GetParam();
    const std::string cow = mono8Wav(randomBytes(3 * kRoundtripBlock, 24));
    const Output unheld = outputFor(cow);
    TempDir dir;
    const bool fifoOutput = c.waits == Waits::forAReader || c.waits == Waits::onItsReader;
    if (fifoOutput) {
        writeFile(dir.file("COW.WAV"), cow);
        ASSERT_EQ(mkfifo(dir.file("cowfft.WAV").c_str(), 0644), 0);
    } else {
        ASSERT_EQ(mkfifo(dir.file("COW.WAV").c_str(), 0644), 0);
    }
    Watched run(dir.path());
    const std::string expected = unheld.child.out.substr(0, unheld.child.out.find(c.shownUpTo) + std::strlen(c.shownUpTo));
    std::string output;
    if (fifoOutput) {
        if (c.waits == Waits::forAReader) {
            EXPECT_EQ(run.shownUpTo(c.shownUpTo), expected);
        }
        const int fd = open(dir.file("cowfft.WAV").c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[65536];
        if (c.waits == Waits::onItsReader) {
            while (output.size() < 44) {
                const ssize_t got = read(fd, chunk, 44 - output.size());
                if (got <= 0)
                    break;
                output.append(chunk, static_cast<std::size_t>(got));
            }
            EXPECT_EQ(run.shownUpTo(c.shownUpTo), expected);
        }
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
            output.append(chunk, static_cast<std::size_t>(got));
        close(fd);
    } else {
        if (c.waits == Waits::forAWriter) {
            EXPECT_EQ(run.shownUpTo(c.shownUpTo), expected);
        }
        const int fd = open(dir.file("COW.WAV").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(write(fd, cow.data(), 44), 44);
        if (c.waits == Waits::forTheSamples) {
            EXPECT_EQ(run.shownUpTo(c.shownUpTo), expected);
        }
        EXPECT_EQ(write(fd, cow.data() + 44, cow.size() - 44), static_cast<ssize_t>(cow.size() - 44));
        close(fd);
    }
    const ChildResult child = run.finish();
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, unheld.child.out);
    if (fifoOutput) {
        EXPECT_TRUE(output == unheld.file);
    } else {
        EXPECT_TRUE(readFile(dir.file("cowfft.WAV")) == unheld.file);
    }
}

INSTANTIATE_TEST_SUITE_P(RoundtripInput, ShownWhileItWaits, testing::Values(
    WaitCase{"a FIFO input without a writer", Waits::forAWriter, "Load file: \"COW.WAV\"\n\n"},
    WaitCase{"a pipe's samples to come", Waits::forTheSamples, "Nombre d'octets des donnees\n|    ->196608\n|\n"},
    WaitCase{"a FIFO output without a reader", Waits::forAReader, "file closed\n"},
    WaitCase{"a FIFO output whose reader has the header", Waits::onItsReader, "cowfft.WAV\"\n\n1\n"}),
    RowName());
