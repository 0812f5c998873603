// The check's table of problems: its rows stand in the order of their codes,
// each repairable row says what its repair prints, the placeholders fill in by
// name; and docs/dskport-check.1 lists what the rows print: every problem the
// manual page lists is a row, every row's line stands in the manual page (its
// placeholders as the page's capitals), and so does every repair's line.

#include "check/problems.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

TEST(ProblemRows, StandInTheOrderOfTheirCodes)
{
    const auto rows = problem_rows();
    ASSERT_FALSE(rows.empty());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].code), i) << rows[i].text;
        EXPECT_EQ(&row_of(rows[i].code), &rows[i]);
    }
    EXPECT_EQ(static_cast<std::size_t>(problem_code::free_count_wrong) + 1, rows.size())
        << "a code without a row, or a row after the last code";
}

TEST(ProblemRows, ARepairedProblemSaysWhatItsRepairPrints)
{
    for (const problem_row& row : problem_rows())
        EXPECT_EQ(row.repair == repair_kind::none, row.repaired.empty()) << row.text;
}

TEST(ProblemLines, PlaceholdersFillInByName)
{
    const problem_values values{{"number", "5"}, {"name", "beta"}, {"empty", ""}};
    EXPECT_EQ(fill_in("file {number} ({name}) owns no block{empty}", values), "file 5 (beta) owns no block");
    EXPECT_EQ(fill_in("{name}{number}{name}", values), "beta5beta");
    // What no value fills stays as written, and so does a brace that opens nothing.
    EXPECT_EQ(fill_in("file {other} {number", values), "file {other} {number");
    EXPECT_EQ(line_of(problem{.code = problem_code::entry_without_blocks, .values = values}),
              "file 5 (beta) owns no block");
    EXPECT_EQ(line_of(problem{.code = problem_code::map_block_unmarked, .values = {}}),
              "block 0 is not marked as the map");
}

// The manual page as the lines of its source, a roff hyphen (\-) as the hyphen it prints.
std::vector<std::string> manual_lines()
{
    std::string page =
        qltest::read_file(qltest::fixtures_dir().parent_path().parent_path() / "docs" / "dskport-check.1");
    for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at)) page.erase(at, 1);
    std::vector<std::string> lines;
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The quoted words of the bold lines (.B, .BR) from the line that begins with
// `from` up to the one that begins with `to`; with `after_tp`, only those of a
// .B that follows a .TP (the head of a list item).
std::vector<std::string> bold_quotes(const std::string& from, const std::string& to, bool after_tp)
{
    const std::vector<std::string> lines = manual_lines();
    std::vector<std::string> quotes;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with(from)) inside = true;
        if (line.starts_with(to)) inside = false;
        if (!inside || !(line.starts_with(".B ") || line.starts_with(".BR "))) continue;
        if (after_tp && (i == 0 || lines[i - 1] != ".TP")) continue;
        const std::regex quoted("\"([^\"]*)\"");
        for (std::sregex_iterator m(line.begin(), line.end(), quoted); m != std::sregex_iterator(); ++m)
            quotes.push_back((*m)[1]);
    }
    return quotes;
}

// A row's line as a pattern: its fixed parts as written, each {placeholder}
// any text (the manual page writes N, NAME, blocks P-Q ...).
std::regex pattern_of(std::string_view text)
{
    std::string pattern;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i);
            if (close != std::string_view::npos) {
                pattern += ".*";
                i = close;
                continue;
            }
        }
        if (std::string_view("\\^$.|?*+()[]{}").find(text[i]) != std::string_view::npos) pattern += '\\';
        pattern += text[i];
    }
    return std::regex(pattern);
}

bool any_matches(const std::vector<std::string>& quotes, std::string_view text)
{
    const std::regex pattern = pattern_of(text);
    for (const std::string& q : quotes)
        if (std::regex_match(q, pattern)) return true;
    return false;
}

const std::string what_is_checked = ".SS What is checked";
const std::string repairs = ".SS Repairs";

TEST(ManualPage, ListsTheLineOfEveryRow)
{
    const std::vector<std::string> listed = bold_quotes(what_is_checked, repairs, true);
    ASSERT_FALSE(listed.empty());
    for (const problem_row& row : problem_rows()) EXPECT_TRUE(any_matches(listed, row.text)) << row.text;
}

TEST(ManualPage, ListsNoProblemThatIsNoRow)
{
    for (const std::string& listed : bold_quotes(what_is_checked, repairs, true)) {
        bool found = false;
        for (const problem_row& row : problem_rows()) found = found || any_matches({listed}, row.text);
        EXPECT_TRUE(found) << listed;
    }
}

TEST(ManualPage, ListsTheLineOfEveryRepair)
{
    const std::vector<std::string> listed = bold_quotes(repairs, ".SH OPTIONS", false);
    for (const problem_row& row : problem_rows()) {
        if (row.repair == repair_kind::none) continue;
        EXPECT_TRUE(any_matches(listed, "repaired: " + std::string(row.repaired))) << row.repaired;
    }
}

} // namespace
} // namespace dskport
