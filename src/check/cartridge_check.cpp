#include "check/check.hpp"

#include "drive/container_backing.hpp"
#include "floppy/open_disk.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/check.hpp"
#include "mdv/problems.hpp"
#include "mdv/volume.hpp"

#include <algorithm>
#include <vector>

namespace dskport {
namespace {

// Prints the problems, and with `notes` the notes too; returns the problems.
std::vector<mdv::problem> print_problems(const mdv::cartridge& unit, const console& con, const char* lead, bool notes)
{
    std::vector<mdv::problem> problems;
    for (mdv::problem& p : mdv::find_problems(unit)) {
        if (p.is_note()) {
            if (notes) print(con.out, "note: %s\n", mdv::line_of(p).c_str());
            continue;
        }
        print(con.out, "%s%s\n", lead, mdv::line_of(p).c_str());
        problems.push_back(std::move(p));
    }
    return problems;
}

// The lines of what the healing did, in its order; `found` gives each its
// problem where the check named one.
std::vector<std::string> repaired_lines(const mdv::cartridge& unit, const mdv::healing& h,
                                        std::span<const mdv::problem> found)
{
    using enum mdv::problem_code;
    std::vector<std::string> lines;
    const auto line = [&](mdv::problem_code code, const problem_values& more, std::optional<std::uint8_t> file = {}) {
        const auto at = std::ranges::find_if(
            found, [&](const mdv::problem& p) { return p.code == code && (!file || p.file == file); });
        lines.push_back(mdv::repaired_line(at == found.end() ? mdv::problem{.code = code, .values = {}} : *at, more));
    };
    if (h.map_record_header) line(map_record_header, {});
    if (!h.unverified_sectors.empty()) {
        std::vector<std::uint8_t> sectors = h.unverified_sectors;
        std::ranges::sort(sectors);
        line(checksum_in_use, {{"sectors", mdv::sectors_text(sectors)}});
    }
    for (const mdv::problem& p : found) {
        if (p.code != copies_differ) continue;
        std::vector<std::string> cleared;
        for (const std::size_t r : p.records)
            if (std::ranges::find(h.cleared_records, r) != h.cleared_records.end())
                cleared.push_back(std::to_string(r));
        if (cleared.empty()) continue;
        lines.push_back(
            mdv::repaired_line(p, {{{"cleared", (cleared.size() == 1 ? "record " : "records ") + listed(cleared)}}}));
    }
    for (const std::uint8_t file : h.entries) {
        const bool length = std::ranges::any_of(
            found, [&](const mdv::problem& p) { return p.code == lengths_differ && p.file == file; });
        line(length ? lengths_differ : owner_without_entry, {{"file", std::to_string(file)}}, file);
    }
    if (h.last_allocated)
        if (const auto vol = mdv::volume_if_any(unit))
            line(last_allocated, {{"word", formatted("%04X", vol->map().last_allocated_word())}});
    return lines;
}

} // namespace

int check_cartridge_disk(drive& unit, bool repair, const console& con)
{
    container_backing* records = records_in(unit);
    if (records == nullptr) fail_as_not_a_ql_disk();
    mdv::cartridge cart(*records);
    const std::vector<mdv::problem> found = print_problems(cart, con, "", true);
    if (found.empty()) return check_clean;
    if (!repair) return check_problems_left;
    // The problems reach standard output before the medium changes: a
    // repair whose report is lost is not made.
    con.out.flush();
    check_output(con.out);
    const mdv::healing h = mdv::heal_cartridge(cart);
    if (!h.any()) return check_problems_left;
    for (const std::string& line : repaired_lines(cart, h, found)) print(con.out, "repaired: %s\n", line.c_str());
    // As on the other media, the repair is done when the cartridge that it
    // wrote checks clean.
    cart.reindex();
    return print_problems(cart, con, "left: ", false).empty() ? check_repaired : check_problems_left;
}

} // namespace dskport
