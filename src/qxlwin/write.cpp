/*
 * Turns each change to a container into a write_plan, an ordered list of steps of sector writes,
 * and makes the same change to the container in memory at once. An operation first refuses what
 * cannot be done, then records its patches in a change, each under a phase; finish replays them
 * phase by phase over the old bytes and makes one step of each phase that writes something. apply
 * writes the steps in order with a flush after each, so that a run cut short stops between known
 * states of the medium. Memory is ahead of the medium until then, so plans must be applied whole
 * and in the order they were made.
 */
#include "qxlwin/write.hpp"

#include "console/failure.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"
#include "qxlwin/check.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace dskport::qxlwin {

// Writes the steps in order. A failure stops the plan where it is: the steps already flushed stay
// on the medium, while the container in memory already holds the whole change.
void apply(const write_plan& plan, sector_device& device)
{
    for (const write_step& step : plan.steps) {
        for (const sector_write& w : step.writes) {
            // Each write must hold whole sectors, since a remainder would be dropped from the
            // count here.
            const std::size_t count = w.bytes.size() / sector_bytes;
            const std::uint8_t status = device.write_sectors(w.first, count, w.bytes);
            if (status == status_write_protected)
                fail(failure_kind::write_protected, "The container is write-protected\n");
            if (status != status_ok)
                fail_at(failure_kind::unwritable_block, static_cast<std::uint32_t>(w.first),
                        "Disk write error in sector %llu\n", static_cast<unsigned long long>(w.first));
        }
        // The flush is what separates the steps: without it a device could put a later step on the
        // medium before an earlier one, and the order of the phases would mean nothing.
        if (device.flush() != status_ok)
            fail(failure_kind::unwritable_block, "The container's writes could not be flushed\n");
    }
}

// The added steps stay behind those of `to` and are not merged with them by phase, so the second
// operation starts only once the first is flushed.
void append(write_plan& to, const write_plan& more)
{
    to.steps.insert(to.steps.end(), more.steps.begin(), more.steps.end());
}

namespace {

namespace fmt = dskport::format;

// The order of the enumerators is the order of the writes: finish walks them by value. Moving one
// changes what a run cut short leaves on the medium.
enum class phase : std::uint8_t {
    // Bytes that nothing on the medium leads to yet: a new file's data goes into groups still in
    // the free list, a new entry past its directory's length. The sectors of write_file go here
    // too, also those it overwrites in place.
    unreferenced,
    // An entry lets go of groups, cleared by a removal or given a shorter length, before the map
    // changes under it.
    unlinked,
    // The header moves past the taken groups before their chain is cut. With a free list 5, 6, 9
    // and two groups taken, ending 6 first would leave a list of 5 and 6 on the medium, with 9 cut
    // off from it.
    free_list_taken,
    // The last group of a chain gets its end mark: a chain just taken from the free list, or one
    // made shorter.
    cut,
    // The freed groups point on into the free list while nothing in the list points at them yet.
    freed,
    // Only now do the header and the groups already free lead to the freed ones, whose own words
    // are on the medium by then.
    free_list_given,
    // An existing chain is joined to its new groups, whose end mark was written under cut.
    linked,
    // The entry or the length that makes the new state count, written when its groups are filled,
    // ended and linked.
    referenced,
    // The old places of moved entries are emptied last, so that a stop before this leaves an entry
    // in two places, not in none.
    moved_away,
};
// Counted from the last enumerator: a phase added after moved_away must take its place here, or
// finish would never write its patches.
constexpr std::size_t phases = static_cast<std::size_t>(phase::moved_away) + 1;

// The changes of one operation, each at its step: it keeps the medium's bytes
// as they were (the map's sectors, and each directory's as it is first
// touched), changes the container at once, and at the end gives each step the
// sectors that its changes touched, as they stand after the steps up to it.
class change {
public:
    // Copies the map before anything is patched, as finish needs the old bytes to replay from. The
    // container is held by reference and must outlive the change.
    explicit change(container& c) : c_(c), map_before_(c.map) {}

    // Records the patch for finish and changes the container's map in the same call, so that later
    // steps of the operation read the new state.
    void set_map_bytes(phase p, std::size_t offset, std::span<const std::uint8_t> bytes)
    {
        map_patches_.push_back({.at = p, .offset = offset, .bytes = {bytes.begin(), bytes.end()}});
        std::copy(bytes.begin(), bytes.end(), c_.map.begin() + static_cast<std::ptrdiff_t>(offset));
        // The header is read again from the map, as take_groups and free_groups go by c.head: a
        // second take in one change must start at the head that the first one left.
        c_.head = read_header(c_.map);
    }
    void set_word(phase p, std::uint16_t g, std::uint16_t word)
    {
        std::array<std::uint8_t, 2> bytes{};
        put_be16(bytes, word);
        // A group's word lies at its number times the word size into the map: with words of two
        // bytes, group 5 has its word 10 bytes in.
        set_map_bytes(p, format::map + format::map_word_bytes * g, bytes);
    }
    void set_header_word(phase p, std::size_t offset, std::uint16_t value)
    {
        std::array<std::uint8_t, 2> bytes{};
        put_be16(bytes, value);
        set_map_bytes(p, offset, bytes);
    }
    void set_header_long(phase p, std::size_t offset, std::uint32_t value)
    {
        std::array<std::uint8_t, 4> bytes{};
        put_be32(bytes, value);
        set_map_bytes(p, offset, bytes);
    }

    // Bytes of directory d from `offset`, which its bytes already hold room for.
    void set_directory_bytes(phase p, std::uint32_t d, std::size_t offset, std::span<const std::uint8_t> bytes)
    {
        directory& dir = c_.directories[d];
        auto& before = directories_before_[d];
        // Only the first touch keeps the old bytes; a later one would keep bytes that this change
        // has already patched.
        if (!before) before = dir.bytes;
        dir_patches_.push_back({.at = p, .directory = d, .offset = offset, .bytes = {bytes.begin(), bytes.end()}});
        std::copy(bytes.begin(), bytes.end(), dir.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void set_entry(phase p, entry_ref at, std::span<const std::uint8_t> entry)
    {
        // A slot's place follows from its number alone: slot 3 starts three entries into the
        // directory, slot 0 being the header space.
        set_directory_bytes(p, at.directory, std::size_t{at.slot} * fmt::entry_bytes, entry);
    }
    // A directory made in this change: the medium held none of its bytes.
    void new_directory(std::uint32_t d) { directories_before_[d] = std::vector<std::uint8_t>{}; }

    // `first` is a sector of the device, not of the file, and the bytes must be whole sectors. The
    // data is kept apart from the patches and goes out in the first step.
    void write_data(std::uint64_t first, std::vector<std::uint8_t> bytes)
    {
        data_.push_back({.first = first, .bytes = std::move(bytes)});
    }

    // To be called once, at the end of the operation: it moves the data out, and it finds the
    // directories' sectors through their groups as they stand then.
    write_plan finish();

private:
    void count_an_unchanged_map();
    // The sectors of the map, and of the directories, that step p changes,
    // as they stand after it.
    void write_map_sectors(std::size_t p, std::vector<std::uint8_t>& map, bool& counted, write_step& step);
    void write_directory_sectors(std::size_t p, std::map<std::uint32_t, std::vector<std::uint8_t>>& dirs,
                                 write_step& step);

    struct map_patch {
        phase at;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    struct directory_patch {
        phase at;
        std::uint32_t directory;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };

    container& c_;
    std::vector<std::uint8_t> map_before_;
    // Empty until set_directory_bytes first touches the directory; a directory made in this change
    // holds an empty vector instead, which counts as kept and is not replaced.
    std::map<std::uint32_t, std::optional<std::vector<std::uint8_t>>> directories_before_;
    // Kept in the order they were made, which matters within a phase: when two takes both patch
    // the first free group, the later patch must win.
    std::vector<map_patch> map_patches_;
    std::vector<directory_patch> dir_patches_;
    std::vector<sector_write> data_;
};

void change::count_an_unchanged_map()
{
    // A change that leaves the map as it is (a name, a date, data in a file's
    // own groups) still counts one update, with sector 0 written in its last
    // step: a QL that knows the medium tells the change by sector 0 alone, and
    // would otherwise write its older copies back over it.
    if (!map_patches_.empty() || (dir_patches_.empty() && data_.empty())) return;
    // The count belongs in the last step that writes a directory; with data alone it stays in the
    // first step, where the data goes.
    phase last = phase::unreferenced;
    for (const directory_patch& dp : dir_patches_) last = std::max(last, dp.at);
    // The patch repeats the count as it stands. Its purpose is to mark sector 0 as touched;
    // write_map_sectors then adds the one.
    const auto count = std::span(c_.map).subspan(format::update_count, 4);
    map_patches_.push_back({.at = last, .offset = format::update_count, .bytes = {count.begin(), count.end()}});
}

// Carries `map` from its state after the step before to its state after step p, then writes the
// sectors that p's patches touched. Sectors patched only in later phases are left out, and so are
// the later patches to a sector written now.
void change::write_map_sectors(std::size_t p, std::vector<std::uint8_t>& map, bool& counted, write_step& step)
{
    std::vector<bool> touched(map.size() / sector_bytes, false);
    for (const map_patch& m : map_patches_) {
        if (static_cast<std::size_t>(m.at) != p) continue;
        std::copy(m.bytes.begin(), m.bytes.end(), map.begin() + static_cast<std::ptrdiff_t>(m.offset));
        for (std::size_t at = m.offset; at < m.offset + m.bytes.size(); ++at) touched[at / sector_bytes] = true;
    }
    // A step without map patches writes no map sector at all, not even sector 0, and leaves the
    // count for the first step that has some.
    if (std::find(touched.begin(), touched.end(), true) == touched.end()) return;
    if (!counted) {
        // One more for the change, however many steps its map takes; a long
        // that wraps at 2^32, as the system's does.
        const std::uint32_t count = get_be32(std::span(map).subspan(format::update_count)) + 1u;
        // The new count goes to the replayed map, to the container's map and to its header as
        // read: were the last two left behind, the next change would start from the old count and
        // write the same number again.
        put_be32(std::span(map).subspan(format::update_count), count);
        put_be32(std::span(c_.map).subspan(format::update_count), count);
        c_.head.update_count = count;
        counted = true;
    }
    // Sector 0 in every step that writes the map (it holds the counts), last,
    // as the system writes its map.
    auto sector = [&](std::size_t s) {
        return sector_write{.first = s,
                            .bytes = {map.begin() + static_cast<std::ptrdiff_t>(s * sector_bytes),
                                      map.begin() + static_cast<std::ptrdiff_t>((s + 1) * sector_bytes)}};
    };
    // Runs from the last sector down to 1 and leaves 0 to the line after the loop: with sectors 0,
    // 1 and 3 touched the order is 3, 1, 0.
    for (std::size_t s = touched.size(); s-- > 1;)
        if (touched[s]) step.writes.push_back(sector(s));
    step.writes.push_back(sector(0));
}

void change::write_directory_sectors(std::size_t p, std::map<std::uint32_t, std::vector<std::uint8_t>>& dirs,
                                     write_step& step)
{
    // A set, so that a sector patched several times in one phase is written once, with all of
    // those patches in it.
    std::set<std::pair<std::uint32_t, std::size_t>> touched;
    for (const directory_patch& dp : dir_patches_) {
        if (static_cast<std::size_t>(dp.at) != p) continue;
        auto& bytes = dirs[dp.directory];
        std::copy(dp.bytes.begin(), dp.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(dp.offset));
        for (std::size_t at = dp.offset; at < dp.offset + dp.bytes.size(); ++at)
            touched.insert({dp.directory, at / sector_bytes});
    }
    const std::size_t per_group = c_.head.sectors_per_group;
    for (const auto& [d, s] : touched) {
        // Sector s of the directory lies in group s / per_group of its chain: with 4 sectors to a
        // group, sector 6 is the third sector of groups[1]. A group that place_entry has just
        // added must already be in the list.
        const std::uint64_t sector = c_.first_sector_of(c_.directories[d].groups[s / per_group]) + s % per_group;
        const auto& bytes = dirs[d];
        step.writes.push_back({.first = sector,
                               .bytes = {bytes.begin() + static_cast<std::ptrdiff_t>(s * sector_bytes),
                                         bytes.begin() + static_cast<std::ptrdiff_t>((s + 1) * sector_bytes)}});
    }
}

// Replays the patches over the old bytes instead of writing the container's present ones, because
// sectors shared by several phases must show only what has happened up to each step. Bytes of the
// final state written early would break the order of the phases.
write_plan change::finish()
{
    count_an_unchanged_map();
    write_plan plan;
    std::vector<std::uint8_t> map = map_before_;
    bool counted = false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> dirs;
    for (auto& [d, before] : directories_before_) {
        dirs[d] = before.value_or(std::vector<std::uint8_t>{});
        // Brings the old bytes to the present size, with zeros for what was added: a new directory
        // starts from nothing, and its patches need room to be copied into.
        dirs[d].resize(c_.directories[d].bytes.size(), 0);
    }
    for (std::size_t p = 0; p < phases; ++p) {
        write_step step;
        if (static_cast<phase>(p) == phase::unreferenced) step.writes = std::move(data_);
        write_map_sectors(p, map, counted, step);
        write_directory_sectors(p, dirs, step);
        // A phase that changes nothing gives no step, and so no flush either.
        if (!step.writes.empty()) plan.steps.push_back(std::move(step));
    }
    return plan;
}

// The check runs once and its answer is kept in the container, an empty text meaning writable. It
// is asked again only after the answer is reset, as rebuild_free_list and keep_lost_chains do.
void refuse_unless_writable(container& c)
{
    if (!c.write_refusal) c.write_refusal = write_problem(c);
    if (!c.write_refusal->empty())
        fail(failure_kind::refused, "Cannot write to this container: %s\n", c.write_refusal->c_str());
}

void refuse_unless_name(std::string_view name)
{
    if (name.empty() || name.size() > fmt::max_name_bytes)
        fail(failure_kind::refused, "A QL name has 1 to 36 characters, not %zu\n", name.size());
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Refuses a name that an entry of directory d has, but for the entries
// `except` and `also` (the one renamed, the one it replaces).
void refuse_if_taken(const container& c, std::uint32_t d, std::string_view name, std::optional<entry_ref> except = {},
                     std::optional<entry_ref> also = {})
{
    // Starts at slot 1, as slot 0 is header space. A vacant slot may still hold bytes, so is_named
    // is asked before its name is compared.
    for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k) {
        const entry_ref at{.directory = d, .slot = k};
        const auto e = entry_bytes(c, at);
        if (at != except && at != also && is_named(e) && same_name_but_case(stored_name(e), name))
            fail(failure_kind::refused, "%s exists\n", text_of(stored_name(e)).c_str());
    }
}

void refuse_unless_room(const container& c, std::size_t groups)
{
    // Exactly as many groups as are free is still enough; take_groups may then empty the list.
    if (groups > c.head.free_groups)
        fail(failure_kind::no_room, "The container has %u free groups, %zu are needed\n", c.head.free_groups, groups);
}

using entry_buffer = std::array<std::uint8_t, fmt::entry_bytes>;

// A copy and not a view into the directory, whose bytes may be patched or resized before the entry
// is put back.
entry_buffer copy_entry(const container& c, entry_ref at)
{
    entry_buffer e{};
    const auto from = entry_bytes(c, at);
    std::copy(from.begin(), from.end(), e.begin());
    return e;
}

void put_name(std::span<std::uint8_t> entry, std::string_view name)
{
    put_be16(entry.subspan(fmt::entry_name_length), static_cast<std::uint16_t>(name.size()));
    const auto field = entry.subspan(fmt::entry_name, fmt::max_name_bytes);
    // The whole field is zeroed first, or a shorter new name would leave the tail of the old one
    // behind it. The name must already have passed refuse_unless_name, as its length is not
    // checked here.
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    std::copy(name.begin(), name.end(), field.begin());
}

// `length` counts the file's header space as well as its data, and `id` is the first group of its
// chain. Whatever is not set here stays zero.
entry_buffer new_entry(std::string_view name, std::uint32_t length, const ql_file_info& info, std::uint16_t id,
                       std::uint16_t version, std::uint32_t update_date)
{
    entry_buffer e{};
    put_be32(e, length);
    put_entry_info(e, info);
    put_name(e, name);
    put_be32(std::span(e).subspan(fmt::entry_update_date), update_date);
    put_be16(std::span(e).subspan(format::entry_version), version);
    put_be16(std::span(e).subspan(format::entry_file_id), id);
    return e;
}

// The first `n` groups of the free list: its head moves past them, and the
// last of them ends their chain.
std::vector<std::uint16_t> take_groups(container& c, change& ch, std::size_t n)
{
    // The caller must have checked the room: nothing here stops the walk at the end of the list.
    // With a free list 5, 6, 9 and n = 2 the result is 5 and 6, the head becomes 9, and the word
    // of 6 becomes the end mark; the word of 5 already leads to 6.
    std::vector<std::uint16_t> taken;
    std::uint16_t g = c.head.first_free;
    for (std::size_t k = 0; k < n; ++k) {
        taken.push_back(g);
        g = map_word(c, g);
    }
    if (taken.empty()) return taken;
    // With no group taken the header must stay untouched, hence the return above; otherwise a
    // change without new groups would rewrite the free list's words.
    const auto left = static_cast<std::uint16_t>(c.head.free_groups - n);
    ch.set_header_word(phase::free_list_taken, format::first_free, g);
    ch.set_header_word(phase::free_list_taken, format::free_groups, left);
    // Comes after the walk, which has read this word to find the new head.
    ch.set_word(phase::cut, taken.back(), format::end_of_chain);
    return taken;
}

// Puts groups that nothing points at any more into the free list, which
// stays in ascending order.
void free_groups(container& c, change& ch, std::vector<std::uint16_t> freed)
{
    // Walks the present list, merges the freed groups into it and patches only the words that
    // change. With 5 and 9 free and 7 freed, 7 gets 9 under freed, then 5 gets 7 and the count
    // becomes 3 under free_list_given. The list must be sound and hold none of the freed groups.
    if (freed.empty()) return;
    std::sort(freed.begin(), freed.end());
    std::vector<std::uint16_t> list;
    for (std::uint16_t g = c.head.first_free; g != format::end_of_chain; g = map_word(c, g)) list.push_back(g);
    std::vector<std::uint16_t> merged(list.size() + freed.size());
    std::merge(list.begin(), list.end(), freed.begin(), freed.end(), merged.begin());
    std::vector<bool> is_freed(c.head.groups, false);
    for (const std::uint16_t g : freed) is_freed[g] = true;
    for (std::size_t k = 0; k < merged.size(); ++k) {
        const std::uint16_t g = merged[k];
        const std::uint16_t next = k + 1 < merged.size() ? merged[k + 1] : format::end_of_chain;
        // A freed group's word is written in any case, before the list leads to it. One that was
        // free already is written only if its next group is now another, and later, since from
        // then on the list runs through the freed groups.
        if (is_freed[g])
            ch.set_word(phase::freed, g, next);
        else if (map_word(c, g) != next)
            ch.set_word(phase::free_list_given, g, next);
    }
    // The head moves only when a freed group comes before the whole old list, or when that list
    // was empty.
    if (merged.front() != c.head.first_free)
        ch.set_header_word(phase::free_list_given, format::first_free, merged.front());
    ch.set_header_word(phase::free_list_given, format::free_groups,
                       static_cast<std::uint16_t>(c.head.free_groups + freed.size()));
}

// Where a new entry of directory d goes: its first vacant slot, or one more
// at its end, which may need one more group (a spare one that its chain
// already holds past its length, or one to be taken from the free list).
struct slot_choice {
    entry_ref at;
    bool at_end = false;
    bool needs_group = false;
};

slot_choice choose_slot(const container& c, std::uint32_t d, std::uint32_t from = 1)
{
    const directory& dir = c.directories[d];
    const std::uint32_t slots = slot_count(dir);
    // The first vacant slot is reused before the directory grows, so no group is needed in that
    // case.
    for (std::uint32_t k = from; k < slots; ++k)
        if (!is_named(entry_bytes(c, {.directory = d, .slot = k}))) return {.at = {.directory = d, .slot = k}};
    // Slot 0 is the directory's own header space, never an entry.
    const std::uint32_t slot = std::max<std::uint32_t>(slots, 1);
    // The length must cover the new slot itself, so a directory whose last slot was 7 grows to
    // nine entries, slot 0 included.
    const std::uint32_t length = (slot + 1) * fmt::entry_bytes;
    const bool past = groups_needed(c, length) > dir.groups.size();
    const std::uint16_t spare = map_word(c, dir.groups.back());
    // A chain that goes on past the directory's length holds a spare group,
    // which a sound chain (as every write and the repair ask for) owns.
    if (past && spare != format::end_of_chain && !is_data_group(c, spare))
        fail(failure_kind::refused, "Cannot write to this container: a directory's chain leaves the groups\n");
    // Three cases at the end of a directory: the slot fits in the groups it has, it goes into the
    // spare group that the chain already reaches, or a free group is needed.
    const bool grows = past && spare == format::end_of_chain;
    return {.at = {.directory = d, .slot = slot}, .at_end = true, .needs_group = grows};
}

// A new entry's slot in directory d when it and `groups` more groups fit
// (its directory's new group counted); refused when they do not. No slot
// before `from` is vacant.
slot_choice slot_with_room(const container& c, std::uint32_t d, std::size_t groups, std::uint32_t from = 1)
{
    const slot_choice slot = choose_slot(c, d, from);
    // Checked as one sum, because the directory's group and the file's groups come out of the same
    // free list.
    refuse_unless_room(c, groups + (slot.needs_group ? 1 : 0));
    return slot;
}

// The directory's new group, when its new slot needs one: taken first, as
// the system takes it when it adds the entry.
std::optional<std::uint16_t> take_directory_group(container& c, change& ch, const slot_choice& slot)
{
    if (!slot.needs_group) return std::nullopt;
    // To be called only after slot_with_room has counted this group, as take_groups does not check
    // the room itself.
    return take_groups(c, ch, 1).front();
}

// The length of directory d set to `length`, where it is kept: the root's in
// the header, a subdirectory's in its entry.
void set_directory_length(container& c, change& ch, std::uint32_t d, std::uint32_t length)
{
    // The length in memory is set along with the one on the medium; the next choose_slot counts
    // the directory's slots from it.
    c.directories[d].length = length;
    if (d == 0) {
        ch.set_header_long(phase::referenced, format::root_length, length);
        return;
    }
    // Every directory but the root must have its entry here; one that remove_entry has taken away
    // has none and must not be passed.
    const entry_ref parent = *c.directories[d].entry;
    entry_buffer e = copy_entry(c, parent);
    put_be32(e, length);
    ch.set_entry(phase::referenced, parent, e);
}

// Puts a new entry where choose_slot said: a vacant slot once what it points
// at is on the medium; past the end at once, then the length that covers it,
// after the directory's new group is linked.
void place_entry(container& c, change& ch, const slot_choice& slot, std::span<const std::uint8_t> entry,
                 std::optional<std::uint16_t> new_group)
{
    const std::uint32_t d = slot.at.directory;
    if (!slot.at_end) {
        // A vacant slot lies within the directory's length, so the entry counts as soon as it is
        // written: it has to wait until its groups are ready.
        ch.set_entry(phase::referenced, slot.at, entry);
        return;
    }
    directory& dir = c.directories[d];
    const std::uint32_t length = (slot.at.slot + 1) * fmt::entry_bytes;
    // The new group joins the directory's list now, because finish looks up the sector of the new
    // slot in that list. A spare group is already linked on the medium and needs no map patch.
    if (groups_needed(c, length) > dir.groups.size()) {
        const std::uint16_t last = dir.groups.back();
        if (new_group) ch.set_word(phase::linked, last, *new_group);
        dir.groups.push_back(new_group ? *new_group : map_word(c, last));
    }
    // Grown to whole sectors before the entry is set, since set_entry copies into room that must
    // exist: with sectors of 512 bytes, a length of 576 takes 1024.
    dir.bytes.resize((std::size_t{length} + sector_bytes - 1) / sector_bytes * sector_bytes, 0);
    // Past the directory's length the entry is not yet seen, so it can go out first; the length
    // set next makes it count, after any new group is linked.
    ch.set_entry(phase::unreferenced, slot.at, entry);
    set_directory_length(c, ch, d, length);
}

// The data of a new chain: file positions 0 to length - 1, the 64 bytes of
// header space zero, whole sectors.
void write_new_chain(container& c, change& ch, std::span<const std::uint16_t> groups, std::uint32_t length,
                     std::span<const std::uint8_t> data)
{
    // Only the sectors that the length reaches are written. With groups of 2048 bytes and a length
    // of 5000, the third group holds positions 4096 to 4999, 904 bytes, and gets two sectors of
    // 512 bytes; the rest of it keeps what it held.
    const std::uint64_t group_bytes = c.group_bytes();
    for (std::size_t k = 0; k < groups.size(); ++k) {
        const std::uint64_t start = k * group_bytes;
        const std::uint64_t end = std::min<std::uint64_t>(start + group_bytes, length);
        std::vector<std::uint8_t> bytes(
            static_cast<std::size_t>((end - start + sector_bytes - 1) / sector_bytes * sector_bytes), 0);
        // Position p of the file is byte p - 64 of the data, so the first group skips the header
        // space and leaves it zero.
        for (std::uint64_t p = std::max<std::uint64_t>(start, fmt::file_header_bytes); p < end; ++p)
            bytes[static_cast<std::size_t>(p - start)] = data[static_cast<std::size_t>(p - fmt::file_header_bytes)];
        ch.write_data(c.first_sector_of(groups[k]), std::move(bytes));
    }
}

std::uint16_t bumped_version(std::span<const std::uint8_t> entry)
{
    return static_cast<std::uint16_t>(entry_version(entry) + 1u); // a word, wrapping as the system's does
}

void refuse_unless_file_length(std::uint64_t length)
{
    // The length in an entry is 32 bits wide and counts the 64 bytes of header space, which leaves
    // 4294967295 - 64 = 4294967231 for the data.
    if (length > UINT32_MAX) fail(failure_kind::no_room, "A QL file holds at most 4294967231 bytes\n");
}

// The chain of a file to be written: the whole of it, which its length must
// not pass (the writes would fill the groups that it lacks with what the
// free list held).
chain chain_to_write(const container& c, std::span<const std::uint8_t> entry)
{
    if (entry_type(entry) == fmt::type_directory)
        fail(failure_kind::refused, "%s is a directory\n", text_of(stored_name(entry)).c_str());
    // The chain may be longer than the length asks for; such groups stay with the file, and
    // write_file uses them before it takes free ones.
    chain owned = follow_chain(c, file_id(entry));
    if (owned.groups.size() < groups_needed(c, entry_length(entry)))
        fail(failure_kind::refused, "Cannot write to this container: %s has groups missing from its chain\n",
             text_of(stored_name(entry)).c_str());
    return owned;
}

} // namespace

write_plan create_file(container& c, std::string_view name, std::span<const std::uint8_t> data,
                       const ql_file_info& info, std::uint32_t update_date)
{
    refuse_unless_writable(c);
    refuse_unless_name(name);
    refuse_unless_file_length(std::uint64_t{fmt::file_header_bytes} + data.size());
    const std::uint32_t d = where_name_goes(c, name);
    refuse_if_taken(c, d, name);
    const auto length = static_cast<std::uint32_t>(fmt::file_header_bytes + data.size());
    const std::uint32_t file_groups = groups_needed(c, length);
    const slot_choice slot = slot_with_room(c, d, file_groups);

    // All that can be refused has been by now. From here on the container in memory changes, and a
    // refusal would leave it half changed.
    change ch(c);
    const std::optional<std::uint16_t> directory_group = take_directory_group(c, ch, slot);
    // Never empty, even for a file without data, as the header space alone takes a group; its
    // first group becomes the file ID.
    const std::vector<std::uint16_t> groups = take_groups(c, ch, file_groups);
    write_new_chain(c, ch, groups, length, data);
    // Written once: version 0 for the new entry, one more for the writing.
    place_entry(c, ch, slot, new_entry(name, length, info, groups.front(), 1, update_date), directory_group);
    return ch.finish();
}

write_plan remove_entry(container& c, entry_ref at)
{
    refuse_unless_writable(c);
    const auto e = entry_bytes(c, at);
    const std::optional<std::uint32_t> opened = opened_directory(c, at);
    if (opened && holds_named_entry(c, *opened))
        fail(failure_kind::directory_not_empty, "Directory %s is not empty\n", text_of(stored_name(e)).c_str());
    // Followed while the entry still holds its file ID and the chain is whole; free_groups
    // overwrites the words that lead through it.
    const chain owned = follow_chain(c, file_id(e));

    change ch(c);
    entry_buffer cleared = copy_entry(c, at);
    // Only the leading bytes of the entry are zeroed; whatever lies after them stays as it was on
    // the medium.
    std::fill_n(cleared.begin(), fmt::entry_cleared_bytes, std::uint8_t{0});
    ch.set_entry(phase::unlinked, at, cleared);
    free_groups(c, ch, owned.groups);
    if (opened) {
        // The directory is emptied but keeps its place in the list: entry_refs name directories by
        // index, and erasing one would shift those after it.
        directory& gone = c.directories[*opened];
        gone.entry.reset();
        gone.groups.clear();
        gone.bytes.clear();
        gone.length = 0;
    }
    return ch.finish();
}

// `offset` counts from the first byte of the data, without the header space. Writing past the end
// fills the gap with zeros, and writing inside the file never shortens it.
write_plan write_file(container& c, entry_ref at, std::uint32_t offset, std::span<const std::uint8_t> data,
                      std::uint32_t update_date)
{
    refuse_unless_writable(c);
    const entry_buffer before = copy_entry(c, at);
    const chain owned = chain_to_write(c, before);
    const std::uint32_t old_length = entry_length(before);
    const std::uint64_t start = std::uint64_t{fmt::file_header_bytes} + offset;
    const std::uint64_t end = start + data.size();
    refuse_unless_file_length(end);
    const auto length = static_cast<std::uint32_t>(std::max<std::uint64_t>(old_length, end));
    const std::uint32_t wanted = groups_needed(c, length);
    // A file can own more groups than its new length needs, so the difference is taken only when
    // it is positive.
    const std::size_t more = wanted > owned.groups.size() ? wanted - owned.groups.size() : 0;
    refuse_unless_room(c, more);

    // The sectors from the first byte that changes (the old end when the
    // write starts past it) to the last; one that keeps bytes of the old
    // data is read first, before anything changes.
    const std::uint64_t from = std::min<std::uint64_t>(old_length, start);
    const std::uint64_t first_sector = from / sector_bytes;
    // An empty write at or before the old end changes no sector: end equals from, and the loop
    // does not run. The entry still gets its new date and version.
    const std::uint64_t last_sector = end == from ? first_sector : (end - 1) / sector_bytes;
    const std::uint64_t per_group = c.head.sectors_per_group;
    std::map<std::uint64_t, std::vector<std::uint8_t>> sectors; // by sector of the file
    for (std::uint64_t s = first_sector; s <= last_sector && end > from; ++s) {
        std::vector<std::uint8_t> bytes(sector_bytes, 0);
        const std::uint64_t lo = s * sector_bytes;
        // Take sectors of 512 bytes, an old length of 1000 and a write to positions 1100 to 1199.
        // Sector 1 holds old bytes up to 999 and is read; sector 2 starts at 1024, past the old
        // end, and begins as zeros.
        const bool keeps_old = (lo < from || lo + sector_bytes > end) && lo < old_length;
        if (keeps_old && s / per_group < owned.groups.size()) {
            const std::uint64_t sector = c.first_sector_of(owned.groups[s / per_group]) + s % per_group;
            if (c.device->read_sectors(sector, 1, bytes) != status_ok)
                fail_at(failure_kind::unreadable_block, static_cast<std::uint32_t>(sector),
                        "Disk read error in sector %llu\n", static_cast<unsigned long long>(sector));
        }
        // Positions before `start` are the gap between the old end and the write: in the same
        // example 1000 to 1099 become zero, and the data starts at 1100.
        for (std::uint64_t p = std::max(lo, from); p < std::min(lo + sector_bytes, end); ++p)
            bytes[static_cast<std::size_t>(p - lo)] = p < start ? 0 : data[static_cast<std::size_t>(p - start)];
        sectors[s] = std::move(bytes);
    }

    change ch(c);
    std::vector<std::uint16_t> groups = owned.groups;
    const std::vector<std::uint16_t> taken = take_groups(c, ch, more);
    // The old last group leads to the new ones only after they are ended. Until the entry has its
    // new length, they merely lie past the end of the file.
    if (!taken.empty()) ch.set_word(phase::linked, groups.back(), taken.front());
    groups.insert(groups.end(), taken.begin(), taken.end());
    for (auto& [s, bytes] : sectors)
        ch.write_data(c.first_sector_of(groups[static_cast<std::size_t>(s / per_group)]) + s % per_group,
                      std::move(bytes));
    // Built from the entry as it was, so that its name, type and other fields carry over, and put
    // under referenced, after the data and the link.
    entry_buffer e = before;
    put_be32(e, length);
    put_be32(std::span(e).subspan(fmt::entry_update_date), update_date);
    put_be16(std::span(e).subspan(format::entry_version), bumped_version(before));
    ch.set_entry(phase::referenced, at, e);
    return ch.finish();
}

write_plan resize_file(container& c, entry_ref at, std::uint32_t data_length, std::uint32_t update_date)
{
    refuse_unless_writable(c);
    const entry_buffer before = copy_entry(c, at);
    const std::uint64_t length = std::uint64_t{fmt::file_header_bytes} + data_length;
    refuse_unless_file_length(length);
    if (length > entry_length(before)) {
        // An entry's length may be less than the header space, and plain subtraction would wrap;
        // such a file counts as having no data.
        const std::uint32_t old_data = entry_length(before) > fmt::file_header_bytes
                                           ? entry_length(before) - static_cast<std::uint32_t>(fmt::file_header_bytes)
                                           : 0;
        const std::vector<std::uint8_t> zeros(data_length - old_data, 0);
        // Growing is a write of zeros from the old end on, which brings the same checks for room
        // and for a whole chain.
        return write_file(c, at, old_data, zeros, update_date);
    }
    const chain owned = chain_to_write(c, before);
    const std::uint32_t keep = groups_needed(c, static_cast<std::uint32_t>(length));

    change ch(c);
    entry_buffer e = before;
    put_be32(e, static_cast<std::uint32_t>(length));
    put_be32(std::span(e).subspan(fmt::entry_update_date), update_date);
    put_be16(std::span(e).subspan(format::entry_version), bumped_version(before));
    // The shorter length goes out before the chain is cut, so that the entry never claims groups
    // that it no longer has.
    ch.set_entry(phase::unlinked, at, e);
    if (owned.groups.size() > keep) {
        // The length is at least the header space, so at least one group is kept. With groups of
        // 2048 bytes, a file cut from 10000 to 3000 keeps 2 of its 5: the second gets the end mark
        // and the last three are freed.
        ch.set_word(phase::cut, owned.groups[keep - 1], format::end_of_chain);
        free_groups(c, ch, {owned.groups.begin() + keep, owned.groups.end()});
    }
    return ch.finish();
}

write_plan make_directory(container& c, std::string_view name)
{
    refuse_unless_writable(c);
    refuse_unless_name(name);
    const std::uint32_t d = where_name_goes(c, name);
    refuse_if_taken(c, d, name);
    // The entries whose names belong under the new directory are gathered before anything changes;
    // their order here is their order in the new directory.
    std::vector<entry_ref> moving;
    for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k) {
        const entry_ref at{.directory = d, .slot = k};
        if (is_named(entry_bytes(c, at)) && belongs_in(stored_name(entry_bytes(c, at)), name)) moving.push_back(at);
    }
    // One entry's length more than the entries that move, for the header space of slot 0: three
    // moved entries make a directory four entries long.
    const auto length = static_cast<std::uint32_t>((moving.size() + 1) * fmt::entry_bytes);
    const std::uint32_t own_groups = groups_needed(c, length);
    const slot_choice slot = slot_with_room(c, d, own_groups);

    change ch(c);
    const std::optional<std::uint16_t> directory_group = take_directory_group(c, ch, slot);
    directory made;
    made.groups = take_groups(c, ch, own_groups);
    made.first_group = made.groups.front();
    made.entry = slot.at;
    made.length = length;
    made.bytes.assign((std::size_t{length} + sector_bytes - 1) / sector_bytes * sector_bytes, 0);
    const auto index = static_cast<std::uint32_t>(c.directories.size());
    c.directories.push_back(std::move(made));
    // Must come before the first entry is set, so that finish replays the directory from nothing
    // and not from bytes of this change.
    ch.new_directory(index);
    std::uint32_t k = 1;
    for (const entry_ref from : moving) {
        const entry_ref to{.directory = index, .slot = k++};
        ch.set_entry(phase::unreferenced, to, copy_entry(c, from));
        // A moved entry may itself be a subdirectory; its directory must point to the new place,
        // or a later change of its length would be written into the emptied slot.
        for (directory& sub : c.directories)
            if (sub.entry == from) sub.entry = to;
    }
    // A directory is dated 0; its entry says type 255 from the first.
    ql_file_info info;
    info.type = fmt::type_directory;
    place_entry(c, ch, slot, new_entry(name, length, info, c.directories[index].first_group, 0, 0), directory_group);
    // The old copies go only after the new directory's entry is on the medium. Their slots are
    // zeroed whole, not just the leading bytes, and become vacant.
    for (const entry_ref from : moving) ch.set_entry(phase::moved_away, from, entry_buffer{});
    return ch.finish();
}

write_plan rename_entry(container& c, entry_ref at, std::string_view name, std::optional<entry_ref> replaced)
{
    refuse_unless_writable(c);
    refuse_unless_name(name);
    const entry_buffer before = copy_entry(c, at);
    const std::optional<std::uint32_t> opened = opened_directory(c, at);
    // An empty directory can be renamed, as no whole name but its own changes.
    if (opened && holds_named_entry(c, *opened))
        fail(failure_kind::refused, "Directory %s holds files, whose whole names would all change: it is not renamed\n",
             text_of(stored_name(before)).c_str());
    const std::uint32_t d = where_name_goes(c, name);
    if (opened && d == *opened) fail(failure_kind::refused, "A directory cannot go into itself\n");
    if (replaced) {
        // The replaced entry is tested for all that remove_entry would refuse on its account now,
        // because by the time that runs the rename has already been made in memory.
        const std::optional<std::uint32_t> gone = opened_directory(c, *replaced);
        if (*replaced == at || replaced->directory != d ||
            !same_name_but_case(stored_name(entry_bytes(c, *replaced)), name))
            fail(failure_kind::refused, "The entry replaced is not the one of the new name\n");
        if (gone && holds_named_entry(c, *gone))
            fail(failure_kind::directory_not_empty, "Directory %s is not empty\n", std::string(name).c_str());
    }
    refuse_if_taken(c, d, name, at, replaced);
    entry_buffer renamed = before;
    put_name(renamed, name);
    // Within the same directory the entry keeps its slot; elsewhere it needs a slot, and perhaps a
    // group for the directory, but none for the file, whose chain goes with it.
    const slot_choice slot = d == at.directory ? slot_choice{.at = at} : slot_with_room(c, d, 0);
    change ch(c);
    if (d == at.directory) {
        ch.set_entry(phase::referenced, at, renamed);
    } else {
        place_entry(c, ch, slot, renamed, take_directory_group(c, ch, slot));
        ch.set_entry(phase::moved_away, at, entry_buffer{});
        // The renamed directory now has its entry in another slot, where its length must be kept
        // from here on.
        if (opened) c.directories[*opened].entry = slot.at;
    }
    write_plan plan = ch.finish();
    // The replaced entry goes in a second change after the rename, so a stop between the two
    // leaves both entries under the name instead of neither. The update count rises once for each.
    if (replaced) append(plan, remove_entry(c, *replaced));
    return plan;
}

write_plan change_entry(container& c, entry_ref at, const std::function<void(std::span<std::uint8_t>)>& edit)
{
    refuse_unless_writable(c);
    const entry_buffer before = copy_entry(c, at);
    entry_buffer after = before;
    // The edit works on a copy, so that a refusal below leaves the container as it was.
    edit(after);
    auto kept = [&](std::size_t from, std::size_t bytes) {
        return std::equal(before.begin() + static_cast<std::ptrdiff_t>(from),
                          before.begin() + static_cast<std::ptrdiff_t>(from + bytes),
                          after.begin() + static_cast<std::ptrdiff_t>(from));
    };
    // The name's length and the name are compared in one run, which needs the two fields side by
    // side. Length and file ID tie the entry to its chain, and the name decides its directory, so
    // an edit here would break what the other operations keep.
    if (!kept(fmt::entry_length, 4) || !kept(fmt::entry_name_length, 2 + fmt::max_name_bytes) ||
        !kept(format::entry_file_id, 2))
        fail(failure_kind::refused, "An entry's length, name and file ID change only with its file\n");
    if (entry_type(before) == fmt::type_directory && entry_type(after) != fmt::type_directory)
        fail(failure_kind::refused, "A directory stays a directory\n");
    change ch(c);
    ch.set_entry(phase::referenced, at, after);
    return ch.finish();
}

// Only counts, and neither checks the room nor takes anything. A new directory group counts as one
// more.
std::uint64_t groups_for_new_file(const container& c, std::string_view name, std::uint64_t data_length)
{
    const std::uint32_t d = where_name_goes(c, name);
    const std::uint64_t length = fmt::file_header_bytes + data_length;
    // A length past 32 bits does not fit groups_needed, so it is rounded up here in 64 bits; the
    // caller gets a true number even for a file that create_file would refuse.
    const std::uint64_t file_groups =
        length > UINT32_MAX ? (length - 1) / c.group_bytes() + 1 : groups_needed(c, static_cast<std::uint32_t>(length));
    return file_groups + (choose_slot(c, d).needs_group ? 1 : 0);
}

// Works without refuse_unless_writable, since a wrong free list may be the very reason for a
// refusal. Only words that differ are patched, so a list that is already right gives an empty
// plan.
write_plan rebuild_free_list(container& c)
{
    const std::vector<std::uint16_t> free = free_groups_found(c);
    change ch(c);
    for (std::size_t k = 0; k < free.size(); ++k) {
        const std::uint16_t next = k + 1 < free.size() ? free[k + 1] : format::end_of_chain;
        if (map_word(c, free[k]) != next) ch.set_word(phase::freed, free[k], next);
    }
    const std::uint16_t head = free.empty() ? format::end_of_chain : free.front();
    if (head != c.head.first_free) ch.set_header_word(phase::free_list_given, format::first_free, head);
    if (free.size() != c.head.free_groups)
        ch.set_header_word(phase::free_list_given, format::free_groups, static_cast<std::uint16_t>(free.size()));
    // The kept answer was about the old free list; the next write must run the check again.
    c.write_refusal.reset();
    return ch.finish();
}

write_plan keep_lost_chains(container& c, std::span<const std::vector<std::uint16_t>> chains,
                            std::span<const std::string> names)
{
    if (names.size() != chains.size()) fail(failure_kind::refused, "A lost chain needs a name\n");
    // The root takes the entries and the free list gives the root its new
    // groups: both must be sound (the free list rebuilt first), and every
    // group kept must still be lost.
    for (const finding& f : check_container(c).findings) {
        const bool root = f.owner.kind == owner_kind::root || f.kind == finding_kind::root_not_a_group;
        const bool free = f.owner.kind == owner_kind::free_list || f.kind == finding_kind::free_list_unsorted ||
                          f.kind == finding_kind::free_count_wrong;
        if (root || free) fail(failure_kind::refused, "Cannot write to this container: %s\n", describe(c, f).c_str());
    }
    const std::vector<chain_owner> owners = group_owners(c);
    for (const auto& groups : chains) {
        if (groups.empty()) fail(failure_kind::refused, "A lost chain holds at least one group\n");
        // The number is compared with the size first, as it would otherwise index past the owners.
        for (const std::uint16_t g : groups)
            if (g >= owners.size() || owners[g].kind != owner_kind::lost)
                fail(failure_kind::refused, "Group %u is in a chain: it is not lost\n", g);
    }
    // The names against the root's entries of their length, so that many
    // lost chains cost what the root holds, not its square.
    std::map<std::size_t, std::vector<std::uint32_t>> by_length;
    for (std::uint32_t k = 1; k < slot_count(c.directories.front()); ++k) {
        const auto e = entry_bytes(c, {.directory = 0, .slot = k});
        if (is_named(e)) by_length[stored_name(e).size()].push_back(k);
    }
    for (const std::string& name : names) {
        refuse_unless_name(name);
        for (const std::uint32_t k : by_length[name.size()])
            if (same_name_but_case(stored_name(entry_bytes(c, {.directory = 0, .slot = k})), name))
                fail(failure_kind::refused, "%s exists\n", name.c_str());
    }
    change ch(c);
    std::uint32_t from = 1;
    for (std::size_t k = 0; k < chains.size(); ++k) {
        const auto& groups = chains[k];
        // No groups are asked for the chain, which already has its own; only the root may need
        // one. This is asked anew for each chain, as each entry before it may have used up a slot
        // or a group.
        const slot_choice slot = slot_with_room(c, 0, 0, from);
        // The slots up to this one are now known to be taken, so the next search starts after it
        // and the root is walked once for all the chains.
        from = slot.at.slot + 1;
        const std::optional<std::uint16_t> directory_group = take_directory_group(c, ch, slot);
        // The last group of the chain may still lead on; the end mark keeps the new file to the
        // groups that were named for it.
        if (map_word(c, groups.back()) != format::end_of_chain)
            ch.set_word(phase::cut, groups.back(), format::end_of_chain);
        // The true length is not known, so the file gets all its groups: three of 2048 bytes give
        // 6144, of which 6080 are data after the header space.
        const auto length = static_cast<std::uint32_t>(groups.size() * c.group_bytes());
        place_entry(c, ch, slot, new_entry(names[k], length, {}, groups.front(), 0, 0), directory_group);
    }
    c.write_refusal.reset();
    return ch.finish();
}

// Clears the entry as remove_entry does, but neither follows its chain nor frees a group, so it
// does not depend on the chain being sound.
write_plan clear_entry_keeping_chain(container& c, entry_ref at)
{
    change ch(c);
    entry_buffer cleared = copy_entry(c, at);
    std::fill_n(cleared.begin(), fmt::entry_cleared_bytes, std::uint8_t{0});
    ch.set_entry(phase::unlinked, at, cleared);
    return ch.finish();
}

// The groups that came after this one are not put into the free list here, and the free count
// stays as it was.
write_plan end_chain_at(container& c, std::uint16_t group)
{
    change ch(c);
    ch.set_word(phase::cut, group, format::end_of_chain);
    return ch.finish();
}

// Changes the length where it is kept and in memory; the directory's chain, and the groups and
// bytes held for it, stay as they are.
write_plan cut_directory_length(container& c, std::uint32_t d, std::uint32_t length)
{
    change ch(c);
    set_directory_length(c, ch, d, length);
    return ch.finish();
}

} // namespace dskport::qxlwin
