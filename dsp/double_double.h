#ifndef DOUBLE_DOUBLE_H
#define DOUBLE_DOUBLE_H

// Error-free transformations and the double-double arithmetic built on them,
// for the twiddle table. The transformations work on doubles and on vectors
// of them alike; everything here has internal linkage, so that a copy
// compiled for AVX2 cannot stand in for its SSE2 twin at link time.

namespace {

// a + b = s + e exactly.
template <class D>
inline void twoSum(D a, D b, D& s, D& e)
{
    s = a + b;
    const D bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// The same where |a| >= |b|.
template <class D>
inline void fastTwoSum(D a, D b, D& s, D& e)
{
    s = a + b;
    e = b - (s - a);
}

// a = high + low, 26 bits each, so that products of halves are exact.
template <class D>
inline void split(D a, D& high, D& low)
{
    const D c = a * 134217729.0;
    high = c - (c - a);
    low = a - high;
}

// a b - p exactly, for p = a b rounded, from the halves of a and of b.
template <class D>
inline D productError(D p, D aHigh, D aLow, D bHigh, D bLow)
{
    return ((aHigh * bHigh - p) + aHigh * bLow + aLow * bHigh) + aLow * bLow;
}

// hi + lo with |lo| at most half a unit of hi's last bit.
struct DoubleDouble {
    double hi, lo;
};

inline DoubleDouble normalized(double hi, double lo)
{
    DoubleDouble r;
    fastTwoSum(hi, lo, r.hi, r.lo);
    return r;
}

inline DoubleDouble operator+(DoubleDouble a, DoubleDouble b)
{
    double s, e;
    twoSum(a.hi, b.hi, s, e);
    return normalized(s, e + (a.lo + b.lo));
}

inline DoubleDouble operator-(DoubleDouble a)
{
    return {-a.hi, -a.lo};
}

inline DoubleDouble operator*(DoubleDouble a, DoubleDouble b)
{
    double aHigh, aLow, bHigh, bLow;
    split(a.hi, aHigh, aLow);
    split(b.hi, bHigh, bLow);
    const double p = a.hi * b.hi;
    return normalized(p, productError(p, aHigh, aLow, bHigh, bLow) + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble operator/(DoubleDouble a, double b)
{
    const double q = a.hi / b;
    double qHigh, qLow, bHigh, bLow;
    split(q, qHigh, qLow);
    split(b, bHigh, bLow);
    const double p = q * b;
    const double rest = ((a.hi - p) - productError(p, qHigh, qLow, bHigh, bLow)) + a.lo;
    return normalized(q, rest / b);
}

} // namespace

#endif
