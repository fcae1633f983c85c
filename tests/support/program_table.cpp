/*
 * Parses a line-based text table into ProgramRow records. A "program" line opens a row, and the
 * lines after it add to that row until the next "program" line or the end of the file. Empty lines
 * and lines that start with # are passed over; a line that does not fit ends the process through
 * refuse(), so callers never get a partly read table.
 */
#include "program_table.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// A number of 0 stands for a problem that belongs to no single line.
[[noreturn]] void refuse(const std::string& path, int number, const std::string& why)
{
    std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), number, why.c_str());
    std::exit(2);
}

// The text of a C string written between double quotes, with the escapes
// \n, \" and \\; false where it is not one.
bool unquote(const std::string& quoted, std::string* text)
{
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return false;
    text->clear();
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        char c = quoted[i];
        if (c == '"')
            return false;
        if (c == '\\') {
            // The character after the backslash must lie before the closing quote. In the four
            // characters "a\" the backslash is at index 2, and 2 + 2 >= 4 refuses it.
            if (i + 2 >= quoted.size())
                return false;
            const char escaped = quoted[++i];
            if (escaped == 'n')
                c = '\n';
            else if (escaped == '"' || escaped == '\\')
                c = escaped;
            else
                return false;
        }
        *text += c;
    }
    return true;
}

} // namespace

std::vector<ProgramRow> readProgramTable(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        refuse(path, 0, "cannot be read");
    std::vector<ProgramRow> rows;
    std::string flushedThrough;
    // Where a row ends, what it printed before its first save is known.
    auto finishRow = [&](int number) {
        // The search waits for the end of the row because "prints" lines may still follow
        // "flushed-through". With out "one\ntwo\n" and the text "one\n", the first match is at 0
        // and flushedBeforeSaving becomes 0 + 4 = 4. A row without the key keeps 0.
        if (rows.empty() || flushedThrough.empty())
            return;
        const std::size_t at = rows.back().out.find(flushedThrough);
        if (at == std::string::npos)
            refuse(path, number, "flushed-through names text that " + rows.back().name + " does not print");
        rows.back().flushedBeforeSaving = at + flushedThrough.size();
        flushedThrough.clear();
    };
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "program") {
            // Must come before push_back, since finishRow works on rows.back().
            finishRow(number);
            if (rest.empty() || rest.find(' ') != std::string::npos)
                refuse(path, number, "a program's name is one word");
            rows.push_back({});
            rows.back().name = rest;
            continue;
        }
        if (rows.empty())
            refuse(path, number, "a row starts with program NAME");
        ProgramRow& row = rows.back();
        std::string text;
        if (key == "reads" && !rest.empty() && rest.find(' ') == std::string::npos) {
            row.reads.push_back(rest);
        } else if (key == "writes") {
            std::istringstream fields(rest);
            ProgramFile file;
            std::string hash;
            std::string extra;
            // Reading extra has to fail, which rules out a fourth field. Sixteen hex digits are
            // exactly 64 bits, so strtoull below cannot overflow.
            if (!(fields >> file.name >> file.bytes >> hash) || (fields >> extra) ||
                hash.find_first_not_of("0123456789abcdef") != std::string::npos || hash.size() != 16)
                refuse(path, number, "writes FILE BYTES HASH, the hash in 16 lower-case hex digits");
            file.hash = std::strtoull(hash.c_str(), nullptr, 16);
            row.writes.push_back(file);
        } else if (key == "prints" && unquote(rest, &text)) {
            // Pieces are joined as they stand; a line break is there only where the text has \n.
            row.out += text;
        } else if (key == "flushed-through" && unquote(rest, &text) && !text.empty()) {
            flushedThrough = text;
        } else {
            refuse(path, number, "not understood: " + line);
        }
    }
    // No "program" line follows the last row, so it is closed here.
    finishRow(0);
    return rows;
}
