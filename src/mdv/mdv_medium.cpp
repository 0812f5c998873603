#include "mdv/mdv_medium.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "fileops/host_file.hpp"
#include "fileops/import.hpp"
#include "floppy/write_checks.hpp"
#include "mdv/writes.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace dskport::mdv {

namespace ql = dskport::format; // the 64-byte entry that every QL medium shares

namespace {

// The map values that a formatter gives a sector it could verify: it is
// free, or a QL has given it since to a file, the directory or the map.
bool is_good(map_entry e) { return is_in_use(e) || is_free(e); }

std::size_t count_of(const cartridge_map& map, bool (*counted)(map_entry))
{
    std::size_t n = 0;
    for (std::size_t s = 0; s < format::sectors; ++s)
        if (counted(map.entry(static_cast<std::uint8_t>(s)))) ++n;
    return n;
}

bool is_bad(map_entry e) { return e.file == format::bad_file; }

// The sector that holds block b of the directory, else the first that the
// map gives it, else none.
std::int32_t unit_of_block(const cartridge_volume& vol, std::uint8_t file, std::uint8_t block)
{
    if (const auto s = vol.sector_holding(file, block)) return *s;
    const auto mapped = vol.sectors_of(file, block);
    return mapped.empty() ? no_unit : mapped.front();
}

// A directory that cannot be used whole: the map gives it no sector, its
// block 0 cannot be read, or its length is no whole number of entries that
// its sectors hold. Nothing of it is known.
bool directory_unknown(const cartridge_volume& vol)
{
    return !vol.directory_problem().empty() && vol.directory().empty();
}

unread_unit unread_block(const cartridge_volume& vol, std::uint8_t block)
{
    unread_unit u{.directory = root_directory, .position = block, .unit = 0, .lost = {}};
    const std::int32_t unit = unit_of_block(vol, format::directory_file, block);
    u.unit = unit == no_unit ? std::uint16_t{0} : static_cast<std::uint16_t>(unit);
    u.lost.set(0);
    return u;
}

// The directory as the listings and the extraction take it. The name is the
// entry's, as stored: it is what the QL finds a file by. Everything else is
// the file's own header in its block 0 where that block reads, as a QL shows
// it: the QL takes a file's header from block 0 when it opens the file (its
// type, its dataspace), a QL that makes a copy of the cartridge rebuilds
// every entry from those headers, Toolkit II dates only them, and many
// cartridges carry an executable's type and dataspace nowhere else. Where
// block 0 cannot be read the entry is all there is.
ql_tree tree_of(const cartridge_volume& vol)
{
    ql_tree t;
    t.unit_bytes = sector_bytes;
    t.root.number = format::directory_file;
    const std::span<const std::uint8_t> dir = vol.directory();
    t.root_end = static_cast<std::uint32_t>(dir.size());
    const std::size_t units = dir.empty() ? 0 : blocks_needed(t.root_end, sector_bytes);
    t.root.data.assign(units * sector_bytes, 0);
    std::copy(dir.begin(), dir.end(), t.root.data.begin());
    for (std::size_t b = 0; b < units; ++b)
        t.root.unit_at.push_back(unit_of_block(vol, format::directory_file, static_cast<std::uint8_t>(b)));
    for (const std::uint8_t b : vol.unread_directory_blocks()) t.unread.push_back(unread_block(vol, b));
    if (directory_unknown(vol)) t.unread.push_back(unread_block(vol, 0));

    for (const std::uint8_t n : vol.live_files()) {
        const std::size_t offset = std::size_t{n} * ql::entry_bytes;
        t.entries.push_back({.number = n, .directory = root_directory, .offset = offset, .depth = 0});
        const std::optional<header_bytes> own = vol.own_header(n);
        if (!own) continue;
        const auto entry = std::span(t.root.data).subspan(offset, ql::entry_bytes);
        std::copy_n(own->begin(), ql::entry_name_length, entry.begin());
        std::copy(own->begin() + ql::entry_update_date, own->end(), entry.begin() + ql::entry_update_date);
    }
    return t;
}

[[noreturn]] void block_not_found(std::uint32_t b, std::int32_t n)
{
    fail_at(failure_kind::damaged_file, b, "\n\nBlock #%i of file #%i not found\n\n%s", static_cast<int>(b), int{n},
            b == 0 ? "I think this file was erased\n\n" : "");
}

[[noreturn]] void unreadable(std::uint32_t b)
{
    fail_at(failure_kind::unreadable_block, b, "Disk read error in block %u\n", unsigned{b});
}

// A map entry or a record header in the sector map: file and block, the
// directory being file 0; the map's own values by name.
std::string map_value_text(map_entry e)
{
    if (is_file_number(e.file)) return formatted("%u/%u", unsigned{e.file}, unsigned{e.block});
    switch (e.file) {
    case format::map_file: return "map";
    case format::free_file: return "free";
    case format::bad_file: return "bad";
    default: return formatted("$%02X/%u", unsigned{e.file}, unsigned{e.block});
    }
}

// The map sector's own header is (0xF8, 0) or (0x80, 0), which tells a
// formatter's map from one a QL has rewritten: shown as the byte it is.
std::string record_header_text(std::uint8_t sector, record_header h)
{
    if (is_file_number(h.file) && !(sector == format::map_sector && is_map_header(h)))
        return formatted("%u/%u", unsigned{h.file}, unsigned{h.block});
    return formatted("$%02X/%u", unsigned{h.file}, unsigned{h.block});
}

// "ok", or what the record stores and what its bytes give.
std::string checksum_text(const checksum& c)
{
    if (c.holds()) return "ok";
    return formatted("$%04X!=$%04X", unsigned{c.stored}, unsigned{c.computed});
}

} // namespace

mdv_medium::mdv_medium(container_backing& backing, std::uint16_t number, const console& con,
                       const std::function<void(const cartridge&)>& before_volume)
    : medium(con, number), unit_(std::make_unique<cartridge>(backing))
{
    if (before_volume) before_volume(*unit_);
    load();
}

void mdv_medium::load()
{
    volume_ = std::make_unique<cartridge_volume>(*unit_);
    tree_ = tree_of(*volume_);
}

void mdv_medium::fail_at_unread_directories() const
{
    if (directory_unknown(*volume_) && volume_->state_of(format::directory_file, 0) == block_state::readable)
        throw failure{.kind = failure_kind::unreadable_block,
                      .message = "The directory cannot be read: " + volume_->directory_problem() + "\n",
                      .block = 0};
    std::string message;
    for (const unread_unit& u : tree_.unread)
        message += "Disk read error in block " + std::to_string(u.position) + "\n";
    throw failure{.kind = failure_kind::unreadable_block, .message = message, .block = tree_.unread.front().position};
}

void mdv_medium::print_info() const
{
    std::ostream& out = con().out;
    const cartridge_map& map = volume_->map();
    const medium_identity& id = unit_->medium();
    print(out, "Medium name      : ");
    write_bytes(out, as_text(id.name));
    print(out, "\nrandom number    : $%04X\n", unsigned{id.random});
    print(out, "free sectors     : %zu\n", map.free_sectors());
    print(out, "good sectors     : %zu\n", count_of(map, is_good));
    print(out, "bad sectors      : %zu\n", count_of(map, is_bad));
    if (const std::optional<std::uint8_t> last = map.last_allocated())
        print(out, "last sector alloc: %u\n", unsigned{*last});
    else
        print(out, "last sector alloc: none, the word is $%04X\n", unsigned{map.last_allocated_word()});
}

medium_summary mdv_medium::summary() const
{
    const cartridge_map& map = volume_->map();
    const auto& name = unit_->medium().name;
    const auto free = static_cast<std::int64_t>(map.free_sectors());
    const auto good = static_cast<std::int64_t>(count_of(map, is_good));
    return {.label = std::vector<std::uint8_t>(name.begin(), name.end()),
            .listed_free = free,
            .listed_good = good,
            .free_sectors = static_cast<std::uint64_t>(free),
            .good_sectors = static_cast<std::uint64_t>(good)};
}

void mdv_medium::extract_entry(const tree_entry& e, byte_sink& to, bool with_header)
{
    const auto n = static_cast<std::uint8_t>(e.number);
    const std::span<const std::uint8_t> header = entry_of(tree_, e);
    const std::uint32_t length = entry_length(header);
    const std::uint32_t needed = blocks_needed(length, sector_bytes);
    // No file has more blocks than a block number counts: such a length
    // cannot be, and none of the file's bytes can be trusted to be its data.
    // (Without its block 0 the file is gone, as the walk below says.)
    if (needed > format::max_blocks && volume_->mapped_blocks(n) != 0) {
        std::uint32_t missing = 0;
        while (missing < volume_->mapped_blocks(n) &&
               !volume_->sectors_of(n, static_cast<std::uint8_t>(missing)).empty())
            ++missing;
        if (missing != 0) fail_at(failure_kind::damaged_file, missing, "Disk read error in block %u\n", missing);
    }
    progress_line progress(con(), "extracting", needed, to.destination());
    for (std::uint32_t b = 0; b < needed; ++b) {
        if (b >= format::max_blocks) block_not_found(b, n);
        const auto block = static_cast<std::uint8_t>(b);
        switch (volume_->state_of(n, block)) {
        case block_state::readable: break;
        case block_state::not_mapped: block_not_found(b, n);
        case block_state::absent:
        case block_state::unreadable:
        case block_state::other_record: unreadable(b);
        }
        const std::optional<sector_data> data = volume_->read_block(n, block);
        if (!data) unreadable(b);
        if (with_header && b == 0) to.write(emulator_header_for(entry_info(header)));
        const std::uint32_t first = b == 0 ? std::uint32_t{ql::file_header_bytes} : 0;
        const std::uint32_t end = b == needed - 1 ? length - b * std::uint32_t{sector_bytes} : sector_bytes;
        if (first < end) to.write(std::span(*data).subspan(first, end - first));
        progress.block_done();
    }
}

std::optional<tree_entry> mdv_medium::live_entry(std::int32_t n) const
{
    for (const tree_entry& e : tree_.entries)
        if (e.number == n) return e;
    return std::nullopt;
}

bool mdv_medium::may_lie_unread(std::int32_t n) const
{
    if (n < format::first_file || n > format::last_file) return false;
    if (directory_unknown(*volume_)) return true;
    const auto block = static_cast<std::uint8_t>(static_cast<std::size_t>(n) / format::entries_per_sector);
    return std::ranges::any_of(tree_.unread, [&](const unread_unit& u) { return u.position == block; }) &&
           static_cast<std::size_t>(n) < volume_->slots();
}

void mdv_medium::extract_number(std::int32_t n, byte_sink& to, bool with_header)
{
    const std::optional<tree_entry> found = live_entry(n);
    if (!found && may_lie_unread(n)) fail_at_unread_directories();
    if (!found) fail(failure_kind::unknown_number, "File #%i is not in the directory\n", int{n});
    extract_entry(*found, to, with_header);
}

void mdv_medium::import_host_file(const std::string& name)
{
    host_import host = open_host_import(name, [&] { return volume_->directory_problem(); });
    const std::uint64_t length = host.layout.data_length;
    // No cartridge file is longer than its 256 blocks: one that would be is
    // not read into memory to be placed.
    if (length > format::max_blocks * sector_bytes - ql::file_header_bytes) host_file_too_large(name);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
    if (!host.file.read_exactly(data)) cannot_read_host_file(name);
    // The plan's own refusals (a name taken, no file number left) stand; a
    // cartridge without room for the file is the floppy's "too large".
    std::optional<write_plan> plan;
    try {
        plan = plan_import(*volume_, name, host.layout.info, data, host.date);
    } catch (const failure& f) {
        if (f.kind == failure_kind::no_room) host_file_too_large(name);
        throw;
    }
    apply(*unit_, *plan);
    load();
}

void mdv_medium::remove_number(std::int32_t n)
{
    con().binary_output();
    // Refused before the number is looked for: it may lie in what could not be read.
    if (!volume_->directory_problem().empty()) refuse_write(volume_->directory_problem());
    if (!live_entry(n)) fail(failure_kind::unknown_number, "File to delete unknow");
    const auto file = static_cast<std::uint8_t>(n);
    std::size_t freed = 0;
    for (std::size_t s = 0; s < format::sectors; ++s)
        if (volume_->map().entry(static_cast<std::uint8_t>(s)).file == file) ++freed;
    apply(*unit_, plan_remove(*volume_, file));
    load();
    // Only a removal that reached the cartridge reports what it gave back.
    print(con().out, "\n fff%zu\n", freed);
}

void print_sector_map(const cartridge& unit, const console& con)
{
    std::ostream& out = con.out;
    sector_data map{};
    const bool has_map = unit.read_sector(format::map_sector, map) == status_ok && map[0] == format::map_file;
    print(out, "%6s  %-7s  %-7s  %-12s  %-12s  %s\n", "sector", "map", "record", "header sum", "record sum",
          "data sum");
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const auto sector = static_cast<std::uint8_t>(s);
        const std::string mapped = has_map ? map_value_text(*map_entry_in(map, sector)) : "-";
        const stored_record* r = unit.record_of(sector);
        if (r == nullptr) {
            print(out, "%6zu  %-7s  absent\n", s, mapped.c_str());
            continue;
        }
        print(out, "%6zu  %-7s  %-7s  %-12s  %-12s  %s\n", s, mapped.c_str(),
              record_header_text(sector, r->header).c_str(), checksum_text(r->sector_header).c_str(),
              checksum_text(r->record_header_sum).c_str(), checksum_text(r->data).c_str());
    }
}

std::unique_ptr<medium> open_mdv_medium(container_backing& backing, std::uint16_t number, const console& con,
                                        const opening_asks& asks)
{
    if (asks.sector_table) fail(failure_kind::refused, "A microdrive cartridge has no sector table\n");
    return std::make_unique<mdv_medium>(backing, number, con, [&](const cartridge& unit) {
        if (asks.map) print_sector_map(unit, con);
    });
}

} // namespace dskport::mdv
