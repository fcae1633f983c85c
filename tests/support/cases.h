#ifndef SUPPORT_CASES_H
#define SUPPORT_CASES_H

#include <cctype>
#include <ostream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

// Tables of cases are parameterised tests whose rows are structs with a
// `what` that says the case (a const char* or, for rows made in a loop, a
// std::string); the row's name is made from it:
//   INSTANTIATE_TEST_SUITE_P(Suite, Test, testing::ValuesIn(kRows), RowName());

// A name for a case, from its description: letters and digits, the rest as
// underscores.
inline std::string testName(const std::string& what)
{
    std::string name = what;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// A row prints as what it says, in the messages of a failed case.
template <class Row, std::enable_if_t<std::is_same_v<decltype(Row::what), const char*> ||
                                           std::is_same_v<decltype(Row::what), std::string>,
                                       int> = 0>
std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << row.what;
}

struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const
    {
        return testName(info.param.what);
    }
};

#endif
