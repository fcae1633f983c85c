// Compares fft_twiddle_table with fft_twiddle, bit for bit, over all 2^24
// angles of the table of 2^25 points, on every vector path the processor
// has; exits with 1 on any difference.
//
// The angle of entry k at length L has the bits of entry k M at length L M,
// M a power of two, and the fast table computes both from the same values
// in the same way: this one table covers every length up to 2^25.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fft.h"

int main()
{
    const int length = 1 << 25;
    const int entries = length / 2;
    std::vector<int> paths;
    std::vector<std::vector<double>> tables;
    for (int path = 0; path < fft_path_count(); ++path) {
        if (!fft_use_path(path)) {
            std::printf("%s: not on this processor\n", fft_path_name(path));
            continue;
        }
        tables.emplace_back(2 * static_cast<std::size_t>(entries));
        const auto start = std::chrono::steady_clock::now();
        fft_twiddle_table(length, reinterpret_cast<double (*)[2]>(tables.back().data()));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("%s: table of %d points in %.3f s\n", fft_path_name(path), length, took.count());
        paths.push_back(path);
    }
    std::vector<long> differences(paths.size(), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < entries; ++k) {
        double definition[2];
        fft_twiddle(k, length, &definition[0], &definition[1]);
        for (std::size_t p = 0; p < paths.size(); ++p) {
            if (std::memcmp(&tables[p][2 * static_cast<std::size_t>(k)], definition, sizeof definition) != 0) {
                if (differences[p]++ < 10)
                    std::printf("%s differs at k = %d: %a %a instead of %a %a\n",
                                fft_path_name(paths[p]), k, tables[p][2 * k],
                                tables[p][2 * k + 1], definition[0], definition[1]);
            }
        }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%d angles by fft_twiddle in %.1f s\n", entries, took.count());
    bool same = true;
    for (std::size_t p = 0; p < paths.size(); ++p) {
        std::printf("%s: %ld differences in %d angles\n", fft_path_name(paths[p]), differences[p], entries);
        same = same && differences[p] == 0;
    }
    return same ? 0 : 1;
}
