#include "failures.h"
#include "save_report.h"

#include <fstream>
#include <cerrno>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cases.h"

namespace {

std::string contentOf(const char* path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every error line that a document shows, "Erreur wavdata.cpp L<n>: <text>",
// each after `before` and up to `after`.
std::set<std::string> linesShownIn(const std::string& text, const std::string& before, const std::string& after)
{
    const std::string start = before + "Erreur ";
    std::set<std::string> shown;
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
        at += before.size();
        const std::size_t stop = text.find(after, at);
        if (stop == std::string::npos)
            break;
        shown.insert(text.substr(at, stop - at));
        at = stop;
    }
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

// What a call writes on standard error and what it returns.
template <class Call>
std::pair<std::string, int> reported(const Call& call)
{
    testing::internal::CaptureStderr();
    const int code = call();
    return {testing::internal::GetCapturedStderr(), code};
}

} // namespace

// Each failure's line and code, written out here rather than read from the
// table, so that a row changed or two rows swapped in the table show.
struct PrintedLine {
    const char* what;
    Failure failure;
    const char* line;
    int code;
};

const PrintedLine kPrintedLines[] = {
    {"devNull", Failure::devNull, "Erreur wavdata.cpp L30: ouverture de /dev/null\n", -8},
    {"signature", Failure::signature, "Erreur wavdata.cpp L88: le fichier n'est pas au format WAVE\n", -2},
    {"memory", Failure::memory, "Erreur wavdata.cpp L120: memoire insuffisante\n", -5},
    {"truncated", Failure::truncated, "Erreur wavdata.cpp L160: le fichier est tronque\n", -3},
    {"loadOpen", Failure::loadOpen, "Erreur wavdata.cpp L194: ouverture du fichier\n", -1},
    {"tooLarge", Failure::tooLarge, "Erreur wavdata.cpp L250: le fichier serait trop grand pour le format WAVE\n", -6},
    {"saveOpen", Failure::saveOpen, "Erreur wavdata.cpp L260: ouverture du fichier\n", -1},
    {"write", Failure::write, "Erreur wavdata.cpp L290: ecriture du fichier\n", -4},
    {"changed", Failure::changed, "Erreur wavdata.cpp L300: le fichier a change pendant la lecture\n", -9},
    {"console", Failure::console, "Erreur wavdata.cpp L330: ecriture de la sortie standard\n", -7},
};

class FailurePrints : public testing::TestWithParam<PrintedLine> {};

TEST_P(FailurePrints, ItsOwnLineAndReturnsItsCode)
{
    const PrintedLine& row = GetParam();
    EXPECT_EQ(reported([&] { return reportFailure(row.failure); }), std::make_pair(std::string(row.line), row.code));
    EXPECT_EQ(errorLine(row.failure), row.line);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailurePrints, testing::ValuesIn(kPrintedLines), RowName());

TEST(Failures, EveryFailureIsPinnedAbove)
{
    std::set<Failure> pinned;
    for (const PrintedLine& row : kPrintedLines)
        pinned.insert(row.failure);
    EXPECT_EQ(pinned.size(), static_cast<std::size_t>(Failure::count));
}

// A save's outcome, whatever the caller wrote, has one wording; a writer
// stopped by a failure of its own has that failure reported where the save
// failed, and only there.
struct SaveOutcomeLine {
    const char* what;
    SaveStatus status;
    const char* line; // empty for none
    int code;
    Failure stoppedBy = Failure::write;
};

const SaveOutcomeLine kSaveOutcomeLines[] = {
    {"saved", SaveStatus::saved, "", 1},
    {"refused", SaveStatus::refused, "Erreur wavdata.cpp L260: ouverture du fichier\n", -1},
    {"failed", SaveStatus::failed, "Erreur wavdata.cpp L290: ecriture du fichier\n", -4},
    {"folderUnsynced", SaveStatus::folderUnsynced, "Erreur wavdata.cpp L290: ecriture du fichier\n", -4},
    {"failed, stopped by a changed input", SaveStatus::failed,
     "Erreur wavdata.cpp L300: le fichier a change pendant la lecture\n", -9, Failure::changed},
    {"saved, though given a failure", SaveStatus::saved, "", 1, Failure::changed},
    {"refused, though given a failure", SaveStatus::refused, "Erreur wavdata.cpp L260: ouverture du fichier\n", -1,
     Failure::changed},
};

class SaveOutcomeReport : public testing::TestWithParam<SaveOutcomeLine> {};

TEST_P(SaveOutcomeReport, PrintsItsLineAndReturnsItsCode)
{
    const SaveOutcomeLine& row = GetParam();
    const SaveOutcome outcome{row.status, row.status == SaveStatus::saved ? 0 : EIO};
    EXPECT_EQ(reported([&] { return reportSaveOutcome(outcome, row.stoppedBy); }), std::make_pair(std::string(row.line), row.code));
}

INSTANTIATE_TEST_SUITE_P(Failures, SaveOutcomeReport, testing::ValuesIn(kSaveOutcomeLines), RowName());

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
    EXPECT_EQ(linesShownIn(readme, "| `", "` |"), table) << "README.md's table";
    EXPECT_EQ(linesShownIn(manual, ".B ", "\n"), table) << "the manual's list";
}
