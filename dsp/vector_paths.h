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

#include "vector_path_list.h"

// The row, among count rows that have available() and priority, of the
// highest priority that the processor has; -1 where it has none.
template <class Row>
int preferredVectorPath(const Row* rows, int count)
{
    __builtin_cpu_init();
    int preferred = -1;
    for (int row = 0; row < count; ++row)
        if (rows[row].available() && (preferred < 0 || rows[row].priority > rows[preferred].priority))
            preferred = row;
    return preferred;
}

#endif
