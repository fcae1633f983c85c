// The built-in twiddle factors, the file that twiddle_gen wrote at build
// time, laid into the library's read-only data as it is.
#include "fft_tables.h"

asm(".section .rodata\n"
    ".balign 64\n"
    ".globl builtInTwiddles\n"
    ".hidden builtInTwiddles\n"
    ".type builtInTwiddles, @object\n"
    "builtInTwiddles:\n"
    ".incbin \"" BUILT_IN_TWIDDLES "\"\n"
    ".size builtInTwiddles, . - builtInTwiddles\n"
    ".previous\n");
