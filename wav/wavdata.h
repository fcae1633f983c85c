#ifndef WAVDATA_H
#define WAVDATA_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <sys/stat.h>

#include "failures.h"
#include "wav_format.h"

// One WAV file: the format fields of its description block and the sample
// bytes of its data block, in memory or left in the file for the caller to
// read.
//
// Files follow the canonical 44-byte layout, every integer little-endian
// (wav_format.h, where the header is parsed):
//   0 "RIFF"   4 FileSize (DataSize + 36)   8 "WAVE"
//  12 "fmt "  16 BlocSize (16)  20 AudioFormat (2)  22 NbrCanaux (2)
//  24 Frequence  28 BytePerSec  32 BytePerBloc (2)  34 BitsPerSample (2)
//  36 "data"  40 DataSize  44 the DataSize sample bytes
//
// load() reads the header, parses it and lists every field it parsed on
// standard output; both load() and save() report failures with one line on
// standard error and return a status: 1 success, 0 a block could not be
// read, or the code of the failure in the table of failures (failures.h).
// Inside, a failure travels as its Failure; only the status is a code.
class WavData {
public:
    // Bytes from the start of a file to its first sample.
    static constexpr unsigned kHeaderSize = kWavHeaderSize;

    WavData();
    ~WavData();
    WavData(const WavData&) = delete;
    WavData& operator=(const WavData&) = delete;

    // Where load() puts the samples: in memory, or, for a regular file,
    // left in the file, which the record keeps open (sampleFile()) for the
    // caller to read as it needs them. A file of another kind, a pipe, has
    // its samples read into memory either way. The file is opened once, as
    // any program opens a file to read it, and everything load() lists and
    // reads, or leaves for the caller, comes through that one descriptor.
    enum class Samples { read, leftInFile };
    int load(const char* name, Samples samples = Samples::read);
    int save(const char* name);
    // Writes exactly datasize() sample bytes to fd, in order. Returns
    // nothing when they are written, Failure::write when they could not be
    // (errno set), or another failure that stopped it, which save reports
    // in place of the write's.
    using SampleWriter = std::function<std::optional<Failure>(int fd)>;
    // save(name), with sample bytes that writeSamples makes as it writes them
    // after the header, which comes from the record: a failed writer is a
    // failed write, with everything a failed save promises.
    int save(const char* name, const SampleWriter& writeSamples);
    // 1 when the samples fit a file of this format, whose sizes are 32-bit;
    // otherwise reports it and returns -6. save() checks it first.
    int checkDatasize();

    unsigned datasize() const { return dataLen; }
    // The samples held in memory, followed by a zero; null when none are, or
    // when they were left in their file.
    char* data() const { return dataPtr; }

    // The file whose samples load() left in it: its descriptor, or -1 when
    // the record holds none, where the samples start, what the system said
    // of the file when the loader opened it, and the header's bytes as the
    // loader read and listed them.
    struct SampleFile {
        int fd = -1;
        std::uint64_t offset = 0;
        struct stat opened = {};
        char header[kHeaderSize] = {};
    };
    const SampleFile& sampleFile() const { return samplesFile; }

    void setAudioFormat(unsigned value) { audioFormat = value; }
    void setNbrChanel(unsigned value) { nbrChanel = value; }
    void setFrequency(unsigned value) { frequency = value; }
    void setBytePerBloc(unsigned value) { bytePerBloc = value; }
    void setBytePerSec(unsigned value) { bytePerSec = value; }
    void setBitsPerSample(unsigned value) { bitsPerSample = value; }
    void setDatasize(unsigned value) { dataLen = value; }
    // Adopts a buffer from array new without copying; call clearData() first.
    void setData(char* buffer) { dataPtr = buffer; }
    // Releases the samples, in memory or in their file; the count stays.
    void clearData();

    unsigned getAudioFormat() const { return audioFormat; }
    unsigned getNbrChanel() const { return nbrChanel; }
    unsigned getFrequency() const { return frequency; }
    unsigned getBytePerBloc() const { return bytePerBloc; }
    unsigned getBytePerSec() const { return bytePerSec; }
    unsigned getBitsPerSample() const { return bitsPerSample; }

    // What load() reads through: the descriptor it opened, what the system
    // said of the file then, how many bytes have been read, the header's
    // bytes among them, the header as parsed and the next field to list.
    struct Input {
        int fd = -1;
        struct stat opened = {};
        std::uint64_t position = 0;
        char header[kHeaderSize] = {};
        WavHeader parsed;
        std::size_t next = 0;
    };

    // Block readers of load(), in file order: each lists its block's fields
    // as parsed, and returns 1, or the status of the failure found there,
    // whose line it writes; the data block's then has the samples read, or
    // left in their file.
    int openFormatBloc(Input* in);
    int openDescriptionBloc(Input* in);
    int openDataBloc(Input* in);
    // Field readers: each lists the next field parsed (a signature shown as
    // the text of its bytes up to a zero, a number as a signed decimal) and
    // returns 1, or, where the parse found that field wrong, writes the
    // failure's line and returns its status (-2 for a signature that is not
    // the one the layout puts there); testInt stores the number through out,
    // when it is not null, either way.
    int testString(Input* in);
    int testInt(Input* in, unsigned* out);

    // Block writers of save(), in file order, through the descriptor of the
    // file being written, printing nothing; 1 on success, -4 when the bytes
    // could not be written. saveDataBloc writes the data block's head, then
    // the samples through writeSamples, and returns the code of what a
    // failed writer returned.
    int saveFormatBloc(int fd);
    int saveDescriptionBloc(int fd);
    int saveDataBloc(int fd, const SampleWriter& writeSamples);

    // Byte helpers.
    // Composes bytes[pos] (most significant) down to bytes[0] into a 32-bit value.
    int fromLittleEndian(const char* bytes, int pos);
    void toLittleEndian(char* buffer, unsigned value, int len);
    // Returns the next len bytes of the input plus a terminating zero, in a
    // buffer from array new that the caller owns; past the end of the file,
    // or where it cannot be read, every byte is 0xFF. The header's bytes are
    // kept in the input as they are read.
    char* read(Input* in, unsigned len);
    // Writes len bytes to fd; false when they could not all be written.
    bool write(int fd, const char* bytes, unsigned len);
    bool comp(const char* a, const char* b, int len);

    // Writes the error line for code with the number line on standard error,
    // with the text the table of failures gives the code; returns code.
    int error(int code, int line);

private:
    // The record's field that a header field fills, or null for one only listed.
    unsigned* fieldOf(WavFieldName name);
    // Lists the fields of block that were parsed, in order, with the field readers.
    int listFields(Input* in, WavBlock block);

    unsigned audioFormat;   // storage format code; 1 is PCM
    unsigned nbrChanel;     // number of channels
    unsigned frequency;     // sampling frequency, in hertz
    unsigned bytePerBloc;   // bytes per sample block (one sample of every channel)
    unsigned bytePerSec;    // bytes per second
    unsigned bitsPerSample; // bits per sample of one channel
    char* dataPtr;          // the sample bytes, from array new, owned; null when none is held
    unsigned dataLen;       // number of sample bytes (the file's DataSize)
    SampleFile samplesFile; // the file that holds the samples, owned, when they were left there
    Samples wanted;         // during load, where the samples go
};

#endif
