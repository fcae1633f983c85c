/*
 * Builds temporary names from random bits and creates the file under the first free one, drawing
 * new bits each time a name is taken.
 */
#include "temporary_file.h"

#include <cerrno>

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

std::uint64_t systemRandomBits(int attempt)
{
    std::uint64_t bits;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The attempt number makes retries differ even within one clock tick.
    return (static_cast<std::uint64_t>(now.tv_nsec) << 24) ^ static_cast<std::uint64_t>(now.tv_sec) ^
           (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(attempt);
}

int createTemporary(PendingFile& pending, int folder, const std::string& base, mode_t mode, std::string* name,
                    RandomBits randomBits)
{
    // The longest name is 200 + 5 + 6 = 211 bytes, under the usual limit of 255.
    const std::size_t kKeptNameLength = 200;
    const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = randomBits(attempt);
        *name = base.substr(0, kKeptNameLength) + ".tmp-";
        for (int i = 0; i < 6; ++i) {
            *name += kLetters[bits % (sizeof kLetters - 1)];
            // Dividing by 62, the letters without the terminating null, exposes the next base-62
            // digit.
            bits /= sizeof kLetters - 1;
        }
        const int fd = pending.create(folder, *name, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    // Here errno is still EEXIST, from the last attempt.
    return -1;
}
