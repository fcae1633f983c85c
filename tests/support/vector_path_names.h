#ifndef SUPPORT_VECTOR_PATH_NAMES_H
#define SUPPORT_VECTOR_PATH_NAMES_H

#include <iterator>
#include <vector>

#include "vector_paths.h"

// The vector paths of the list (dsp/vector_paths.h), for the cases that run
// on each: every path's name, whether the processor has it and its
// priority, in the list's order.
struct VectorPathFacts {
    const char* name;
    bool (*available)();
    int priority;
};

#define VECTOR_PATH_FACTS(NAME, name, doubles, priority, sets, words, available) \
    {#NAME, [] { return available; }, priority},
inline const VectorPathFacts kVectorPathFacts[] = {VECTOR_PATH_LIST(VECTOR_PATH_FACTS)};
#undef VECTOR_PATH_FACTS

inline std::vector<const char*> vectorPathNames()
{
    std::vector<const char*> names;
    for (const VectorPathFacts& path : kVectorPathFacts)
        names.push_back(path.name);
    return names;
}

// The name of the path that the calls take by default.
inline const char* preferredVectorPathName()
{
    return kVectorPathFacts[preferredVectorPath(kVectorPathFacts, static_cast<int>(std::size(kVectorPathFacts)))].name;
}

#endif
