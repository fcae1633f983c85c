#include "failures.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string contentOf(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every error line that a document shows, as "Erreur wavdata.cpp L<n>: <text>".
std::set<std::string> linesShownIn(const std::string& text, const std::regex& row)
{
    std::set<std::string> shown;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), row); match != std::sregex_iterator(); ++match)
        shown.insert((*match)[1].str());
    return shown;
}

std::set<std::string> linesOfTheTable()
{
    std::set<std::string> lines;
    for (const FailureLine& row : kFailureLines) {
        std::string line = errorLine(row.failure);
        line.pop_back(); // the newline
        lines.insert(line);
    }
    return lines;
}

} // namespace

// The table is written once, in code; README and the manual each list
// every line it has and no other.
TEST(Failures, ReadmeAndManualListEveryLineOfTheTableAndNoOther)
{
    const std::set<std::string> table = linesOfTheTable();
    ASSERT_EQ(table.size(), std::size(kFailureLines));
    const std::string readme = contentOf(README_PATH);
    const std::string manual = contentOf(MANUAL_PATH);
    ASSERT_FALSE(readme.empty()) << README_PATH;
    ASSERT_FALSE(manual.empty()) << MANUAL_PATH;
    EXPECT_EQ(linesShownIn(readme, std::regex("\\| `(Erreur [^`]*)` \\|")), table) << "README.md's table";
    EXPECT_EQ(linesShownIn(manual, std::regex("\\.B (Erreur [^\\n]*)")), table) << "the manual's list";
}
