// dskport-check end to end: the disks that a QL wrote are clean, their
// subdirectories included; disks broken one field at a time show each problem
// as its exact line, are repaired with -f, are clean when checked again, and
// every file on them (the lost_N ones included) reads back through dskport;
// names that dskport -w wrote beside others that the QL takes for them; a
// damaged sector table, which nothing is written through; the disks and paths
// it cannot use, and its usage errors.

#include "e2e/disk_on_a.hpp"
#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

bytes data_of(std::size_t size) { return xorshift_bytes(0xC4EC7u, size); }

std::vector<std::string> with_path(std::vector<std::string> args, const fs::path& path)
{
    args.push_back(path.string());
    return args;
}

// A file that dskport must read back after the repair, by number and by name.
struct expected_file {
    int number;
    std::string name;
    bytes data;
};

// What a case starts from: the disk, the files to read back after its repair,
// the numbers of its subdirectories (whose blocks a repair may change) and any
// further look at the repaired disk.
struct broken_disk {
    ql_image image;
    std::vector<expected_file> files;
    std::vector<int> directories;
    std::function<void(const ql_image& before, const ql_image& after)> also;
};

// The data of a root file kept from owner-less blocks: everything after the
// first 64 bytes of its blocks; after 1472 zero bytes when it got a new block 0.
bytes lost_data(const ql_image& image, const std::vector<int>& blocks, bool new_block_0 = false)
{
    bytes data(new_block_0 ? image.geom().block_bytes() - entry_size : 0, 0);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const bytes block = image.read_block(blocks[i]);
        data.insert(data.end(), block.begin() + (i == 0 && !new_block_0 ? entry_size : 0), block.end());
    }
    return data;
}

// Four data files as a QL writes them, in blocks 2-3, 4-6, 7 and 8, the last with
// the spare block 9 that dskport's import adds to a file of exactly one block.
// 470 blocks are free, 1410 sectors; the directory ends at 320 bytes.
const bytes alpha = data_of(3000), beta = data_of(4000), gamma_ = data_of(100), delta = data_of(1472);

broken_disk base_disk()
{
    broken_disk d;
    d.image.add_file("alpha", alpha);
    d.image.add_file("beta", beta);
    d.image.add_file("gamma", gamma_);
    d.image.add_file_at_blocks("delta", delta, {8, 9});
    d.files = {{1, "alpha", alpha}, {2, "beta", beta}, {3, "gamma", gamma_}, {4, "delta", delta}};
    return d;
}

void drop_file(broken_disk& d, int number)
{
    std::erase_if(d.files, [&](const expected_file& f) { return f.number == number; });
}

void free_block(ql_image& image, int block) { image.set_map_bytes(block, 0xFD, 0xF0, 0x00); }

// Bytes 0 to 15 of a root entry cleared, as a QL deletes a file.
void clear_root_entry(ql_image& image, std::size_t slot) { image.set_dir_bytes(slot * entry_size, bytes(16, 0)); }

// The level-2 disk that SMSQ/E wrote, and its entry bytes inside a subdirectory
// (the directory file is root file `directory`, in one block here).
const std::vector<int> l2_directories = {2, 3, 4, 6, 2063};

broken_disk l2_disk()
{
    broken_disk d;
    d.image = ql_image::from_bytes(read_binary(fixtures_dir() / "qlos-l2" / "sample-l2.img"));
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    d.files = {{1, "readme_txt", read_binary(files / "readme_txt")},
               {5, "notes_txt", read_binary(files / "notes_txt")}};
    d.directories = l2_directories;
    return d;
}

void set_subdirectory_bytes(ql_image& image, int block, std::size_t at, const bytes& value)
{
    image.write_block(block, value, at);
}

bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// games (root file 2) lies in block 11: games_tetris_bas in slot 1, games_chess_exe
// (file 2061, blocks 13 and 14) in slot 2.
constexpr int games_block = 11;
constexpr int many_block = 52;
constexpr std::size_t chess_slot = 2 * entry_size;
constexpr std::size_t tetris_slot = 1 * entry_size;

struct check_case {
    const char* name;
    std::function<broken_disk()> make;
    std::string found;    // dskport-check PATH: its standard output
    std::string repaired; // dskport-check -f PATH: what it prints after `found`
    std::string refused;  // and on standard error
    int repair_code;      // 1: all repaired, 4: problems left
    std::string left;     // a check after the repair: its standard output
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

// The 36-byte name field of an entry: the length word, then the name and zeros.
bytes name_field(const std::string& name)
{
    bytes field(2 + max_name_length, 0);
    field[1] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), field.begin() + 2);
    return field;
}

// Renames a root entry, as a rename through the mount writes it.
void name_root_entry(ql_image& image, std::size_t slot, const std::string& name)
{
    image.set_dir_bytes(slot * entry_size + 14, name_field(name));
}

// Beta's entry cleared as a QL deletes a file: its blocks are kept as lost_2.
void clear_beta_entry(broken_disk& d)
{
    clear_root_entry(d.image, 2);
    drop_file(d, 2);
    d.files.push_back({2, "lost_2", lost_data(d.image, {4, 5, 6})});
}

// Every free block given to one more file, "filler", so that none is left.
void fill_the_disk(ql_image& image)
{
    image.add_file("filler", data_of(static_cast<std::size_t>(image.free_blocks()) * 1536 - entry_size));
    image.recount_free();
}

// The 36 bytes of the name field of games_tetris_bas: its name, then zeros.
const std::string tetris_field = "games_tetris_bas" + std::string(20, '?');

const std::string free_1410 = "the header counts 1410 free sectors, the map 1413 (471 free blocks)\n";

const check_case check_cases[] = {
    {"Clean_SpareBlockIsNoProblem", base_disk, "", "", "", 0, ""},
    {"FreeCountWrong",
     [] {
         broken_disk d = base_disk();
         d.image.set_word(hdr::free_sectors, 1407);
         return d;
     },
     "the header counts 1407 free sectors, the map 1410 (470 free blocks)\n",
     "repaired: the free sector count is now 1410\n", "", 1, ""},
    {"EntryClearedBlocksKept",
     [] {
         broken_disk d = base_disk();
         clear_beta_entry(d);
         return d;
     },
     "file 2 has no entry but owns blocks 0-2\n", "repaired: kept the 3 blocks of file 2 as lost_2, file 2\n", "", 1,
     ""},
    // An import stopped before it wrote the header sector: its data and map
    // entries are there, the directory end and the free count are not moved.
    {"ImportStoppedBeforeItsHeader",
     [] {
         broken_disk d = base_disk();
         d.image.add_file("epsilon", data_of(2000));
         d.image.set_directory_length(320);
         d.image.set_word(hdr::free_sectors, 1410);
         d.files.push_back({5, "lost_5", lost_data(d.image, {10, 11})});
         return d;
     },
     "file 5 has no entry but owns blocks 0-1\n"
     "the header counts 1410 free sectors, the map 1404 (468 free blocks)\n",
     "repaired: kept the 2 blocks of file 5 as lost_5, file 5\n"
     "repaired: the free sector count is now 1404\n",
     "", 1, ""},
    // The same where the directory's one block is full: the repair adds block 1
    // of the directory, in the lowest free block (29), for the new entry.
    {"ImportStoppedWhereTheDirectoryGrows",
     [] {
         broken_disk d = base_disk();
         for (int n = 5; n <= 23; ++n) {
             const std::string name = "f" + std::to_string(n);
             const bytes data = data_of(static_cast<std::size_t>(n));
             d.image.add_file(name, data);
             d.files.push_back({n, name, data});
         }
         const std::uint16_t free_before = d.image.word(hdr::free_sectors);
         d.image.add_file("last", data_of(100));
         d.image.set_directory_length(1536);
         d.image.set_word(hdr::free_sectors, free_before);
         free_block(d.image, 29);
         d.files.push_back({24, "lost_24", lost_data(d.image, {30})});
         return d;
     },
     "file 24 has no entry but owns block 0\n"
     "the header counts 1353 free sectors, the map 1350 (450 free blocks)\n",
     "repaired: kept the block of file 24 as lost_24, file 24\n"
     "repaired: the free sector count is now 1347\n",
     "", 1, ""},
    {"OwnerlessNumberOfTheSubdirectoryRange",
     [] {
         broken_disk d = base_disk();
         for (int b = 4; b <= 6; ++b) d.image.set_map_entry(b, 2080, b - 4);
         clear_root_entry(d.image, 2);
         drop_file(d, 2);
         d.files.push_back({2, "lost_2080", lost_data(d.image, {4, 5, 6})});
         return d;
     },
     "file 2080 has no entry but owns blocks 0-2\n", "repaired: kept the 3 blocks of file 2080 as lost_2080, file 2\n",
     "", 1, ""},
    // Nothing of the data is overwritten: the header goes into a free block.
    {"OwnerlessBlocksWithoutBlock0",
     [] {
         broken_disk d = base_disk();
         clear_root_entry(d.image, 2);
         free_block(d.image, 4);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {5, 6}, true)});
         return d;
     },
     "file 2 has no entry but owns blocks 1-2\n",
     "repaired: kept the 2 blocks of file 2 as lost_2, file 5, after a new block 0\n", "", 1, ""},
    {"OwnerlessBlocksWithAGap",
     [] {
         broken_disk d = base_disk();
         clear_root_entry(d.image, 2);
         free_block(d.image, 5);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {4, 6})});
         return d;
     },
     "file 2 has no entry but owns blocks 0, 2\n", "repaired: kept the 2 blocks of file 2 as lost_2, file 5\n", "", 1,
     ""},
    // Blocks kept in the order of their old numbers, those named twice in map order.
    {"OwnerlessBlockNamedTwice",
     [] {
         broken_disk d = base_disk();
         clear_root_entry(d.image, 2);
         d.image.set_map_entry(10, 2, 0);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {4, 10, 5, 6})});
         return d;
     },
     "file 2 has no entry but owns blocks 0-2, in 4 disk blocks\n",
     "repaired: kept the 4 blocks of file 2 as lost_2, file 5\n", "", 1, ""},
    // Sixty lost_N files: the directory grows by two blocks (70 and 71), past
    // what it was read into.
    {"SixtyOwnerlessNumbers",
     [] {
         broken_disk d = base_disk();
         for (int i = 0; i < 60; ++i) {
             d.image.write_block(10 + i, xorshift_bytes(0x51A0u + static_cast<std::uint32_t>(i), 1536));
             d.image.set_map_entry(10 + i, 2100 + i, 0);
             d.files.push_back({5 + i, "lost_" + std::to_string(2100 + i), lost_data(d.image, {10 + i})});
         }
         d.image.recount_free();
         return d;
     },
     [] {
         std::string lines;
         for (int i = 0; i < 60; ++i) lines += "file " + std::to_string(2100 + i) + " has no entry but owns block 0\n";
         return lines;
     }(),
     [] {
         std::string lines;
         for (int i = 0; i < 60; ++i)
             lines += "repaired: kept the block of file " + std::to_string(2100 + i) + " as lost_" +
                      std::to_string(2100 + i) + ", file " + std::to_string(5 + i) + "\n";
         return lines;
     }(),
     "", 1, ""},
    // A Trump Card deletes a file by its name length alone; its length stays.
    {"TrumpCardDeletedItsNameNotItsBlocks",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(2 * entry_size + 14, bytes(2, 0));
         drop_file(d, 2);
         d.files.push_back({2, "lost_2", lost_data(d.image, {4, 5, 6})});
         return d;
     },
     "file 2 has no entry but owns blocks 0-2\n", "repaired: kept the 3 blocks of file 2 as lost_2, file 2\n", "", 1,
     ""},
    {"TrumpCardDeletedAFile_NoProblem",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(2 * entry_size + 14, bytes(2, 0));
         for (int b = 4; b <= 6; ++b) d.image.set_byte(d.image.geom().map_entry_offset(b), 0xFD);
         d.image.recount_free();
         drop_file(d, 2);
         return d;
     },
     "", "", "", 0, ""},
    {"EntryOwnsNoBlock",
     [] {
         broken_disk d = base_disk();
         for (int b = 4; b <= 6; ++b) free_block(d.image, b);
         d.image.recount_free();
         drop_file(d, 2);
         d.also = [](const ql_image&, const ql_image& after) {
             EXPECT_EQ(after.dir_entry_bytes(2), (std::array<std::uint8_t, entry_size>{}));
         };
         return d;
     },
     "file 2 (beta) owns no block\n", "repaired: cleared the entry of file 2 (beta)\n", "", 1, ""},
    // A file whose blocks are partly missing loses its entry and keeps the
    // blocks that its number still owns, renumbered when they are not whole.
    {"BlockMissing",
     [] {
         broken_disk d = base_disk();
         free_block(d.image, 5);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {4, 6})});
         return d;
     },
     "file 2 (beta): block 1 is missing from the map\n",
     "repaired: cleared the entry of file 2 (beta) and kept the 2 blocks as lost_2, file 5\n", "", 1, ""},
    {"BlockMissingAndTheFreeCount",
     [] {
         broken_disk d = base_disk();
         free_block(d.image, 5);
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {4, 6})});
         return d;
     },
     "file 2 (beta): block 1 is missing from the map\n" + free_1410,
     "repaired: cleared the entry of file 2 (beta) and kept the 2 blocks as lost_2, file 5\n"
     "repaired: the free sector count is now 1413\n",
     "", 1, ""},
    // Its last blocks missing: the blocks it has are whole, and stay in its slot.
    {"LastBlocksMissing",
     [] {
         broken_disk d = base_disk();
         free_block(d.image, 6);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({2, "lost_2", lost_data(d.image, {4, 5})});
         return d;
     },
     "file 2 (beta): block 2 is missing from the map\n",
     "repaired: cleared the entry of file 2 (beta) and kept the 2 blocks as lost_2, file 2\n", "", 1, ""},
    // What an older dskport left when stopped between the map's sectors: the
    // entry, and only the later blocks of its file, which lack a block 0.
    {"FirstBlocksMissing",
     [] {
         broken_disk d = base_disk();
         free_block(d.image, 4);
         free_block(d.image, 5);
         d.image.recount_free();
         drop_file(d, 2);
         d.files.push_back({5, "lost_2", lost_data(d.image, {6}, true)});
         return d;
     },
     "file 2 (beta): blocks 0-1 are missing from the map\n",
     "repaired: cleared the entry of file 2 (beta) and kept the block as lost_2, file 5, after a new block 0\n", "", 1,
     ""},
    {"BlockNamedTwice",
     [] {
         broken_disk d = base_disk();
         d.image.set_map_entry(10, 2, 1);
         d.image.recount_free();
         drop_file(d, 2);
         return d;
     },
     "file 2 (beta): block 1 is named twice in the map, by disk blocks 5 and 10\n", "", "", 4,
     "file 2 (beta): block 1 is named twice in the map, by disk blocks 5 and 10\n"},
    {"DirectoryBlockNamedTwice",
     [] {
         broken_disk d = base_disk();
         d.image.write_block(10, d.image.read_block(1));
         d.image.set_map_entry(10, 0, 0);
         d.image.set_word(hdr::free_sectors, 1404);
         return d;
     },
     "the directory: block 0 is named twice in the map, by disk blocks 1 and 10\n"
     "the header counts 1404 free sectors, the map 1407 (469 free blocks)\n",
     "", "Cannot write to this disk: the map names directory block 0 twice\n", 4,
     "the directory: block 0 is named twice in the map, by disk blocks 1 and 10\n"
     "the header counts 1404 free sectors, the map 1407 (469 free blocks)\n"},
    {"DirectoryEndPastItsBlocks",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(320, bytes(1536 - 320, 0));
         d.image.set_directory_length(1600);
         return d;
     },
     "the directory end at 1600 bytes lies past its blocks: block 1 is missing from the map\n", "",
     "Cannot write to this disk: directory of 1600 bytes is longer than its blocks\n", 4,
     "the directory end at 1600 bytes lies past its blocks: block 1 is missing from the map\n"},
    {"BlockZeroNotMarkedAsTheMap",
     [] {
         broken_disk d = base_disk();
         d.image.set_map_entry(0, 0xF80, 1);
         return d;
     },
     "block 0 is not marked as the map\n", "", "Cannot write to this disk: block 0 is not marked as the map\n", 4,
     "block 0 is not marked as the map\n"},
    // The directory's end moved over a slot whose bytes no one wrote: FORMAT's
    // fill reads as a name of 12336 bytes (0x3030), shown cut at 36.
    {"NameLengthPast36_OwnsNoBlock",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(5 * entry_size, bytes(entry_size, 0x30));
         d.image.set_directory_length(6 * entry_size);
         d.also = [](const ql_image&, const ql_image& after) {
             EXPECT_EQ(after.dir_entry_bytes(5), (std::array<std::uint8_t, entry_size>{}));
         };
         return d;
     },
     "file 5 (000000000000000000000000000000000000): name length 12336 past 36\n",
     "repaired: cleared the entry of file 5 (000000000000000000000000000000000000)\n", "", 1, ""},
    // The same slot where the map gives its number a block: the block is kept.
    {"NameLengthPast36_OwnsABlock",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(5 * entry_size, bytes(entry_size, 0x30));
         d.image.set_directory_length(6 * entry_size);
         d.image.set_map_entry(10, 5, 0);
         d.image.recount_free();
         d.files.push_back({5, "lost_5", lost_data(d.image, {10})});
         return d;
     },
     "file 5 (000000000000000000000000000000000000): name length 12336 past 36\n",
     "repaired: cleared the entry of file 5 (000000000000000000000000000000000000) and kept the block as lost_5, "
     "file 5\n",
     "", 1, ""},
    // A length with its top bit set: no disk has that many blocks.
    {"LengthPastTheDisk",
     [] {
         broken_disk d = base_disk();
         d.image.set_dir_bytes(2 * entry_size, bytes{0xFF, 0xFF, 0xFF, 0xF0});
         drop_file(d, 2);
         d.files.push_back({2, "lost_2", lost_data(d.image, {4, 5, 6})});
         return d;
     },
     "file 2 (beta): its length 4294967280 needs 2796203 blocks, the disk has 480\n",
     "repaired: cleared the entry of file 2 (beta) and kept the 3 blocks as lost_2, file 2\n", "", 1, ""},
    // Beta's blocks 0 and 1 marked bad, every other block used: its block 2
    // cannot become a lost_N file without a new block 0, and the entry stays.
    {"FullDisk_AFileWhoseBlocksCannotBeKeptKeepsItsEntry",
     [] {
         broken_disk d = base_disk();
         d.image.set_map_entry(4, file_bad, 0);
         d.image.set_map_entry(5, file_bad, 0);
         fill_the_disk(d.image);
         d.image.set_word(hdr::free_sectors, 30);
         drop_file(d, 2);
         d.also = [](const ql_image&, const ql_image& after) {
             EXPECT_EQ(after.dir_entry(2), (file_entry{4064, 0, "beta"}));
         };
         return d;
     },
     "file 2 (beta): blocks 0-1 are missing from the map\n"
     "the header counts 30 free sectors, the map 0 (0 free blocks)\n",
     "repaired: the free sector count is now 0\n"
     "left: file 2 (beta): blocks 0-1 are missing from the map\n",
     "Cannot keep file 2: no free block for its header\n", 4, "file 2 (beta): blocks 0-1 are missing from the map\n"},
    // Blocks that have their block 0 need no free one.
    {"FullDisk_OwnerlessBlocksWithTheirBlock0",
     [] {
         broken_disk d = base_disk();
         fill_the_disk(d.image);
         clear_beta_entry(d);
         return d;
     },
     "file 2 has no entry but owns blocks 0-2\n", "repaired: kept the 3 blocks of file 2 as lost_2, file 2\n", "", 1,
     ""},
    // What a rename of gamma over beta through the mount leaves when it is
    // stopped between its two steps: both files, whole, under one name.
    {"NameShared_ARenameOverAFileStoppedBetweenItsSteps",
     [] {
         broken_disk d = base_disk();
         name_root_entry(d.image, 3, "beta");
         drop_file(d, 3);
         d.files.push_back({3, "beta_2", gamma_});
         return d;
     },
     "entries 2 and 3 share the name beta: the QL reaches only the first\n", "repaired: renamed entry 3 to beta_2\n",
     "", 1, ""},
    // Names compared without case; beta_2 is taken, without case too.
    {"NameShared_InAnotherCaseWhoseFirstSuffixIsTaken",
     [] {
         broken_disk d = base_disk();
         name_root_entry(d.image, 3, "BETA");
         name_root_entry(d.image, 4, "Beta_2");
         d.files = {{1, "alpha", alpha}, {2, "beta", beta}, {3, "BETA_3", gamma_}, {4, "Beta_2", delta}};
         return d;
     },
     "entries 2 and 3 share the name beta: the QL reaches only the first\n", "repaired: renamed entry 3 to BETA_3\n",
     "", 1, ""},
    // Names of the whole 36 bytes are cut for their suffixes.
    {"NameShared_ThreeEntriesOf36Bytes",
     [] {
         broken_disk d = base_disk();
         name_root_entry(d.image, 1, std::string(36, 'n'));
         name_root_entry(d.image, 2, std::string(36, 'N'));
         name_root_entry(d.image, 3, std::string(36, 'n'));
         d.files = {{1, std::string(36, 'n'), alpha},
                    {2, std::string(34, 'N') + "_2", beta},
                    {3, std::string(34, 'n') + "_3", gamma_},
                    {4, "delta", delta}};
         return d;
     },
     "entries 1, 2 and 3 share the name " + std::string(36, 'n') + ": the QL reaches only the first\n",
     "repaired: renamed entry 2 to " + std::string(34, 'N') + "_2 and entry 3 to " + std::string(34, 'n') + "_3\n", "",
     1, ""},
    {"LevelTwo_FileInASubdirectoryOwnsNoBlock",
     [] {
         broken_disk d = l2_disk();
         free_block(d.image, 13);
         free_block(d.image, 14);
         d.image.recount_free();
         d.also = [](const ql_image& before, const ql_image& after) {
             bytes expected = before.read_block(games_block);
             std::fill_n(expected.begin() + chess_slot, 16, 0);
             EXPECT_EQ(after.read_block(games_block), expected);
         };
         return d;
     },
     "file 2061 (games_chess_exe) owns no block\n", "repaired: cleared the entry of file 2061 (games_chess_exe)\n", "",
     1, ""},
    // A QL deleting games_chess_exe, stopped after it cleared the entry.
    {"LevelTwo_EntryInASubdirectoryCleared",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, games_block, chess_slot, bytes(16, 0));
         d.files.push_back({7, "lost_2061", lost_data(d.image, {13, 14})});
         return d;
     },
     "file 2061 has no entry but owns blocks 0-1\n", "repaired: kept the 2 blocks of file 2061 as lost_2061, file 7\n",
     "", 1, ""},
    {"LevelTwo_NumberOutsideTheSubdirectoryRange",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, games_block, chess_slot + 0x3A, be16(6));
         return d;
     },
     "directory games: slot 2 has number 5, outside 2048 to 3967\n"
     "file 2061 has no entry but owns blocks 0-1\n",
     "", "Cannot write to this disk: directory games: slot 2 has number 5, outside 2048 to 3967\n", 4,
     "directory games: slot 2 has number 5, outside 2048 to 3967\n"
     "file 2061 has no entry but owns blocks 0-1\n"},
    {"LevelTwo_TwoEntriesWithOneNumber",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, games_block, tetris_slot + 0x3A, be16(2062));
         return d;
     },
     "two entries have file number 2061: games_tetris_bas and games_chess_exe\n"
     "file 2060 has no entry but owns block 0\n",
     "", "Cannot write to this disk: two entries have file number 2061\n", 4,
     "two entries have file number 2061: games_tetris_bas and games_chess_exe\n"
     "file 2060 has no entry but owns block 0\n"},
    {"LevelTwo_DirectoryLengthNotWholeEntries",
     [] {
         broken_disk d = l2_disk();
         d.image.set_dir_bytes(6 * entry_size, be16(0));
         d.image.set_dir_bytes(6 * entry_size + 2, be16(1724));
         return d;
     },
     "file 6 (many): its length 1724 is not 64 + a multiple of 64\n", "",
     "Cannot write to this disk: directory many: its length 1724 is not 64 + a multiple of 64\n", 4,
     "file 6 (many): its length 1724 is not 64 + a multiple of 64\n"},
    // The reported disk: many_f13 (file 2113, slot 13 of many, whose block 0
    // is disk block 52) with the length 0xFFFFFFF0; its data is block 65.
    {"LevelTwo_LengthPastTheDisk",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, many_block, 13 * entry_size, bytes{0xFF, 0xFF, 0xFF, 0xF0});
         d.files.push_back({7, "lost_2113", lost_data(d.image, {65})});
         return d;
     },
     "file 2113 (many_f13): its length 4294967280 needs 2796203 blocks, the disk has 480\n",
     "repaired: cleared the entry of file 2113 (many_f13) and kept the block as lost_2113, file 7\n", "", 1, ""},
    // A damaged name length inside a subdirectory: the name shows its field,
    // games_tetris_bas and the zeros after it.
    {"LevelTwo_NameLengthPast36",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, games_block, tetris_slot + 14, be16(0x3030));
         d.files.push_back({7, "lost_2060", lost_data(d.image, {12})});
         return d;
     },
     "file 2060 (" + tetris_field + "): name length 12336 past 36\n",
     "repaired: cleared the entry of file 2060 (" + tetris_field + ") and kept the block as lost_2060, file 7\n", "", 1,
     ""},
    // many's second block (76) holds its slots 24 to 26: without it their files
    // have no entry that the check can see, and nothing is written.
    // The directory many is cut back to its first block: the three entries of
    // its second one are gone with the block, their files kept as lost_N.
    {"LevelTwo_NameSharedInASubdirectory",
     [] {
         broken_disk d = l2_disk();
         set_subdirectory_bytes(d.image, games_block, chess_slot + 14, name_field("games_TETRIS_bas"));
         const fs::path files = fixtures_dir() / "qlos-l2" / "files";
         d.files.push_back({2060, "games_tetris_bas", read_binary(files / "games_tetris_bas")});
         d.files.push_back({2061, "games_TETRIS_bas_2", read_binary(files / "games_chess_exe")});
         return d;
     },
     "entries 2060 and 2061 share the name games_tetris_bas: the QL reaches only the first\n",
     "repaired: renamed entry 2061 to games_TETRIS_bas_2\n", "", 1, ""},
    // A directory keeps its name; a file of the root whose every name with a
    // suffix begins with "games_" would be looked for inside games.
    {"LevelTwo_ADirectoryAndFilesShareAName",
     [] {
         broken_disk d = l2_disk();
         name_root_entry(d.image, 1, "GAMES");
         name_root_entry(d.image, 5, "games");
         d.files = {};
         return d;
     },
     "entries 1, 2 and 5 share the name GAMES: the QL reaches only the first\n", "",
     "Cannot rename entry 2: it is a directory, and the names below it begin with its own\n"
     "Cannot rename entry 5: no name of its own is free in its directory\n",
     4, "entries 1, 2 and 5 share the name GAMES: the QL reaches only the first\n"},
    {"LevelTwo_DirectoryBlockMissing",
     [] {
         broken_disk d = l2_disk();
         free_block(d.image, 76);
         d.image.recount_free();
         const fs::path files = fixtures_dir() / "qlos-l2" / "files";
         d.files.push_back({2101, "many_f01", read_binary(files / "many_f01")});
         d.files.push_back({2123, "many_f23", read_binary(files / "many_f23")});
         for (int i = 0; i < 3; ++i)
             d.files.push_back({7 + i, "lost_" + std::to_string(2125 + i), lost_data(d.image, {77 + i})});
         return d;
     },
     "file 6 (many): block 1 is missing from the map\n"
     "file 2125 has no entry but owns block 0\n"
     "file 2126 has no entry but owns block 0\n"
     "file 2127 has no entry but owns block 0\n",
     "repaired: cut file 6 (many) back to 1536 bytes, the end of its blocks\n"
     "repaired: kept the block of file 2125 as lost_2125, file 7\n"
     "repaired: kept the block of file 2126 as lost_2126, file 8\n"
     "repaired: kept the block of file 2127 as lost_2127, file 9\n",
     "", 1, ""},
};

// Every block that the repaired map gives to a file holds what it held before,
// except the directories' blocks and the block 0 of each lost_N file (its header).
void expect_data_untouched(const ql_image& before, const ql_image& after, const std::vector<int>& directories)
{
    std::vector<int> headers;
    const std::size_t in_blocks = after.blocks_of(file_directory).size() * after.geom().block_bytes();
    for (std::size_t off = entry_size; off < after.directory_length() && off + entry_size <= in_blocks;
         off += entry_size) {
        const int slot = static_cast<int>(off / entry_size);
        if (after.dir_entry(slot).name.starts_with("lost_")) headers.push_back(after.blocks_of(slot).at(0));
    }
    for (int b = 0; b < after.geom().total_blocks(); ++b) {
        const block_owner owner = after.map_entry(b);
        if (is_free(owner) || owner.file == file_directory || owner.file >= file_map ||
            std::find(directories.begin(), directories.end(), owner.file) != directories.end() ||
            std::find(headers.begin(), headers.end(), b) != headers.end())
            continue;
        EXPECT_TRUE(after.read_block(b) == before.read_block(b)) << "block " << b;
    }
}

class Check : public ::testing::TestWithParam<check_case> {};

TEST_P(Check, FindsRepairsAndFindsNothingAfter)
{
    const check_case& c = GetParam();
    const broken_disk disk = c.make();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    disk.image.save(image);

    const run_result found = run_dskport_check({image.string()});
    EXPECT_EQ(found.out, c.found);
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.code, c.found.empty() ? 0 : 4);
    ASSERT_TRUE(read_binary(image) == disk.image.bytes()) << "a check without -f wrote to the disk";

    const run_result repaired = run_dskport_check({"-f", image.string()});
    EXPECT_EQ(repaired.out, c.found + c.repaired);
    EXPECT_EQ(repaired.err, c.refused);
    EXPECT_EQ(repaired.code, c.repair_code);
    const ql_image after = ql_image::load(image);
    if (c.repaired.empty()) {
        EXPECT_TRUE(after.bytes() == disk.image.bytes()) << "nothing repaired, yet written";
    }

    const run_result again = run_dskport_check({"-f", image.string()});
    EXPECT_EQ(again.out, c.left);
    EXPECT_EQ(again.code, c.left.empty() ? 0 : 4);
    EXPECT_TRUE(read_binary(image) == after.bytes()) << "a second repair changed the disk";

    expect_data_untouched(disk.image, after, disk.directories);
    if (disk.also) disk.also(disk.image, after);
    const disk_on_a drive(after);
    for (const expected_file& f : disk.files) {
        for (const std::string& arg : {"-n" + std::to_string(f.number), f.name}) {
            const run_result r = drive.run({arg});
            EXPECT_TRUE(r.out == as_text(f.data)) << arg << ": " << r.out.size() << " bytes, not " << f.data.size();
            EXPECT_EQ(r.err, "") << arg;
            EXPECT_EQ(r.code, 0) << arg;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BrokenDisks, Check, ::testing::ValuesIn(check_cases),
                         [](const ::testing::TestParamInfo<check_case>& p) { return std::string(p.param.name); });

// dskport -w stores a name as it is typed, beside any other: names that the
// QL takes for one (it compares them without case) are the check's finding,
// and -f gives each after the first a name of its own, every file kept.
struct written_names_case {
    const char* name;
    std::vector<std::string> written; // each a host file of its own bytes, imported in turn
    std::string found;
    std::string repaired;
    std::vector<std::string> after; // the names of files 1, 2 ... after the repair
};

void PrintTo(const written_names_case& c, std::ostream* os) { *os << c.name; }

const written_names_case written_names_cases[] = {
    {"WrittenTwice",
     {"notes.txt", "notes.txt"},
     "entries 1 and 2 share the name notes.txt: the QL reaches only the first\n",
     "repaired: renamed entry 2 to notes.txt_2\n",
     {"notes.txt", "notes.txt_2"}},
    {"InCapitals",
     {"notes.txt", "NOTES.TXT"},
     "entries 1 and 2 share the name notes.txt: the QL reaches only the first\n",
     "repaired: renamed entry 2 to NOTES.TXT_2\n",
     {"notes.txt", "NOTES.TXT_2"}},
    {"TwiceThenInCapitals",
     {"notes.txt", "notes.txt", "NOTES.TXT"},
     "entries 1, 2 and 3 share the name notes.txt: the QL reaches only the first\n",
     "repaired: renamed entry 2 to notes.txt_2 and entry 3 to NOTES.TXT_3\n",
     {"notes.txt", "notes.txt_2", "NOTES.TXT_3"}},
    // A name of the form that a repair gives is an ordinary name: the
    // repair passes it by.
    {"BesideANameWithASuffix",
     {"notes.txt", "notes.txt_2", "NOTES.TXT"},
     "entries 1 and 3 share the name notes.txt: the QL reaches only the first\n",
     "repaired: renamed entry 3 to NOTES.TXT_3\n",
     {"notes.txt", "notes.txt_2", "NOTES.TXT_3"}},
};

class WrittenNames : public ::testing::TestWithParam<written_names_case> {};

TEST_P(WrittenNames, ThatTheQlTakesForOneArePartedByTheRepair)
{
    const written_names_case& c = GetParam();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    ASSERT_EQ(run_dskport_format({image.string()}).code, 0);
    const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
    std::vector<bytes> written;
    for (std::size_t i = 0; i < c.written.size(); ++i) {
        written.push_back(xorshift_bytes(0x4E47u + static_cast<std::uint32_t>(i), 100 * (i + 1)));
        write_file(dir / c.written[i], written.back());
        EXPECT_EQ(run_dskport_in(dir.path(), {"a:", "-w", c.written[i]}, env).code, 0) << c.written[i];
    }
    const run_result found = run_dskport_check({image.string()});
    EXPECT_EQ(found.out, c.found);
    EXPECT_EQ(found.code, 4);
    const run_result repaired = run_dskport_check({"-f", image.string()});
    EXPECT_EQ(repaired.out, c.found + c.repaired);
    EXPECT_EQ(repaired.err, "");
    EXPECT_EQ(repaired.code, 1);
    const run_result again = run_dskport_check({image.string()});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.code, 0);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
        const run_result r = run_dskport({"a:", c.after[i]}, env);
        EXPECT_TRUE(r.out == as_text(written[i])) << c.after[i];
        EXPECT_EQ(r.code, 0) << c.after[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Imports, WrittenNames, ::testing::ValuesIn(written_names_cases),
                         [](const ::testing::TestParamInfo<written_names_case>& p) {
                             return std::string(p.param.name);
                         });

// Twelve files of 100, 200 ... 1200 bytes, imported by dskport onto a disk that
// dskport-format made, as the damaged sector table was reported on.
struct imported_disk {
    bytes image;
    std::vector<bytes> files; // of file numbers 1 to 12
};

imported_disk twelve_imported_files()
{
    const temp_dir work;
    const fs::path image = work / "x.img";
    const run_result formatted = run_dskport_format({"-l", "T", image.string()});
    EXPECT_EQ(formatted.code, 0) << formatted.err;
    imported_disk disk;
    for (int n = 1; n <= 12; ++n) {
        const std::string name = "f" + std::to_string(n);
        disk.files.push_back(data_of(static_cast<std::size_t>(100 * n)));
        write_file(work / name, disk.files.back());
        const run_result r = run_dskport_in(work.path(), {"a:", "-w", name}, {{"DSKPORT_A", image.string()}});
        EXPECT_EQ(r.code, 0) << r.err;
    }
    disk.image = read_binary(image);
    return disk;
}

struct sector_table_case {
    const char* name;
    std::function<bytes()> make;
    std::string fault; // "" where the table is sound
};

void PrintTo(const sector_table_case& c, std::ostream* os) { *os << c.name; }

bytes with_header_bytes(bytes image, std::size_t at, const bytes& value)
{
    std::copy(value.begin(), value.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    return image;
}

bytes base_image() { return base_disk().image.bytes(); }

bytes header_elsewhere()
{
    geometry g;
    std::swap(g.log_to_phys[0], g.log_to_phys[3]);
    ql_image image(g);
    image.add_file("alpha", alpha);
    bytes raw = image.bytes();
    const auto header = static_cast<std::ptrdiff_t>(logical_sector_offset(g, 0));
    std::copy_n(raw.begin() + header, sector_size, raw.begin());
    return raw;
}

const sector_table_case sector_table_cases[] = {
    // Entry 3 of 00 03 06 80 ... from 0x80 to 0xF8: sector 120 of side 1, which
    // the skew takes to sector 3 of side 1, entry 4's. Logical sectors 3 and 4,
    // the directory's first two, are then one.
    {"EntryPastTheTrack_TheReportedDisk", [] { return with_header_bytes(twelve_imported_files().image, 0x2B, {0xF8}); },
     "entry 3 (0xF8) names sector 120 of side 1, past the 9 sectors of a track"},
    {"TwoEntriesNameOneSector", [] { return with_header_bytes(base_image(), 0x2C, {0x80}); },
     "entries 3 and 4 both name sector 0 of side 1"},
    {"OffsetPastTheTrack",
     [] {
         return with_header_bytes(base_image(), 0x26, {0x00, 0x09});
     },
     "the sector offset 9 lies outside a track of 9 sectors"},
    {"NegativeOffset",
     [] {
         return with_header_bytes(base_image(), 0x26, {0xFF, 0xFF});
     },
     "the sector offset -1 lies outside a track of 9 sectors"},
    // Its entry 8 is 0x10, sector 16 of side 0.
    {"HighDensityEntryPastTheTrack",
     [] { return with_header_bytes(read_binary(fixtures_dir() / "qlos-hd" / "sample-hd.img"), 0x28 + 8, {0x12}); },
     "entry 8 (0x12) names sector 18 of side 0, past the 18 sectors of a track"},
    // Logical sector 0 on side 1: the disk's first sector, which holds a copy
    // of the header here, is logical sector 3, the directory's first.
    {"LogicalSector0NotTheFirstSector", header_elsewhere,
     "entry 0 (0x80) names sector 0 of side 1, not sector 0 of side 0, which holds the header"},
    // Logical sectors 0 and 1 swapped, the header left where it was: block 0
    // read through the table would begin with the map's second sector.
    {"LogicalSectors0And1Swapped",
     [] {
         return with_header_bytes(base_image(), 0x28, {0x03, 0x00});
     },
     "entry 0 (0x03) names sector 3 of side 0, not sector 0 of side 0, which holds the header"},
    // Reads go through the logical-to-physical table alone.
    {"InverseTableDisagrees_NoProblem", [] { return with_header_bytes(base_image(), 0x3A, bytes(18, 0x11)); }, ""},
};

class SectorTable : public ::testing::TestWithParam<sector_table_case> {};

// A damaged table is the check's one line; -f writes nothing at all, and
// dskport refuses to write through it.
TEST_P(SectorTable, IsCheckedBeforeAnythingReadThroughIt)
{
    const sector_table_case& c = GetParam();
    const bytes disk = c.make();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    write_file(image, disk);
    const std::string line = c.fault.empty() ? "" : "the sector table is damaged: " + c.fault + "\n";

    const run_result found = run_dskport_check({image.string()});
    EXPECT_EQ(found.out, line);
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.code, c.fault.empty() ? 0 : 4);
    const run_result repaired = run_dskport_check({"-f", image.string()});
    EXPECT_EQ(repaired.out, line);
    EXPECT_EQ(repaired.err, c.fault.empty() ? "" : "Cannot repair: the sector table is damaged\n");
    EXPECT_EQ(repaired.code, c.fault.empty() ? 0 : 4);
    EXPECT_TRUE(read_binary(image) == disk) << "a repair wrote through the table";

    write_file(dir / "h", data_of(100));
    const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
    const std::string refused =
        c.fault.empty() ? "" : "Cannot write to this disk: the sector table is damaged: " + c.fault + "\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"a:", "-w", "h"}, {"a:", "-r1"}}) {
        write_file(image, disk);
        const run_result r = run_dskport_in(dir.path(), args, env);
        EXPECT_EQ(r.err, refused) << args[1];
        EXPECT_EQ(r.code, c.fault.empty() ? 0 : 1) << args[1];
        if (!c.fault.empty()) {
            EXPECT_TRUE(read_binary(image) == disk) << args[1];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, SectorTable, ::testing::ValuesIn(sector_table_cases),
                         [](const ::testing::TestParamInfo<sector_table_case>& p) {
                             return std::string(p.param.name);
                         });

// The reported disk with its byte put back after the refused repair: every
// file is as it was.
TEST(DamagedSectorTable, TheReportedDiskKeepsEveryFile)
{
    const imported_disk disk = twelve_imported_files();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    write_file(image, with_header_bytes(disk.image, 0x2B, {0xF8}));
    EXPECT_EQ(run_dskport_check({"-f", image.string()}).code, 4);
    write_file(image, with_header_bytes(read_binary(image), 0x2B, {0x80}));
    EXPECT_TRUE(read_binary(image) == disk.image);
    const run_result clean = run_dskport_check({image.string()});
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.code, 0);
    for (int n = 1; n <= 12; ++n) {
        const run_result r = run_dskport({"a:", "f" + std::to_string(n)}, {{"DSKPORT_A", image.string()}});
        EXPECT_TRUE(r.out == as_text(disk.files[static_cast<std::size_t>(n - 1)])) << "f" << n;
        EXPECT_EQ(r.code, 0) << "f" << n;
    }
}

// The update count at 0x10 goes up by one with each repair, and wraps.
TEST(CheckRepair, AddsOneToTheUpdateCount)
{
    for (const std::uint32_t count : {0x00000000u, 0x0001FFFFu, 0xFFFFFFFFu}) {
        broken_disk d = base_disk();
        const bytes before{static_cast<std::uint8_t>(count >> 24), static_cast<std::uint8_t>(count >> 16),
                           static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
        d.image.set_bytes(0x10, before);
        d.image.set_word(hdr::free_sectors, 3);
        const temp_dir dir;
        d.image.save(dir / "disk.img");
        EXPECT_EQ(run_dskport_check({"-f", (dir / "disk.img").string()}).code, 1);
        const ql_image after = ql_image::load(dir / "disk.img");
        const std::uint32_t next = count + 1;
        EXPECT_EQ(after.header_bytes(0x10, 4),
                  (bytes{static_cast<std::uint8_t>(next >> 24), static_cast<std::uint8_t>(next >> 16),
                         static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next)}))
            << count;
    }
}

struct fixture_disk {
    const char* name;
    const char* path; // under tests/fixtures
};

void PrintTo(const fixture_disk& d, std::ostream* os) { *os << d.path; }

class QlWrittenDisk : public ::testing::TestWithParam<fixture_disk> {};

// What a QL wrote has no problem, with -f or without; -f then writes nothing.
TEST_P(QlWrittenDisk, IsClean)
{
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const bytes original = read_binary(fixtures_dir() / GetParam().path);
    write_file(image, original);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        const run_result r = run_dskport_check(with_path(args, image));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(read_binary(image) == original);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QlWrittenDisk,
                         ::testing::Values(fixture_disk{"Sample", "qlos/sample.img"},
                                           fixture_disk{"Blank", "qlos/blank.img"},
                                           fixture_disk{"HighDensity", "qlos-hd/sample-hd.img"},
                                           fixture_disk{"LevelTwo", "qlos-l2/sample-l2.img"}),
                         [](const ::testing::TestParamInfo<fixture_disk>& p) { return std::string(p.param.name); });

struct unusable_case {
    const char* name;
    std::function<void(const fs::path&)> make; // at the path; nothing for a missing one
    std::string err;                           // "@" stands for the path
    bool host_text = false;                    // the reason is the host's own text
};

void PrintTo(const unusable_case& c, std::ostream* os) { *os << c.name; }

std::string at_path(const std::string& text, const fs::path& path)
{
    std::string out;
    for (const char c : text) out += c == '@' ? path.string() : std::string(1, c);
    return out;
}

class Unusable : public ::testing::TestWithParam<unusable_case> {};

// A disk that cannot be opened or read ends the check with 8, with -f or without.
TEST_P(Unusable, EndsWithEight)
{
    const unusable_case& c = GetParam();
    if (c.host_text && testing_windows_binary()) GTEST_SKIP() << "the reason is the host's own text";
    const temp_dir dir;
    const fs::path path = dir / "disk.img";
    if (c.make) c.make(path);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        const run_result r = run_dskport_check(with_path(args, path));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, at_path(c.err, path));
        EXPECT_EQ(r.code, 8);
    }
}

const unusable_case unusable_cases[] = {
    {"Missing", nullptr, "dskport-check: cannot open @: No such file or directory\n", true},
    {"Directory", [](const fs::path& p) { fs::create_directory(p); }, "dskport-check: cannot open @: Is a directory\n",
     true},
    {"NoFloppySize", [](const fs::path& p) { write_file(p, bytes(1000, 0)); },
     "dskport-check: cannot open @: 1000 bytes is not a floppy disk size\n"},
    {"NotAQlDisk", [](const fs::path& p) { write_file(p, bytes(737280, 0)); }, "\nNot a QL disk !!!\n\n"},
    {"UnsupportedGeometry",
     [](const fs::path& p) {
         ql_image image;
         image.set_word(hdr::sectors_per_block, 0);
         image.save(p);
     },
     "Unsupported disk geometry: sectors per block is 0, not 1 to 12\n"},
    // The header says 80 cylinders; the image holds 40: the directory, moved to
    // block 300, cannot be read.
    {"ReadError",
     [](const fs::path& p) {
         ql_image image;
         image.write_block(300, image.read_block(1));
         image.set_map_entry(300, 0, 0);
         free_block(image, 1);
         bytes cut = image.bytes();
         cut.resize(368640);
         write_file(p, cut);
     },
     "Disk read error in block 300\n"},
};

INSTANTIATE_TEST_SUITE_P(Disks, Unusable, ::testing::ValuesIn(unusable_cases),
                         [](const ::testing::TestParamInfo<unusable_case>& p) { return std::string(p.param.name); });

// A read-only image is checked; a repair of it fails at its first write, with 8.
TEST(CheckOpening, ReadOnlyImageIsCheckedNotRepaired)
{
    if (testing_windows_binary()) GTEST_SKIP() << "Wine runs as the user who owns its prefix";
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    broken_disk d = base_disk();
    d.image.set_word(hdr::free_sectors, 1407);
    d.image.save(image);
    fs::permissions(image, fs::perms(0444));
    fs::permissions(dir.path(), fs::perms(0755));
    // Root may write any file: the runs then drop to the user "nobody".
    std::vector<std::string> prefix;
    std::string program = dskport_check_binary();
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
        fs::copy_file(program, dir / "dskport-check");
        fs::permissions(dir / "dskport-check", fs::perms(0755));
        program = (dir / "dskport-check").string();
        prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string line = "the header counts 1407 free sectors, the map 1410 (470 free blocks)\n";
    struct read_only_case {
        std::vector<std::string> args;
        std::string err;
        int code;
    };
    for (const read_only_case& c :
         {read_only_case{{}, "", 4}, read_only_case{{"-f"}, "Disk is write-protected\n", 8}}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(program);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(image.string());
        const run_result r =
            run_process(argv, child_environment({}),
                        {.program = prefix.empty() ? program : std::string("/usr/bin/setpriv"), .cwd = dir.path()});
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(read_binary(image) == d.image.bytes());
    }
}

// The problems must reach standard output before the disk is repaired.
TEST(CheckOutput, OutputThatFailsEndsWithEightAndNothingRepaired)
{
    if (testing_windows_binary()) GTEST_SKIP() << "/dev/full is Linux's";
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    broken_disk d = base_disk();
    d.image.set_word(hdr::free_sectors, 1407);
    d.image.save(image);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-f"}}) {
        std::vector<std::string> argv{"dskport-check"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(image.string());
        process_options options;
        options.program = dskport_check_binary();
        options.out = output_to::dev_full;
        const run_result r = run_process(argv, child_environment({}), options);
        EXPECT_EQ(r.err, "Cannot write to standard output: No space left on device\n");
        EXPECT_EQ(r.code, 8);
        EXPECT_TRUE(read_binary(image) == d.image.bytes());
    }
}

const std::string usage_tail =
    "Usage: dskport-check [-f] [-m MAPFILE [--picture FILE]] PATH\nTry 'dskport-check -h' for more information.\n";

TEST(CheckCommandLine, UsageErrorsEndWithSixteen)
{
    struct usage_case {
        std::vector<std::string> args;
        std::string reason;
    };
    for (const usage_case& c :
         {usage_case{{}, "no PATH given"}, usage_case{{"a.img", "b.img"}, "more than one PATH given"},
          usage_case{{"-x", "a.img"}, "unknown option -x"}, usage_case{{"-fq", "a.img"}, "unknown option -q"},
          usage_case{{"a.img", "-m"}, "option -m needs a value"}, usage_case{{"-m", "a.map"}, "no PATH given"},
          usage_case{{"-fm", "a.map", "a.img", "b.img"}, "more than one PATH given"}}) {
        const run_result r = run_dskport_check(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dskport-check: " + c.reason + "\n" + usage_tail);
        EXPECT_EQ(r.code, 16);
    }
}

// "--" ends the options: a path may begin with "-".
TEST(CheckCommandLine, PathAfterDoubleDash)
{
    if (!dskport_launcher().empty()) GTEST_SKIP() << "a launcher runs the program";
    const temp_dir dir;
    base_disk().image.save(dir / "-disk.img");
    const run_result r = run_process({"dskport-check", "--", "-disk.img"}, child_environment({}),
                                     {.program = dskport_check_binary(), .cwd = dir.path()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

} // namespace
} // namespace qltest
