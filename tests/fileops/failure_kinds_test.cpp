// The failure that each fatal condition of the operations throws, as a caller
// without a console takes it: its kind, the block it names, its message and
// the stream that the message is for; and what dskport and the mount answer
// to that kind.

#include "cli/exit_codes.hpp"
#include "cli/run.hpp"
#include "console/standard_output.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/import.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/tree.hpp"
#include "floppy/volume.hpp"
#include "mount/mounted_volume.hpp"
#include "qlfs/bytes.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

// Each call reads the fixture from the file again, so a case that writes to its disk changes only
// its own copy in memory.
bytes sample_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos" / "sample.img"); }
bytes l2_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

// An image as the test kit builds it, with no file added: the import cases start from it.
bytes blank_image() { return qltest::ql_image().bytes(); }

bytes zero_sectors_per_block()
{
    // Opening the volume already fails on this value, so the case that uses this image has an
    // empty action.
    qltest::ql_image image;
    image.set_word(format::sectors_per_block, 0);
    return image.bytes();
}

// File 1 of a fresh disk, of three blocks, the second of them taken out of the map.
bytes second_block_missing()
{
    qltest::ql_image image;
    // The 4000 bytes and the 64-byte file header make 4064, which is more than two blocks of 1536
    // bytes (3072) and fits in three (4608).
    const int n = image.add_file("three_blocks", qltest::xorshift_bytes(7, 4000));
    // Index 1 is the file's second block, counted from 0 as in the expected message, "Block #1 of
    // file #1". The entry keeps its length, so an extraction still looks for this block and finds
    // no map entry for it.
    image.set_map_bytes(image.blocks_of(n)[1], 0xFD, 0xF0, 0x00);
    return image.bytes();
}

// File 1 of a fresh disk, of one block, with a length that no disk's blocks hold.
bytes length_past_the_disk()
{
    qltest::ql_image image;
    image.add_file("huge", qltest::xorshift_bytes(7, 100));
    // Directory entries are 64 bytes long and are indexed by file number, so offset 64 is the
    // start of file 1's entry, where its length lies, high byte first: 0xFFFFFFF0 is 4294967280.
    // The file's 100 bytes and header fill only block 0, so the extraction fails at block 1.
    image.set_dir_bytes(64, bytes{0xFF, 0xFF, 0xFF, 0xF0});
    return image.bytes();
}

// A disk on a memory drive, and the volume that a case opens on it.
struct opened_disk {
    // Members are initialised in the order of their declaration, whatever this list says: con
    // needs out and err before it, and vol needs unit and con, so vol must stay last.
    explicit opened_disk(bytes image) : unit(memory_floppy(std::move(image))) {}
    std::ostringstream out;
    std::ostringstream err;
    console con{.out = out, .err = err};
    memory_drive unit;
    volume vol{unit, 0, con};
};

// The fault that the drive shows once the volume is open.
enum class fault_after_opening { none, next_transfer_fails, next_write_fails, write_protected };

// One row of the table below: the disk, the fault and the action that bring a failure about, then
// what is expected of it. The image is made first, the volume opened, the fault set and only then
// the action run.
struct kind_case {
    const char* name;
    bytes (*image)();
    fault_after_opening fault;
    std::function<void(opened_disk&)> action;
    failure_kind kind;
    message_stream stream;
    // Empty where the failure names no block. A drive failure gives the block of the disk (116 for
    // readme_txt), while a damaged file gives the block counted within the file, from 0.
    std::optional<std::uint32_t> block;
    std::string message;
    int dskport_code;
    int mount_errno;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// bytes of the struct.
void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }

// Sets the fault on an open disk. It has to follow open_volume, since the places are counted from
// the transfers made so far.
void show(opened_disk& disk, fault_after_opening fault)
{
    memory_faults& faults = disk.unit.faults();
    switch (fault) {
    case fault_after_opening::none: break;
    case fault_after_opening::next_transfer_fails:
        // The drive counts from its creation: after 3 reads and no write, the transfer to fail is
        // number 4, be it a read or a write.
        faults.fail_transfer = disk.unit.reads() + disk.unit.writes() + 1;
        break;
    // Only writes are counted here, so the reads that a removal makes before its first write still
    // succeed.
    case fault_after_opening::next_write_fails: faults.fail_write = disk.unit.writes() + 1; break;
    case fault_after_opening::write_protected: faults.write_protected = true; break;
    }
}

void extract(opened_disk& disk, std::int32_t n)
{
    memory_sink sink;
    extract_file(disk.vol, n, sink);
}

// The source holds no bytes, whatever data_length claims, so this serves only imports that are
// refused for their size or their name.
void import_sized(opened_disk& disk, const std::string& name, std::uint64_t data_length)
{
    memory_source nothing({});
    const host_layout layout{.info = {}, .data_offset = 0, .data_length = data_length};
    import_data(disk.vol, name, nothing, layout, 0);
}

// Standard output whose every write fails, as on a full disk.
void extract_to_full_output(opened_disk& disk, std::int32_t n)
{
    standard_output full(
        [](const char*, std::size_t) -> std::ptrdiff_t {
            // The callback reports failure as write(2) does, with errno set and -1 returned.
            errno = ENOSPC;
            return -1;
        },
        0);
    std::ostream out(&full);
    // Only standard output is replaced: err stays the disk's own, so the test still sees anything
    // printed there.
    const console con{.out = out, .err = disk.err};
    output_sink to(con);
    extract_file(disk.vol, n, to);
}

class FailureKinds : public testing::TestWithParam<kind_case> {};

// Runs one row and compares the failure caught with it. The two answers at the end, dskport's exit
// code and the mount's errno, are worked out from the kind alone.
TEST_P(FailureKinds, SayWhatWentWrongWhereItHappened)
{
    const kind_case& c = GetParam();
    std::optional<failure> ended;
    // Declared outside the try block, so that the streams can still be read after the failure has
    // been caught.
    std::optional<opened_disk> disk;
    try {
        disk.emplace(c.image());
        // Inside the try block because the first two cases fail here and never reach their action.
        open_volume(disk->vol);
        show(*disk, c.fault);
        c.action(*disk);
    } catch (const failure& f) {
        ended = f;
    }
    // Stops the test when nothing was thrown, before the empty optional is dereferenced.
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, c.kind);
    EXPECT_EQ(ended->stream, c.stream);
    EXPECT_EQ(ended->block, c.block);
    EXPECT_EQ(ended->message, c.message);
    // Nothing printed where it happened: the message is the catcher's to print.
    EXPECT_EQ(disk->out.str(), "");
    EXPECT_EQ(disk->err.str(), "");
    EXPECT_EQ(dskport_exit_code(ended->kind), c.dskport_code);
    EXPECT_EQ(errno_of(ended->kind), c.mount_errno);
}

constexpr auto err = message_stream::standard_error;
constexpr auto out = message_stream::standard_output;
constexpr auto nothing_more = fault_after_opening::none;

// The last argument names each test after its row, so a row's name must be unique and hold only
// letters and digits or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(
    Sites, FailureKinds,
    testing::Values(
        kind_case{"NotAQlDisk", [] { return bytes(737280, 0); }, nothing_more, [](opened_disk&) {},
                  failure_kind::not_a_ql_disk, err, std::nullopt, "\nNot a QL disk !!!\n\n", 1, EIO},
        kind_case{"UnsupportedGeometry", zero_sectors_per_block, nothing_more, [](opened_disk&) {},
                  failure_kind::unsupported_geometry, err, std::nullopt,
                  "Unsupported disk geometry: sectors per block is 0, not 1 to 12\n", 1, EIO},
        // readme_txt, file 13, lies in block 116 alone.
        kind_case{"UnreadableBlock", sample_image, fault_after_opening::next_transfer_fails,
                  [](opened_disk& d) { extract(d, 13); }, failure_kind::unreadable_block, err, 116,
                  "Disk read error in block 116\n", 1, EIO},
        // A removal writes the map first.
        // A removal writes first the directory block that holds the entry: block 1.
        kind_case{"WriteProtected", sample_image, fault_after_opening::write_protected,
                  [](opened_disk& d) { remove_file(d.vol, 13); }, failure_kind::write_protected, err, 1,
                  "Disk is write-protected\n", 1, EROFS},
        kind_case{"UnwritableBlock", sample_image, fault_after_opening::next_write_fails,
                  [](opened_disk& d) { remove_file(d.vol, 13); }, failure_kind::unwritable_block, err, 1,
                  "Disk write error in block 1\n", 1, EIO},
        kind_case{"NoRoom", blank_image, nothing_more, [](opened_disk& d) { import_sized(d, "big", 2000000); },
                  failure_kind::no_room, out, std::nullopt, "File big too large", 1, ENOSPC},
        kind_case{"RefusedByARule", blank_image, nothing_more,
                  [](opened_disk& d) { import_sized(d, std::string(37, 'n'), 10); }, failure_kind::refused, err,
                  std::nullopt, "Cannot write to this disk: name longer than 36 characters\n", 1, EIO},
        kind_case{"NoFileOfThatName", sample_image, nothing_more,
                  [](opened_disk& d) {
                      // A lookup by name goes through execute, which takes the drive and the
                      // console, not the volume opened before. This is the one row that expects
                      // exit code 2; the others expect 1.
                      run_options opts;
                      opts.file_name = "not_there";
                      execute(opts, d.unit, d.con);
                  },
                  failure_kind::not_found, err, std::nullopt, "file not found\n", 2, ENOENT},
        kind_case{"NoFileOfThatNumberToExtract", sample_image, nothing_more, [](opened_disk& d) { extract(d, 999); },
                  failure_kind::unknown_number, err, std::nullopt, "File #999 is not in the directory\n", 1, ENOENT},
        kind_case{"NoFileOfThatNumberToRemove", sample_image, nothing_more,
                  [](opened_disk& d) { remove_file(d.vol, 18); }, // a slot that a QL emptied
                  failure_kind::unknown_number, err, std::nullopt, "File to delete unknow", 1, ENOENT},
        kind_case{"DirectoryNotEmpty", l2_image, nothing_more, [](opened_disk& d) { remove_file(d.vol, 2); },
                  failure_kind::directory_not_empty, err, std::nullopt, "Directory games is not empty\n", 1, ENOTEMPTY},
        kind_case{"HostFileNotThere", blank_image, nothing_more,
                  [](opened_disk& d) { import_file(d.vol, "no_such_host_file"); }, failure_kind::host_path_unusable,
                  out, std::nullopt, "File no_such_host_file not open", 1, EIO},
        kind_case{"DamagedFile", second_block_missing, nothing_more, [](opened_disk& d) { extract(d, 1); },
                  failure_kind::damaged_file, err, 1, "\n\nBlock #1 of file #1 not found\n\n", 1, EIO},
        kind_case{"LengthPastTheDisk", length_past_the_disk, nothing_more, [](opened_disk& d) { extract(d, 1); },
                  failure_kind::damaged_file, err, 1, "Disk read error in block 1\n", 1, EIO},
        kind_case{"ErasedFile", sample_image, nothing_more, [](opened_disk& d) { extract(d, 18); },
                  failure_kind::damaged_file, err, 0,
                  "\n\nBlock #0 of file #18 not found\n\nI think this file was erased\n\n", 1, EIO},
        kind_case{"OutputLost", sample_image, nothing_more, [](opened_disk& d) { extract_to_full_output(d, 13); },
                  failure_kind::output_lost, err, std::nullopt, "", 1, EIO}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace dskport
