/*
 * Walks the kWavFields table, checked at compile time, to turn a file's first bytes into a
 * WavHeader. Each field is copied, composed into a number and compared with its signature, if any;
 * the first mismatch ends the parse. The data size is checked last.
 */
#include "wav_format.h"

#include <cstring>

namespace {

constexpr bool inFileOrder()
{
    unsigned next = 0;
    for (std::size_t i = 0; i < kWavFieldCount; ++i) {
        const WavField& field = kWavFields[i];
        // At most 4 bytes, so that a field and its closing zero fit in Field::bytes.
        if (static_cast<std::size_t>(field.name) != i || field.offset != next || field.size > 4)
            return false;
        next += field.size;
    }
    return next == kWavHeaderSize;
}
static_assert(inFileOrder(), "the fields follow one another from 0 to the header's end, each at its name's place");

} // namespace

int composeLittleEndian(const char* bytes, int pos)
{
    unsigned value = 0;
    for (int i = pos; i >= 0; --i)
        value = (value << 8) + static_cast<unsigned char>(bytes[i]);
    return static_cast<int>(value);
}

bool equalBytes(const char* a, const char* b, int len)
{
    for (int i = 0; i < len; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

WavHeader parseWavHeader(const char* bytes, std::size_t size, std::optional<std::uint64_t> fileSize)
{
    WavHeader header;
    for (const WavField& field : kWavFields) {
        WavHeader::Field& parsed = header.fields[static_cast<std::size_t>(field.name)];
        for (unsigned i = 0; i < field.size; ++i)
            parsed.bytes[i] = field.offset + i < size ? bytes[field.offset + i] : '\xFF';
        // Composing starts at the zero after the field, which adds nothing: 44 AC 00 00, then 00,
        // gives 0xAC44, or 44100.
        parsed.value = static_cast<unsigned>(composeLittleEndian(parsed.bytes, static_cast<int>(field.size)));
        ++header.parsed;
        if (field.signature != nullptr && !equalBytes(parsed.bytes, field.signature, static_cast<int>(field.size))) {
            header.wrongField = Failure::signature;
            return header;
        }
    }
    const std::uint64_t samples = header.value(WavFieldName::dataSize);
    // The first test keeps the subtraction from wrapping. A 100-byte file has room for 56 bytes of
    // samples, so 57 is truncated.
    if (fileSize && (*fileSize < kWavHeaderSize || samples > *fileSize - kWavHeaderSize))
        header.wrongSamples = Failure::truncated;
    return header;
}
