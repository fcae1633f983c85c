#ifndef FAILURES_H
#define FAILURES_H

#include <cstddef>
#include <string>

// Every failure the programs report, each with the status code that the
// function finding it returns, the number its error line gives, and the text
// of that line. This table is the only place where they are written.
//
// The numbers follow the order in which a run meets the failures: 30 at the
// start, 88 to 194 while loading, 250 to 330 while saving and at the end. A
// new failure takes a free number between those of its neighbours in that
// order, so that no existing line changes; its enumerator goes before
// `count` and its row in kFailureLines, which the build checks.
enum class Failure {
    devNull,   // a closed standard descriptor cannot be given /dev/null
    signature, // a signature of the WAV header is not where it belongs
    memory,    // memory cannot be had
    truncated, // fewer sample bytes than DataSize says
    loadOpen,  // the input cannot be opened
    tooLarge,  // the samples would not fit a WAV file
    saveOpen,  // the output cannot be created or replaced
    write,     // the output could not be written completely
    changed,   // the input changed while its samples were being read
    console,   // the console text could not be written
    count,     // must be last: the number of failures, each with one row
};

struct FailureLine {
    Failure failure;
    int code;
    int line;
    const char* text;
};

inline constexpr FailureLine kFailureLines[] = {
    {Failure::devNull, -8, 30, "ouverture de /dev/null"},
    {Failure::signature, -2, 88, "le fichier n'est pas au format WAVE"},
    {Failure::memory, -5, 120, "memoire insuffisante"},
    {Failure::truncated, -3, 160, "le fichier est tronque"},
    {Failure::loadOpen, -1, 194, "ouverture du fichier"},
    {Failure::tooLarge, -6, 250, "le fichier serait trop grand pour le format WAVE"},
    {Failure::saveOpen, -1, 260, "ouverture du fichier"},
    {Failure::write, -4, 290, "ecriture du fichier"},
    {Failure::changed, -9, 300, "le fichier a change pendant la lecture"},
    {Failure::console, -7, 330, "ecriture de la sortie standard"},
};

// The row of a failure.
const FailureLine& failureLine(Failure failure);

// Writes the error line of a failure on standard error and returns its code.
// It allocates nothing, so that it can report running out of memory.
int reportFailure(Failure failure);

// Writes the error line with a given number for a code: the text of the
// code's row, or "inconnue" for a code that has none. Returns code.
int reportCode(int code, int line);

// The error line of a failure as reportFailure writes it, newline included.
std::string errorLine(Failure failure);

#endif
