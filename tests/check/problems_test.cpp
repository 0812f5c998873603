// The check's table of problems: its rows stand in the order of their codes,
// each repairable row says what its repair prints, the placeholders fill in by
// name; and docs/dskport-check.1 lists what the rows print: every problem the
// manual page lists is a row, every row's line stands in the manual page (its
// placeholders as the page's capitals), and so does every repair's line.

#include "check/problems.hpp"
#include "fixtures/test_files.hpp"
#include "mdv/problems.hpp"
#include "qxlwin/problems.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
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
        for (std::size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open)) {
            const std::size_t close = line.find('"', open + 1);
            if (close == std::string::npos) break;
            quotes.push_back(line.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return quotes;
}

// A row's line as the parts that it prints as they are: the text between its
// {placeholders}, which the manual page writes as N, NAME, blocks P-Q ...
std::vector<std::string_view> fixed_parts(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', at)) {
        const std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        parts.push_back(text.substr(at, open - at));
        at = close + 1;
    }
    parts.push_back(text.substr(at));
    return parts;
}

// Whether `quote` is the row's line with some text for each placeholder: it
// begins with the first fixed part, ends with the last, and holds the others
// in their order between.
bool matches(std::string_view quote, std::string_view text)
{
    const std::vector<std::string_view> parts = fixed_parts(text);
    if (parts.size() == 1) return quote == parts.front();
    if (!quote.starts_with(parts.front())) return false;
    std::size_t at = parts.front().size();
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        const std::size_t found = quote.find(parts[i], at);
        if (found == std::string_view::npos) return false;
        at = found + parts[i].size();
    }
    return quote.size() >= at + parts.back().size() && quote.ends_with(parts.back());
}

bool any_matches(const std::vector<std::string>& quotes, std::string_view text)
{
    return std::any_of(quotes.begin(), quotes.end(), [&](const std::string& q) { return matches(q, text); });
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

// A medium's table, held to its own sections of the page the same way: its
// rows in the order of their codes, `last` the last code, each repairable
// row with its repair's line, every row's line (as `printed` gives it) listed
// between `checked` and `repairs_section` and nothing else there, and every
// repair's line listed after `repairs_section`.
template <typename Row, typename Code, typename Printed>
void expect_table_held_to_the_page(std::span<const Row> rows, Code last, const std::string& checked,
                                   const std::string& repairs_section, Printed printed)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].code), i) << rows[i].text;
        EXPECT_EQ(rows[i].repair == decltype(rows[i].repair)::none, rows[i].repaired.empty()) << rows[i].text;
    }
    EXPECT_EQ(static_cast<std::size_t>(last) + 1, rows.size());
    const std::vector<std::string> listed = bold_quotes(checked, repairs_section, true);
    ASSERT_FALSE(listed.empty());
    for (const Row& row : rows) EXPECT_TRUE(any_matches(listed, printed(row))) << row.text;
    for (const std::string& quote : listed) {
        bool found = false;
        for (const Row& row : rows) found = found || any_matches({quote}, printed(row));
        EXPECT_TRUE(found) << quote;
    }
    const std::vector<std::string> repaired = bold_quotes(repairs_section, ".SH OPTIONS", false);
    for (const Row& row : rows) {
        if (row.repair == decltype(row.repair)::none) continue;
        EXPECT_TRUE(any_matches(repaired, "repaired: " + std::string(row.repaired))) << row.repaired;
    }
}

TEST(ManualPage, ListsTheLineOfEveryContainerRowAndNoOther)
{
    expect_table_held_to_the_page(qxlwin::problem_rows(), qxlwin::problem_code::name_outside_directory,
                                  ".SS QXL.WIN containers: what is checked", ".SS QXL.WIN containers: repairs",
                                  [](const qxlwin::problem_row& row) { return std::string(row.text); });
}

// A cartridge's note is printed after "note: ".
TEST(ManualPage, ListsTheLineOfEveryCartridgeRowAndNoOther)
{
    expect_table_held_to_the_page(
        mdv::problem_rows(), mdv::problem_code::name_too_long, ".SS Microdrive cartridges: what is checked",
        ".SS Microdrive cartridges: repairs",
        [](const mdv::problem_row& row) { return (row.note ? "note: " : "") + std::string(row.text); });
}

TEST(CartridgeLines, ListSectorsAsRuns)
{
    const std::vector<std::uint8_t> one{5};
    const std::vector<std::uint8_t> runs{0, 2, 3, 4, 7, 9, 10};
    EXPECT_EQ(mdv::sectors_text(one), "sector 5");
    EXPECT_EQ(mdv::sectors_text(runs), "sectors 0, 2-4, 7 and 9-10");
}

} // namespace
} // namespace dskport
