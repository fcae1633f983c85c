#ifndef ADDITION_UNIT_H
#define ADDITION_UNIT_H

// The unit of fft_budget and fft_ab: the time of one cycle of eight
// independent chains of AVX-512 additions, two additions a cycle on a core
// that has two adders. It moves with the clock, and with whatever shares
// the core, as the transform does. Compile with AVX-512.

#include <chrono>

// Seconds since some fixed moment, from the steady clock.
inline double secondsNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds a unit, measured now.
inline double additionUnit()
{
    const long turns = 20000;
    long left = turns;
    const double start = secondsNow();
    // The chains start from zero after the call to the clock, which may
    // leave anything in the registers.
    asm volatile("vxorpd %%zmm0, %%zmm0, %%zmm0\n\tvxorpd %%zmm1, %%zmm1, %%zmm1\n\tvxorpd %%zmm2, %%zmm2, %%zmm2\n\t"
                 "vxorpd %%zmm3, %%zmm3, %%zmm3\n\tvxorpd %%zmm4, %%zmm4, %%zmm4\n\tvxorpd %%zmm5, %%zmm5, %%zmm5\n\t"
                 "vxorpd %%zmm6, %%zmm6, %%zmm6\n\tvxorpd %%zmm7, %%zmm7, %%zmm7\n\tvxorpd %%zmm8, %%zmm8, %%zmm8\n\t"
                 "1:\n\t"
                 "vaddpd %%zmm8, %%zmm0, %%zmm0\n\tvaddpd %%zmm8, %%zmm1, %%zmm1\n\tvaddpd %%zmm8, %%zmm2, %%zmm2\n\t"
                 "vaddpd %%zmm8, %%zmm3, %%zmm3\n\tvaddpd %%zmm8, %%zmm4, %%zmm4\n\tvaddpd %%zmm8, %%zmm5, %%zmm5\n\t"
                 "vaddpd %%zmm8, %%zmm6, %%zmm6\n\tvaddpd %%zmm8, %%zmm7, %%zmm7\n\t"
                 "sub $1, %0\n\tjnz 1b"
                 : "+r"(left)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8");
    return (secondsNow() - start) / (turns * 4.0);
}

#endif
