#include "runs.hpp"

#include "check/check.hpp"
#include "check/find.hpp"
#include "cli/exit_codes.hpp"
#include "cli/options.hpp"
#include "cli/run.hpp"
#include "cli/runner.hpp"
#include "console/console.hpp"
#include "drive/lent_drive.hpp"
#include "drive/masked_drive.hpp"
#include "drive/memory_drive.hpp"
#include "floppy/block_io.hpp"
#include "floppy/format.hpp"
#include "floppy/import.hpp"
#include "floppy/layouts.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "mount/mounted_volume.hpp"
#include "qlfs/bytes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

namespace dskport::fuzzing {
namespace {

// Two and a bit blocks of data: the import walks the map for three free blocks.
constexpr std::size_t host_file_bytes = 3100;
// File numbers looked at past the directory's last entry.
constexpr int past_the_end = 4;
constexpr int all_numbers_up_to = 64;
// The name of file 2 of the disk written by the QL that seeds the corpus.
constexpr const char* lookup_name = "size_1_bin";

std::string host_file_path; // removed at exit

void remove_host_file()
{
    std::error_code ignored;
    if (!host_file_path.empty()) std::filesystem::remove(host_file_path, ignored);
}

// A console whose output is kept from the fuzzer's own: the runs are judged by
// what they do, not by what they print.
struct quiet_console {
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
};

class runner {
public:
    // Runs `opts` on `unit`; true when the run order ended without a fatal condition.
    bool run(const run_options& opts, drive& unit)
    {
        quiet_.out.str({});
        quiet_.err.str({});
        try {
            execute(opts, unit, quiet_.con);
            return true;
        } catch (const failure&) {
            return false;
        }
    }

private:
    quiet_console quiet_;
};

[[noreturn]] void check_broke(const char* what)
{
    std::fprintf(stderr, "dskport-check broke its promise: %s\n", what);
    std::abort();
}

// The check of the disk on `unit`, its output discarded; the exit code.
int check_on(drive& unit, bool repair)
{
    quiet_console quiet;
    const console& con = quiet.con;
    return run_guarded(con, check_exit_code, [&] { return check_disk(unit, repair, con); });
}

// Why dskport would not write the disk's subdirectories, or nothing when the
// disk does not open.
std::optional<std::string> subdirectory_problem(drive& unit)
{
    quiet_console quiet;
    try {
        volume vol(unit, 0, quiet.con);
        open_volume(vol);
        return tree_problem(vol);
    } catch (const failure&) {
        return std::nullopt;
    }
}

// A file that the check found sound: no line that it printed names its number,
// and it is not the later of two entries of one name, which the repair renames.
struct sound_file {
    std::uint16_t number = 0;
    std::string name;
    std::vector<std::uint8_t> data;
};

// Each file of the tree that the check's lines do not name, with its bytes as
// dskport reads them (one that cannot be read is left out), up to a bound that
// keeps an input quick. Directories are not among them: a repair clears entries
// inside them, and a file reached through one is compared itself.
constexpr std::size_t sound_files_compared = 64;

std::vector<sound_file> sound_files(drive& unit)
{
    quiet_console quiet;
    volume vol(unit, 0, quiet.con);
    try {
        open_volume(vol);
    } catch (const failure&) {
        return {};
    }
    std::vector<bool> named(format::file_numbers, false);
    for (const problem& p : find_problems(vol)) {
        for (const problem_value& v : p.values) {
            if (v.name != "number") continue;
            const long n = std::strtol(v.text.c_str(), nullptr, 10);
            if (n >= 0 && static_cast<std::size_t>(n) < named.size()) named[static_cast<std::size_t>(n)] = true;
        }
        // The later entries of a name that several share are renamed: the
        // repair changes them.
        if (p.code == problem_code::name_shared)
            for (std::size_t k = 1; k < p.entries.size(); ++k) named[p.entries[k].number] = true;
    }
    std::vector<sound_file> files;
    for (const tree_entry& e : vol.tree.entries) {
        if (files.size() == sound_files_compared) break;
        if (named[e.number] || entry_type(entry_of(vol.tree, e)) == format::type_directory) continue;
        memory_sink sink;
        try {
            extract_entry(vol, e, sink);
        } catch (const failure&) {
            continue;
        }
        files.push_back(sound_file{.number = e.number, .name = as_string(name_of(vol.tree, e)), .data = sink.take()});
    }
    return files;
}

// Every sound file is still there after the repair, under its number and name,
// with its bytes.
void expect_sound_files(drive& repaired, const std::vector<sound_file>& files)
{
    if (files.empty()) return;
    quiet_console quiet;
    volume vol(repaired, 0, quiet.con);
    try {
        open_volume(vol);
    } catch (const failure&) {
        check_broke("a repaired disk does not open");
    }
    for (const sound_file& f : files) {
        const auto found = std::find_if(vol.tree.entries.begin(), vol.tree.entries.end(), [&](const tree_entry& e) {
            return e.number == f.number && as_text(name_of(vol.tree, e)) == f.name;
        });
        if (found == vol.tree.entries.end()) check_broke("a file that the check found sound is gone after the repair");
        memory_sink sink;
        try {
            extract_entry(vol, *found, sink);
        } catch (const failure&) {
            check_broke("a file that the check found sound cannot be read after the repair");
        }
        if (sink.take() != f.data) check_broke("a repair changed the bytes of a file that the check found sound");
    }
}

// Notes each sector that the run on it writes, those of a run one by one; a
// write past the backing lands nowhere, and is not noted.
class write_recorder final : public lent_drive {
public:
    using lent_drive::lent_drive;
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (s < layout().sectors) written_.push_back(s);
        return lent_.write_sector(s, from);
    }
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        return write_run_by_sectors(first, count, from);
    }
    const std::vector<sector_index>& written() const { return written_; }

private:
    std::vector<sector_index> written_;
};

// Every sector that a repair writes is read back as one logical sector of the
// disk, as its sector table places them: a table under which two logical
// sectors share a physical one would have the write land on a second block,
// perhaps a file's that no line named.
void expect_no_shared_sector_written(const std::vector<std::uint8_t>& image, const std::vector<sector_index>& written)
{
    if (written.empty()) return;
    memory_drive unit = memory_floppy(image);
    quiet_console quiet;
    volume vol(unit, 0, quiet.con);
    try {
        open_disk(vol);
    } catch (const failure&) {
        check_broke("a disk that does not open was repaired");
    }
    std::map<sector_index, int> readers;
    for (const sector_address& a : vol.sector_table)
        if (const auto s = index_on_tracks(unit, {.head = a.side, .cylinder = a.cylinder, .sector = a.sector + 1}))
            ++readers[*s];
    for (const sector_index w : written)
        if (readers[w] != 1)
            check_broke("a repair wrote a sector that the sector table gives to more than one logical sector, or none");
}

// The check reads without writing; it finds a problem wherever dskport would
// refuse the subdirectories. A repair that says it healed everything leaves a
// disk that a second check finds clean, and one that found nothing writes
// nothing; a repair changes no byte of a file that the check found sound, and
// writes no sector that two logical sectors share; a repair after a repair
// heals nothing more.
void run_checks(const std::vector<std::uint8_t>& image, memory_drive& reader)
{
    const std::uint64_t writes = reader.writes();
    const int found = check_on(reader, false);
    if (reader.writes() != writes) check_broke("a check without -f wrote to the disk");
    if (found == check_clean) {
        const auto problem = subdirectory_problem(reader);
        if (problem && !problem->empty()) check_broke("a clean disk whose subdirectories dskport refuses");
    }

    memory_drive repaired = memory_floppy(image);
    const std::vector<sound_file> sound =
        found == check_problems_left ? sound_files(repaired) : std::vector<sound_file>{};
    write_recorder recorded(repaired);
    const int code = check_on(recorded, true);
    expect_no_shared_sector_written(image, recorded.written());
    // A repair may fail where the check did not: at a block that it alone reads or writes.
    if (code == check_failed) return;
    expect_sound_files(repaired, sound);
    if (code != found && !(found == check_problems_left && code == check_repaired))
        check_broke("the repair found other problems than the check");
    if (code == check_clean && repaired.writes() != 0) check_broke("a clean disk written");
    memory_drive again = memory_floppy(repaired.image());
    const int second = check_on(again, true);
    if (code == check_repaired && second != check_clean) check_broke("a repaired disk is not clean");
    if (second == check_repaired) check_broke("a second repair healed more");
}

// The sectors of an image that a rescue's mapfile would not mark read, as
// the fuzzer makes them: those whose first byte is '?'.
bool read_by_the_rescue(const std::vector<std::uint8_t>& image, std::size_t s)
{
    return s * sector_bytes >= image.size() || image[s * sector_bytes] != '?';
}

// dskport-check -m, with and without -f: without -f it writes nothing, and
// with -f nothing either on a disk that has a directory block it could not
// read (nothing is repaired around its unknown entries).
void run_checks_with_mapfile(const std::vector<std::uint8_t>& image)
{
    const std::optional<image_geometry> geometry = geometry_for_size(image.size());
    if (!geometry) return;
    const auto readable = [&](std::size_t s) { return read_by_the_rescue(image, s); };
    auto check = [&](drive& unit, bool repair) {
        quiet_console quiet;
        const console& con = quiet.con;
        return run_guarded(con, check_exit_code, [&] {
            // Every sector not read counts as never tried.
            const auto untried = [&](std::size_t s) { return !readable(s); };
            return check_damaged_disk(unit, *geometry, readable, untried, repair, {}, con);
        });
    };
    memory_drive reader = memory_floppy(image);
    static_cast<void>(check(reader, false));
    if (reader.writes() != 0) check_broke("a check of a rescued image without -f wrote to the disk");

    bool unread_directory = false;
    {
        masked_drive view(reader, readable);
        quiet_console quiet;
        volume vol(view, 0, quiet.con);
        try {
            // As the check of a rescued image loads it: past the root's blocks too.
            open_volume(vol, {}, unreadable_directories::go_on);
            unread_directory = !vol.tree.unread.empty();
        } catch (const failure&) {}
    }
    memory_drive repaired = memory_floppy(image);
    static_cast<void>(check(repaired, true));
    if (unread_directory && repaired.writes() != 0)
        check_broke("a repair of a rescued image wrote to a disk with a directory block it could not read");
}

// The directory's length as the opening takes it: from the first physical sector.
int directory_entries(const std::vector<std::uint8_t>& image)
{
    auto word = [&](std::size_t at) { return static_cast<unsigned>(image[at] << 8 | image[at + 1]); };
    const unsigned length = (word(format::dir_end_sectors) * 512u + word(format::dir_end_bytes)) & 0xFFFFu;
    return static_cast<int>(length / format::entry_bytes);
}

} // namespace

std::string make_host_file()
{
    if (!host_file_path.empty()) return host_file_path;
    std::vector<std::uint8_t> data(host_file_bytes);
    std::uint32_t x = 2463534242u;
    for (std::uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    // The path is the QL name too: in the temporary directory when that is short
    // enough, else in the current one.
    const std::string name = "dskport-fuzz-" + std::to_string(std::random_device{}() % 1000000000u);
    std::filesystem::path path = std::filesystem::temp_directory_path() / name;
    if (path.string().size() > format::max_name_bytes) path = name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
        std::abort();
    }
    host_file_path = path.string();
    std::atexit(remove_host_file);
    return host_file_path;
}

void run_check(std::span<const std::uint8_t> input)
{
    const bool high_density = input.size() > 3 && input[3] == 'B';
    std::vector<std::uint8_t> image(high_density ? hd_image_bytes : image_bytes, 0);
    std::copy_n(input.begin(), std::min(input.size(), image.size()), image.begin());
    memory_drive reader = memory_floppy(image);
    run_checks(image, reader);
    run_checks_with_mapfile(image);
}

namespace {

// The name of a directory of the root on the level-2 disk that seeds the corpus:
// an import of this host file goes into it.
constexpr const char* subdirectory_host_file = "games_dskport_fuzz";
constexpr std::size_t subdirectory_numbers = 16;

std::string subdirectory_host_path; // removed at exit

void remove_subdirectory_host_file()
{
    std::error_code ignored;
    if (!subdirectory_host_path.empty()) std::filesystem::remove(subdirectory_host_path, ignored);
}

// An import of the host file onto a copy of the image, the copy then opened
// again for the map, the listing and the file by name.
void import_and_read_back(const std::vector<std::uint8_t>& image, const std::string& host_file, runner& r)
{
    memory_drive imported = memory_floppy(image);
    run_options import;
    import.import = true;
    import.import_name = host_file;
    r.run(import, imported);
    memory_drive after_import = memory_floppy(imported.image());
    run_options readback;
    readback.show_map = readback.list_dir = true;
    readback.file_name = host_file;
    r.run(readback, after_import);
}

// The file numbers of the first entries inside subdirectories.
std::vector<std::int16_t> subdirectory_entries(drive& unit)
{
    quiet_console quiet;
    std::vector<std::int16_t> numbers;
    try {
        volume vol(unit, 0, quiet.con);
        open_volume(vol);
        for (const tree_entry& e : vol.tree.entries)
            if (e.directory != root_directory && numbers.size() < subdirectory_numbers)
                numbers.push_back(static_cast<std::int16_t>(e.number));
    } catch (const failure&) {}
    return numbers;
}

// Extraction and removal of files inside subdirectories, and an import into
// one, each disk then opened again.
void run_subdirectories(const std::vector<std::uint8_t>& image, runner& r)
{
    memory_drive reader = memory_floppy(image);
    const std::vector<std::int16_t> numbers = subdirectory_entries(reader);
    for (const std::int16_t n : numbers) {
        run_options extraction;
        extraction.extract_number = n;
        extraction.extract_header = true;
        r.run(extraction, reader);
    }
    run_options listing;
    listing.show_map = listing.list_dir = true;
    if (!numbers.empty()) {
        memory_drive removed = memory_floppy(image);
        run_options removal;
        removal.remove_number = numbers.front();
        r.run(removal, removed);
        memory_drive after_removal = memory_floppy(removed.image());
        r.run(listing, after_removal);
    }
    if (subdirectory_host_path.empty()) {
        std::ofstream file(subdirectory_host_file, std::ios::binary | std::ios::trunc);
        file << std::string(2000, 'q');
        if (!file.flush()) return;
        subdirectory_host_path = subdirectory_host_file;
        std::atexit(remove_subdirectory_host_file);
    }
    import_and_read_back(image, subdirectory_host_file, r);
}

[[noreturn]] void mount_broke(const char* what)
{
    std::fprintf(stderr, "the mount's model broke its promise: %s\n", what);
    std::abort();
}

// Paths of the tree as the mount shows it: folders, and up to 64 files.
struct mount_paths {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

void walk_mount(const mounted_volume& model, const std::string& path, int depth, mount_paths& into)
{
    std::vector<mount_listing_entry> entries;
    if (depth > 40 || model.list(path, entries) != 0) return;
    for (const mount_listing_entry& e : entries) {
        const std::string child = (path == "/" ? "" : path) + "/" + e.host_name;
        if (!unescape_host_name(e.host_name)) mount_broke("a name shown that does not unescape");
        if (e.node.is_directory) {
            into.folders.push_back(child);
            walk_mount(model, child, depth + 1, into);
        } else if (into.files.size() < static_cast<std::size_t>(all_numbers_up_to)) {
            into.files.push_back(child);
        }
    }
}

// An errno that the model decides before it writes: the disk must be untouched.
bool decided_before_writing(int result)
{
    return result == -ENOSPC || result == -ENAMETOOLONG || result == -EEXIST || result == -EINVAL ||
           result == -ENOENT || result == -ENOTDIR || result == -EISDIR || result == -ENOTEMPTY || result == -EXDEV;
}

// The mount's model on the disk: the whole tree walked and every file read, then
// each kind of change on a copy, each followed by the tree walked again.
void run_mount(const std::vector<std::uint8_t>& image)
{
    quiet_console quiet;
    memory_drive unit = memory_floppy(image);
    try {
        mounted_volume model(unit, true, quiet.con);
        mount_paths paths;
        walk_mount(model, "/", 0, paths);
        std::vector<std::uint8_t> data;
        for (const std::string& file : paths.files) (void)model.read(file, data);

        const std::vector<std::uint8_t> new_data(host_file_bytes, 0x51);
        const std::string file = paths.files.empty() ? "/fuzz_none" : paths.files.front();
        const std::string folder = paths.folders.empty() ? "/fuzz_none" : paths.folders.front();
        const std::string in_folder = file.substr(0, file.rfind('/') + 1);
        ql_file_info info;
        info.type = 1;
        info.type_info = {0, 0, 0x10, 0, 1, 2, 3, 4};
        const std::function<int()> changes[] = {
            [&] { return model.store("/fuzz_new", new_data, std::nullopt, 1); },
            [&] { return model.store(file, std::span(new_data).first(100), std::nullopt, 2); },
            [&] { return model.set_info(file, info); },
            [&] { return model.set_update_date(file, 3); },
            [&] { return model.rename(file, in_folder + "fuzz_renamed"); },
            [&] { return model.remove(in_folder + "fuzz_renamed"); },
            [&] { return model.make_directory("/fuzz_dir"); },
            [&] { return model.store("/fuzz_dir/f", new_data, info, 4); },
            [&] { return model.remove_directory("/fuzz_dir"); },
            [&] { return model.store(folder + "/fuzz_in", new_data, std::nullopt, 5); },
            [&] { return model.remove_directory(folder); },
        };
        for (const auto& change : changes) {
            const std::vector<std::uint8_t> before = unit.image();
            const int result = change();
            if (decided_before_writing(result) && unit.image() != before) mount_broke("a refused change wrote");
            mount_paths after;
            walk_mount(model, "/", 0, after);
        }
    } catch (const failure&) {
        // The disk does not open: the mount refuses it.
    }
}

// The map index after each kind of change that is made to the map in memory
// (a removal's, an import's, the check's repair) must be one made anew from the
// changed map, whether the change ran to its end or stopped at a failure: a
// stale index would hand out blocks that are no longer the file's.
void run_index_in_step(const std::vector<std::uint8_t>& image, const std::string& host_file)
{
    const auto after = [&](const char* what, const std::function<void(volume&)>& change) {
        memory_drive unit = memory_floppy(image);
        quiet_console quiet;
        volume vol(unit, 0, quiet.con);
        try {
            open_volume(vol);
        } catch (const failure&) {
            return;
        }
        // Made before the change, which must keep it in step.
        static_cast<void>(vol.index());
        try {
            change(vol);
        } catch (const failure&) {}
        if (!(vol.index() == map_index(vol.map, vol.geometry.sectors_per_block))) {
            std::fprintf(stderr, "the map index fell out of step after %s\n", what);
            std::abort();
        }
    };
    after("a removal", [](volume& vol) { remove_file(vol, 1); });
    after("an import", [&](volume& vol) { import_file(vol, host_file); });
    after("a repair", [](volume& vol) { static_cast<void>(check_volume(vol, true)); });
}

} // namespace

void run_disk(std::span<const std::uint8_t> input, const std::string& host_file, std::size_t image_size)
{
    std::vector<std::uint8_t> image(image_size, 0);
    std::copy_n(input.begin(), std::min(input.size(), image.size()), image.begin());
    runner r;

    // Reading runs do not change the disk: one drive serves them all.
    memory_drive reader = memory_floppy(image);
    run_options every_report;
    every_report.show_table = every_report.show_map = every_report.show_info = every_report.list_dir = true;
    every_report.long_list = true;
    r.run(every_report, reader);
    // A disk that the opening or the map scan refuses is refused by every run alike.
    if (!r.run(run_options{}, reader)) return;

    run_options short_listing;
    short_listing.list_dir = short_listing.short_dir = true;
    r.run(short_listing, reader);

    // Every number of a directory of up to `all_numbers_up_to` entries; of a longer
    // one (each run opens the disk again) the first ones and those around its end.
    const int end = directory_entries(image);
    const auto extract = [&](int n) {
        if (n == 0) return; // -n0 asks for nothing
        run_options extraction;
        extraction.extract_number = static_cast<std::int16_t>(n);
        r.run(extraction, reader);
    };
    for (int n = -2; n <= std::min(end, all_numbers_up_to) + past_the_end; ++n) extract(n);
    for (int n = std::max(end - past_the_end, all_numbers_up_to + past_the_end + 1); n <= end + past_the_end; ++n)
        extract(n);

    run_options lookup;
    lookup.file_name = lookup_name;
    r.run(lookup, reader);

    run_checks(image, reader);

    run_options listing;
    listing.show_map = listing.list_dir = true;

    memory_drive removed = memory_floppy(image);
    run_options removal;
    removal.remove_number = 1;
    r.run(removal, removed);
    memory_drive after_removal = memory_floppy(removed.image());
    r.run(listing, after_removal);

    import_and_read_back(image, host_file, r);
    run_index_in_step(image, host_file);

    run_subdirectories(image, r);

    run_mount(image);
}

namespace {

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "parse_options broke its promise: %s\n", what);
    std::abort();
}

} // namespace

void run_command_line(std::span<const std::uint8_t> input)
{
    const std::string text(input.begin(), input.end());
    std::vector<std::string_view> args{"dskport"};
    for (std::size_t start = 0; start <= text.size() && args.size() < 64;) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    if (input.empty()) args.pop_back(); // no argument at all, not one empty one

    for (const std::string_view arg : args) static_cast<void>(read_number(arg));

    try {
        const run_options opts = parse_options(args);
        if (opts.drive > 1) broken("drive number above 1");
        if (opts.import_name.size() > format::max_name_bytes) broken("import name longer than 36");
        if (opts.short_dir && !opts.list_dir) broken("short listing without listing");
    } catch (const failure& f) {
        if (f.kind != failure_kind::usage || dskport_exit_code(f.kind) != 1)
            broken("usage error with a code other than 1");
        if (f.message.empty()) broken("usage error without a message");
    }
}

} // namespace dskport::fuzzing
