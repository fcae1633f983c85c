#ifndef SUPPORT_BYTES_H
#define SUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

// Whether two byte strings are the same; where they differ, the failure
// gives their sizes, their hashes and the first offset where they differ,
// rather than the bytes: EXPECT_TRUE(sameBytes(actual, expected)).
testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected);

// count bytes of a seeded pseudo-random sequence: the same for the same seed.
std::string randomBytes(std::size_t count, unsigned seed);

// A 64-bit FNV-1a hash, to pin every bit of a program's output.
std::uint64_t fnv1a(const std::string& bytes);

// The last n characters of text, or all of it when it is shorter.
std::string lastChars(const std::string& text, std::size_t n);

#endif
