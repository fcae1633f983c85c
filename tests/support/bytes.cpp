/*
 * Helpers for tests on byte strings: a comparison that reports sizes, hashes and the first
 * differing offset instead of dumping the contents, repeatable test data, and a tail cutter.
 */
#include "bytes.h"

#include <algorithm>
#include <iomanip>
#include <random>
#include <sstream>

testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    // Stops at the end of the shorter string, so "abc" against "abcd" gives offset 3.
    const auto differ = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const std::size_t offset = static_cast<std::size_t>(differ.first - actual.begin());
    std::ostringstream what;
    what << "the bytes differ: " << actual.size() << " bytes, hash " << std::hex << std::setfill('0')
         << std::setw(16) << fnv1a(actual) << std::dec << ", against " << expected.size() << " bytes, hash "
         << std::hex << std::setw(16) << fnv1a(expected) << std::dec << "; first at offset " << offset;
    if (offset < actual.size() && offset < expected.size())
        what << std::hex << " (0x" << std::setw(2) << (static_cast<unsigned>(actual[offset]) & 0xFF)
             << " against 0x" << std::setw(2) << (static_cast<unsigned>(expected[offset]) & 0xFF) << ")";
    else
        what << ", where the shorter one ends";
    return testing::AssertionFailure() << what.str();
}

std::string randomBytes(std::size_t count, unsigned seed)
{
    // The standard fixes this engine's output, so a seed gives the same bytes on any platform.
    std::mt19937 gen(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(gen() & 0xFF);
    return bytes;
}

std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t hash = 1469598103934665603ull;
    // Reading as unsigned char keeps bytes from 0x80 up from sign-extending into the high bits.
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string lastChars(const std::string& text, std::size_t n)
{
    // Capping n stops the subtraction wrapping: 3 characters with n = 5 start at 0.
    return text.substr(text.size() - std::min(n, text.size()));
}
