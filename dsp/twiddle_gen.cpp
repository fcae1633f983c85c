// Writes the stages of the twiddle tables that the library keeps in its
// code, those of kBuiltInTwiddleLength points as FftTables holds them, laid
// out from fft_twiddle(k, kBuiltInTwiddleLength) by their definition, as the
// doubles of this machine, to the file named by its argument. Run by the
// build.
#include <cstdio>
#include <vector>

#include "fft.h"
#include "fft_internal.h"
#include "fft_tables.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: twiddle_gen FILE\n");
        return 2;
    }
    const int n = kBuiltInTwiddleLength;
    std::vector<double> stages(2 * static_cast<std::size_t>(n - 8));
    double* top = stages.data() + 2 * (n / 2 - 8);
    for (int k = 0; k < n / 2; ++k)
        fft_twiddle(k, n, &top[2 * k], &top[2 * k + 1]);
    layOutStages(n, stages.data());
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(stages.data(), sizeof(double), stages.size(), out) != stages.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
