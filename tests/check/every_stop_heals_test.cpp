// Every change that reaches the disk, stopped after each of its sector writes,
// and, between two of its flushes, with any of the writes of that step done by
// a cache in any order before the power went: the disk then holds no live entry
// whose blocks the map does not give it (dskport-check finds at most blocks
// without an entry, a free count to set and two entries of one name, besides
// what the disk had before), one dskport-check -f leaves it clean for a second
// check, no block is owned twice, no block that a file owned before and after
// the change is given up, every file that the change did not touch reads back
// as it was, and the one it changed is its old self, its new self, or kept in
// lost_N files made of its blocks (or, for a number that owned blocks without
// an entry before, of those). Imports into the root and into subdirectories
// (with and without a new directory block, into a reused slot, with map entries
// in two map sectors), removals, the check's repairs (the renaming of entries
// that share a name among them), every change through the mount's model and a
// copy onto a disk (a whole one, and one stopped after some of its files, as
// Ctrl-C stops it), on double- and high-density disks and the level-2 disk
// that SMSQ/E wrote.

#include "check/check_on_drive.hpp"
#include "cli/run_on_drive.hpp"
#include "copy/copy_run.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/numbered_files.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/import.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/read_data.hpp"
#include "floppy/tree.hpp"
#include "mount/mounted_volume.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// The writes of a run, step by step.

struct sector_write {
    physical_address where;
    std::array<std::uint8_t, sector_bytes> data;
};
using write_step = std::vector<sector_write>;

// Lends a drive to a run and notes each write, a gathered one sector by
// sector, the flushes parting them into steps: the writes between two
// flushes, which a cache may do in any order.
class write_recorder final : public sector_watching_drive {
public:
    explicit write_recorder(drive& d) : sector_watching_drive(d) {}
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        const std::uint8_t status = lent_.write_sector(s, from);
        if (status == status_ok) {
            sector_write w{.where = layout().tracks->address_of(s), .data = {}};
            std::copy(from.begin(), from.end(), w.data.begin());
            current_.push_back(w);
        }
        return status;
    }
    std::uint8_t flush() override
    {
        if (!current_.empty()) steps_.push_back(std::move(current_));
        current_.clear();
        return lent_.flush();
    }
    // The steps; writes after the last flush are one more.
    std::vector<write_step> steps() const
    {
        std::vector<write_step> all = steps_;
        if (!current_.empty()) all.push_back(current_);
        return all;
    }

private:
    std::vector<write_step> steps_;
    write_step current_;
};

void apply(bytes& image, const sector_write& w)
{
    const int per_track = image.size() == qltest::geometry::high_density().image_bytes() ? 18 : 9;
    const std::size_t at =
        static_cast<std::size_t>((w.where.cylinder * 2 + w.where.head) * per_track + w.where.sector - 1) * sector_bytes;
    std::copy(w.data.begin(), w.data.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---------------------------------------------------------------------------
// What the disk holds, as dskport reads it.

struct disk_file {
    std::int32_t number = 0;
    std::string name;
    bool directory = false;
    bool readable = true; // a damaged disk's file may not be
    bytes data;           // a file's data; nothing for a directory
    bool operator==(const disk_file&) const = default;
};

std::vector<disk_file> files_of(const bytes& image)
{
    memory_drive unit = memory_floppy(image);
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    open_volume(vol);
    std::vector<disk_file> files;
    for (const tree_entry& e : vol.tree.entries) {
        disk_file f;
        f.number = e.number;
        f.name = as_string(name_of(vol.tree, e));
        f.directory = entry_type(entry_of(vol.tree, e)) == format::type_directory;
        if (!f.directory) {
            memory_sink sink;
            try {
                extract_file(vol, e.number, sink);
                f.data = sink.take();
            } catch (const failure&) {
                f.readable = false;
            }
        }
        files.push_back(std::move(f));
    }
    return files;
}

const disk_file* by_number(const std::vector<disk_file>& files, std::int32_t n)
{
    const auto found = std::find_if(files.begin(), files.end(), [&](const disk_file& f) { return f.number == n; });
    return found == files.end() ? nullptr : &*found;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the further import writes, under its own name.
const std::vector<std::uint8_t> then_data = qltest::xorshift_bytes(0x7E4u, 2500);

// What a write in the steps of any change may leave, besides what the disk
// had: blocks of a number without a live entry, a free count to set, and two
// entries of one name (an overwrite or a rename over a file stopped between
// the entry that takes the name and the removal of the old one).
bool is_leftover(const std::string& line)
{
    if (line.starts_with("the header counts ")) return true;
    if (line.starts_with("entries ") && line.find(" share the name ") != std::string::npos) return true;
    return line.starts_with("file ") && line.find(" has no entry but owns ") != std::string::npos &&
           line.find('(') == std::string::npos;
}

// What a file may be after the change: absent, a directory, or data.
struct state {
    bool present = false;
    bool directory = false;
    bool readable = false;
    bytes data;
    bool operator==(const state&) const = default;
};

state state_of(const disk_file* f)
{
    if (f == nullptr) return {};
    return state{.present = true, .directory = f->directory, .readable = f->readable, .data = f->data};
}

// The disk before the change and after it, and what every stop between may
// leave; verify() heals a stopped disk and holds it to that.
class heal_rules {
public:
    // `then` names a file that a further import writes onto the healed disk:
    // one into the directory that the change wrote to.
    heal_rules(const bytes& before, const bytes& finished, std::string then)
        : then_(std::move(then)), before_(files_of(before)), after_(files_of(finished)),
          was_(qltest::ql_image::from_bytes(before)), done_(qltest::ql_image::from_bytes(finished))
    {
        memory_drive unit = memory_floppy(before);
        for (const std::string& line : lines_of(check_on_drive(unit, false).out)) lines_before_.insert(line);
        // The numbers that the change touched: their entry, their bytes or their blocks.
        std::set<std::int32_t> numbers;
        for (const disk_file& f : before_) numbers.insert(f.number);
        for (const disk_file& f : after_) numbers.insert(f.number);
        for (const std::int32_t n : numbers)
            if (state_of(by_number(before_, n)) != state_of(by_number(after_, n)) ||
                (by_number(before_, n) && by_number(after_, n) &&
                 by_number(before_, n)->name != by_number(after_, n)->name))
                changed_.insert(n);
        for (int b = 0; b < was_.geom().total_blocks(); ++b) {
            const qltest::block_owner earlier = was_.map_entry(b), now = done_.map_entry(b);
            if (earlier != now) {
                for (const qltest::block_owner o : {earlier, now})
                    if (!qltest::is_free(o) && o.file != 0 && o.file < qltest::file_map) changed_.insert(o.file);
            }
            if (is_file_block(earlier) && is_file_block(now)) kept_.push_back(b);
            // A number that owned blocks without an entry before the change
            // is kept as a lost_N file too.
            if (is_file_block(earlier) && earlier.file != 0 && by_number(before_, earlier.file) == nullptr)
                pool_.push_back(was_.read_block(b));
        }
        for (const std::int32_t n : changed_) {
            for (const qltest::ql_image* image : {&was_, &done_})
                for (const int b : image->blocks_of(n))
                    if (b >= 0) pool_.push_back(image->read_block(b));
            for (const disk_file* f : {by_number(before_, n), by_number(after_, n)})
                if (f != nullptr && !f->name.starts_with("lost_")) watched_.insert(f->name);
        }
    }

    void verify(const bytes& stopped) const
    {
        memory_drive found_on = memory_floppy(stopped);
        const outcome found = check_on_drive(found_on, false);
        for (const std::string& line : lines_of(found.out))
            EXPECT_TRUE(is_leftover(line) || lines_before_.contains(line)) << line;

        memory_drive unit = memory_floppy(stopped);
        const outcome repaired = check_on_drive(unit, true);
        EXPECT_TRUE(repaired.code == check_clean || repaired.code == check_repaired) << repaired.out << repaired.err;
        EXPECT_EQ(repaired.err, "");
        memory_drive again = memory_floppy(unit.image());
        const outcome second = check_on_drive(again, false);
        EXPECT_EQ(second.out, "") << "after\n" << repaired.out;
        EXPECT_EQ(second.code, check_clean);

        const qltest::ql_image healed = qltest::ql_image::from_bytes(unit.image());
        expect_no_block_owned_twice(healed);
        for (const int b : kept_) EXPECT_TRUE(is_file_block(healed.map_entry(b))) << "block " << b << " given up";

        std::vector<disk_file> now;
        try {
            now = files_of(unit.image());
        } catch (const failure& f) {
            ADD_FAILURE() << "the healed disk does not read: " << f.message;
            return;
        }
        for (const disk_file& f : before_) {
            if (changed_.contains(f.number)) continue;
            const disk_file* g = by_number(now, f.number);
            EXPECT_TRUE(g != nullptr && *g == f) << "file " << f.number << " (" << f.name << ")";
        }
        for (const std::string& name : watched_) expect_old_or_new(name, now);
        for (const disk_file& f : now)
            if (f.name.starts_with("lost_") && by_number(before_, f.number) == nullptr) expect_made_of_pool(healed, f);
        expect_writable(unit.image());
    }

private:
    // The healed disk takes another file where the change wrote, and stays clean.
    void expect_writable(const bytes& healed) const
    {
        memory_drive unit = memory_floppy(healed);
        const outcome o = run_on_drive({"a:", "-w", then_}, unit);
        EXPECT_EQ(o.code, 0) << o.out << o.err;
        memory_drive checked = memory_floppy(unit.image());
        EXPECT_EQ(check_on_drive(checked, false).out, "") << "after an import into the healed disk";
        memory_drive reader = memory_floppy(unit.image());
        EXPECT_TRUE(run_on_drive({"a:", then_}, reader).out == std::string(then_data.begin(), then_data.end()));
    }

    static bool is_file_block(qltest::block_owner o) { return !qltest::is_free(o) && o.file < qltest::file_map; }

    static void expect_no_block_owned_twice(const qltest::ql_image& image)
    {
        std::set<std::pair<int, int>> named;
        for (int b = 0; b < image.geom().total_blocks(); ++b) {
            const qltest::block_owner o = image.map_entry(b);
            if (!is_file_block(o)) continue;
            EXPECT_TRUE(named.insert({o.file, o.pos}).second) << "file " << o.file << " block " << o.pos;
        }
    }

    // Every entry with the name is the old file or the new one, and so is
    // its absence: never neither.
    void expect_old_or_new(const std::string& name, const std::vector<disk_file>& now) const
    {
        std::vector<state> allowed;
        for (const std::vector<disk_file>* side : {&before_, &after_}) {
            const auto f = std::find_if(side->begin(), side->end(), [&](const disk_file& g) { return g.name == name; });
            allowed.push_back(state_of(f == side->end() ? nullptr : &*f));
        }
        std::vector<state> seen;
        for (const disk_file& f : now)
            if (f.name == name) seen.push_back(state_of(&f));
        if (seen.empty()) seen.emplace_back();
        for (const state& s : seen)
            EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), s) != allowed.end())
                << name << (s.present ? " is neither the old file nor the new one" : " is gone");
    }

    // A lost_N file that the change's stop made: each of its blocks one of the
    // changed files' (its block 0 from byte 64 on, or zero there: a new block 0).
    void expect_made_of_pool(const qltest::ql_image& healed, const disk_file& f) const
    {
        const std::vector<int> blocks = healed.blocks_of(f.number);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_GE(blocks[i], 0) << f.name;
            const bytes block = healed.read_block(blocks[i]);
            const std::size_t from = i == 0 ? qltest::entry_size : 0;
            const auto same_tail = [&](const bytes& other) {
                return std::equal(block.begin() + static_cast<std::ptrdiff_t>(from), block.end(),
                                  other.begin() + static_cast<std::ptrdiff_t>(from));
            };
            const bool zero = i == 0 && std::all_of(block.begin() + static_cast<std::ptrdiff_t>(from), block.end(),
                                                    [](std::uint8_t c) { return c == 0; });
            EXPECT_TRUE(zero || std::any_of(pool_.begin(), pool_.end(), same_tail))
                << f.name << " block " << i << " is no block of the changed files";
        }
    }

    std::string then_;
    std::vector<disk_file> before_;
    std::vector<disk_file> after_;
    qltest::ql_image was_;
    qltest::ql_image done_;
    std::set<std::string> lines_before_;
    std::set<std::int32_t> changed_;
    std::set<std::string> watched_;
    std::vector<bytes> pool_;
    std::vector<int> kept_;
};

// ---------------------------------------------------------------------------
// The changes.

using change = std::function<int(drive&)>;

struct change_case {
    const char* name;
    std::function<bytes()> disk;
    change run;
    int done = 0; // the run's exit code or answer when it is not stopped
    std::vector<std::pair<std::string, bytes>> host_files{};
    std::string then = "zz_then"; // a file imported onto each healed disk
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

bytes data_of(std::size_t size, std::uint32_t seed = 0x5709u) { return qltest::xorshift_bytes(seed, size); }

change dskport(std::vector<std::string> args)
{
    return [args](drive& d) {
        const std::vector<std::string_view> views(args.begin(), args.end());
        const outcome o = run_on_drive(views, d);
        if (o.stopped) throw drive_stopped{};
        return o.code;
    };
}

change on_mount(std::function<int(mounted_volume&)> call)
{
    return [call](drive& d) {
        std::ostringstream out, err;
        const console con{.out = out, .err = err};
        mounted_volume model(d, true, con);
        return call(model);
    };
}

change repair()
{
    return [](drive& d) { return check_on_drive(d, true).code; };
}

// A copy onto drive A; with `stop_after`, stopped (as Ctrl-C stops it) after
// that many files and folders.
change copy_onto_disk(std::string source, bool overwrite = false, int stop_after = 0)
{
    return [source, overwrite, stop_after](drive& d) {
        std::ostringstream out, err;
        const console con{.out = out, .err = err};
        copy_options opts;
        opts.overwrite = overwrite;
        opts.sources = {source};
        opts.destination = "a:";
        int asked = 0;
        opts.stop.asked = [&asked, stop_after] { return stop_after > 0 && ++asked >= stop_after; };
        return run_copy(opts, con, [&](const copy_endpoint&, bool) { return std::make_unique<lent_drive>(d); });
    };
}

// The disks.

bytes l2() { return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }
bytes qlos() { return qltest::read_binary(qltest::fixtures_dir() / "qlos" / "sample.img"); }
bytes qlos_hd() { return qltest::read_binary(qltest::fixtures_dir() / "qlos-hd" / "sample-hd.img"); }

// Imports `names` (each of `size` bytes) as dskport's import does.
bytes with_imports(bytes image, const std::vector<std::string>& names, std::size_t size = 100)
{
    memory_drive unit = memory_floppy(std::move(image));
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    for (const std::string& name : names) {
        volume vol(unit, 0, con);
        open_volume(vol);
        const bytes data = data_of(size, static_cast<std::uint32_t>(name.size()));
        memory_source source(data);
        import_data(vol, name, source, host_layout{.info = {}, .data_offset = 0, .data_length = data.size()}, 0);
    }
    return unit.image();
}

// The level-2 disk with 20 more files in docs: its one block is full, and the
// next import into it adds a block.
bytes l2_docs_full()
{
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i) names.push_back("docs_x" + std::to_string(10 + i));
    return with_imports(l2(), names);
}

bytes with_mount_change(bytes image, const std::function<int(mounted_volume&)>& call)
{
    memory_drive unit = memory_floppy(std::move(image));
    EXPECT_EQ(on_mount(call)(unit), 0);
    return unit.image();
}

// Three files, then every free block up to `last` marked bad: the next file
// starts at the block after it.
bytes taken_up_to(qltest::ql_image image, int last)
{
    for (int b = 1; b <= last; ++b)
        if (qltest::is_free(image.map_entry(b))) image.set_map_entry(b, qltest::file_bad, 0);
    image.recount_free();
    return image.bytes();
}

qltest::ql_image hd_files()
{
    qltest::ql_image image(qltest::geometry::high_density());
    for (int i = 1; i <= 3; ++i) image.add_file("f" + std::to_string(i), qltest::numbered_file_data(i));
    return image;
}

// Blocks whose number has no entry, numbered 0, 1 ... in the order given.
bytes with_orphan(qltest::ql_image image, int orphan, const std::vector<int>& blocks)
{
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        image.write_block(blocks[i], data_of(image.geom().block_bytes(), 0xB10C0u + static_cast<std::uint32_t>(i)));
        image.set_map_entry(blocks[i], orphan, static_cast<int>(i));
    }
    image.recount_free();
    return image.bytes();
}

// What a QL can leave: number 18, whose entry SMSQ/E deleted, owning a block.
bytes qlos_with_leftover() { return with_orphan(qltest::ql_image::from_bytes(qlos()), 18, {400}); }

ql_file_info executable(std::uint32_t dataspace)
{
    ql_file_info info;
    info.type = format::type_executable;
    put_be32(info.type_info, dataspace);
    return info;
}

const bytes host = data_of(4000, 99);

// Small host files folder/fNN, NN from `first` to `last`.
std::vector<std::pair<std::string, bytes>> numbered_host_files(const std::string& folder, int first, int last)
{
    std::vector<std::pair<std::string, bytes>> files;
    for (int i = first; i <= last; ++i) {
        const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
        files.emplace_back(folder + "/f" + number,
                           data_of(static_cast<std::size_t>(40 * i), static_cast<std::uint32_t>(i)));
    }
    return files;
}

std::vector<change_case> change_cases()
{
    const auto files = [](int n) { return [n] { return qltest::with_files(n).bytes(); }; };
    return {
        // Imports into the root.
        {"DdImport", files(3), dskport({"a:", "-w", "host"}), 0, {{"host", host}}},
        {"DdImportWithANewDirectoryBlock",
         [] { return qltest::with_full_directory_block().bytes(); },
         dskport({"a:", "-w", "host"}),
         0,
         {{"host", host}}},
        {"DdImportIntoAReusedSlot",
         [] {
             qltest::ql_image image = qltest::with_files(3);
             image.remove_file(2);
             return image.bytes();
         },
         dskport({"a:", "-w", "host"}),
         0,
         {{"host", host}}},
        // Block 138's map entry straddles the first two map sectors, 309's
        // the second and third, its file number split.
        {"DdImportAcrossTheHeaderSector",
         [] { return taken_up_to(qltest::with_files(3), 136); },
         dskport({"a:", "-w", "host"}),
         0,
         {{"host", host}}},
        // The new file 4 takes blocks 308 to 310. A map entry half written
        // the wrong way round would name file 15, which is there.
        {"DdImportAcrossAMapSector",
         [] {
             qltest::ql_image image = qltest::with_files(15);
             image.remove_file(4);
             return taken_up_to(image, 307);
         },
         dskport({"a:", "-w", "host"}),
         0,
         {{"host", host}}},
        // The import that an older order left as "blocks 0-6 are missing".
        {"QlWrittenDiskImport", qlos, dskport({"a:", "-w", "new_bin"}), 0, {{"new_bin", data_of(100000, 7)}}},
        {"HdImport", [] { return hd_files().bytes(); }, dskport({"a:", "-w", "host"}), 0, {{"host", host}}},
        // Blocks 478 to 480: the last entries of the first map block and the
        // first of the second.
        {"HdImportAcrossTheMapBlocks",
         [] { return taken_up_to(hd_files(), 477); },
         dskport({"a:", "-w", "host"}),
         0,
         {{"host", host}}},
        {"HdQlWrittenDiskImport", qlos_hd, dskport({"a:", "-w", "new_bin"}), 0, {{"new_bin", data_of(100000, 7)}}},
        {"LevelTwoRootImport", l2, dskport({"a:", "-w", "host"}), 0, {{"host", host}}},
        // Imports into subdirectories.
        {"LevelTwoSubdirectoryImport", l2, dskport({"a:", "-w", "docs_new"}), 0, {{"docs_new", host}}, "docs_then"},
        {"LevelTwoNestedSubdirectoryImport",
         l2,
         dskport({"a:", "-w", "games_arcade_new"}),
         0,
         {{"games_arcade_new", host}},
         "games_arcade_then"},
        {"LevelTwoSubdirectoryImportIntoAVacantSlot",
         [] {
             memory_drive unit = memory_floppy(l2());
             EXPECT_EQ(run_on_drive({"a:", "-r2097"}, unit).code, 0);
             return unit.image();
         },
         dskport({"a:", "-w", "docs_new"}),
         0,
         {{"docs_new", host}},
         "docs_then"},
        // Blocks 137 to 139, across the first two map sectors.
        {"LevelTwoSubdirectoryImportAcrossTheHeaderSector",
         [] { return taken_up_to(qltest::ql_image::from_bytes(l2()), 136); },
         dskport({"a:", "-w", "docs_new"}),
         0,
         {{"docs_new", host}},
         "docs_then"},
        // docs full: its growth takes a new block, which the map gives it
        // before its length in the root covers it.
        {"LevelTwoSubdirectoryGrows",
         l2_docs_full,
         dskport({"a:", "-w", "docs_grow"}),
         0,
         {{"docs_grow", host}},
         "docs_then"},
        // Removals.
        {"DdRemoval", files(3), dskport({"a:", "-r2"})},
        {"DdRemovalAcrossTheHeaderSector",
         [] {
             qltest::ql_image image = qltest::with_files(3);
             image.add_file_at_blocks("f4", data_of(3000, 4), {137, 138});
             return image.bytes();
         },
         dskport({"a:", "-r4"})},
        {"DdRemovalAcrossAMapSector",
         [] {
             qltest::ql_image image;
             for (int i = 1; i <= 15; ++i) {
                 if (i == 4)
                     image.add_file_at_blocks("f4", data_of(3000, 4), {309, 310});
                 else
                     image.add_file("f" + std::to_string(i), qltest::numbered_file_data(i));
             }
             return image.bytes();
         },
         dskport({"a:", "-r4"})},
        {"HdRemovalAcrossTheMapBlocks",
         [] {
             qltest::ql_image image = hd_files();
             image.add_file_at_blocks("f4", data_of(4000, 4), {479, 480, 481});
             return image.bytes();
         },
         dskport({"a:", "-r4"})},
        {"LevelTwoRootRemoval", l2, dskport({"a:", "-r5"})},
        {"LevelTwoSubdirectoryRemoval", l2, dskport({"a:", "-r2069"}), 0, {}, "games_arcade_then"},
        // docs_big in blocks 137 to 139: file 2185.
        {"LevelTwoSubdirectoryRemovalAcrossTheHeaderSector",
         [] { return with_imports(taken_up_to(qltest::ql_image::from_bytes(l2()), 136), {"docs_big"}, 4000); },
         dskport({"a:", "-r2185"}),
         0,
         {},
         "docs_then"},
        // The check's repairs.
        {"RepairOfMapEntriesSplitBySectors",
         [] {
             return with_orphan(qltest::with_files(2), 2080, {138, 200, 309, 400});
         },
         repair(), check_repaired},
        {"RepairOnAHighDensityDisk",
         [] {
             return with_orphan(hd_files(), 2086, {650, 821});
         },
         repair(), check_repaired},
        {"RepairWithoutBlock0",
         [] {
             qltest::ql_image image = qltest::with_files(2);
             image.set_map_entry(20, 3, 1);
             image.set_map_entry(21, 3, 2);
             image.recount_free();
             return image.bytes();
         },
         repair(), check_repaired},
        {"RepairOfAnEntryWithBlocksMissing",
         [] {
             qltest::ql_image image = qltest::with_files(6);
             image.set_map_bytes(image.blocks_of(6).at(0), 0xFD, 0xF0, 0x00);
             image.recount_free();
             return image.bytes();
         },
         repair(), check_repaired},
        {"RepairOfASubdirectoryPastItsBlocks",
         [] {
             qltest::ql_image image = qltest::ql_image::from_bytes(l2_docs_full());
             const bytes length{0, 0, 0x06, 0x40};
             image.set_dir_bytes(3 * qltest::entry_size, length);
             return image.bytes();
         },
         repair(),
         check_repaired,
         {},
         "docs_then"},
        // f2 imported again as F2, into slot 13 in the directory's second
        // sector: the repair renames it F2_2.
        {"RepairOfTwoEntriesOfOneName", [] { return with_imports(qltest::with_files(12).bytes(), {"F2"}); }, repair(),
         check_repaired},
        // docs_a_txt and docs_A_TXT in docs, and three of one name in the root.
        {"RepairOfNamesSharedInTheRootAndASubdirectory",
         [] {
             return with_imports(l2(), {"docs_A_TXT", "NOTES_TXT", "notes_TXT"});
         },
         repair(),
         check_repaired,
         {},
         "docs_then"},
        // Every change through the mount's model.
        {"MountStore", l2, on_mount([](mounted_volume& m) { return m.store("/new_txt", host, std::nullopt, 5); })},
        {"MountStoreIntoASubdirectory",
         l2,
         on_mount([](mounted_volume& m) { return m.store("/docs/new_txt", host, std::nullopt, 5); }),
         0,
         {},
         "docs_then"},
        {"MountStoreThatGrowsASubdirectory",
         l2_docs_full,
         on_mount([](mounted_volume& m) { return m.store("/docs/grow", host, std::nullopt, 5); }),
         0,
         {},
         "docs_then"},
        {"MountOverwrite", l2,
         on_mount([](mounted_volume& m) { return m.store("/games/chess_exe", host, std::nullopt, 5); })},
        {"MountOverwriteOnAHighDensityDisk", [] { return hd_files().bytes(); },
         on_mount([](mounted_volume& m) { return m.store("/f2", host, std::nullopt, 5); })},
        {"MountMakeDirectory", l2, on_mount([](mounted_volume& m) { return m.make_directory("/newdir"); })},
        {"MountRemoveDirectory",
         [] { return with_mount_change(l2(), [](mounted_volume& m) { return m.make_directory("/empty"); }); },
         on_mount([](mounted_volume& m) { return m.remove_directory("/empty"); })},
        {"MountRemove", l2, on_mount([](mounted_volume& m) { return m.remove("/docs/a_txt"); }), 0, {}, "docs_then"},
        // readme_txt and notes_txt are in one directory sector, f2 and f10 in two.
        {"MountRenameOverAFileInOneSector", l2,
         on_mount([](mounted_volume& m) { return m.rename("/readme_txt", "/notes_txt"); })},
        {"MountRenameOverAFileInAnotherSector", files(12),
         on_mount([](mounted_volume& m) { return m.rename("/f2", "/f10"); })},
        {"MountRenameOverAFileInASubdirectory",
         l2,
         on_mount([](mounted_volume& m) { return m.rename("/docs/a_txt", "/docs/c_txt"); }),
         0,
         {},
         "docs_then"},
        {"MountRename", files(3), on_mount([](mounted_volume& m) { return m.rename("/f2", "/g2"); })},
        {"MountSetInfo", files(3), on_mount([](mounted_volume& m) { return m.set_info("/f2", executable(4096)); })},
        {"MountSetInfoInASubdirectory", l2,
         on_mount([](mounted_volume& m) { return m.set_info("/docs/a_txt", executable(4096)); })},
        {"MountSetUpdateDate", l2, on_mount([](mounted_volume& m) { return m.set_update_date("/games", 77); })},
        // Plain data renamed over a program takes its header, in the entry
        // and in the header copy of its block 0.
        {"MountRenameOfPlainDataOverAProgram",
         [] {
             return with_mount_change(l2(), [](mounted_volume& m) {
                 return m.store("/prog_exe", host, executable(4096), 5) + m.store("/plain_txt", host, std::nullopt, 5);
             });
         },
         on_mount([](mounted_volume& m) { return m.rename("/plain_txt", "/prog_exe"); })},
        // The disk that SMSQ/E wrote, with number 18 owning a block but no
        // entry: the mount writes past it.
        {"MountStoreOnADiskWithALeftover", qlos_with_leftover,
         on_mount([](mounted_volume& m) { return m.store("/new_txt", host, std::nullopt, 5); })},
        // A copy writes all its data, then the directories and the map once.
        {"CopyOfAFolder",
         l2,
         copy_onto_disk("folder/"),
         copy_all_done,
         {{"folder/one", data_of(2000, 1)},
          {"folder/two", data_of(5000, 2)},
          {"folder/sub/three", data_of(300, 3)},
          {"folder/docs/four", data_of(700, 4)}},
         "sub_then"},
        // Ctrl-C after two files and a folder: the files copied, in one write-back.
        {"CopyStoppedAfterAFolder",
         l2,
         copy_onto_disk("folder/", false, 3),
         copy_some_not_copied,
         {{"folder/one", data_of(2000, 1)},
          {"folder/sub/three", data_of(300, 3)},
          {"folder/two", data_of(5000, 2)},
          {"folder/zz", data_of(700, 4)}},
         "sub_then"},
        // 60 files into a blank disk's root, through one opened volume: the
        // directory grows by two blocks past what its opening held.
        {"CopyOfSixtyFilesIntoTheRoot", [] { return qltest::ql_image().bytes(); }, copy_onto_disk("sixty/"),
         copy_all_done, numbered_host_files("sixty", 1, 60)},
        // -o: every new file on the disk, then the old ones removed in one
        // write-back; in the root and in subdirectories.
        {"CopyReplacingManyFiles",
         [] {
             qltest::ql_image image;
             for (int i = 1; i <= 12; ++i)
                 image.add_file("f" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                                qltest::numbered_file_data(i));
             return image.bytes();
         },
         copy_onto_disk("new/", true), copy_all_done, numbered_host_files("new", 2, 11)},
        {"CopyReplacingFilesOfTheLevel2Disk",
         l2,
         copy_onto_disk("over/", true),
         copy_all_done,
         {{"over/readme_txt", data_of(2000, 1)},
          {"over/docs/a_txt", data_of(5000, 2)},
          {"over/docs/c_txt", data_of(300, 3)},
          {"over/games/chess_exe", data_of(700, 4)}}},
    };
}

class EveryStop : public testing::TestWithParam<change_case> {
protected:
    void SetUp() override
    {
        const change_case& c = GetParam();
        qltest::write_file(dir_ / c.then, then_data);
        for (const auto& [name, data] : c.host_files) {
            const fs::path path = dir_ / name;
            fs::create_directories(path.parent_path());
            qltest::write_file(path, data);
        }
        before_ = c.disk();
        memory_drive unit = memory_floppy(before_);
        write_recorder recorder(unit);
        ASSERT_EQ(c.run(recorder), c.done);
        steps_ = recorder.steps();
        finished_ = unit.image();
        ASSERT_FALSE(steps_.empty());
        for (const write_step& s : steps_) writes_ += s.size();
    }

    qltest::temp_dir dir_;
    qltest::in_directory here_{dir_.path()};
    bytes before_;
    bytes finished_;
    std::vector<write_step> steps_;
    std::uint64_t writes_ = 0;
};

TEST_P(EveryStop, AtAnySectorWriteHeals)
{
    const change_case& c = GetParam();
    const heal_rules rules(before_, finished_, GetParam().then);
    for (std::uint64_t k = 0; k <= writes_; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes_) + " writes");
        memory_faults stop;
        stop.stop_after_writes = k;
        memory_drive unit = memory_floppy(before_, stop);
        try {
            c.run(unit);
        } catch (const drive_stopped&) {}
        if (k == writes_) {
            EXPECT_TRUE(unit.image() == finished_) << "the same run wrote another disk";
        }
        rules.verify(unit.image());
        if (testing::Test::HasFailure()) return;
    }
}

// The key of a state of a step: the writes done, in order where two of them
// write one sector, else as a set.
std::vector<std::size_t> state_key(const write_step& step, std::vector<std::size_t> done)
{
    std::set<std::tuple<int, int, int>> sectors;
    for (const std::size_t i : done)
        if (!sectors.insert({step[i].where.head, step[i].where.cylinder, step[i].where.sector}).second) return done;
    std::sort(done.begin(), done.end());
    return done;
}

TEST_P(EveryStop, WithTheWritesOfAStepInAnyOrderHeals)
{
    const heal_rules rules(before_, finished_, GetParam().then);
    // Steps of up to this many writes are tried in every order; longer ones
    // in random orders and subsets.
    constexpr std::size_t every_order_up_to = 6;
    constexpr int random_orders = 200;
    const std::uint32_t seed = 0x0DE5u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    bytes base = before_;
    for (std::size_t j = 0; j < steps_.size(); ++j) {
        const write_step& step = steps_[j];
        SCOPED_TRACE("step " + std::to_string(j + 1) + " of " + std::to_string(steps_.size()) + ", " +
                     std::to_string(step.size()) + " writes");
        std::set<std::vector<std::size_t>> seen;
        const auto try_order = [&](const std::vector<std::size_t>& order, std::size_t count) {
            const std::vector<std::size_t> done(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count));
            if (!seen.insert(state_key(step, done)).second) return;
            bytes image = base;
            std::string trace;
            for (const std::size_t i : done) {
                apply(image, step[i]);
                trace += " " + std::to_string(i);
            }
            SCOPED_TRACE("writes done:" + trace);
            rules.verify(image);
        };
        std::vector<std::size_t> order(step.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (step.size() <= every_order_up_to) {
            do {
                for (std::size_t count = 1; count < step.size(); ++count) try_order(order, count);
            } while (std::next_permutation(order.begin(), order.end()) && !testing::Test::HasFailure());
        } else {
            std::uint32_t state = seed + static_cast<std::uint32_t>(j);
            const auto next = [&] {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                return state;
            };
            for (int r = 0; r < random_orders && !testing::Test::HasFailure(); ++r) {
                for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[next() % (i + 1)]);
                try_order(order, 1 + next() % (step.size() - 1));
            }
        }
        if (testing::Test::HasFailure()) return;
        for (const sector_write& w : step) apply(base, w);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, EveryStop, testing::ValuesIn(change_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace dskport
