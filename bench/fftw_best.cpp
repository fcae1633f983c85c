// fft + ifft with the twiddle table kept, on the default path, against FFTW
// 3's best plans of the same pair, PATIENT and, up to 131072 points,
// EXHAUSTIVE, in one process, taking turns sample after sample. FFTW's
// wisdom is read from and written back to a file, so that its planner
// measures each length once across runs. With --paths, the vector paths
// that the processor has instead, in the order of their priorities, each
// against the one before it; it exits with 1 where a path is slower than
// one of lower priority at some length, so that its priority is wrong (the
// default path, of the highest priority, is then not the fastest).
//
//     fftw_best [--wisdom FILE] [--samples N] [--paths] [POINTS ...]
//
// Prints, for each length, the minimum, median and maximum of the samples
// of each, in microseconds per fft + ifft, and the ratio of the medians: to
// FFTW's best, or to the path of the priority below.
// Pin it to one core (taskset -c N).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fftw3.h>

#include "fft.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
    std::string name;
    virtual ~Contender() = default;
    virtual void prepare() {}
    virtual void run() = 0;
    std::vector<double> samples;
};

struct Ours : Contender {
    Ours(int n, int path) : n(n), path(path), x(fft_make_array(n)), X(fft_make_array(n)), y(fft_make_array(n))
    {
        name = std::string("this transform, ") + fft_path_name(path);
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> sample(-128, 127);
        for (int i = 0; i < n; ++i)
            x[i][0] = sample(gen);
    }
    void prepare() override { fft_use_path(path); }
    void run() override
    {
        fft(n, x.get(), X.get());
        ifft(n, y.get(), X.get());
    }
    int n;
    int path;
    fft_array x, X, y;
};

struct Fftw : Contender {
    Fftw(int n, unsigned flags, const char* kind) : n(n)
    {
        name = std::string("FFTW ") + kind;
        in = fftw_alloc_complex(n);
        spectrum = fftw_alloc_complex(n);
        out = fftw_alloc_complex(n);
        const auto start = Clock::now();
        forward = fftw_plan_dft_1d(n, in, spectrum, FFTW_FORWARD, flags);
        backward = fftw_plan_dft_1d(n, spectrum, out, FFTW_BACKWARD, flags);
        planSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Planning overwrites the arrays.
        std::mt19937 gen(1);
        std::uniform_int_distribution<int> sample(-128, 127);
        for (int i = 0; i < n; ++i) {
            in[i][0] = sample(gen);
            in[i][1] = 0;
        }
    }
    ~Fftw() override
    {
        fftw_destroy_plan(forward);
        fftw_destroy_plan(backward);
        fftw_free(in);
        fftw_free(spectrum);
        fftw_free(out);
    }
    void run() override
    {
        fftw_execute(forward);
        fftw_execute(backward);
    }
    int n;
    fftw_complex *in, *spectrum, *out;
    fftw_plan forward, backward;
    double planSeconds;
};

double seconds(Contender& c, int repeats)
{
    c.prepare();
    const auto start = Clock::now();
    for (int r = 0; r < repeats; ++r)
        c.run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * (v.size() - 1) + 0.5)];
}

// About 5 ms a sample; the first turn of each warms the caches and the kept
// table.
void takeTurns(const std::vector<Contender*>& all, int sampleCount)
{
    for (Contender* c : all)
        seconds(*c, 3);
    const int repeats = std::max(1, static_cast<int>(0.005 / (seconds(*all[0], 3) / 3)));
    for (int s = 0; s < sampleCount; ++s)
        for (Contender* c : all)
            c->samples.push_back(seconds(*c, repeats) / repeats * 1e6);
}

int comparePaths(const std::vector<int>& lengths, int sampleCount)
{
    const int chosen = fft_current_path();
    std::vector<int> paths;
    for (int path = 0; path < fft_path_count(); ++path)
        if (fft_path_available(path))
            paths.push_back(path);
    std::sort(paths.begin(), paths.end(), [](int a, int b) { return fft_path_priority(a) < fft_path_priority(b); });
    bool misordered = false;
    std::printf("default path %s; the paths in the order of their priorities\n", fft_path_name(chosen));
    std::printf("%8s  %-26s %10s %10s %10s  %s\n", "points", "", "min us", "median us", "max us", "median / path before");
    for (int n : lengths) {
        std::vector<std::unique_ptr<Ours>> ours;
        std::vector<Contender*> all;
        for (int path : paths) {
            ours.push_back(std::make_unique<Ours>(n, path));
            all.push_back(ours.back().get());
        }
        takeTurns(all, sampleCount);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const double median = quantile(all[i]->samples, 0.5);
            std::printf("%8d  %-26s %10.2f %10.2f %10.2f", n, all[i]->name.c_str(), quantile(all[i]->samples, 0),
                        median, quantile(all[i]->samples, 1));
            if (i > 0)
                std::printf("  %.2f", median / quantile(all[i - 1]->samples, 0.5));
            // Slower than a path of lower priority.
            double fastestBelow = 0;
            for (std::size_t j = 0; j < i; ++j)
                if (fastestBelow == 0 || quantile(all[j]->samples, 0.5) < fastestBelow)
                    fastestBelow = quantile(all[j]->samples, 0.5);
            if (i > 0 && median > fastestBelow) {
                std::printf("  slower than a path of lower priority");
                misordered = true;
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    fft_use_path(chosen);
    return misordered ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string wisdom = "fftw_wisdom.txt";
    int sampleCount = 31;
    std::vector<int> lengths;
    bool paths = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wisdom") == 0 && i + 1 < argc)
            wisdom = argv[++i];
        else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc)
            sampleCount = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--paths") == 0)
            paths = true;
        else
            lengths.push_back(std::atoi(argv[i]));
    }
    if (lengths.empty())
        lengths = {1024, 4096, 16384, 65536, 131072, 1 << 20};
    if (paths)
        return comparePaths(lengths, sampleCount);
    if (fftw_import_wisdom_from_filename(wisdom.c_str()))
        std::printf("wisdom read from %s\n", wisdom.c_str());

    std::printf("%8s  %-26s %10s %10s %10s  %s\n", "points", "", "min us", "median us", "max us", "median / best FFTW");
    for (int n : lengths) {
        std::vector<Contender*> all;
        Ours ours(n, fft_current_path());
        all.push_back(&ours);
        Fftw patient(n, FFTW_PATIENT, "PATIENT");
        all.push_back(&patient);
        Fftw* exhaustive = nullptr;
        if (n <= 131072) {
            exhaustive = new Fftw(n, FFTW_EXHAUSTIVE, "EXHAUSTIVE");
            all.push_back(exhaustive);
        }
        fftw_export_wisdom_to_filename(wisdom.c_str());

        takeTurns(all, sampleCount);

        double best = 0;
        for (std::size_t i = 1; i < all.size(); ++i) {
            const double median = quantile(all[i]->samples, 0.5);
            if (best == 0 || median < best)
                best = median;
        }
        for (Contender* c : all) {
            const double median = quantile(c->samples, 0.5);
            std::printf("%8d  %-26s %10.2f %10.2f %10.2f  %.2f\n", n, c->name.c_str(), quantile(c->samples, 0),
                        median, quantile(c->samples, 1), median / best);
        }
        delete exhaustive;
        std::fflush(stdout);
    }
    return 0;
}
