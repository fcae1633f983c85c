/*
 * Serves sample blocks from memory or, through pread, from a file, and finds out whether that file
 * changed meanwhile. The constructor settles how: by a lease, or without one by a digest for each
 * block, which read() stores and readAgain() compares, so a block's read() must come before its
 * readAgain(). unchanged() closes the work with checks of the whole file, and failures from all
 * these paths meet in fail().
 */
#include "sample_source.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "roundtrip_block.h"

namespace {

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Rounds up, so a partial last block counts: kRoundtripBlock + 1 samples give 2, none give 0.
std::uint64_t blocksOf(std::uint64_t count)
{
    return (count + kRoundtripBlock - 1) / kRoundtripBlock;
}

} // namespace

SampleSource::SampleSource(const WavData& wav)
    : memory_(wav.data()), count_(wav.datasize()), file_(wav.sampleFile())
{
    if (file_.fd < 0)
        return;
    lease_ = std::make_unique<InputLease>(file_.fd);
    if (!lease_->held()) {
        digester_ = std::make_unique<BlockDigester>();
        // Sized before any read, so that threads reading different blocks write separate elements
        // and nothing is reallocated under them.
        digests_.resize(blocksOf(count_));
    }
}

bool SampleSource::readAt(std::uint64_t first, char* bytes, unsigned count, Failure ended)
{
    // Subtracts rather than adds, as first + count could wrap: with count_ 100, first 90 and count
    // 20, 20 > 10 is refused.
    if (first > count_ || count > count_ - first) {
        errno = EINVAL;
        fail(Failure::truncated);
        return false;
    }
    if (file_.fd < 0) {
        std::memcpy(bytes, memory_ + first, count);
        return true;
    }
    std::uint64_t at = file_.offset + first;
    while (count > 0) {
        const ssize_t got = pread(file_.fd, bytes, count, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = ENODATA; // the file ended early
            // Only an early end takes the caller's kind of failure; a read error is truncated on
            // either pass.
            fail(got == 0 ? ended : Failure::truncated);
            return false;
        }
        bytes += got;
        at += static_cast<std::uint64_t>(got);
        count -= static_cast<unsigned>(got);
    }
    return true;
}

bool SampleSource::read(std::uint64_t first, char* bytes, unsigned count)
{
    if (!readAt(first, bytes, count, Failure::truncated))
        return false;
    if (!digests_.empty())
        digests_[first / kRoundtripBlock] = digester_->of(bytes, count);
    return true;
}

bool SampleSource::readAgain(std::uint64_t first, char* bytes, unsigned count)
{
    if (digests_.empty())
        return true;
    // A file that held the block and now ends before it has changed.
    if (!readAt(first, bytes, count, Failure::changed))
        return false;
    if (digester_->of(bytes, count) != digests_[first / kRoundtripBlock]) {
        errno = ESTALE;
        fail(Failure::changed);
        return false;
    }
    return true;
}

bool SampleSource::unchanged()
{
    if (file_.fd < 0)
        return true;
    const struct stat& was = file_.opened;
    char header[WavData::kHeaderSize];
    struct stat now;
    // The order matters: now is filled by fstat, so its fields are compared only after that call
    // succeeds.
    const bool same = (!lease_->held() || !lease_->broken()) &&
                      pread(file_.fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                      std::memcmp(header, file_.header, sizeof header) == 0 && fstat(file_.fd, &now) == 0 &&
                      now.st_size == was.st_size && sameTime(now.st_mtim, was.st_mtim) &&
                      (now.st_nlink != was.st_nlink || sameTime(now.st_ctim, was.st_ctim));
    if (!same)
        fail(Failure::changed);
    return same;
}

bool SampleSource::failed(Failure* failure) const
{
    const int met = failure_.load();
    if (met < 0)
        return false;
    *failure = static_cast<Failure>(met);
    return true;
}

void SampleSource::fail(Failure failure)
{
    int none = -1;
    // Succeeds only while failure_ is still -1, so later failures leave the first in place.
    failure_.compare_exchange_strong(none, static_cast<int>(failure));
}
