#include "sample_source.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

SampleSource::SampleSource(const WavData& wav)
    : memory_(wav.data()), count_(wav.datasize()), file_(wav.sampleFile())
{
}

bool SampleSource::read(std::uint64_t first, char* bytes, unsigned count)
{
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
            fail(Failure::truncated);
            return false;
        }
        bytes += got;
        at += static_cast<std::uint64_t>(got);
        count -= static_cast<unsigned>(got);
    }
    return true;
}

bool SampleSource::unchanged()
{
    if (file_.fd < 0)
        return true;
    const struct stat& was = file_.opened;
    struct stat now;
    if (fstat(file_.fd, &now) != 0 || now.st_size != was.st_size || !sameTime(now.st_ctim, was.st_ctim) || !sameTime(now.st_mtim, was.st_mtim)) {
        fail(Failure::changed);
        return false;
    }
    return true;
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
    failure_.compare_exchange_strong(none, static_cast<int>(failure));
}
