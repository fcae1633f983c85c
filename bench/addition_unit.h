#ifndef ADDITION_UNIT_H
#define ADDITION_UNIT_H

// Eight independent chains of vector additions, the measure of the core's
// rate of additions in fft_budget, fft_ab and fft_anchors: two additions a
// cycle on a core that has two adders. It moves with the clock, and with
// whatever shares the core, as the transform does.

#include <chrono>

// Seconds since some fixed moment, from the steady clock.
inline double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The chains on registers R ("zmm" for AVX-512, "ymm" for AVX), as the
// text of an asm statement whose operand 0 is the count of turns: R0 to
// R7 each add R8 once a turn. All start from zero within the statement,
// after the clock is read, whose call may leave anything in the registers.
// They clobber xmm0 to xmm8.
#define ADDITION_CHAINS(R)                                                                   \
    "vxorpd %%" R "0, %%" R "0, %%" R "0\n\tvxorpd %%" R "1, %%" R "1, %%" R "1\n\t"        \
    "vxorpd %%" R "2, %%" R "2, %%" R "2\n\tvxorpd %%" R "3, %%" R "3, %%" R "3\n\t"        \
    "vxorpd %%" R "4, %%" R "4, %%" R "4\n\tvxorpd %%" R "5, %%" R "5, %%" R "5\n\t"        \
    "vxorpd %%" R "6, %%" R "6, %%" R "6\n\tvxorpd %%" R "7, %%" R "7, %%" R "7\n\t"        \
    "vxorpd %%" R "8, %%" R "8, %%" R "8\n\t"                                               \
    "1:\n\t"                                                                                \
    "vaddpd %%" R "8, %%" R "0, %%" R "0\n\tvaddpd %%" R "8, %%" R "1, %%" R "1\n\t"        \
    "vaddpd %%" R "8, %%" R "2, %%" R "2\n\tvaddpd %%" R "8, %%" R "3, %%" R "3\n\t"        \
    "vaddpd %%" R "8, %%" R "4, %%" R "4\n\tvaddpd %%" R "8, %%" R "5, %%" R "5\n\t"        \
    "vaddpd %%" R "8, %%" R "6, %%" R "6\n\tvaddpd %%" R "8, %%" R "7, %%" R "7\n\t"        \
    "sub $1, %0\n\tjnz 1b"
#define ADDITION_CHAINS_CLOBBERS "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8"

// Seconds a unit, measured now: the time of one cycle of the chains of
// AVX-512 additions, which it needs.
inline double additionUnit()
{
    const long turns = 20000;
    long left = turns;
    const double start = secondsNow();
    asm volatile(ADDITION_CHAINS("zmm") : "+r"(left)::ADDITION_CHAINS_CLOBBERS);
    return (secondsNow() - start) / (turns * 4.0);
}

#endif
