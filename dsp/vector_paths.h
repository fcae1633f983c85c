#ifndef VECTOR_PATHS_H
#define VECTOR_PATHS_H

// The vector paths of the list in dsp/CMakeLists.txt, which gives each
// one's name, the doubles in its vectors, its priority and the instruction
// sets it needs. vector_path_list.h, made from it, defines
// VECTOR_PATH_LIST(ROW), which expands ROW once for each path:
//
//   ROW(NAME, name, doubles, priority, "set,set", "set set", available)
//
// NAME as the list writes it, name in lower case (the namespace fft_name of
// its kernels), the instruction sets as a target attribute takes them and
// as words, and an expression that is true where the processor has every
// one of them. Include this only where the code is compiled for the
// baseline instruction set, as the expression must run on any processor.
//
// The expression asks the C library, which learnt the processor's features
// when the program started: asking the processor again (cpuid, which a
// virtual machine answers slowly) cost tonegen about 4% of its time on the
// development machine.

#include <atomic>
#include <cstddef>
#include <cstring>

#include <sys/platform/x86.h>

#include "vector_path_list.h"

// The row, among count rows that have available() and priority, of the
// highest priority that the processor has; -1 where it has none.
template <class Row>
int preferredVectorPath(const Row* rows, int count)
{
    int preferred = -1;
    for (int row = 0; row < count; ++row)
        if (rows[row].available() && (preferred < 0 || rows[row].priority > rows[preferred].priority))
            preferred = row;
    return preferred;
}

// What a module outside the transform compiles for each path: Functions, a
// struct of pointers to its functions, each defined (by a ROW of
// VECTOR_PATH_LIST) with __attribute__((target(sets))) around the body
// they share, with the path's name, check and priority. A row is written
//   {VECTOR_PATH_ROW_HEAD(NAME, priority, available), {f_##name, ...}},
template <class Functions>
struct VectorPathRow {
    const char* name;
    bool (*available)();
    int priority;
    Functions functions;
};

#define VECTOR_PATH_ROW_HEAD(NAME, priority, available) #NAME, [] { return available; }, priority

// The choice among a module's rows, made as the transform makes its own:
// the calls take the path of the highest priority that the processor has
// (SSE2, on the list, is always there), unless use() names another.
template <class Functions, std::size_t N>
class VectorPathChoice {
public:
    constexpr explicit VectorPathChoice(const VectorPathRow<Functions> (&rows)[N]) : rows_(rows) {}

    // The functions of the path the calls take.
    const Functions& functions()
    {
        const VectorPathRow<Functions>* row = chosen_.load();
        if (row == nullptr) {
            const VectorPathRow<Functions>* unset = nullptr;
            chosen_.compare_exchange_strong(unset, &rows_[preferredVectorPath(rows_, static_cast<int>(N))]);
            row = chosen_.load();
        }
        return row->functions;
    }

    // Makes the calls that follow, in every thread, take the path of that
    // name; false, and nothing changed, where the processor lacks it or no
    // path has that name.
    bool use(const char* name)
    {
        for (const VectorPathRow<Functions>& row : rows_) {
            if (std::strcmp(row.name, name) == 0 && row.available()) {
                chosen_.store(&row);
                return true;
            }
        }
        return false;
    }

private:
    const VectorPathRow<Functions> (&rows_)[N];
    std::atomic<const VectorPathRow<Functions>*> chosen_{nullptr};
};

#endif
