// dskport-format -t win and -t mdv end to end: the container and the
// cartridge image it writes, byte for byte against the media's own
// formatters and opened by their own models with nothing found; SMSQ/E
// reading a new container back; the guard against formatting a volume with
// files, for every type over every medium.

#include "e2e/process.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/cartridges.hpp"
#include "mdv/check.hpp"
#include "mdv/container.hpp"
#include "mdv/volume.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/format_container.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"
#include "qxlwin/sectors.hpp"
#include "qxlwin/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;
namespace q = dskport::qxlwin;
namespace m = dskport::mdv;
using bytes = std::vector<std::uint8_t>;

// Every "@" in the text replaced by the path.
std::string at_path(const std::string& text, const fs::path& path)
{
    std::string out;
    for (const char c : text) out += c == '@' ? path.string() : std::string(1, c);
    return out;
}

std::vector<std::string> with_path(std::vector<std::string> args, const fs::path& path)
{
    args.push_back(path.string());
    return args;
}

// The first byte where two images differ, or -1.
long first_difference(const bytes& a, const bytes& b)
{
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return -1;
}

std::string cartridge_findings(const m::cartridge& unit)
{
    std::string text;
    for (const m::finding& f : m::check_cartridge(unit)) text += m::describe(f) + "\n";
    return text;
}

// A word as four upper-case hexadecimal digits.
std::string formatted_hex(std::uint16_t word)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text;
    for (int shift = 12; shift >= 0; shift -= 4) text += digits[(word >> shift) & 0xF];
    return text;
}

std::span<const std::uint8_t> bytes_of(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct container_case {
    std::string name;
    std::vector<std::string> flags;
    std::string out;             // after the path
    std::uint64_t sectors_asked; // which decide the layout
    std::uint64_t bytes;
    std::string medium; // as the header holds it, without the spaces
    std::uint16_t per_group, groups, map_sectors, root;
};

std::vector<container_case> container_cases()
{
    return {
        // As SMSQ/E formats 40 MiB: the real container that was measured.
        {"FortyMegabytes",
         {"-t", "win", "-s", "40M", "-l", "QL-SD"},
         ": QLWA volume, 81832 of 81920 sectors free\n",
         81920,
         41943040,
         "QL-SD",
         4,
         20480,
         81,
         21},
        {"TwoMegabytesNoLabel",
         {"-twin", "-s2M"},
         ": QLWA volume, 4084 of 4096 sectors free\n",
         4096,
         2097152,
         "",
         4,
         1024,
         5,
         2},
        // 195 sectors: 48 groups of 4, the 3 sectors past them dropped.
        {"BytesRoundedDownToGroups",
         {"-t", "win", "-s", "100000", "-l", "ABCDEFGHIJKLMNOPQRST"},
         ": QLWA volume, 184 of 192 sectors free\n",
         195,
         98304,
         "ABCDEFGHIJKLMNOPQRST",
         4,
         48,
         1,
         1},
        // 262,144 sectors: groups of 5 from here, 4 sectors dropped.
        {"FiveSectorGroups",
         {"-t", "win", "-s", "128m", "-l", "BIG"},
         ": QLWA volume, 261930 of 262140 sectors free\n",
         262144,
         134215680,
         "BIG",
         5,
         52428,
         205,
         41},
        // The map's group and the root's: no room for a file, as SMSQ/E reads it.
        {"Smallest", {"-t", "win", "-s", "4k"}, ": QLWA volume, 0 of 8 sectors free\n", 8, 4096, "", 4, 2, 1, 1},
    };
}

void PrintTo(const container_case& c, std::ostream* os) { *os << c.name; }

class FreshContainer : public testing::TestWithParam<container_case> {};

// The file is the model's formatter's container for its size, over zeros,
// with the update count that the run drew (the random word in its high word);
// the model opens it and its check finds nothing.
TEST_P(FreshContainer, IsTheFormattersContainerAndChecksClean)
{
    const container_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "new.win";
    const run_result made = run_dskport_format(with_path(c.flags, path));
    EXPECT_EQ(made.out, path.string() + c.out);
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.code, 0);

    const bytes written = read_binary(path);
    ASSERT_EQ(written.size(), c.bytes);
    const std::uint32_t update_count = dskport::get_be32(std::span(written).subspan(q::format::update_count));
    EXPECT_EQ(update_count & 0xFFFF, 0U);
    q::memory_sectors expected(bytes(c.bytes, 0));
    const auto layout = q::layout_for(c.sectors_asked);
    ASSERT_TRUE(layout);
    q::apply(q::format_container(*layout, bytes_of(c.medium), update_count), expected);
    EXPECT_EQ(first_difference(written, expected.image()), -1);

    q::memory_sectors device(written);
    const q::container opened = q::open_container(device);
    EXPECT_EQ(text_of(q::medium_name(opened.head)), c.medium);
    EXPECT_EQ(opened.head.sectors_per_group, c.per_group);
    EXPECT_EQ(opened.head.groups, c.groups);
    EXPECT_EQ(opened.head.sectors_per_map, c.map_sectors);
    EXPECT_EQ(opened.head.root_group, c.root);
    EXPECT_EQ(opened.head.free_groups, c.groups - c.root - 1);
    EXPECT_EQ(findings_of(opened), "");
    EXPECT_TRUE(q::tree(opened).empty());
}

// dskport's view of the new container: -m's chains (the map's groups, the
// root after them, every other group free), -i's header, -d's heading.
TEST_P(FreshContainer, ListsInDskport)
{
    const container_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "new.win";
    ASSERT_EQ(run_dskport_format(with_path(c.flags, path)).code, 0);
    const bytes written = read_binary(path);
    const std::uint32_t update_count = dskport::get_be32(std::span(written).subspan(q::format::update_count));

    const auto number = [](std::uint64_t n) { return std::to_string(n); };
    const std::uint32_t free_groups = std::uint32_t{c.groups} - c.root - 1;
    const std::string chains =
        "\nchain\tgroups\n\nmap\t" + (c.root == 1 ? "0" : "0-" + number(c.root - 1)) + "\nroot\t" + number(c.root) +
        "\nfree\t" + (free_groups == 0 ? "none" : number(c.root + 1) + "-" + number(c.groups - 1)) + "\nlost\tnone\n";
    const std::string header =
        "Medium name      : " + c.medium + "\nupdate count     : " + number(update_count) +
        "\nsectors per group: " + number(c.per_group) + "\ngroups           : " + number(c.groups) +
        "\nfree groups      : " + number(free_groups) + "\nmap sectors      : " + number(c.map_sectors) +
        "\nroot directory   : group " + number(c.root) + ", 64 bytes\n";
    const std::string heading = c.medium + std::string(20 - c.medium.size(), ' ') + "\n" +
                                number(std::uint64_t{free_groups} * c.per_group) + "/" +
                                number(std::uint64_t{c.groups} * c.per_group) + " sectors.\n\n";
    const run_result listed = run_dskport({"a:", "-m", "-i", "-d"}, {{"DSKPORT_A", path.string()}});
    EXPECT_EQ(listed.out, chains + header + heading);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FreshContainer, testing::ValuesIn(container_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A file written onto a new container with dskport lists under its file ID
// (the first free group) and reads back by name and by number.
TEST(NewContainer, TakesAFileFromDskport)
{
    const temp_dir dir;
    const fs::path path = dir / "new.win";
    ASSERT_EQ(run_dskport_format({"-t", "win", "-s", "2M", "-l", "WORK", path.string()}).code, 0);
    const std::map<std::string, std::string> env = {{"DSKPORT_A", path.string()}};
    const bytes data = xorshift_bytes(0x57494E31, 3000); // two groups
    write_file(dir / "notes_txt", data);
    const run_result written = run_dskport_in(dir.path(), {"a:", "-w", "notes_txt"}, env);
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(written.code, 0);
    const run_result listed = run_dskport({"a:", "-d"}, env);
    EXPECT_EQ(listed.out,
              "WORK                \n4076/4096 sectors.\n\n  3 : notes_txt" + std::string(43, ' ') + "3000\n");
    EXPECT_EQ(listed.code, 0);
    for (const std::string how : {"notes_txt", "-n3"}) {
        const run_result r = run_dskport({"a:", how}, env);
        EXPECT_EQ(r.out, std::string(data.begin(), data.end())) << how;
        EXPECT_EQ(r.code, 0) << how;
    }
    q::memory_sectors device(read_binary(path));
    EXPECT_EQ(findings_of(q::open_container(device)), "");
}

struct cartridge_case {
    std::string name;
    std::vector<std::string> flags;
    std::string medium; // padded to 10
};

class FreshCartridge : public testing::TestWithParam<cartridge_case> {};

void PrintTo(const cartridge_case& c, std::ostream* os) { *os << c.name; }

// The image is the model's blank cartridge with the random number that the
// run drew: 255 records, every checksum right, the map in sector 0, the
// directory in sector 245 (the highest free one below 254 good sectors - 8)
// with the last-allocated word on it, sector 254 blotted. The check finds
// only the facts of every cartridge that a QL formats: the tape's order, and
// that blot.
TEST_P(FreshCartridge, IsAsTheQlFormatsOneAndChecksClean)
{
    const cartridge_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "new.mdv";
    const run_result made = run_dskport_format(with_path(c.flags, path));
    EXPECT_EQ(made.out, path.string() + ": microdrive cartridge, 252 of 254 sectors free\n");
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.code, 0);

    const bytes written = read_binary(path);
    ASSERT_EQ(written.size(), 174930U);
    const std::uint16_t random = dskport::get_be16(std::span(written).subspan(m::format::medium_random));
    std::string trimmed = c.medium;
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    EXPECT_EQ(first_difference(written, m::blank_cartridge(trimmed, random)), -1);

    m::memory_container backing(written);
    const m::cartridge unit(backing);
    EXPECT_EQ(unit.records().size(), 255U);
    for (const m::stored_record& r : unit.records()) {
        EXPECT_EQ(unit.state(r.sector), m::sector_state::readable) << int{r.sector};
        EXPECT_EQ(r.sector_header.stored, r.sector_header.computed) << int{r.sector};
        EXPECT_EQ(r.record_header_sum.stored, r.record_header_sum.computed) << int{r.sector};
        EXPECT_EQ(r.data.stored, r.data.computed) << int{r.sector};
        EXPECT_EQ(std::string(r.medium.name.begin(), r.medium.name.end()), c.medium);
        EXPECT_EQ(r.medium.random, random);
    }
    const m::cartridge_volume vol(unit);
    EXPECT_EQ(vol.map().entry(0).file, m::format::map_file);
    EXPECT_EQ(vol.map().entry(245).file, m::format::directory_file);
    EXPECT_EQ(vol.map().last_allocated(), 245);
    EXPECT_EQ(vol.map().entry(254).file, m::format::bad_file);
    EXPECT_EQ(vol.directory_problem(), "");
    EXPECT_TRUE(vol.live_files().empty());
    EXPECT_EQ(cartridge_findings(unit), "records in descending sector order, first record sector 0\n"
                                        "sector 254 is mapped bad, but the image has a record of it\n");
}

// dskport's view of the new cartridge: -i's counts and -d's heading; a file
// written with -w takes slot 1, lists, reads back, and leaves the cartridge
// as sound as the format did.
TEST_P(FreshCartridge, ListsAndTakesAFileInDskport)
{
    const cartridge_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "new.mdv";
    ASSERT_EQ(run_dskport_format(with_path(c.flags, path)).code, 0);
    const bytes formatted = read_binary(path);
    const std::uint16_t random = dskport::get_be16(std::span(formatted).subspan(m::format::medium_random));
    const std::map<std::string, std::string> env = {{"DSKPORT_A", path.string()}};
    const run_result listed = run_dskport({"a:", "-i", "-d"}, env);
    EXPECT_EQ(listed.out, "Medium name      : " + c.medium + "\nrandom number    : $" + formatted_hex(random) +
                              "\nfree sectors     : 252\ngood sectors     : 254\nbad sectors      : 1\n"
                              "last sector alloc: 245\n" +
                              c.medium + "\n252/254 sectors.\n\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.code, 0);

    const bytes data = xorshift_bytes(0x4D445631, 1000); // three blocks with its 64-byte header
    write_file(dir / "notes_txt", data);
    const run_result written = run_dskport_in(dir.path(), {"a:", "-w", "notes_txt"}, env);
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(written.code, 0);
    EXPECT_EQ(run_dskport({"a:", "-d"}, env).out,
              c.medium + "\n249/254 sectors.\n\n  1 : notes_txt" + std::string(43, ' ') + "1000\n");
    EXPECT_EQ(run_dskport({"a:", "notes_txt"}, env).out, std::string(data.begin(), data.end()));
    m::memory_container backing(read_binary(path));
    EXPECT_EQ(cartridge_findings(m::cartridge(backing)),
              "records in descending sector order, first record sector 0\n"
              "sector 254 is mapped bad, but the image has a record of it\n");
}

INSTANTIATE_TEST_SUITE_P(Names, FreshCartridge,
                         testing::Values(cartridge_case{"Named", {"-t", "mdv", "-l", "GAMES"}, "GAMES     "},
                                         cartridge_case{"TenLetters", {"-tmdv", "-lTENLETTERS"}, "TENLETTERS"},
                                         cartridge_case{"NoName", {"-t", "mdv"}, "          "}),
                         [](const auto& param_info) { return param_info.param.name; });

// The random word that tells one medium from another is drawn for each:
// four formats do not all give the same.
TEST(RandomWord, EachContainerAndCartridgeDrawsItsOwn)
{
    const temp_dir dir;
    for (const auto& [flags, offset] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
             {{"-t", "win", "-s", "4K"}, q::format::update_count}, {{"-t", "mdv"}, m::format::medium_random}}) {
        std::vector<std::uint16_t> words;
        for (int n = 0; n < 4; ++n) {
            const fs::path path = dir / (flags[1] + std::to_string(n));
            ASSERT_EQ(run_dskport_format(with_path(flags, path)).code, 0);
            const bytes image = read_binary(path);
            words.push_back(dskport::get_be16(std::span(image).subspan(offset)));
        }
        EXPECT_NE(std::count(words.begin(), words.end(), words.front()), 4) << flags[1];
    }
}

run_result read_back(const fs::path& container, const fs::path& out)
{
    return run_process({"/bin/bash", (qlemu_dir() / "readwin.sh").string(), container.string(), out.string()},
                       child_environment({{"WORK", (out.parent_path() / "work").string()}}),
                       process_options{.program = "", .cwd = {}, .timeout = std::chrono::seconds(240)});
}

// SMSQ/E takes each new container as its WIN1_: its DIR shows the medium
// name and the free and total sectors that the format printed; a file that
// the model then writes into one reads back whole.
TEST(SmsqeReadsBack, NewContainers)
{
    if (const std::string why = why_smsqe_is_not_available(); !why.empty()) GTEST_SKIP() << why;
    const temp_dir dir;
    for (const auto& [flags, listing] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"-t", "win", "-s", "2M", "-l", "FRESH"}, "FRESH QDOS\n4084/4096 sectors\n"},
             {{"-t", "win", "-s", "100000", "-l", "ABCDEFGHIJKLMNOPQRST"},
              "ABCDEFGHIJKLMNOPQRST QDOS\n184/192 sectors\n"},
             {{"-t", "win", "-s", "4K"}, " QDOS\n0/8 sectors\n"},
         }) {
        const fs::path path = dir / (flags[3] + ".win");
        ASSERT_EQ(run_dskport_format(with_path(flags, path)).code, 0);
        const run_result r = read_back(path, dir / (flags[3] + ".out"));
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(read_file(dir / (flags[3] + ".out") / "dir.txt"), listing) << flags[3];
        EXPECT_EQ(read_file(dir / (flags[3] + ".out") / "status.txt"), "") << flags[3];
    }

    const fs::path path = dir / "used.win";
    ASSERT_EQ(run_dskport_format({"-t", "win", "-s", "2M", path.string()}).code, 0);
    q::memory_sectors device(read_binary(path));
    q::container c = q::open_container(device);
    const bytes data(5000, 0x5A);
    q::apply(q::create_file(c, "notes_txt", data, {}, 0), device);
    write_file(path, device.image());
    const run_result r = read_back(path, dir / "used.out");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(dir / "used.out" / "status.txt"), "OK 5000 0 0 notes_txt\n");
    EXPECT_EQ(read_binary(dir / "used.out" / "files" / "notes_txt"), data);
}

// What stands at PATH before the run: a fixture copied (under tests/fixtures,
// or under the unpacked ones), changed when the case says, or a file of 0x55.
struct guard_case {
    std::string name;
    std::vector<std::string> flags;
    std::string fixture;        // empty: a file of `fill_bytes` bytes of 0x55
    std::size_t fill_bytes = 0; //
    std::function<void(bytes&)> change = {};
    std::string err = {};        // "@" stands for PATH; empty: formatted
    std::uint64_t bytes_after{}; // of a medium written
};

std::string holds(const std::string& what)
{
    return "dskport-format: @ holds " + what + "; use -f to format it anyway\n";
}

const std::vector<std::string> win_2m = {"-t", "win", "-s", "2M"};
const std::vector<std::string> mdv = {"-t", "mdv"};

std::vector<std::string> forced(std::vector<std::string> flags)
{
    flags.emplace_back("-f");
    return flags;
}

// The root directory's first entry made vacant, its file's chain left: a
// group in no chain, which dskport-check -f keeps as a file.
void lose_first_root_entry(bytes& image)
{
    q::memory_sectors device(image);
    const q::container c = q::open_container(device);
    const std::size_t entry = std::size_t{c.head.root_group} * c.group_bytes() + 64;
    image[entry + dskport::format::entry_name_length] = 0;
    image[entry + dskport::format::entry_name_length + 1] = 0;
}

std::vector<guard_case> guard_cases()
{
    return {
        // Each type over each medium with files, told by its content.
        {"ContainerOverAContainer",
         win_2m,
         "qxlwin/small/small.win",
         0,
         {},
         holds("the QL volume SMALL with 13 files")},
        {"ContainerOverAFloppy", win_2m, "qlos/sample.img", 0, {}, holds("the QL volume SAMPLE with 40 files")},
        {"ContainerOverACartridge", win_2m, "mdv/chess.mdv", 0, {}, holds("the QL volume CHESS with 2 files")},
        {"CartridgeOverACartridge", mdv, "mdv/games_cartridge.mdv", 0, {}, holds("the QL volume Games with 9 files")},
        {"CartridgeOverAContainer", mdv, "qxlwin/small/small.win", 0, {}, holds("the QL volume SMALL with 13 files")},
        {"CartridgeOverAFloppy", mdv, "qlos-l2/sample-l2.img", 0, {}, holds("the QL volume SAMPLE-L2 with 43 files")},
        {"FloppyOverAContainer", {}, "qxlwin/small/small.win", 0, {}, holds("the QL volume SMALL with 13 files")},
        {"FloppyOverACartridge", {"-H"}, "mdv/rockfall.mdv", 0, {}, holds("the QL volume Andy with 3 files")},
        // A container of a floppy's size is a container, by its QLWA.
        {"FloppyOverAContainerOfAFloppysSize",
         {},
         "",
         0,
         [](bytes& image) {
             q::memory_sectors device(bytes(737280, 0));
             q::apply(q::format_container(*q::layout_for(1440), bytes_of("SAMESIZE"), 0), device);
             q::container c = q::open_container(device);
             q::apply(q::create_file(c, "notes", bytes(100, 1), {}, 0), device);
             image = device.image();
         },
         holds("the QL volume SAMESIZE with 1 file")},
        {"LostGroupOfAContainer", win_2m, "qxlwin/small/small.win", 0,
         [](bytes& image) {
             q::memory_sectors device(bytes(2097152, 0));
             q::apply(q::format_container(*q::layout_for(4096), bytes_of("LOST"), 0), device);
             q::container c = q::open_container(device);
             q::apply(q::create_file(c, "notes", bytes(100, 1), {}, 0), device);
             image = device.image();
             lose_first_root_entry(image);
         },
         holds("the QL volume LOST with no files but 1 group in use")},
        // Records of files on a cartridge whose map is gone, a directory
        // whose length no map supports: what they hold cannot be told.
        {"CartridgeWithoutAMap", mdv, "mdv/chess.mdv", 0,
         [](bytes& image) { mdvtest::record_in(image, mdvtest::position_of(image, 0))[m::format::data] ^= 0xFF; },
         holds("the QL volume CHESS, whose files cannot be read")},
        {"CartridgeWithAnUnreadableDirectory",
         mdv,
         "mdv/pacman_patched.mdv",
         0,
         {},
         holds("a QL volume, whose files cannot be read")},
        // Volumes without files, and files that hold none, are formatted.
        {"BlankCartridgeIsFormatted", mdv, "mdv/caca.mdv", 0, {}, "", 174930},
        // No map, and no record of a file: nothing to lose.
        {"CartridgeOfFreeRecordsWithoutAMap", mdv, "mdv/carttest.mdv", 0, {}, "", 174930},
        {"CartridgeSizedFileOfNoCartridge", mdv, "", 174930, {}, "", 174930},
        {"ContainerOverTheFormatsOwn", win_2m, "", 0,
         [](bytes& image) {
             q::memory_sectors device(bytes(2097152, 0));
             q::apply(q::format_container(*q::layout_for(4096), bytes_of("OLD"), 0), device);
             image = device.image();
         },
         "", 2097152},
        // -f formats over files, and resizes.
        {"ForcedOverAContainer", forced(win_2m), "qxlwin/small/small.win", 0, {}, "", 2097152},
        {"ForcedOverACartridge", forced(mdv), "mdv/chess.mdv", 0, {}, "", 174930},
        {"ForcedContainerOverAFloppy", forced(win_2m), "qlos/sample.img", 0, {}, "", 2097152},
        {"ForcedCartridgeOverAContainer", forced(mdv), "qxlwin/small/small.win", 0, {}, "", 174930},
        // A file of another size that holds no volume: refused for its size alone.
        {"ContainerOverAFileOfAnotherSize",
         win_2m,
         "",
         1000,
         {},
         "dskport-format: @ is 1000 bytes, not 2097152; use -f to overwrite it\n"},
        {"CartridgeOverAnEmptyFile",
         mdv,
         "",
         0,
         {},
         "dskport-format: @ is 0 bytes, not 174930; use -f to overwrite it\n"},
        {"ForcedOverAFileOfAnotherSize", forced(mdv), "", 1000, {}, "", 174930},
    };
}

void PrintTo(const guard_case& c, std::ostream* os) { *os << c.name; }

class Guard : public testing::TestWithParam<guard_case> {};

TEST_P(Guard, KeepsAVolumeWithFilesUnlessForced)
{
    const guard_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "medium";
    bytes before(c.fill_bytes, 0x55);
    if (!c.fixture.empty()) {
        const fs::path unpacked = fs::path(DSKPORT_UNPACKED_FIXTURES) / c.fixture;
        before = read_binary(fs::exists(unpacked) ? unpacked : fixtures_dir() / c.fixture);
    }
    if (c.change) c.change(before);
    write_file(path, before);

    const run_result r = run_dskport_format(with_path(c.flags, path));
    if (!c.err.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, at_path(c.err, path));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(first_difference(read_binary(path), before), -1);
        return;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fs::file_size(path), c.bytes_after);
    const bytes after = read_binary(path);
    if (c.bytes_after == 174930) {
        m::memory_container backing(after);
        const m::cartridge unit(backing);
        EXPECT_TRUE(m::cartridge_volume(unit).live_files().empty());
        EXPECT_EQ(r.out, path.string() + ": microdrive cartridge, 252 of 254 sectors free\n");
    } else {
        q::memory_sectors device(after);
        const q::container opened = q::open_container(device);
        EXPECT_EQ(findings_of(opened), "");
        EXPECT_TRUE(q::tree(opened).empty());
        EXPECT_EQ(r.out, path.string() + ": QLWA volume, 4084 of 4096 sectors free\n");
        // Made anew: nothing of what stood there is left past the map.
        EXPECT_EQ(std::count(after.begin() + 5 * 512, after.end(), 0), static_cast<long>(after.size() - 5 * 512));
    }
}

INSTANTIATE_TEST_SUITE_P(Media, Guard, testing::ValuesIn(guard_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Only files take a container or a cartridge.
TEST(Target, FolderOrDeviceIsRefused)
{
    const temp_dir dir;
    fs::create_directory(dir / "folder");
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<row> rows = {
        {{"-t", "win", "-s", "2M", (dir / "folder").string()},
         "dskport-format: cannot open " + (dir / "folder").string() + ": Is a directory\n"},
        {{"-t", "mdv", (dir / "folder").string()},
         "dskport-format: cannot open " + (dir / "folder").string() + ": Is a directory\n"},
    };
    if (!testing_windows_binary()) {
        rows.push_back({{"-t", "win", "-s", "2M", "/dev/null"},
                        "dskport-format: /dev/null is not a file; a QXL.WIN container is made as a file\n"});
        rows.push_back({{"-t", "mdv", "/dev/null"},
                        "dskport-format: /dev/null is not a file; a cartridge image is made as a file\n"});
    }
    for (const row& r : rows) {
        const run_result run = run_dskport_format(r.args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(run.code, 1);
    }
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

} // namespace
} // namespace qltest
