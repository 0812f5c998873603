#include "floppy/import.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "fileops/host_file.hpp"
#include "fileops/import.hpp"
#include "floppy/block_io.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_back.hpp"
#include "floppy/write_checks.hpp"
#include "qlfs/names.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

constexpr std::uint32_t import_block_bytes = 1536; // three sectors: checked before writing

// The blocks an import takes for a file of length L: one more than L / 1536
// rounded up when L mod 1536 is 0 or at least 1024. Removal gives back what the
// map holds, so the spare block is not lost.
std::uint16_t blocks_for(std::uint32_t length) { return static_cast<std::uint16_t>(((length >> 9) + 1) / 3 + 1); }

bool has_room(const volume& vol, std::uint64_t length, std::uint16_t nblocks, bool grows)
{
    const std::uint32_t free = header_word(vol.map, format::free_sectors);
    const std::uint32_t charge =
        3u * nblocks + (grows ? static_cast<std::uint32_t>(vol.geometry.sectors_per_block) : 0u);
    const std::size_t blocks_wanted = std::size_t{nblocks} + (grows ? 1 : 0);
    return length <= std::uint64_t{free} * sector_bytes && charge <= free && count_free_blocks(vol) >= blocks_wanted;
}

void grow_directory(volume& vol, std::int32_t position)
{
    const auto block = static_cast<std::uint16_t>(first_free_block(vol, 1));
    // A volume kept open across many imports (a copy of many files) outgrows
    // the buffer that its opening sized: the buffer grows with the directory.
    const auto at = static_cast<std::size_t>(position);
    if (at >= vol.tree.root.unit_at.size()) {
        vol.tree.root.unit_at.resize(at + 1, no_block);
        vol.tree.root.data.resize((at + 1) * vol.block_bytes(), 0);
    }
    vol.set_map_entry(block, format::FN_DIRECTORY, static_cast<std::uint16_t>(position));
    vol.dir_block_table.push_back(directory_block{.block = block, .position = static_cast<std::uint16_t>(position)});
    vol.tree.root.unit_at[at] = block;
    // The directory keeps its length; its end now reads as whole sectors.
    const std::uint16_t length = dir_length(vol);
    set_dir_end(vol, static_cast<std::uint16_t>(length / sector_bytes), 0);
    print(vol.con.out, "New Directory Block in block %i", int{block});
}

// The first slot with no name, or the directory's end. A slot whose name was
// cleared while its number still owns blocks in the map is passed over: the new
// file would be mixed with the old one's blocks.
std::uint32_t choose_slot(const volume& vol)
{
    const map_index& owned = vol.index();
    const std::uint32_t end = dir_length(vol);
    std::uint32_t off = format::entry_bytes;
    while (off < end && (entry_name_length(std::span(vol.tree.root.data).subspan(off)) != 0 ||
                         owned.owns_blocks(static_cast<std::int32_t>(off / format::entry_bytes))))
        off += format::entry_bytes;
    off = std::min(off, end);
    if (owned.owns_blocks(static_cast<std::int32_t>(off / format::entry_bytes)))
        refuse_write("file number " + std::to_string(off / format::entry_bytes) + " already owns blocks");
    return off;
}

// The new entry, written whole: a reused slot keeps nothing of the file it held,
// and a disk whose FORMAT filled its free directory bytes gives them no say.
void fill_entry(std::span<std::uint8_t> entry, std::uint32_t length, const ql_file_info& info, const std::string& name,
                std::uint32_t date)
{
    std::fill(entry.begin(), entry.end(), std::uint8_t{0});
    put_be32(entry.subspan(format::entry_length), length);
    put_entry_info(entry, info);
    put_be16(entry.subspan(format::entry_name_length), static_cast<std::uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), entry.begin() + format::entry_name);
    put_be32(entry.subspan(format::entry_update_date), date);
}

// What an import stores: the data from its source, what it is, and its date.
struct import_source {
    byte_source& data;
    const host_layout& layout;
    std::uint32_t date;
};

// Writes the file block by block into free blocks from block 1 on, each taken
// in the map as it is written. Block 0 opens with the entry's copy, but for a
// directory, whose first 64 bytes are a slot that the QL never writes. A block
// past the data (the spare that the block count can give) keeps the bytes of
// the one before.
std::int32_t write_data(volume& vol, const std::string& name, byte_source& host, std::span<const std::uint8_t> entry,
                        std::uint16_t nblocks, std::uint16_t fnum)
{
    std::int32_t first_block = no_block;
    std::vector<std::uint8_t> buffer(import_block_bytes, 0);
    if (entry_type(entry) != format::type_directory) std::copy(entry.begin(), entry.end(), buffer.begin());
    std::uint64_t left = entry_length(entry) - std::uint64_t{format::file_header_bytes};
    const std::uint64_t first = std::min<std::uint64_t>(left, import_block_bytes - format::file_header_bytes);
    if (!host.read_exactly(std::span(buffer).subspan(format::file_header_bytes, static_cast<std::size_t>(first))))
        cannot_read_host_file(name);
    left -= first;

    progress_line progress(vol.con, "importing", nblocks);
    std::uint16_t written = 0;
    for (std::int32_t at = first_free_block(vol, 1); at != no_block && written < nblocks;
         at = first_free_block(vol, static_cast<std::uint16_t>(at + 1))) {
        const auto b = static_cast<std::uint16_t>(at);
        write_block(vol, buffer, b);
        if (first_block == no_block) first_block = b;
        vol.set_map_entry(b, fnum, written);
        ++written;
        progress.block_done();
        const std::uint64_t next = std::min<std::uint64_t>(left, import_block_bytes);
        // A host file that shrinks under the import must not be stored with
        // the bytes of the block before.
        if (!host.read_exactly(std::span(buffer).first(static_cast<std::size_t>(next)))) cannot_read_host_file(name);
        left -= next;
    }
    return first_block;
}

struct subdirectory_slot {
    std::size_t offset = 0;
    bool appended = false;                // the directory's length grows by one entry
    std::int32_t new_position = no_block; // the block of the directory file that the slot needs
    // The block that the map already gives the directory at new_position, past
    // its length: an import of the same directory stopped after its map was
    // written leaves one.
    std::int32_t spare_block = no_block;
    bool grows() const { return new_position != no_block && spare_block == no_block; }
};

std::int32_t block_at_position(const volume& vol, std::uint16_t file, std::int32_t position)
{
    for (const file_block& d : vol.index().blocks_of(file))
        if (d.position == position) return d.block;
    return no_block;
}

// The first vacant slot, else one more at the directory's end.
subdirectory_slot choose_subdirectory_slot(const volume& vol, std::size_t directory)
{
    const directory_file& sub = vol.tree.subdirs[directory];
    const std::uint32_t end = directory_end(vol.tree, directory);
    for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes)
        if (entry_name_length(std::span(sub.data).subspan(off)) == 0) return {.offset = off};
    subdirectory_slot slot{.offset = end, .appended = true};
    if (slot.offset + format::entry_bytes > sub.data.size()) {
        slot.new_position = static_cast<std::int32_t>(sub.data.size() / vol.block_bytes());
        slot.spare_block = block_at_position(vol, sub.number, slot.new_position);
    }
    return slot;
}

// The directory's next block: the spare one that the map gives it, else a
// free one. Its bytes are new either way: nothing past the end is kept.
void grow_subdirectory(volume& vol, std::size_t directory, std::int32_t spare_block)
{
    directory_file& sub = vol.tree.subdirs[directory];
    std::int32_t block = spare_block;
    if (block == no_block) {
        block = first_free_block(vol, 1);
        vol.set_map_entry(static_cast<std::uint16_t>(block), sub.number,
                          static_cast<std::uint16_t>(sub.unit_at.size()));
        print(vol.con.out, "New Directory Block in block %i", int{block});
    }
    sub.data.resize(sub.data.size() + vol.block_bytes(), 0);
    sub.unit_at.push_back(block);
}

// Numbers that an entry of a subdirectory holds, live or not: a new file must
// not take one.
bool number_in_use(const volume& vol, std::uint16_t n)
{
    for (std::size_t d = 0; d < vol.tree.subdirs.size(); ++d) {
        const std::uint32_t end = directory_end(vol.tree, d);
        const auto data = directory_data(vol.tree, d);
        for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes)
            if (entry_name_length(data.subspan(off)) != 0 && carried_number(data.subspan(off)) == n) return true;
    }
    return false;
}

// The file's own part of an import: its room, its entry and its data.
struct import_plan {
    std::uint32_t length = 0;
    std::uint16_t nblocks = 0;
};

std::optional<import_plan> plan_for(const volume& vol, std::uint64_t data_length, bool grows)
{
    const std::uint64_t full_length = data_length + format::file_header_bytes;
    if (data_length > full_length || full_length > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    import_plan plan{.length = static_cast<std::uint32_t>(full_length), .nblocks = 0};
    plan.nblocks = blocks_for(plan.length);
    if (!has_room(vol, plan.length, plan.nblocks, grows)) return std::nullopt;
    return plan;
}

import_plan plan_import(const volume& vol, const std::string& name, const host_layout& layout, bool grows)
{
    const std::optional<import_plan> plan = plan_for(vol, layout.data_length, grows);
    if (!plan) host_file_too_large(name);
    return *plan;
}

void charge_sectors(volume& vol, const import_plan& plan, bool grows)
{
    const std::uint16_t charge = wrap16(3 * plan.nblocks + (grows ? vol.geometry.sectors_per_block : 0));
    set_header_word(vol.map, format::free_sectors, wrap16(header_word(vol.map, format::free_sectors) - charge));
}

// An import into the root: the entry takes the first nameless slot or the
// directory's end, and its number is its slot.
void import_into_root(volume& vol, const std::string& name, const import_source& source)
{
    const host_layout& layout = source.layout;
    const std::int32_t growth = directory_growth_position(vol);
    const import_plan plan = plan_import(vol, name, layout, growth != no_block);
    // The slot lies in the directory or at its end, in a block that growth adds
    // zeroed: it can be chosen before anything changes.
    const std::uint32_t off = choose_slot(vol);

    charge_sectors(vol, plan, growth != no_block);
    if (growth != no_block) grow_directory(vol, growth);

    // The directory end moves on by one entry also when the entry reuses a slot:
    // the slot that the end then takes in must read as empty, whatever bytes the
    // disk left past the old end.
    const std::uint32_t end = dir_length(vol);
    if (const auto taken_in = dir_entry(vol, static_cast<std::int64_t>(end / format::entry_bytes));
        off < end && taken_in)
        std::fill(taken_in->begin(), taken_in->end(), std::uint8_t{0});
    const auto fnum = static_cast<std::uint16_t>(off / format::entry_bytes);
    const auto entry = std::span(vol.tree.root.data).subspan(off, format::entry_bytes);
    fill_entry(entry, plan.length, layout.info, name, source.date);

    const std::int32_t first_block = write_data(vol, name, source.data, entry, plan.nblocks, fnum);

    if (vol.dir_end_bytes + format::entry_bytes > sector_bytes)
        set_dir_end(vol, static_cast<std::uint16_t>(vol.dir_end_sectors + 1), format::entry_bytes);
    else
        set_dir_end(vol, vol.dir_end_sectors, static_cast<std::uint16_t>(vol.dir_end_bytes + format::entry_bytes));
    count_update(vol.map);
    store_header(vol, vol.dir_end_bytes);
    flush_volume(vol, first_block);
}

// An import into a subdirectory: the entry takes the first vacant slot or one
// more at the end, and carries its number, 0x800 + the disk block of its block 0.
void import_into_subdirectory(volume& vol, std::size_t directory, const std::string& name, const import_source& source)
{
    const host_layout& layout = source.layout;
    const subdirectory_slot slot = choose_subdirectory_slot(vol, directory);
    const bool grows = slot.grows();
    const import_plan plan = plan_import(vol, name, layout, grows);

    // The directory's new block comes first, the file's block 0 after it.
    const std::int32_t growth_block = grows ? first_free_block(vol, 1) : no_block;
    const std::int32_t block_0 = first_free_block(vol, static_cast<std::uint16_t>(grows ? growth_block + 1 : 1));
    const std::int32_t number = format::first_subdirectory_number + block_0;
    if (number > format::last_subdirectory_number)
        refuse_write("no file number for a file that starts in block " + std::to_string(block_0));
    const auto fnum = static_cast<std::uint16_t>(number);
    if (vol.index().owns_blocks(fnum) || number_in_use(vol, fnum))
        refuse_write("file number " + std::to_string(fnum) + " already owns blocks");

    charge_sectors(vol, plan, grows);
    if (slot.new_position != no_block) grow_subdirectory(vol, directory, slot.spare_block);

    const directory_file& sub = vol.tree.subdirs[directory];
    if (slot.appended) {
        const auto own = directory_data(vol.tree, sub.parent).subspan(sub.entry_offset, format::entry_bytes);
        put_be32(own.subspan(format::entry_length), entry_length(own) + std::uint32_t{format::entry_bytes});
    }
    const auto entry = directory_data(vol.tree, directory).subspan(slot.offset, format::entry_bytes);
    fill_entry(entry, plan.length, layout.info, name, source.date);
    put_be16(entry.subspan(format::entry_number), static_cast<std::uint16_t>(fnum + 1));

    const std::int32_t first_block = write_data(vol, name, source.data, entry, plan.nblocks, fnum);

    count_update(vol.map);
    store_header(vol, vol.dir_end_bytes);
    flush_volume(vol, first_block);
}

} // namespace

void import_file(volume& vol, const std::string& name)
{
    host_import host = open_host_import(name, [&] { return import_problem(vol); });
    import_data(vol, name, host.file, host.layout, host.date);
}

void import_data(volume& vol, const std::string& name, byte_source& data, const host_layout& layout, std::uint32_t date)
{
    if (const std::string problem = import_problem(vol); !problem.empty()) refuse_write(problem);
    if (name.size() > format::max_name_bytes) refuse_write("name longer than 36 characters");
    const import_source source{.data = data, .layout = layout, .date = date};
    const std::size_t directory = target_directory(vol.tree, name);
    if (directory == root_directory)
        import_into_root(vol, name, source);
    else
        import_into_subdirectory(vol, directory, name, source);
}

bool import_has_room(const volume& vol, std::string_view name, std::uint64_t data_length)
{
    const std::size_t directory = target_directory(vol.tree, name);
    const bool grows = directory == root_directory ? directory_growth_position(vol) != no_block
                                                   : choose_subdirectory_slot(vol, directory).grows();
    return plan_for(vol, data_length, grows).has_value();
}

} // namespace dskport
