// dskport-check on microdrive cartridge images: each fixture's lines byte for
// byte (the damaged ones' problems, the notes of the sound ones, which leave
// them clean); copies damaged here, each in one way, through the records'
// own bytes, found with their lines and healed by -f, clean when checked
// again, with every file of the manifest still whole as dskport extracts it;
// a damage that no repair heals left as it was.

#include "e2e/process.hpp"
#include "fixtures/json.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// The .mdv container: 686-byte records, the flag at 12 and the sector number
// at 13, the record header at 40 with its checksum at 42, the data at 52
// with its checksum at 564; checksums 0x0F0F plus the bytes, low byte first.
constexpr std::size_t record_bytes = 686;
constexpr std::size_t record_header_at = 40;
constexpr std::size_t data_at = 52;
constexpr std::size_t data_sum_at = 564;

fs::path fixture(const std::string& name) { return fixtures_dir() / "mdv" / name; }

std::size_t record_of(const std::vector<std::uint8_t>& image, std::uint8_t sector)
{
    for (std::size_t at = 0; at + record_bytes <= image.size(); at += record_bytes)
        if (image[at + 12] == 0xFF && image[at + 13] == sector) return at;
    throw std::runtime_error("no record of sector " + std::to_string(sector));
}

void put_sum(std::vector<std::uint8_t>& image, std::size_t from, std::size_t to)
{
    unsigned sum = 0x0F0F;
    for (std::size_t k = from; k < to; ++k) sum += image[k];
    image[to] = static_cast<std::uint8_t>(sum);
    image[to + 1] = static_cast<std::uint8_t>(sum >> 8);
}
// The record header of `sector`'s record set, its checksum right.
void set_record_header(std::vector<std::uint8_t>& image, std::uint8_t sector, std::uint8_t file, std::uint8_t block)
{
    const std::size_t at = record_of(image, sector);
    image[at + record_header_at] = file;
    image[at + record_header_at + 1] = block;
    put_sum(image, at + record_header_at, at + record_header_at + 2);
}
// A byte of `sector`'s data changed, its checksum right.
void set_data(std::vector<std::uint8_t>& image, std::uint8_t sector, std::size_t offset, std::uint8_t value)
{
    const std::size_t at = record_of(image, sector);
    image[at + data_at + offset] = value;
    put_sum(image, at + data_at, at + data_sum_at);
}

// A copy of `sector`'s record put into the first unused record, as an
// earlier format with another random number leaves one, its data changed.
void record_twice(std::vector<std::uint8_t>& image, std::uint8_t sector)
{
    const std::size_t from = record_of(image, sector);
    std::size_t to = 0;
    while (image[to + 12] == 0xFF) to += record_bytes;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(from), record_bytes,
                image.begin() + static_cast<std::ptrdiff_t>(to));
    image[to + 24] ^= 0x55;
    put_sum(image, to + 12, to + 26);
    image[to + data_at] ^= 0x01;
    put_sum(image, to + data_at, to + data_sum_at);
}

class cartridge_file {
public:
    explicit cartridge_file(const std::vector<std::uint8_t>& image) { write_file(path(), image); }
    fs::path path() const { return dir_ / "game.mdv"; }
    run_result check(const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> args = options;
        args.push_back(path().string());
        return run_dskport_check(args);
    }
    run_result extract(const std::string& number) const
    {
        return run_dskport_with(process_options{.program = "", .cwd = dir_.path()}, {"a:", "-n" + number},
                                {{"DSKPORT_A", path().string()}, {"TZ", "UTC"}});
    }

private:
    temp_dir dir_;
};

// Every file of the fixture's manifest, extracted by dskport, byte for byte.
void expect_every_file_whole(const cartridge_file& c, const std::string& name)
{
    const json_value manifest = parse_json(read_file(fixture(name + ".json")));
    for (const json_value& f : manifest["files"].array()) {
        const run_result r = c.extract(std::to_string(f["number"].integer()));
        EXPECT_EQ(r.code, 0) << name << " file " << f["number"].integer() << ": " << r.err;
        EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>(r.out.begin(), r.out.end())), f["sha256"].text())
            << name << " file " << f["number"].integer();
    }
}

struct fixture_case {
    std::string name;
    std::string lines;
    int code;
};

void PrintTo(const fixture_case& f, std::ostream* os) { *os << f.name; }

const std::string qldrive_in_use = "sectors 0, 2-7, 15-20, 28-33, 41-46, 54-59, 67-72, 79-85, 92-98, 105-111, "
                                   "118-124, 131-137, 144-150, 157-163, 170-176, 183-189, 196-202 and 209-215";

// Free sectors are not healed: their notes stay.
const std::string qldrive_free_notes =
    "note: the sector header checksum fails on free sectors 1, 8-14, 21-27, 34-40, 47-53, 60-66, 73-78, 86-91, "
    "99-104, 112-117, 125-130, 138-143, 151-156, 164-169, 177-182, 190-195 and 203-208\n";

// What a QL leaves on games_cartridge.mdv: the programs' type and dataspace
// in their own headers alone.
const std::string games_notes =
    "note: file 4: the directory entry and the file's own header differ in type, dataspace\n"
    "note: file 8: the directory entry and the file's own header differ in type, dataspace\n";

std::vector<fixture_case> fixture_cases()
{
    return {
        {"caca.mdv", "note: the data checksum fails on free sector 159\n", 0},
        {"carttest.mdv", "no map: sector 0 is not a map (its first byte is 0xAA)\n", 4},
        {"carttest2.mdv", "", 0},
        {"chess.mdv", "", 0},
        {"fmt.mdv", "", 0},
        {"games_cartridge.mdv", games_notes, 0},
        {"m68k24.mdv", "note: the last-allocated word 0xFD00 is not twice a sector\n", 0},
        {"newcart.mdv",
         "sector 254 is recorded 2 times with different contents (records 16 and 59); record 16 stands for it\n"
         "record 3 (sector 13) carries another medium: '' random 0xC808\n"
         "record 59 (sector 254) carries another medium: '' random 0x869B\n"
         "note: the record header checksum fails on free sectors 1-12, 14-242 and 244-251\n"
         "note: the data checksum fails on free sectors 1-12, 14-242 and 244-251\n"
         "note: the sector header checksum fails on sector 13 mapped bad\n"
         "note: the record header checksum fails on sectors 13, 252 and 254 mapped bad\n"
         "note: the data checksum fails on sectors 13, 252 and 254 mapped bad\n"
         "note: sector 13 is mapped 0xFE, neither free, bad nor a file's\n",
         4},
        {"pacman_patched.mdv",
         "sector 245: the map gives it file 0 block 0, its record header file 253 block 0\n"
         "the directory's length 2857740885 (0xAA55AA55) is not held by the 1 block the map gives it; its entries "
         "are not read\n",
         4},
        {"pepe.mdv", "", 0},
        {"qldrive.mdv", "the sector header checksum fails on " + qldrive_in_use + " in use\n" + qldrive_free_notes, 4},
        {"rockfall.mdv", "note: the last-allocated word 0x004B is not twice a sector\n", 0},
        {"save1.mdv", "", 0},
        {"space_invaders_pd_.mdv", "note: the last-allocated word 0xFD00 is not twice a sector\n", 0},
    };
}

class Fixture : public ::testing::TestWithParam<fixture_case> {};

TEST_P(Fixture, PrintsItsLinesAndLeavesItAsItWas)
{
    const fixture_case& f = GetParam();
    const std::vector<std::uint8_t> image = read_binary(fixture(f.name));
    const cartridge_file c(image);
    const run_result r = c.check();
    EXPECT_EQ(r.out, f.lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, f.code);
    EXPECT_EQ(read_binary(c.path()), image);
}

INSTANTIATE_TEST_SUITE_P(Cartridges, Fixture, ::testing::ValuesIn(fixture_cases()));

struct damage_case {
    std::string name;
    std::string fixture;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string found;    // dskport-check's lines
    std::string repaired; // -f's lines after them
    std::string after;    // the notes of the check after -f
};

void PrintTo(const damage_case& d, std::ostream* os) { *os << d.name; }

// chess.mdv: the directory in sector 1, chess (file 1) from sector 2 up, its
// block b in sector 2 + b, BOOT (file 2) in sector 134.
std::vector<damage_case> damage_cases()
{
    return {
        {"DataChecksumOfAFileBlock", "chess.mdv", [](auto& b) { b[record_of(b, 40) + data_sum_at] ^= 0x01; },
         "the data checksum fails on sector 40 in use\n"
         "file 1: block 38 cannot be read\n",
         "repaired: rewrote the checksums of sector 40 over their data as it stands, unverified\n", ""},
        {"EveryChecksumOfTheMap", "chess.mdv",
         [](auto& b) {
             const std::size_t at = record_of(b, 0);
             for (const std::size_t sum : {std::size_t{26}, std::size_t{42}, data_sum_at}) b[at + sum] ^= 0x80;
         },
         "note: the sector header checksum fails on sector 0, of a cartridge without a map\n"
         "note: the record header checksum fails on sector 0, of a cartridge without a map\n"
         "note: the data checksum fails on sector 0, of a cartridge without a map\n"
         "no map: sector 0 cannot be read\n",
         "repaired: rewrote the checksums of sector 0 over their data as it stands, unverified\n", ""},
        {"MapRecordHeader", "chess.mdv", [](auto& b) { set_record_header(b, 0, 0x12, 0); },
         "the map's record header says file 0x12 block 0\n",
         "repaired: wrote the map's record header as file 0x80 block 0, as a QL rewrites the map\n", ""},
        // The entry's length one more than the file's own header says.
        {"EntryLength", "chess.mdv", [](auto& b) { set_data(b, 1, 64 + 3, 0x21); },
         "file 1: the directory entry and the file's own header differ in length\n",
         "repaired: made the entry of file 1 again from its own header\n", ""},
        // games_cartridge.mdv: records 1-31 unused, sector 100 in record 154.
        {"SectorRecordedTwice", "games_cartridge.mdv", [](auto& b) { record_twice(b, 100); },
         "sector 100 is recorded 2 times with different contents (records 1 and 154); record 154 stands for it\n"
         "record 1 (sector 100) carries another medium: 'Games' random 0x3245\n" +
             games_notes,
         "repaired: cleared record 1, keeping record 154 of sector 100\n", games_notes},
        {"QldriveSectorHeaders", "qldrive.mdv", [](auto&) {},
         "the sector header checksum fails on " + qldrive_in_use + " in use\n" + qldrive_free_notes,
         "repaired: rewrote the checksums of " + qldrive_in_use + " over their data as it stands, unverified\n",
         qldrive_free_notes},
    };
}

class Damage : public ::testing::TestWithParam<damage_case> {};

TEST_P(Damage, IsFoundHealedAndEveryFileIsWhole)
{
    const damage_case& d = GetParam();
    std::vector<std::uint8_t> image = read_binary(fixture(d.fixture));
    d.damage(image);
    const cartridge_file c(image);

    const run_result found = c.check();
    EXPECT_EQ(found.out, d.found);
    EXPECT_EQ(found.code, 4);
    EXPECT_EQ(read_binary(c.path()), image) << "a check without -f writes nothing";

    const run_result healed = c.check({"-f"});
    EXPECT_EQ(healed.out, d.found + d.repaired);
    EXPECT_EQ(healed.err, "");
    EXPECT_EQ(healed.code, 1);

    const run_result again = c.check();
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(again.out, d.after);
    expect_every_file_whole(c, d.fixture);
}

INSTANTIATE_TEST_SUITE_P(Cartridges, Damage, ::testing::ValuesIn(damage_cases()));

// A map entry whose record says another file: which of the two is right
// cannot be known, so -f changes nothing and the problem stays.
TEST(CartridgeCheck, WhatNoRepairHealsIsLeftAsItWas)
{
    std::vector<std::uint8_t> image = read_binary(fixture("chess.mdv"));
    set_record_header(image, 41, 2, 39);
    const cartridge_file c(image);
    const std::string line = "sector 41: the map gives it file 1 block 39, its record header file 2 block 39\n"
                             "file 1: block 39 holds a record of another file\n";
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        const run_result r = c.check(options);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.code, 4);
    }
    EXPECT_EQ(read_binary(c.path()), image);
}

TEST(CartridgeCheck, TakesNoMapfile)
{
    const cartridge_file c(read_binary(fixture("chess.mdv")));
    const temp_dir dir;
    write_file(dir / "map", std::string("# Mapfile\n0x0 ? 1\n0x0 0x2AB52 +\n"));
    const run_result r = c.check({"-m", (dir / "map").string()});
    EXPECT_EQ(r.err,
              "dskport-check: -m takes a rescued floppy image; " + c.path().string() + " is a microdrive cartridge\n");
    EXPECT_EQ(r.code, 16);
}

} // namespace
} // namespace qltest
