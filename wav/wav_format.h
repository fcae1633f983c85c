#ifndef WAV_FORMAT_H
#define WAV_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "failures.h"

// The canonical layout of a WAV file, and its parse from bytes, which reads
// nothing, writes nothing and prints nothing: the loader lists what it
// parsed, and the fuzzer calls it on its input as it is.

// Bytes from the start of a file to its first sample.
inline constexpr unsigned kWavHeaderSize = 44;

// The three blocks of the header, in file order.
enum class WavBlock { format, description, data };

// The header's fields, in file order.
enum class WavFieldName {
    fileTypeBlocID, fileSize, fileFormatID,
    formatBlocID, blocSize, audioFormat, nbrCanaux, frequence, bytePerSec, bytePerBloc, bitsPerSample,
    dataBlocID, dataSize,
};

struct WavField {
    WavFieldName name;
    WavBlock block;
    unsigned offset;       // from the start of the file
    unsigned size;         // bytes, all little-endian
    const char* label;     // what the listing calls it
    const char* signature; // the bytes it must hold; null for a number
};

// Every field of the header, the one statement of the layout: the parse,
// the listing and the writer follow it.
inline constexpr WavField kWavFields[] = {
    {WavFieldName::fileTypeBlocID, WavBlock::format, 0, 4, "FileTypeBlocID  (4 octets) : Constante 'RIFF'", "RIFF"},
    {WavFieldName::fileSize, WavBlock::format, 4, 4, "FileSize        (4 octets) : Taille du fichier moins 8 octets",
     nullptr},
    {WavFieldName::fileFormatID, WavBlock::format, 8, 4, "FileFormatID    (4 octets) : Format = 'WAVE'", "WAVE"},
    {WavFieldName::formatBlocID, WavBlock::description, 12, 4, "FormatBlocID    (4 octets) : Identifiant 'fmt'",
     "fmt "},
    {WavFieldName::blocSize, WavBlock::description, 16, 4,
     "BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)", nullptr},
    {WavFieldName::audioFormat, WavBlock::description, 20, 2,
     "AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)", nullptr},
    {WavFieldName::nbrCanaux, WavBlock::description, 22, 2, "NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)",
     nullptr},
    {WavFieldName::frequence, WavBlock::description, 24, 4,
     "Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)", nullptr},
    {WavFieldName::bytePerSec, WavBlock::description, 28, 4,
     "BytePerSec      (4 octets) : Nombre d'octets a lire par seconde", nullptr},
    {WavFieldName::bytePerBloc, WavBlock::description, 32, 2,
     "BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage", nullptr},
    {WavFieldName::bitsPerSample, WavBlock::description, 34, 2,
     "BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon", nullptr},
    {WavFieldName::dataBlocID, WavBlock::data, 36, 4, "DataBlocID      (4 octets) : Constante 'data'", "data"},
    {WavFieldName::dataSize, WavBlock::data, 40, 4, "DataSize        (4 octets) : Nombre d'octets des donnees", nullptr},
};
inline constexpr std::size_t kWavFieldCount = std::size(kWavFields);

// The row of a field.
constexpr const WavField& wavField(WavFieldName name)
{
    return kWavFields[static_cast<std::size_t>(name)];
}

// The value of bytes[pos] (most significant) down to bytes[0], in 32 bits.
int composeLittleEndian(const char* bytes, int pos);

// Whether the first len bytes of a and b are the same.
bool equalBytes(const char* a, const char* b, int len);

// A header as parsed, field by field in file order, up to the first one
// that is wrong.
struct WavHeader {
    // Each field parsed: its bytes as read, with a zero after them, and its
    // value, a number's 32-bit pattern (listed as a signed number).
    struct Field {
        char bytes[5] = {};
        unsigned value = 0;
    };
    Field fields[kWavFieldCount];
    // How many fields were parsed: all of them, or up to the one that is
    // wrong, which counts.
    std::size_t parsed = 0;
    // What is wrong with the last field parsed, if anything, and otherwise
    // with the file past its header.
    std::optional<Failure> wrongField;
    std::optional<Failure> wrongSamples;

    std::optional<Failure> failure() const { return wrongField ? wrongField : wrongSamples; }

    unsigned value(WavFieldName name) const { return fields[static_cast<std::size_t>(name)].value; }
};

// Parses the header of a file whose first size bytes are bytes (those past
// them are 0xFF, as a read past the end of a file gives) and which holds
// fileSize bytes in all, where that is known. Every rule of the format is
// here, for the loader and the fuzzer alike: each signature where the
// layout puts it (a wrong field, Failure::signature), then the DataSize
// samples in the file (wrong samples, Failure::truncated).
WavHeader parseWavHeader(const char* bytes, std::size_t size, std::optional<std::uint64_t> fileSize);

#endif
