#pragma once
// Changes to a container as the QL's operating system makes them: new groups
// from the head of the free list (the lowest free group), freed groups put
// back in ascending order, a zero-length file owning one group, new entries
// in the first vacant slot or else at the directory's end (directories never
// shrink), version + 1 and the update date on each file written, the update
// count + 1 for each change.
//
// Each operation changes the container in memory to its new state and
// returns the sector writes that take the medium there, in steps: the sectors
// of one step may reach the medium in any order, and a flush stands between
// two steps. The steps follow the two rules, never point at what is not yet
// on the medium and never free what is still pointed at; in a map whose
// chains are linked lists through one word a group, that gives this order
// (a step that has nothing to write is left out):
//
//   1. unreferenced: the data of the groups being given to a file, a
//      directory's new group whole, and entries past a directory's end,
//      which no length covers yet. Nothing points at any of it.
//   2. unlinked: entries cleared (a file removed) and lengths shortened (a
//      file truncated). From here no entry points at the groups to be freed.
//   3. free list taken: sector 0 with the free list's head moved past the
//      groups taken, and its count. The groups taken are a run at the head
//      of the list, already chained in the list's order, so moving the head
//      takes them out of the list in one sector write; their last word still
//      names the rest of the list, so they hang off it, in no chain, until:
//   4. cut: the words that end a chain: the last group taken (which cuts it
//      off the free list, now that the list no longer reaches it; cut first,
//      it would have cut the list), and the last group that a truncated file
//      keeps (which cuts the freed groups off the file, now that its length
//      no longer covers them).
//   5. freed: each freed group's word names the group that follows it in the
//      free list to be. Nothing reaches these groups yet; once they all name
//      their followers, any of the writes of step 6 leaves a free list in
//      ascending order (some freed groups not yet in it).
//   6. free list given: the words of the free groups that come before a
//      freed group, and sector 0 with the list's head and its count.
//   7. linked: the last word of a growing chain names its first new group:
//      only now that the new groups are out of the free list and end where
//      they should (a link before step 4 would run a file into the free
//      list).
//   8. referenced: what covers the new groups and entries: a directory's
//      length grown (the root's in sector 0, a subdirectory's in its entry),
//      a file's entry with its new length, version and date, an entry taking
//      a vacant slot, an entry changed in place (a new name).
//   9. moved away: the slots that moved entries left, cleared. A move shows
//      the entry in its new place before it leaves the old one, so a stop in
//      between leaves the file under both names, which the check reports
//      (id_twice), never under neither.
//
// Sector 0 is written in every step that changes the map (it holds the
// counts), and the update count grows by one in the first of them; a change
// that leaves the map alone writes sector 0 with the count one more in its
// last step. A stop
// after any write, or any order of the writes of one step, leaves at worst
// groups in no chain (lost, or hanging off the free list), a free count or
// a free list short of the groups just freed, which check_container finds and
// the repair below heals, with no live file's chain in the free list or in
// another chain.

#include "qlfs/entry.hpp"
#include "qxlwin/container.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport::qxlwin {

// A run of whole sectors from `first`.
struct sector_write {
    std::uint64_t first = 0;
    std::vector<std::uint8_t> bytes;
};
struct write_step {
    std::vector<sector_write> writes;
};
struct write_plan {
    std::vector<write_step> steps;
};

// Writes the steps in order, flushing the device after each; a status that
// is not ok ends it (unwritable_block, the sector named; write_protected).
// The container in memory is then ahead of the medium: open it again.
void apply(const write_plan& plan, sector_device& device);
void append(write_plan& to, const write_plan& more);

// The operations. Each refuses before it changes anything (a failure: refused
// when the container has a problem that write_problem names, when a name is
// taken or is no name; no_room; directory_not_empty) and leaves the container
// in memory as the medium will be once its plan is applied. Names are whole
// names, 1 to 36 bytes; a file goes into the directory where_name_goes gives.
// `data` is the file's data, without the 64 bytes of header space.
write_plan create_file(container& c, std::string_view name, std::span<const std::uint8_t> data,
                       const ql_file_info& info, std::uint32_t update_date);
// A file, or a directory that holds no named entry.
write_plan remove_entry(container& c, entry_ref at);
// Writes `data` at `offset` of the file's data (zeros fill a gap past its
// end), growing its chain as it needs; version + 1, the update date set.
write_plan write_file(container& c, entry_ref at, std::uint32_t offset, std::span<const std::uint8_t> data,
                      std::uint32_t update_date);
// Cuts the file's data to `data_length` bytes, or grows it with zeros; the
// groups past the one that holds its new last byte are freed.
write_plan resize_file(container& c, entry_ref at, std::uint32_t data_length, std::uint32_t update_date);
// MAKE_DIR: a new directory, into which every entry of its directory whose
// name begins with the new name and '_' moves.
write_plan make_directory(container& c, std::string_view name);
// The name in place when the new one belongs in the same directory; else the
// entry moves to the directory where the new name goes. A directory that
// holds named entries is not renamed: their whole names would all change.
// `replaced`, an entry of the new name, is removed in the same change once
// the name is on the medium, so that a stop leaves the old file or the new
// one under the name, never neither.
write_plan rename_entry(container& c, entry_ref at, std::string_view name,
                        std::optional<entry_ref> replaced = std::nullopt);
// Changes an entry in place (its access, type, dataspace and dates, what the
// edit sets); its length, name and file ID have their own operations, and an
// edit that changes them is refused.
write_plan change_entry(container& c, entry_ref at, const std::function<void(std::span<std::uint8_t>)>& edit);

// The groups that create_file takes for a file of this name and data length:
// the file's, and one for its directory when the entry needs one.
std::uint64_t groups_for_new_file(const container& c, std::string_view name, std::uint64_t data_length);

// The repair's primitives, for a container that check_container found
// damaged (they ask nothing of write_problem). The free list rebuilt: every
// group that it reaches and that no chain holds, in ascending order, with its
// count; lost groups stay out of it. Then the lost chains (check_result's),
// each kept as a root file of its name (type 0, its length the whole groups,
// so that every byte after the first 64 is data), its last word cut; refused
// while the root or the free list has a problem.
write_plan rebuild_free_list(container& c);
write_plan keep_lost_chains(container& c, std::span<const std::vector<std::uint16_t>> chains,
                            std::span<const std::string> names);
// The repair's primitives for an entry or a chain that check_container
// found at fault, each changing one thing and freeing nothing. An entry
// cleared as the operating system deletes one (its bytes $00-$0F), its chain
// left where it is: a chain that no entry heads any more is lost, for
// keep_lost_chains.
write_plan clear_entry_keeping_chain(container& c, entry_ref at);
// The chain ended at `group` (its word 0): the groups that followed it are
// left to their other owner, or lost.
write_plan end_chain_at(container& c, std::uint16_t group);
// Directory d's length cut to `length` bytes, what its chain holds.
write_plan cut_directory_length(container& c, std::uint32_t d, std::uint32_t length);

} // namespace dskport::qxlwin
