#ifndef VECTOR_LANES_H
#define VECTOR_LANES_H

// The lane shuffles of the vector paths, written once for vectors of any
// number of doubles: each is a constant permutation, which the compiler
// turns into the instructions of the path's instruction set. Shuffles move
// values and never change their bits. Internal linkage, as for everything
// compiled once for each instruction set.

#include <cstddef>
#include <utility>

namespace {

template <class V>
struct Lanes {
    static constexpr int kCount = sizeof(V) / sizeof(double);

    // (a, b)[Map::at(l)] in lane l, lanes of b numbered from kCount on.
    template <class Map, std::size_t... L>
    static V shuffle(V a, V b, std::index_sequence<L...>)
    {
        return __builtin_shufflevector(a, b, Map::at(static_cast<int>(L))...);
    }
    template <class Map>
    static V shuffle(V a, V b)
    {
        return shuffle<Map>(a, b, std::make_index_sequence<kCount>());
    }

    // Lane 2m takes a[m + from], lane 2m + 1 takes b[m + from].
    template <int From>
    struct Interleave {
        static constexpr int at(int l) { return (l % 2) * kCount + l / 2 + From; }
    };
    // Lane pair c of the result: pair c / 2 of a for c even, of b for c
    // odd, from pair From on.
    template <int From>
    struct AlternatePairs {
        static constexpr int at(int l) { return (l / 2) % 2 * kCount + (l / 4) * 2 + l % 2 + 2 * From; }
    };
    // (a[0], b[0], a[1], b[1], ...): the first half of the lanes in low,
    // the second in high. Where a shuffle that crosses the halves of a
    // vector costs more than one within them, as for four lanes, the lanes
    // are first paired within the halves, which leaves the halves to move
    // whole; eight lanes take any lanes of two vectors in one instruction.
    static void interleave(V a, V b, V& low, V& high)
    {
        if constexpr (kCount == 4) {
            const V evens = Lanes::evens(a, b), odds = Lanes::odds(a, b);
            low = shuffle<AlternatePairs<0>>(evens, odds);
            high = shuffle<AlternatePairs<kCount / 4>>(evens, odds);
        } else {
            low = shuffle<Interleave<0>>(a, b);
            high = shuffle<Interleave<kCount / 2>>(a, b);
        }
    }

    // The even lanes of a and b, or their odd lanes, in lanes 2m of a and
    // 2m + 1 of b: (a[0], b[0], a[2], b[2], ...) for Odd = 0.
    template <int Odd>
    struct Alternate {
        static constexpr int at(int l) { return l % 2 == 0 ? l + Odd : kCount + l - 1 + Odd; }
    };
    static V evens(V a, V b) { return shuffle<Alternate<0>>(a, b); }
    static V odds(V a, V b) { return shuffle<Alternate<1>>(a, b); }

    // (v[kCount - 1], ..., v[0]).
    struct Reverse {
        static constexpr int at(int l) { return kCount - 1 - l; }
    };
    static V reversed(V v) { return shuffle<Reverse>(v, v); }

    // (next[0], v[kCount - 1], ..., v[1]).
    struct ReverseAfter {
        static constexpr int at(int l) { return l == 0 ? kCount : kCount - l; }
    };
    static V reversedAfter(V v, V next) { return shuffle<ReverseAfter>(v, next); }

    // Map's lanes, spread so that evens and odds of two such vectors (the
    // real parts and the imaginary parts) give the pairs of Map's lanes in
    // order, as interleave gives them from Map itself: lane 2m takes Map's
    // lane m, lane 2m + 1 its lane kCount / 2 + m. For eight lanes, which
    // take any lanes of two vectors in one shuffle, that is two shuffles
    // across the vector and two within pairs of lanes, which cost less, for
    // the four across it of Map and interleave.
    template <class Map>
    struct Spread {
        static constexpr int at(int l) { return Map::at(l / 2 + kCount / 2 * (l % 2)); }
    };
    static V reversedSpread(V v) { return shuffle<Spread<Reverse>>(v, v); }
    static V reversedAfterSpread(V v, V next) { return shuffle<Spread<ReverseAfter>>(v, next); }

    // One step of a transposition: rows a and b, b the row S after a, swap
    // their blocks of S lanes off the diagonal.
    template <int S, int High>
    struct Swap {
        static constexpr int at(int l) { return (l & S) == 0 ? l + High * S : kCount + l - (1 - High) * S; }
    };
    template <int S>
    static void swapBlocks(V (&rows)[kCount])
    {
        for (int r = 0; r < kCount; ++r) {
            if ((r & S) == 0) {
                const V a = rows[r], b = rows[r + S];
                rows[r] = shuffle<Swap<S, 0>>(a, b);
                rows[r + S] = shuffle<Swap<S, 1>>(a, b);
            }
        }
    }

    // Of eight lanes, the pairs of lanes 0 and 2 of a, then of b, or 1 and 3:
    // (a0, a1, a4, a5, b0, b1, b4, b5) for High = 0, one shuffle of whole
    // pairs, which costs less than one that mixes them.
    template <int High>
    struct EvenPairs {
        static constexpr int at(int l) { return (l / 4) * kCount + (l / 2 % 2) * 4 + High * 2 + l % 2; }
    };
    template <int S>
    static void pairSteps(V (&rows)[kCount])
    {
        V out[kCount];
        for (int r = 0; r < kCount; ++r) {
            if ((r & S) == 0) {
                out[r] = shuffle<EvenPairs<0>>(rows[r], rows[r + S]);
                out[r + S] = shuffle<EvenPairs<1>>(rows[r], rows[r + S]);
            }
        }
        for (int r = 0; r < kCount; ++r)
            rows[r] = out[r];
    }

    // rows[r][l] becomes rows[l][r]. Of eight lanes, after the swap of
    // neighbours, two steps of pairs of lanes taken whole.
    static void transpose(V (&rows)[kCount])
    {
        swapBlocks<1>(rows);
        if constexpr (kCount == 8) {
            pairSteps<2>(rows);
            pairSteps<4>(rows);
        } else if constexpr (kCount == 4) {
            swapBlocks<2>(rows);
        }
        static_assert(kCount <= 8, "a transposition of more lanes needs more steps");
    }
};

} // namespace

#endif
