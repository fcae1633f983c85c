// The built-in twiddle stages, the file that twiddle_gen wrote at build
// time, laid into the library's read-only data as it is.
#include "fft_tables.h"

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl builtInTwiddleStages\n"
    ".hidden builtInTwiddleStages\n"
    ".type builtInTwiddleStages, @object\n"
    "builtInTwiddleStages:\n"
    ".incbin \"" BUILT_IN_TWIDDLES "\"\n"
    ".size builtInTwiddleStages, . - builtInTwiddleStages\n"
    ".previous\n");
