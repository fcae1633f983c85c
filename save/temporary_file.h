#ifndef SAVE_TEMPORARY_FILE_H
#define SAVE_TEMPORARY_FILE_H

#include <cstdint>
#include <string>

#include <sys/types.h>

#include "pending.h"

// The source of a temporary name's letters: 64 random bits for each attempt.
using RandomBits = std::uint64_t (*)(int attempt);
std::uint64_t systemRandomBits(int attempt);

// Creates, through pending, the file that takes the name base in folder once
// complete: a new name beside it, base cut to a length that leaves room for
// the suffix, then ".tmp-" and six letters or digits. It is created
// exclusively, so that nothing already there under that name, a planted link
// among them, is ever written through. Returns its descriptor, with its name
// in name, or -1 with errno set.
int createTemporary(PendingFile& pending, int folder, const std::string& base, mode_t mode, std::string* name,
                    RandomBits randomBits = systemRandomBits);

#endif
