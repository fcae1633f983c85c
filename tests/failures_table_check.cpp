// failures.cpp compiled with a table of failures of its own in place of
// kFailureLines: the table as it is, or made faulty in one way, which the
// build's checks must refuse. Compiled by the tests, one case a definition
// (tests/CMakeLists.txt), and never built into anything.
#define kFailureLines kTheFailureLines
#include "failures.h"
#undef kFailureLines

#include <array>
#include <cstddef>
#include <iterator>

namespace {

constexpr std::size_t kRows = std::size(kTheFailureLines);

template <std::size_t N>
constexpr std::array<FailureLine, N> firstRows()
{
    std::array<FailureLine, N> rows{};
    for (std::size_t i = 0; i < N; ++i)
        rows[i] = kTheFailureLines[i < kRows ? i : 0];
    return rows;
}

constexpr std::array<FailureLine, kRows> withTheLastRow(int code, int line)
{
    std::array<FailureLine, kRows> rows = firstRows<kRows>();
    rows[kRows - 1].code = code;
    rows[kRows - 1].line = line;
    return rows;
}

constexpr std::array<FailureLine, kRows + 1> withARowForCount()
{
    std::array<FailureLine, kRows + 1> rows = firstRows<kRows + 1>();
    rows[kRows] = {Failure::count, -99, 999, "compte"};
    return rows;
}

} // namespace

#if defined(TABLE_AS_IT_IS)
inline constexpr auto kFailureLines = firstRows<kRows>();
#elif defined(A_FAILURE_WITHOUT_A_ROW)
inline constexpr auto kFailureLines = firstRows<kRows - 1>();
#elif defined(A_FAILURE_WITH_TWO_ROWS)
inline constexpr auto kFailureLines = firstRows<kRows + 1>();
#elif defined(A_ROW_FOR_COUNT)
inline constexpr auto kFailureLines = withARowForCount();
#elif defined(TWO_ROWS_SHARING_A_NUMBER)
inline constexpr auto kFailureLines = withTheLastRow(kTheFailureLines[kRows - 1].code, kTheFailureLines[0].line);
#elif defined(A_CODE_WITH_TWO_TEXTS)
inline constexpr auto kFailureLines = withTheLastRow(kTheFailureLines[0].code, kTheFailureLines[kRows - 1].line);
#else
#error "which table?"
#endif

#include "failures.cpp"
