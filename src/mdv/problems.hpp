#pragma once
// The cartridge's problems as dskport-check reports them, one row each, as
// the floppy's and the container's are: its code, its line with
// {placeholders}, whether it is a problem or a note, its repair and the
// repair's line. The findings of check_cartridge become rows here; a note is
// a fact worth knowing that loses nothing (a checksum failing on a sector no
// file holds, a last-allocated word some tools leave), printed after
// "note: ", and it does not make the cartridge fail its check. The checksum
// findings of one checksum and one use of the sector are one line, the
// sectors listed. docs/dskport-check.1 lists the same lines, and a test holds
// the manual page to the rows.

#include "mdv/cartridge.hpp"
#include "qlfs/problems.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport::mdv {

enum class problem_code : std::uint8_t {
    checksum_in_use,
    checksum_free,
    checksum_bad,
    checksum_no_map,
    copies_alike,
    copies_differ,
    other_medium,
    no_map,
    map_unreadable,
    unusual_map_value,
    map_record_header,
    in_use_but_absent,
    record_says_other,
    last_allocated,
    no_directory,
    directory_length,
    directory_block_missing,
    block_missing,
    block_twice,
    owner_without_entry,
    lengths_differ,
    headers_differ,
    name_too_long,
};

// How -f heals a row, each through the cartridge's own healing.
enum class repair_kind : std::uint8_t {
    none,               // reported only
    rewrite_checksums,  // the record written again over its data as it stands, where its map entry and header agree
    clear_copies,       // the copies of the sector that do not stand for it taken out of use
    rewrite_map_header, // the map's record header written as a QL rewrites the map
    rebuild_entry,      // the directory entry made again from the file's own header
    set_last_allocated, // the word set to the directory's sector, as the formatter leaves it
};

struct problem_row {
    problem_code code;
    std::string_view text;
    bool note; // a fact worth knowing: not a problem
    repair_kind repair;
    std::string_view repaired; // the repair's line after "repaired: "; empty when it makes none
};

// Every row, in the order of the codes.
std::span<const problem_row> problem_rows();
const problem_row& row_of(problem_code code);

struct problem {
    problem_code code = problem_code::checksum_in_use;
    problem_values values;
    std::optional<std::uint8_t> sector = std::nullopt; // copies_differ
    std::optional<std::uint8_t> file = std::nullopt;   // rebuild_entry
    std::vector<std::size_t> records = {};             // copies_differ
    bool is_note() const { return row_of(code).note; }
};

std::vector<problem> find_problems(const cartridge& unit);

// The problem's line, as the check prints it (a note's without its "note: ").
std::string line_of(const problem& p);
// The line of its repair, with `more` filled in first.
std::string repaired_line(const problem& p, std::span<const problem_value> more = {});

// "sector 5", "sectors 0, 2-7 and 15".
std::string sectors_text(std::span<const std::uint8_t> sectors);

} // namespace dskport::mdv
