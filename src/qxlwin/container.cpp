/*
 * Reads a QXL.WIN container from a sector device and answers questions about its map, directories,
 * entries and files. Opening takes the header first, then the map, then the tree of directories,
 * because each step relies on the one before: the header sizes the map, and the map gives the
 * chains that directories are read by. The result keeps the map and directory bytes in memory, so
 * lookups by name or file ID touch no device, while file contents are read from it on demand.
 * Damage in the directory tree is recorded and the rest still loaded, whereas an unreadable header
 * or map sector, or a file that cannot be read whole, ends in a failure.
 */
#include "qxlwin/container.hpp"

#include "console/failure.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"

#include <algorithm>
#include <unordered_map>

namespace dskport::qxlwin {

// The size is tested first, so a short span is answered with false and the comparison never runs
// past its end.
bool is_container(std::span<const std::uint8_t> sector0)
{
    return sector0.size() >= format::header_bytes &&
           std::equal(format::id_bytes.begin(), format::id_bytes.end(), sector0.begin() + format::id);
}

// Expects a span that reaches past the last field, such as a whole sector; the ID is not looked at
// here, so is_container has to come first. Values are taken as they stand, and open_container and
// map_sectors_held judge those that sizes and divisions depend on.
header read_header(std::span<const std::uint8_t> s)
{
    header h;
    h.medium_name_length = get_be16(s.subspan(format::medium_name_length));
    std::copy_n(s.begin() + format::medium_name, h.medium_name.size(), h.medium_name.begin());
    h.spare = get_be16(s.subspan(format::spare));
    h.update_count = get_be32(s.subspan(format::update_count));
    h.interleave = get_be16(s.subspan(format::interleave));
    h.sectors_per_group = get_be16(s.subspan(format::sectors_per_group));
    h.sectors_per_track = get_be16(s.subspan(format::sectors_per_track));
    h.heads = get_be16(s.subspan(format::heads));
    h.cylinders = get_be16(s.subspan(format::cylinders));
    h.groups = get_be16(s.subspan(format::groups));
    h.free_groups = get_be16(s.subspan(format::free_groups));
    h.sectors_per_map = get_be16(s.subspan(format::sectors_per_map));
    h.maps = get_be16(s.subspan(format::maps));
    h.first_free = get_be16(s.subspan(format::first_free));
    h.root_group = get_be16(s.subspan(format::root_group));
    h.root_length = get_be32(s.subspan(format::root_length));
    h.first_sector = get_be32(s.subspan(format::first_sector));
    h.park_cylinder = get_be16(s.subspan(format::park_cylinder));
    return h;
}

// Writes the ID and the fields that read_header reads, at the same offsets, and leaves the other
// bytes of the span as they were. A caller can therefore pass the first sector with map words
// already in it. A field added to one of the two functions has to be added to the other, or it is
// lost when a header is read and written back.
void put_header(std::span<std::uint8_t> s, const header& h)
{
    std::copy(format::id_bytes.begin(), format::id_bytes.end(), s.begin() + format::id);
    put_be16(s.subspan(format::medium_name_length), h.medium_name_length);
    std::copy(h.medium_name.begin(), h.medium_name.end(), s.begin() + format::medium_name);
    put_be16(s.subspan(format::spare), h.spare);
    put_be32(s.subspan(format::update_count), h.update_count);
    put_be16(s.subspan(format::interleave), h.interleave);
    put_be16(s.subspan(format::sectors_per_group), h.sectors_per_group);
    put_be16(s.subspan(format::sectors_per_track), h.sectors_per_track);
    put_be16(s.subspan(format::heads), h.heads);
    put_be16(s.subspan(format::cylinders), h.cylinders);
    put_be16(s.subspan(format::groups), h.groups);
    put_be16(s.subspan(format::free_groups), h.free_groups);
    put_be16(s.subspan(format::sectors_per_map), h.sectors_per_map);
    put_be16(s.subspan(format::maps), h.maps);
    put_be16(s.subspan(format::first_free), h.first_free);
    put_be16(s.subspan(format::root_group), h.root_group);
    put_be32(s.subspan(format::root_length), h.root_length);
    put_be32(s.subspan(format::first_sector), h.first_sector);
    put_be16(s.subspan(format::park_cylinder), h.park_cylinder);
}

// The stored length is cut to the size of the field, so a damaged length cannot lead outside it.
// The result points into the header passed in, which must outlive it.
std::span<const std::uint8_t> medium_name(const header& h)
{
    return std::span(h.medium_name).first(std::min<std::size_t>(h.medium_name_length, h.medium_name.size()));
}

// Takes the place of the map's last byte, counted from the start of the container, divides it by
// the sector size and adds 1 to turn that sector's index into a count. The header bytes in front
// of the map are thus counted as well.
std::uint32_t map_sectors_needed(std::uint32_t groups)
{
    return static_cast<std::uint32_t>((format::map - 1 + format::map_word_bytes * groups) / sector_bytes + 1);
}

// The header's own count is believed only from the number needed up to the larger of that and
// groups / 256 + 1, which is 4 for 1000 groups; any other value gives way to the number needed.
// The result is never below the need, so a map of this size has a word for every group.
std::uint32_t map_sectors_held(const header& h)
{
    const std::uint32_t needed = map_sectors_needed(h.groups);
    const std::uint32_t other_rule = std::uint32_t{h.groups} / 256 + 1;
    return h.sectors_per_map >= needed && h.sectors_per_map <= std::max(needed, other_rule) ? h.sectors_per_map
                                                                                            : needed;
}

// Rounds the map's sectors up to whole groups: 9 sectors in groups of 4 give (9 - 1) / 4 + 1 = 3.
// The cap keeps the result within the groups that exist. The sectors per group must not be 0,
// which open_container refuses.
std::uint16_t container::map_groups() const
{
    const std::uint32_t sectors = map_sectors_held(head);
    return static_cast<std::uint16_t>(std::min<std::uint32_t>((sectors - 1) / head.sectors_per_group + 1, head.groups));
}

// The offset counts from the start of the container, as c.map holds the header's sector too. The
// group must be below the header's number of groups.
std::uint16_t map_word(const container& c, std::uint16_t g)
{
    return get_be16(std::span<const std::uint8_t>(c.map).subspan(format::map + format::map_word_bytes * g));
}

// The map takes the lowest-numbered groups, so a single lower bound shuts them out. A true answer
// also means that the group may index the map and any table with one item per group.
bool is_data_group(const container& c, std::uint32_t g) { return g >= c.map_groups() && g < c.head.groups; }

// Collects at most `limit` groups and stops sooner at the end mark, at a word that is no data
// group, or at a group already taken. `next` keeps the word that stopped it, except when the chain
// ended properly or the limit was 0. The groups gathered before a fault are still returned.
chain follow_chain(const container& c, std::uint16_t first, std::size_t limit)
{
    chain found;
    if (limit == 0) {
        found.end = chain_end::limit;
        return found;
    }
    if (!is_data_group(c, first)) {
        found.end = chain_end::leaves;
        found.next = first;
        return found;
    }
    // One flag per group bounds the walk: no group is taken twice, so even a looping map comes to
    // an end.
    std::vector<bool> seen(c.head.groups);
    std::uint16_t g = first;
    for (;;) {
        seen[g] = true;
        found.groups.push_back(g);
        const std::uint16_t next = map_word(c, g);
        // The end mark is tested before the limit, so a chain of exactly `limit` groups counts as
        // ended and not as cut off.
        if (next == format::end_of_chain) return found;
        if (found.groups.size() == limit) {
            found.end = chain_end::limit;
            found.next = next;
            return found;
        }
        // The range test must come first, as it keeps `next` inside `seen`.
        if (!is_data_group(c, next) || seen[next]) {
            found.end = is_data_group(c, next) ? chain_end::loops : chain_end::leaves;
            found.next = next;
            return found;
        }
        g = next;
    }
}

// A length of 0 still counts as one group. Otherwise it rounds up: with groups of 2048 bytes, a
// length of 2048 needs 1 group and 2049 needs 2.
std::uint32_t groups_needed(const container& c, std::uint32_t length)
{
    if (length == 0) return 1;
    return static_cast<std::uint32_t>((std::uint64_t{length} - 1) / c.group_bytes() + 1);
}

// The slot must be below slot_count of its directory. The span points into that directory's bytes
// and is good only as long as they are.
std::span<const std::uint8_t> entry_bytes(const container& c, entry_ref at)
{
    return std::span(c.directories[at.directory].bytes)
        .subspan(std::size_t{at.slot} * dskport::format::entry_bytes, dskport::format::entry_bytes);
}

std::uint16_t file_id(std::span<const std::uint8_t> entry) { return get_be16(entry.subspan(format::entry_file_id)); }

std::uint16_t entry_version(std::span<const std::uint8_t> entry)
{
    return get_be16(entry.subspan(format::entry_version));
}

bool is_named(std::span<const std::uint8_t> entry) { return entry_name_length(entry) != 0; }

// The length is cut to the longest name allowed, so a damaged length does not bring later fields
// of the entry into the name.
std::span<const std::uint8_t> stored_name(std::span<const std::uint8_t> entry)
{
    return entry.subspan(dskport::format::entry_name,
                         std::min<std::size_t>(entry_name_length(entry), dskport::format::max_name_bytes));
}

// Both limits matter: the bytes may be fewer than the length when the directory was cut, and more
// because they are read in whole sectors. A length of 200 with 64-byte entries gives 3 slots, the
// part entry being dropped.
std::uint32_t slot_count(const directory& d)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(d.length, d.bytes.size()) / dskport::format::entry_bytes);
}

namespace {

// Reads `count` sectors from `first` into `into`; a run that fails is read
// again sector by sector, and the sectors that still fail are left zero and
// returned.
std::vector<std::uint64_t> read_what_reads(sector_device& device, std::uint64_t first, std::size_t count,
                                           std::span<std::uint8_t> into)
{
    std::vector<std::uint64_t> unread;
    if (device.read_sectors(first, count, into) == status_ok) return unread;
    for (std::size_t k = 0; k < count; ++k) {
        const auto sector = into.subspan(k * sector_bytes, sector_bytes);
        if (device.read_sectors(first + k, 1, sector) != status_ok) {
            std::fill(sector.begin(), sector.end(), std::uint8_t{0});
            unread.push_back(first + k);
        }
    }
    return unread;
}

[[noreturn]] void fail_to_read(std::uint64_t sector)
{
    fail_at(failure_kind::unreadable_block, static_cast<std::uint32_t>(sector), "Disk read error in sector %llu\n",
            static_cast<unsigned long long>(sector));
}

// Since a failed run is tried again sector by sector, the failure names the first sector that
// really cannot be read, and a run whose sectors all read singly passes.
void read_or_fail(sector_device& device, std::uint64_t first, std::size_t count, std::span<std::uint8_t> into)
{
    const std::vector<std::uint64_t> unread = read_what_reads(device, first, count, into);
    if (!unread.empty()) fail_to_read(unread.front());
}

// The directories as they are read: which one each group that they hold
// belongs to (its index + 1, 0 for none), and the bytes that they may still
// take.
struct directory_loader {
    container& c;
    std::vector<std::uint32_t> directory_of;
    // Shared by all the directories, in the order they are loaded, so a damaged length cannot make
    // the container take unbounded memory.
    std::uint64_t room = max_directory_bytes;

    // Follows the chain for as many groups as the length needs, then reads what was found. A fault
    // sets `cut` and the directory is kept with what came before it, so one is added on every
    // call.
    void load(std::uint16_t first, std::uint32_t length, std::optional<entry_ref> entry)
    {
        const auto index = static_cast<std::uint32_t>(c.directories.size());
        directory d;
        d.first_group = first;
        d.entry = entry;
        d.length = length;
        const std::uint32_t wanted = length == 0 ? 0 : groups_needed(c, length);
        std::uint16_t g = first;
        while (d.groups.size() < wanted) {
            if (!is_data_group(c, g)) {
                d.cut = directory_cut::chain_leaves;
                break;
            }
            // A mark of this directory's own number means that the chain has come back on itself;
            // another number means that it has run into a directory loaded earlier. Both must stop
            // the walk, or a loop would fill the directory with repeats of the same groups.
            if (directory_of[g] != 0) {
                d.cut = directory_of[g] == index + 1 ? directory_cut::chain_loops : directory_cut::meets_a_directory;
                break;
            }
            directory_of[g] = index + 1;
            d.groups.push_back(g);
            g = map_word(c, g);
            if (g == format::end_of_chain && d.groups.size() < wanted) {
                d.cut = directory_cut::chain_ends;
                break;
            }
        }
        std::uint64_t bytes = std::min<std::uint64_t>(length, std::uint64_t{c.group_bytes()} * d.groups.size());
        // Rounded up to whole sectors, since the device reads nothing smaller; with 512-byte
        // sectors a length of 600 becomes 1024.
        bytes = (bytes + sector_bytes - 1) / sector_bytes * sector_bytes;
        if (bytes > room) {
            // Rounded down this time, so that what is read stays within the room left.
            bytes = room / sector_bytes * sector_bytes;
            d.cut = directory_cut::too_large;
        }
        room -= bytes;
        d.bytes.assign(static_cast<std::size_t>(bytes), 0);
        const std::size_t group_bytes = c.group_bytes();
        for (std::size_t k = 0; k * group_bytes < d.bytes.size(); ++k) {
            const auto into =
                std::span(d.bytes).subspan(k * group_bytes, std::min(group_bytes, d.bytes.size() - k * group_bytes));
            // Sectors that cannot be read stay as zeros in their place, so the entries after them
            // keep their slots.
            const std::vector<std::uint64_t> unread =
                read_what_reads(*c.device, c.first_sector_of(d.groups[k]), into.size() / sector_bytes, into);
            d.unread_sectors.insert(d.unread_sectors.end(), unread.begin(), unread.end());
        }
        // Added last, at the index that the groups were marked with; adding another directory
        // before this point would make those marks wrong.
        c.directories.push_back(std::move(d));
    }

    // Every directory that the root leads to, each read once: an entry that
    // names a directory already read (a loop in the tree, or two entries of
    // one directory) opens nothing.
    void load_tree()
    {
        load(c.head.root_group, c.head.root_length, std::nullopt);
        // The list grows while it is walked, so the size is asked for again each time round;
        // directories found in one directory are loaded after those already waiting. Slot 0 is not
        // taken as an entry, here or in the other scans.
        for (std::uint32_t d = 0; d < c.directories.size(); ++d) {
            for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k) {
                const entry_ref at{.directory = d, .slot = k};
                const auto e = entry_bytes(c, at);
                if (!is_named(e) || entry_type(e) != dskport::format::type_directory) continue;
                // The ID and length are copied out before load is called, because `e` must not be
                // used after it.
                const std::uint16_t id = file_id(e);
                const std::uint32_t length = entry_length(e);
                if (!is_data_group(c, id) || directory_of[id] != 0) continue;
                load(id, length, at); // which moves the directories, and `e` with them
            }
        }
    }
};

} // namespace

// The container keeps a pointer to the device, which must outlive it because read_file reads
// through it.
container open_container(sector_device& device)
{
    container c;
    c.device = &device;
    std::vector<std::uint8_t> sector0(sector_bytes);
    if (device.sector_count() == 0) fail(failure_kind::not_a_ql_disk, "Not a QXL.WIN container\n");
    read_or_fail(device, 0, 1, sector0);
    if (!is_container(sector0)) fail(failure_kind::not_a_ql_disk, "Not a QXL.WIN container\n");
    c.head = read_header(sector0);
    // Both numbers are checked before anything else uses them, since the group arithmetic divides
    // by the sectors per group.
    if (c.head.groups == 0 || c.head.sectors_per_group == 0)
        fail(failure_kind::refused, "The container's header gives %u groups of %u sectors\n", c.head.groups,
             c.head.sectors_per_group);
    const std::uint32_t map_sectors = map_sectors_held(c.head);
    // Tested before the map is allocated, so a wrong header is refused instead of leading to reads
    // past the device's end.
    if (map_sectors > device.sector_count())
        fail(failure_kind::refused, "The container's map of %u groups (%u sectors) passes its end (%llu sectors)\n",
             c.head.groups, map_sectors, static_cast<unsigned long long>(device.sector_count()));
    c.map.assign(std::size_t{map_sectors} * sector_bytes, 0);
    // Starts at sector 0 again, so that map offsets count from the container's start.
    read_or_fail(device, 0, map_sectors, c.map);
    directory_loader loader{.c = c, .directory_of = std::vector<std::uint32_t>(c.head.groups, 0)};
    loader.load_tree();
    return c;
}

// Lists the named entries depth first, each directory's contents straight after the entry that
// opened it; the root's entries have depth 0. A stack of places stands in for recursion. It comes
// to an end because each directory was loaded from one entry only, so a second entry naming the
// same directory is listed without contents.
std::vector<tree_entry> tree(const container& c)
{
    std::unordered_map<std::uint64_t, std::uint32_t> opens;
    // Directory in the high 32 bits and slot in the low, so two different places never share a
    // key.
    auto key = [](entry_ref at) { return std::uint64_t{at.directory} << 32 | at.slot; };
    for (std::uint32_t d = 1; d < c.directories.size(); ++d)
        if (c.directories[d].entry) opens[key(*c.directories[d].entry)] = d;
    struct place {
        std::uint32_t directory;
        std::uint32_t slot;
    };
    std::vector<tree_entry> found;
    std::vector<place> path{{.directory = 0, .slot = 1}};
    while (!path.empty()) {
        place& p = path.back();
        if (p.slot >= slot_count(c.directories[p.directory])) {
            path.pop_back();
            continue;
        }
        // The slot moves on before anything is pushed: the push may move the stack's items, after
        // which `p` must not be used.
        const entry_ref at{.directory = p.directory, .slot = p.slot++};
        if (!is_named(entry_bytes(c, at))) continue;
        tree_entry e{.at = at, .subdirectory = std::nullopt, .depth = static_cast<std::uint32_t>(path.size() - 1)};
        if (const auto opened = opens.find(key(at)); opened != opens.end()) e.subdirectory = opened->second;
        found.push_back(e);
        if (e.subdirectory) path.push_back({.directory = *e.subdirectory, .slot = 1});
    }
    return found;
}

// Empty for an entry that opened nothing, be it a file or a directory that load_tree passed over.
std::optional<std::uint32_t> opened_directory(const container& c, entry_ref at)
{
    for (std::uint32_t d = 1; d < c.directories.size(); ++d)
        if (c.directories[d].entry == at) return d;
    return std::nullopt;
}

bool holds_named_entry(const container& c, std::uint32_t d)
{
    for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k)
        if (is_named(entry_bytes(c, {.directory = d, .slot = k}))) return true;
    return false;
}

// If several entries share the ID, the first in tree order is returned.
std::optional<tree_entry> find_by_id(const container& c, std::uint16_t id)
{
    for (const tree_entry& e : tree(c))
        if (file_id(entry_bytes(c, e.at)) == id) return e;
    return std::nullopt;
}

namespace {

// The named entry of directory d with this name.
std::optional<entry_ref> find_in(const container& c, std::uint32_t d, std::string_view name)
{
    for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k) {
        const entry_ref at{.directory = d, .slot = k};
        const auto e = entry_bytes(c, at);
        if (is_named(e) && same_name_but_case(stored_name(e), name)) return at;
    }
    return std::nullopt;
}

} // namespace

// A name belongs when the directory's name, in any case, and then '_' begin it: "a_b_c" belongs in
// "a_b", but "a_b" itself does not. The size test comes first and keeps the index inside the name.
bool belongs_in(std::span<const std::uint8_t> name, std::string_view directory)
{
    return name.size() > directory.size() && name[directory.size()] == '_' &&
           same_name_but_case(name.first(directory.size()), directory);
}

// Goes down from the root, at each level into the directory with the longest name that fits. With
// "a" and "a_b" both in the root, "a_b_c" goes into "a_b". The answer is the deepest directory
// reached, or 0, the root, when none fits.
std::uint32_t where_name_goes(const container& c, std::string_view name)
{
    std::unordered_map<std::uint64_t, std::uint32_t> opens;
    for (std::uint32_t d = 1; d < c.directories.size(); ++d)
        if (c.directories[d].entry)
            opens[std::uint64_t{c.directories[d].entry->directory} << 32 | c.directories[d].entry->slot] = d;
    std::uint32_t d = 0;
    std::size_t matched = 0; // the prefix taken so far grows at every step down
    for (;;) {
        std::optional<std::uint32_t> down;
        std::size_t longest = matched;
        for (std::uint32_t k = 1; k < slot_count(c.directories[d]); ++k) {
            const auto e = entry_bytes(c, {.directory = d, .slot = k});
            if (!is_named(e) || entry_type(e) != dskport::format::type_directory) continue;
            const auto n = stored_name(e);
            const std::span<const std::uint8_t> whole(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
            // Demanding a name longer than the best so far picks the longest match and also ends
            // the descent, since a match must be shorter than the name sought.
            if (n.size() <= longest || !belongs_in(whole, {reinterpret_cast<const char*>(n.data()), n.size()}))
                continue;
            // A directory entry that opened nothing is passed over, so the name stays in the
            // directory above or goes to a shorter match.
            if (const auto opened = opens.find(std::uint64_t{d} << 32 | k); opened != opens.end()) {
                down = opened->second;
                longest = n.size();
            }
        }
        if (!down) return d;
        d = *down;
        matched = longest;
    }
}

// Looks first where the name should be, then through the whole tree, which finds entries kept in a
// directory that their name does not fit. The order decides which of two equal names is returned.
std::optional<entry_ref> find_by_name(const container& c, std::string_view name)
{
    if (const auto found = find_in(c, where_name_goes(c, name), name)) return found;
    for (const tree_entry& e : tree(c))
        if (same_name_but_case(stored_name(entry_bytes(c, e.at)), name)) return e.at;
    return std::nullopt;
}

// Passes on the file's contents without the header at their start; a length that covers no more
// than the header writes nothing. The whole chain is checked before the first write, but a sector
// that fails later leaves the sink with the groups already written.
void read_file(const container& c, std::span<const std::uint8_t> entry, byte_sink& sink)
{
    const std::uint32_t length = entry_length(entry);
    if (length <= dskport::format::file_header_bytes) return;
    const std::uint32_t wanted = groups_needed(c, length);
    // The limit makes a chain longer than the length acceptable: the groups beyond it are ignored.
    const chain found = follow_chain(c, file_id(entry), wanted);
    if (found.groups.size() < wanted)
        fail_at(failure_kind::damaged_file, static_cast<std::uint32_t>(found.groups.size()),
                "File group %zu is missing from the map\n", found.groups.size());
    const std::uint64_t group_bytes = c.group_bytes();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(group_bytes));
    for (std::size_t k = 0; k < found.groups.size(); ++k) {
        const std::uint64_t start = k * group_bytes;
        const std::uint64_t from = std::max<std::uint64_t>(start, dskport::format::file_header_bytes);
        const std::uint64_t to = std::min<std::uint64_t>(start + group_bytes, length);
        const std::uint64_t first_sector = (from - start) / sector_bytes;
        // Counts from the sector holding `from` to the one holding the last byte wanted. With
        // 512-byte sectors, 2048-byte groups and a length of 2600, the second group has 552 bytes
        // left: (552 - 1) / 512 + 1 = 2 sectors.
        const std::uint64_t sectors = (to - start - 1) / sector_bytes + 1 - first_sector;
        const auto into = std::span(buffer).first(static_cast<std::size_t>(sectors * sector_bytes));
        read_or_fail(*c.device, c.first_sector_of(found.groups[k]) + first_sector, static_cast<std::size_t>(sectors),
                     into);
        // Trims the whole sectors to the wanted bytes: the header's bytes before `from` and
        // whatever follows the file's end stay out of the sink.
        sink.write(into.subspan(static_cast<std::size_t>(from - start - first_sector * sector_bytes),
                                static_cast<std::size_t>(to - from)));
    }
}

// Holds the whole contents in memory, and fails as read_file does, in which case nothing is
// returned.
std::vector<std::uint8_t> file_data(const container& c, std::span<const std::uint8_t> entry)
{
    memory_sink sink;
    read_file(c, entry, sink);
    return sink.take();
}

} // namespace dskport::qxlwin
