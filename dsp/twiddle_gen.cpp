// Writes the twiddle factors that the library keeps in its code,
// fft_twiddle(k, kBuiltInTwiddleLength) as (cs, sn) for k = 0 ..
// kBuiltInTwiddleLength / 2 - 1, as the doubles of this machine, to the
// file named by its argument. Run by the build.
#include <cstdio>

#include "fft.h"
#include "fft_tables.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: twiddle_gen FILE\n");
        return 2;
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    for (int k = 0; k < kBuiltInTwiddleLength / 2; ++k) {
        double pair[2];
        fft_twiddle(k, kBuiltInTwiddleLength, &pair[0], &pair[1]);
        if (std::fwrite(pair, sizeof pair, 1, out) != 1) {
            std::perror(argv[1]);
            return 1;
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
