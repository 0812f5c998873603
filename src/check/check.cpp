#include "check/check.hpp"

#include "check/find.hpp"
#include "check/repair.hpp"
#include "drive/masked_drive.hpp"
#include "floppy/block_io.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_checks.hpp"
#include "report/damage.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace dskport {

check_counts check_volume(volume& vol, bool repair)
{
    const std::vector<problem> found = find_problems(vol);
    for (const problem& p : found) print(vol.con.out, "%s\n", line_of(p).c_str());
    check_counts counts{.found = found.size()};
    if (repair)
        counts.repaired = repair_problems(vol, found);
    else
        counts.repairable = write_problem(vol).empty() && std::ranges::any_of(found, [](const problem& p) {
                                return row_of(p.code).repair != repair_kind::none;
                            });
    return counts;
}

namespace {

// The disk as the repair left it, opened and checked anew: prints "left: " and
// the line of each problem that it finds; whether it found none.
bool clean_after_repair(drive& unit, const console& con, unreadable_directories unreadable)
{
    volume vol(unit, 0, con);
    open_volume(vol, {}, unreadable);
    const std::vector<problem> left = find_problems(vol);
    for (const problem& p : left) print(con.out, "left: %s\n", line_of(p).c_str());
    return left.empty();
}

// What a check ended with: its exit code, and whether it left problems that
// a repair would heal (found without one, on a disk that can be written).
struct check_outcome {
    int code = check_clean;
    bool repairable = false;
};

check_outcome check_disk_loaded(drive& unit, bool repair, const console& con, unreadable_directories unreadable)
{
    check_counts counts;
    {
        // The table comes first: nothing is read through a damaged one, and
        // the check reports it alone.
        volume vol(unit, 0, con);
        open_volume(vol, {}, unreadable, damaged_table::stop);
        counts = check_volume(vol, repair);
    }
    if (counts.found == 0) return {};
    if (counts.repaired == 0) return {.code = check_problems_left, .repairable = counts.repairable};
    // A repair is done when the disk that it wrote checks clean, whatever its
    // own count says: one repair may mend two problems, or leave a new one.
    return {.code = clean_after_repair(unit, con, unreadable) ? check_repaired : check_problems_left};
}

} // namespace

int check_disk(drive& unit, bool repair, const console& con)
{
    return check_disk_loaded(unit, repair, con, unreadable_directories::go_on_unless_a_root_block_is_lost).code;
}

namespace {

// What the damage report of the image as far as it was read named, and
// whether the volume could not be opened for a sector that was not read.
struct reported_damage {
    damage_named named;
    bool volume_unread = false;
    // Some sector that the disk uses (any, when the volume was not opened)
    // is one that the rescue, run again as before, would read.
    bool rescue_goes_on = false;
};

reported_damage report_damage(drive& unit, image_geometry geometry, const std::function<bool(std::size_t)>& readable,
                              const std::function<bool(std::size_t)>& untried, const console& con)
{
    discarding_stream quiet_stream;
    const console quiet{.out = quiet_stream, .err = quiet_stream};
    const read_volume read = open_as_read(unit, geometry, readable, quiet);
    // A sector that the mapfile says was read but that holds Greaseweazle's
    // fill was not read either: the drive answers it with a read error.
    std::array<std::uint8_t, sector_bytes> sector{};
    const unreadable_sector unreadable = [&](physical_address where) {
        return read.view->read_sector(index_at(*read.view, where), sector) != status_ok;
    };
    reported_damage reported{.named =
                                 print_disk_damage(con.out, read.vol.get(), read.reason, geometry, unreadable, false),
                             .volume_unread = !read.vol && read.unread};
    if (!reported.named.any && !reported.volume_unread) return reported;
    const std::vector<std::uint8_t> used =
        read.vol ? sectors_in_use(*read.vol, geometry) : std::vector<std::uint8_t>(geometry.sectors(), 1);
    // It reads again a sector that the mapfile calls read but that holds
    // Greaseweazle's fill too.
    for (std::size_t s = 0; s < used.size() && !reported.rescue_goes_on; ++s)
        reported.rescue_goes_on = used[s] != 0 && (untried(s) || (readable(s) && unreadable(geometry.address_of(s))));
    return reported;
}

// The last line of the check of a rescued image that lost something: the
// rescue again, as before while it has sectors in use left to try (a rescue
// stopped, or not begun), else with more retries for those that failed; or,
// where entries were lost, the check of the image without the mapfile, which
// reads the zeros of their sectors as vacant slots and keeps the files'
// blocks as lost_N; or, where the check found what a repair heals, that
// repair.
void print_next_step(std::ostream& out, const rescued_image& paths, const reported_damage& reported, bool repairable)
{
    const damage_named& damage = reported.named;
    std::string line = reported.rescue_goes_on
                           ? "next: dskport-rescue SOURCE " + paths.image + " " + paths.mapfile +
                                 " (as before) to go on with the sectors not yet tried"
                           : "next: dskport-rescue -r RETRIES SOURCE " + paths.image + " " + paths.mapfile +
                                 " (RETRIES more than before) to try the unread sectors again";
    if (damage.entries_lost)
        line += ", or dskport-check -f " + paths.image +
                " to give them up and keep the files whose entries were lost as lost_N";
    else if (repairable)
        line += ", or dskport-check -f -m " + paths.mapfile + " " + paths.image + " to repair what the check found";
    write_bytes(out, line + "\n");
}

} // namespace

int check_damaged_disk(drive& unit, image_geometry geometry, const std::function<bool(std::size_t)>& readable,
                       const std::function<bool(std::size_t)>& untried, bool repair, const rescued_image& paths,
                       const console& con)
{
    const reported_damage damage = report_damage(unit, geometry, readable, untried, con);
    // Without the header or the map, no file is told from another: there is nothing to check.
    if (damage.volume_unread) {
        print_next_step(con.out, paths, damage, false);
        return check_problems_left;
    }
    masked_drive view(unit, readable, repair ? masked_drive::writes::lent : masked_drive::writes::refused);
    const check_outcome checked = check_disk_loaded(view, repair, con, unreadable_directories::go_on);
    if (!damage.named.any) return checked.code;
    print_next_step(con.out, paths, damage, checked.repairable);
    return std::max(checked.code, check_problems_left);
}

check_findings examine_disk(drive& unit, const console& con)
{
    volume vol(unit, 0, con);
    open_volume(vol);
    const check_counts counts = check_volume(vol, false);
    return {.code = counts.found == 0 ? check_clean : check_problems_left, .unread = unread_directory_problem(vol)};
}

} // namespace dskport
