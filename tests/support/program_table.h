#ifndef SUPPORT_PROGRAM_TABLE_H
#define SUPPORT_PROGRAM_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The rows of tests/programs.table, which says what each program is: the
// files it reads and writes and its console text, on a run in a folder
// that holds the bundled sample as COW.WAV. The file's own comment gives
// its format.

struct ProgramFile {
    std::string name;
    std::size_t bytes = 0;
    std::uint64_t hash = 0; // fnv1a (bytes.h) of all its bytes
};

struct ProgramRow {
    std::string name;
    std::vector<std::string> reads;
    std::vector<ProgramFile> writes; // in the order the program writes them
    std::string out;                 // its standard output
    std::size_t flushedBeforeSaving = 0; // bytes of out it has flushed when its first save begins
};

// The rows of the table at path, in its order; a table that cannot be read
// or holds a line it does not understand ends the process with a message
// that names the line.
std::vector<ProgramRow> readProgramTable(const std::string& path);

#endif
