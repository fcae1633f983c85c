#include "failures.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Every line names the source file that first reported it; scripts match
// the lines as they are.
const char kSourceName[] = "wavdata.cpp";

constexpr bool sameText(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

constexpr bool eachFailureHasOneRow()
{
    for (int failure = 0; failure < static_cast<int>(Failure::count); ++failure) {
        int rows = 0;
        for (const FailureLine& row : kFailureLines)
            rows += static_cast<int>(row.failure) == failure;
        if (rows != 1)
            return false;
    }
    return std::size(kFailureLines) == static_cast<std::size_t>(Failure::count);
}
static_assert(eachFailureHasOneRow(), "each failure before Failure::count has one row, and no row is for count");

// The numbers identify the lines: no two rows share one. Two checks may
// share a code, as both open checks do, but then they share its text too.
constexpr bool numbersAreUnique()
{
    for (const FailureLine& a : kFailureLines)
        for (const FailureLine& b : kFailureLines)
            if (&a != &b && (a.line == b.line || (a.code == b.code && !sameText(a.text, b.text))))
                return false;
    return true;
}
static_assert(numbersAreUnique(), "a line number names one row, a code one text");

// Formats the line into text, which holds size bytes; returns its length.
int formatLine(char* text, std::size_t size, int line, const char* message)
{
    const int length = std::snprintf(text, size, "Erreur %s L%d: %s\n", kSourceName, line, message);
    return std::clamp<int>(length, 0, static_cast<int>(size) - 1);
}

int writeLine(int code, int line, const char* message)
{
    char text[128];
    const int length = formatLine(text, sizeof text, line, message);
    // What the program printed before comes first, as on a console.
    std::fflush(stdout);
    std::fwrite(text, 1, static_cast<std::size_t>(length), stderr);
    return code;
}

} // namespace

const FailureLine& failureLine(Failure failure)
{
    for (const FailureLine& row : kFailureLines)
        if (row.failure == failure)
            return row;
    return kFailureLines[0]; // not reached: every failure has its row
}

int reportFailure(Failure failure)
{
    const FailureLine& row = failureLine(failure);
    return writeLine(row.code, row.line, row.text);
}

int reportCode(int code, int line)
{
    const char* message = "inconnue";
    for (const FailureLine& row : kFailureLines)
        if (row.code == code)
            message = row.text;
    return writeLine(code, line, message);
}

std::string errorLine(Failure failure)
{
    const FailureLine& row = failureLine(failure);
    char text[128];
    return std::string(text, static_cast<std::size_t>(formatLine(text, sizeof text, row.line, row.text)));
}
