// The open files of dskport-mount without FUSE, on QL-written disks in a memory
// drive: the calls as the kernel makes them (paths, handles, offsets, bytes),
// and after them what the volume, dskport's own extraction and dskport-check
// find on the disk.

#include "check/check_on_drive.hpp"
#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"
#include "mount/mounted_volume.hpp"
#include "mount/open_files.hpp"
#include "mount/ql_attributes.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes l2_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }
bytes blank_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos" / "blank.img"); }
bytes l2_source(const std::string& whole_name)
{
    return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "files" / whole_name);
}
bytes data_of(std::size_t size, std::uint32_t seed = 0x5EEDu) { return qltest::xorshift_bytes(seed, size); }
bytes text(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::uint32_t a_date = 0x6A5B4C3Du;

ql_file_info executable(std::uint32_t dataspace)
{
    ql_file_info info;
    info.type = 1;
    put_be32(info.type_info, dataspace);
    return info;
}

file_ref by_handle(handle_id handle) { return {.path = std::nullopt, .handle = handle}; }
file_ref by_path(std::string_view path) { return {.path = path, .handle = std::nullopt}; }

// A disk in memory, the volume on it and the open files over that.
class OpenFiles : public testing::Test {
protected:
    explicit OpenFiles(bytes image = l2_image(), bool writable = true)
        : unit(memory_floppy(std::move(image))), vol(unit, writable, con), files(vol)
    {}

    handle_id opened(std::string_view path, open_mode mode = open_mode::writing)
    {
        handle_id handle = 0;
        EXPECT_EQ(files.open(path, mode, handle), 0) << path;
        return handle;
    }
    handle_id created(std::string_view path)
    {
        handle_id handle = 0;
        EXPECT_EQ(files.create(path, open_mode::truncating, handle), 0) << path << ": " << err.str();
        return handle;
    }
    void write_ok(handle_id handle, const bytes& data, std::int64_t offset = 0)
    {
        EXPECT_EQ(files.write(by_handle(handle), offset, data), static_cast<int>(data.size()));
    }
    bytes read_all(handle_id handle)
    {
        bytes data(800000);
        const int got = files.read(by_handle(handle), 0, data);
        EXPECT_GE(got, 0);
        data.resize(static_cast<std::size_t>(std::max(got, 0)));
        return data;
    }
    // What the disk holds, read anew through the volume.
    bytes on_disk(std::string_view path)
    {
        bytes data;
        EXPECT_EQ(vol.read(path, data), 0) << path;
        return data;
    }
    mount_node node_at(std::string_view path)
    {
        mount_node node;
        EXPECT_EQ(vol.lookup(path, node), 0) << path;
        return node;
    }
    bool there(std::string_view path)
    {
        mount_node node;
        return vol.lookup(path, node) == 0;
    }
    // dskport extracts the file by name as the volume reads it, and the check
    // finds nothing wrong.
    void expect_disk_sound(const std::string& whole_name, std::string_view path)
    {
        const outcome extracted = run_on_drive({"a:", whole_name}, unit);
        EXPECT_EQ(extracted.code, 0) << extracted.err;
        const bytes read = on_disk(path);
        EXPECT_EQ(extracted.out, std::string(read.begin(), read.end()));
        expect_check_clean();
    }
    void expect_check_clean()
    {
        const outcome check = check_on_drive(unit, false);
        EXPECT_EQ(check.code, check_clean) << check.out << check.err;
    }

    std::ostringstream out;
    std::ostringstream err;
    console con{.out = out, .err = err};
    memory_drive unit;
    mounted_volume vol;
    open_files files;
};

class OpenFilesOnBlank : public OpenFiles {
protected:
    OpenFilesOnBlank() : OpenFiles(blank_image()) {}
};

class OpenFilesReadOnly : public OpenFiles {
protected:
    OpenFilesReadOnly() : OpenFiles(l2_image(), false) {}
};

// ---- a file's life ------------------------------------------------------

TEST_F(OpenFiles, CreatedFileIsThereAtOnceAndStoredAtItsFlush)
{
    const bytes first = data_of(3000), second = data_of(700, 2);
    const handle_id h = created("/games/new_bin");
    // On the disk, empty, before a byte is written.
    EXPECT_EQ(node_at("/games/new_bin").size, 0u);
    write_ok(h, first);
    write_ok(h, second, 5000); // past the end: the gap reads as zeros
    file_status status;
    ASSERT_EQ(files.status(by_path("/games/new_bin"), status), 0);
    EXPECT_EQ(status.node.size, 5700u);
    EXPECT_EQ(node_at("/games/new_bin").size, 0u) << "stored before its flush";
    bytes expected = first;
    expected.resize(5000);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(read_all(h) == expected);

    ASSERT_EQ(files.flush(h), 0) << err.str();
    EXPECT_TRUE(on_disk("/games/new_bin") == expected);
    const std::uint64_t writes = unit.writes();
    // Nothing changed since: the second flush and the close write nothing.
    EXPECT_EQ(files.flush(h), 0);
    files.release(h);
    EXPECT_EQ(unit.writes(), writes);
    expect_disk_sound("games_new_bin", "/games/new_bin");
}

TEST_F(OpenFiles, LastCloseStoresWhatNoFlushStored)
{
    const bytes data = data_of(2500);
    const handle_id h = created("/closed_txt");
    write_ok(h, data);
    files.release(h);
    EXPECT_TRUE(on_disk("/closed_txt") == data);

    // An existing file opened, overwritten shorter and let go of: its type stays.
    const handle_id program = opened("/games/chess_exe", open_mode::truncating);
    write_ok(program, data);
    files.release(program);
    EXPECT_TRUE(on_disk("/games/chess_exe") == data);
    EXPECT_EQ(get_be32(node_at("/games/chess_exe").info.type_info), 8192u);

    // And what is open at the end of the mount is stored then.
    const handle_id left = created("/left_open");
    write_ok(left, text("left"));
    files.store_all();
    EXPECT_TRUE(on_disk("/left_open") == text("left"));
    expect_disk_sound("closed_txt", "/closed_txt");
}

// An emulator header in front of the bytes becomes the entry's own: the open
// file then shows the data without it, as the disk holds it.
TEST_F(OpenFiles, StoredHeaderLeavesTheBufferAsTheDiskHoldsIt)
{
    ql_file_info info;
    info.type = 1;
    put_be32(info.type_info, 0x3000);
    const bytes code = data_of(1200);
    bytes with_header = emulator_header_for(info);
    with_header.insert(with_header.end(), code.begin(), code.end());

    const handle_id h = created("/prog_exe");
    write_ok(h, with_header);
    ASSERT_EQ(files.flush(h), 0) << err.str();
    EXPECT_TRUE(read_all(h) == code);
    file_status status;
    ASSERT_EQ(files.status(by_handle(h), status), 0);
    EXPECT_EQ(status.node.size, code.size());
    std::string type;
    ASSERT_EQ(files.get_attribute("/prog_exe", "user.ql.dataspace", type), 0);
    EXPECT_EQ(type, "12288");
    files.release(h);
    EXPECT_EQ(node_at("/prog_exe").info, info);
}

TEST_F(OpenFiles, ReadsAndWritesOutsideTheFile)
{
    const handle_id h = opened("/readme_txt", open_mode::reading);
    bytes into(10);
    EXPECT_EQ(files.read(by_handle(h), 252, into), 0);
    EXPECT_EQ(files.read(by_handle(h), 250, into), 2);
    EXPECT_EQ(files.read(by_handle(h), -1, into), -EINVAL);
    EXPECT_EQ(files.read(by_handle(h + 100), 0, into), -EBADF);
    EXPECT_EQ(files.write(by_handle(h + 100), 0, into), -EBADF);
    EXPECT_EQ(files.write(by_handle(h), -1, into), -EINVAL);
    // A path that is open serves for a handle.
    EXPECT_EQ(files.read(by_path("/readme_txt"), 0, into), 10);
    EXPECT_EQ(files.read(by_path("/notes_txt"), 0, into), -EBADF);
    files.release(h);
    EXPECT_EQ(files.read(by_handle(h), 0, into), -EBADF);

    handle_id none = 0;
    EXPECT_EQ(files.open("/no_such", open_mode::reading, none), -ENOENT);
    EXPECT_EQ(files.open("/games", open_mode::reading, none), -EISDIR);
    EXPECT_EQ(files.open("/readme_txt/x", open_mode::reading, none), -ENOTDIR);
}

// ---- a full disk --------------------------------------------------------

TEST_F(OpenFilesOnBlank, FullDiskTakesTheCreatedFileAwayAgain)
{
    const std::string names_before = run_on_drive({"a:", "-s"}, unit).out;
    const std::uint64_t room = vol.free_bytes();
    ASSERT_LT(room, vol.total_bytes());
    const bytes big = data_of(static_cast<std::size_t>(room));

    const handle_id h = created("/big_bin");
    write_ok(h, big); // the buffer takes it: no file is larger than the disk
    EXPECT_EQ(files.flush(h), -ENOSPC);
    EXPECT_FALSE(there("/big_bin"));
    // Gone: still read through its handle, never stored again.
    EXPECT_TRUE(read_all(h) == big);
    const std::uint64_t writes = unit.writes();
    write_ok(h, text("more"));
    EXPECT_EQ(files.flush(h), 0);
    files.release(h);
    EXPECT_EQ(unit.writes(), writes);
    EXPECT_EQ(run_on_drive({"a:", "-s"}, unit).out, names_before);

    // A write past the size of the disk fails at once, and so does every flush after it.
    const handle_id past = created("/past_bin");
    EXPECT_EQ(files.write(by_handle(past), static_cast<std::int64_t>(vol.total_bytes()), text("x")), -ENOSPC);
    EXPECT_EQ(files.flush(past), -ENOSPC);
    EXPECT_FALSE(there("/past_bin"));
    files.release(past);
    expect_check_clean();
}

TEST_F(OpenFiles, WriteThatFailedIsNeverStoredOverTheFile)
{
    const bytes before = l2_source("readme_txt");
    const handle_id h = opened("/readme_txt");
    write_ok(h, text("half"));
    EXPECT_EQ(files.write(by_handle(h), static_cast<std::int64_t>(vol.total_bytes()) - 1, text("xy")), -ENOSPC);
    EXPECT_EQ(files.flush(h), -ENOSPC);
    EXPECT_EQ(files.flush(h), -ENOSPC) << "a flush after it says so again";
    // Once a flush has said so, the file on the disk is what stays, and a date
    // set then goes to it.
    ASSERT_EQ(files.set_times(by_handle(h), a_date), 0);
    EXPECT_EQ(node_at("/readme_txt").update_date, a_date);
    write_ok(h, text("later"));
    EXPECT_EQ(files.flush(h), -ENOSPC);
    files.release(h);
    EXPECT_TRUE(on_disk("/readme_txt") == before);

    // The first write failing, the same.
    const handle_id first = opened("/games/tetris_bas");
    EXPECT_EQ(files.write(by_handle(first), static_cast<std::int64_t>(vol.total_bytes()), text("x")), -ENOSPC);
    EXPECT_EQ(files.flush(first), -ENOSPC);
    files.release(first);
    EXPECT_TRUE(on_disk("/games/tetris_bas") == l2_source("games_tetris_bas"));

    // Contents too large for the room left: the file keeps its old ones, and
    // the buffer waits to be stored, each flush trying again.
    const handle_id big = opened("/notes_txt", open_mode::truncating);
    write_ok(big, data_of(static_cast<std::size_t>(vol.free_bytes()) + 2000));
    EXPECT_EQ(files.flush(big), -ENOSPC);
    EXPECT_TRUE(there("/notes_txt"));
    ASSERT_EQ(files.truncate(by_handle(big), 100), 0);
    EXPECT_EQ(files.flush(big), 0) << err.str();
    files.release(big);
    EXPECT_EQ(node_at("/notes_txt").size, 100u);
    expect_disk_sound("notes_txt", "/notes_txt");
}

// ---- unlinked, shared, renamed ------------------------------------------

TEST_F(OpenFiles, UnlinkedWhileOpenStillReadsAndIsNeverStored)
{
    const bytes data = data_of(3000);
    const handle_id h = created("/open_bin");
    write_ok(h, data);
    const std::int32_t number = node_at("/open_bin").number;
    ASSERT_EQ(files.unlink("/open_bin"), 0);
    EXPECT_FALSE(there("/open_bin"));
    EXPECT_TRUE(read_all(h) == data);
    // Known by its handle alone now.
    file_status status;
    ASSERT_EQ(files.status(by_handle(h), status), 0);
    EXPECT_EQ(status.node.size, data.size());
    EXPECT_EQ(status.node.number, number) << "its inode stays";
    EXPECT_EQ(files.status(by_path("/open_bin"), status), -ENOENT);
    const std::uint64_t writes = unit.writes();
    write_ok(h, text("more"), 3000);
    EXPECT_EQ(files.set_times(by_handle(h), a_date), 0);
    EXPECT_EQ(files.flush(h), 0);
    files.release(h);
    EXPECT_EQ(unit.writes(), writes);

    // A new file of the same name is not overwritten by the old one's close.
    const handle_id old = opened("/readme_txt");
    write_ok(old, text("old contents"));
    ASSERT_EQ(files.unlink("/readme_txt"), 0);
    const handle_id fresh = created("/readme_txt");
    write_ok(fresh, text("new"));
    files.release(fresh);
    files.release(old);
    EXPECT_TRUE(on_disk("/readme_txt") == text("new"));
    expect_disk_sound("readme_txt", "/readme_txt");
}

TEST_F(OpenFiles, TwoOpensOfOneFileShareOneBuffer)
{
    const handle_id reader = opened("/readme_txt", open_mode::reading);
    const handle_id writer = opened("/readme_txt");
    write_ok(writer, text("QL"));
    bytes expected = l2_source("readme_txt");
    expected[0] = 'Q';
    expected[1] = 'L';
    EXPECT_TRUE(read_all(reader) == expected);
    // The first close of two stores nothing: the kernel flushes each descriptor's close.
    const std::uint64_t writes = unit.writes();
    files.release(writer);
    EXPECT_EQ(unit.writes(), writes);
    EXPECT_TRUE(read_all(reader) == expected);
    // An open that empties the file empties it for every descriptor.
    const handle_id emptier = opened("/readme_txt", open_mode::truncating);
    EXPECT_TRUE(read_all(reader).empty());
    write_ok(emptier, text("short"));
    files.release(emptier);
    files.release(reader);
    EXPECT_TRUE(on_disk("/readme_txt") == text("short"));
    expect_disk_sound("readme_txt", "/readme_txt");
}

TEST_F(OpenFiles, RenamedOpenFileGoesOnUnderItsNewName)
{
    const handle_id h = opened("/readme_txt", open_mode::truncating);
    write_ok(h, text("first"));
    // What the buffer holds is stored before the rename.
    ASSERT_EQ(files.rename("/readme_txt", "/renamed_txt", rename_mode::replace), 0) << err.str();
    EXPECT_FALSE(there("/readme_txt"));
    EXPECT_TRUE(on_disk("/renamed_txt") == text("first"));
    write_ok(h, text("second"));
    files.release(h);
    EXPECT_TRUE(on_disk("/renamed_txt") == text("second"));
    EXPECT_FALSE(there("/readme_txt"));

    // A file renamed over an open one: that one is replaced, and its close stores nothing.
    const handle_id target = opened("/notes_txt");
    write_ok(target, text("replaced"));
    EXPECT_EQ(files.rename("/renamed_txt", "/notes_txt", rename_mode::no_replace), -EEXIST);
    EXPECT_EQ(files.rename("/renamed_txt", "/notes_txt", rename_mode::unsupported), -EINVAL);
    ASSERT_EQ(files.rename("/renamed_txt", "/notes_txt", rename_mode::replace), 0) << err.str();
    files.release(target);
    EXPECT_TRUE(on_disk("/notes_txt") == text("second"));
    EXPECT_FALSE(there("/renamed_txt"));
    expect_disk_sound("notes_txt", "/notes_txt");
}

// An editor that renames the old file to its backup and writes the new one
// under the old name (vim with backupcopy=no): the file made next under the
// name that a program was taken away from is made with its header, unless
// its own bytes bring one. Only the next change of names counts.
TEST_F(OpenFiles, FileMadeUnderTheNameARenameTookAProgramFromTakesItsHeader)
{
    const ql_file_info chess = executable(8192);
    const bytes edited = data_of(2500);
    bytes with_header = emulator_header_for(executable(0x3000));
    with_header.insert(with_header.end(), edited.begin(), edited.end());
    const struct {
        std::string what;
        std::function<void()> between; // after the rename, before the file is made
        bytes data;                    // what the new file is written with
        ql_file_info type;
    } cases[] = {
        {"made next", [] {}, edited, chess},
        {"its own header in its bytes", [] {}, with_header, executable(0x3000)},
        {"after another file was made", [&] { files.release(created("/games/other_txt")); }, edited, ql_file_info{}},
        {"after an unlink", [&] { ASSERT_EQ(files.unlink("/readme_txt"), 0); }, edited, ql_file_info{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(vol.store("/games/chess_exe", l2_source("games_chess_exe"), chess, a_date), 0) << err.str();
        ASSERT_EQ(files.rename("/games/chess_exe", "/games/chess_exe~", rename_mode::replace), 0) << err.str();
        c.between();
        const handle_id h = created("/games/chess_exe");
        write_ok(h, c.data);
        files.release(h);
        EXPECT_TRUE(on_disk("/games/chess_exe") == edited);
        EXPECT_EQ(node_at("/games/chess_exe").info, c.type);
        EXPECT_EQ(node_at("/games/chess_exe~").info, chess);
        ASSERT_EQ(files.unlink("/games/chess_exe~"), 0);
    }
    expect_disk_sound("games_chess_exe", "/games/chess_exe");
}

// ---- truncation and dates -----------------------------------------------

TEST_F(OpenFiles, TruncateOnAPathAndThroughAHandle)
{
    // A path of a closed file: the disk changes before the call returns.
    ASSERT_EQ(files.truncate(by_path("/games/tetris_bas"), 10), 0) << err.str();
    const bytes tetris = l2_source("games_tetris_bas");
    EXPECT_TRUE(on_disk("/games/tetris_bas") == bytes(tetris.begin(), tetris.begin() + 10));
    // Longer: zeros after the end.
    ASSERT_EQ(files.truncate(by_path("/games/tetris_bas"), 12), 0);
    bytes longer(tetris.begin(), tetris.begin() + 10);
    longer.resize(12);
    EXPECT_TRUE(on_disk("/games/tetris_bas") == longer);

    // Through a handle: the buffer only, stored with the other writes.
    const handle_id h = opened("/readme_txt");
    ASSERT_EQ(files.truncate(by_handle(h), 5), 0);
    EXPECT_EQ(read_all(h).size(), 5u);
    EXPECT_TRUE(on_disk("/readme_txt") == l2_source("readme_txt"));
    // A path of an open file: its buffer, stored at once.
    ASSERT_EQ(files.truncate(by_path("/readme_txt"), 3), 0);
    const bytes readme = l2_source("readme_txt");
    EXPECT_TRUE(on_disk("/readme_txt") == bytes(readme.begin(), readme.begin() + 3));
    EXPECT_EQ(read_all(h).size(), 3u);
    files.release(h);

    EXPECT_EQ(files.truncate(by_path("/readme_txt"), -1), -EINVAL);
    EXPECT_EQ(files.truncate(by_path("/readme_txt"), static_cast<std::int64_t>(vol.total_bytes()) + 1), -ENOSPC);
    EXPECT_EQ(files.truncate(by_path("/no_such"), 1), -ENOENT);
    EXPECT_EQ(files.truncate(by_path("/games"), 1), -EISDIR);
    EXPECT_EQ(files.truncate(file_ref{}, 1), -ENOENT);
    expect_disk_sound("games_tetris_bas", "/games/tetris_bas");
}

// cp -p sets the time before it closes the file: the date goes to the disk
// with the contents.
TEST_F(OpenFiles, DateSetBeforeTheCloseIsStoredWithTheContents)
{
    const handle_id h = created("/copied_txt");
    write_ok(h, data_of(900));
    ASSERT_EQ(files.set_times(by_handle(h), a_date), 0);
    file_status status;
    ASSERT_EQ(files.status(by_handle(h), status), 0);
    EXPECT_EQ(status.node.update_date, a_date);
    EXPECT_NE(node_at("/copied_txt").update_date, a_date);
    files.release(h);
    EXPECT_EQ(node_at("/copied_txt").update_date, a_date);

    // A file in step with the disk takes the date at once; a write after a
    // date sets the date anew, to the time of the store.
    const handle_id again = opened("/copied_txt");
    ASSERT_EQ(files.set_times(by_handle(again), a_date + 1), 0);
    EXPECT_EQ(node_at("/copied_txt").update_date, a_date + 1);
    write_ok(again, text("x"));
    const std::uint32_t before = ql_time_now();
    files.release(again);
    const std::uint32_t stored = node_at("/copied_txt").update_date;
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, ql_time_now());

    // On a path: a file's date changes, a folder's stays, UTIME_OMIT changes nothing.
    const std::uint32_t games = node_at("/games").update_date;
    const std::uint64_t writes = unit.writes();
    EXPECT_EQ(files.set_times(by_path("/games"), a_date), 0);
    EXPECT_EQ(files.set_times(by_path("/readme_txt"), std::nullopt), 0);
    EXPECT_EQ(unit.writes(), writes);
    EXPECT_EQ(node_at("/games").update_date, games);
    ASSERT_EQ(files.set_times(by_path("/readme_txt"), a_date), 0);
    EXPECT_EQ(node_at("/readme_txt").update_date, a_date);
    EXPECT_EQ(files.set_times(by_path("/no_such"), a_date), -ENOENT);
    EXPECT_EQ(files.set_times(file_ref{}, a_date), -ENOENT);
    expect_check_clean();
}

// `: > file` and every open with O_TRUNC of a file that is not open already:
// its buffer is empty without a load, and the disk holds more.
TEST_F(OpenFiles, OpenThatTruncatesEmptiesTheFileAtItsClose)
{
    files.release(opened("/readme_txt", open_mode::truncating));
    EXPECT_EQ(node_at("/readme_txt").size, 0u);
    // A create of a file that is there opens it so (the kernel's O_CREAT|O_TRUNC).
    handle_id h = 0;
    ASSERT_EQ(files.create("/notes_txt", open_mode::truncating, h), 0);
    files.release(h);
    EXPECT_EQ(node_at("/notes_txt").size, 0u);
    // A program keeps its type, as an overwrite does.
    files.release(opened("/games/chess_exe", open_mode::truncating));
    EXPECT_EQ(node_at("/games/chess_exe").size, 0u);
    EXPECT_EQ(node_at("/games/chess_exe").info, executable(8192));
    // Empty already: nothing to write.
    const std::uint64_t writes = unit.writes();
    files.release(opened("/readme_txt", open_mode::truncating));
    EXPECT_EQ(unit.writes(), writes);
    expect_disk_sound("games_chess_exe", "/games/chess_exe");
}

// ---- the type from the bytes --------------------------------------------

// As an import reads a host file, an emulator header at the front of the
// bytes (or a trailer at their end) gives the type, but only of a file written
// from empty; any other change stores the bytes as they are. The file here is
// what an import of a host file with two headers leaves: its entry has the
// first header's type, and its data begins with the second header.
TEST_F(OpenFiles, HeaderIsReadOnlyFromAFileWrittenFromEmpty)
{
    const ql_file_info outer = executable(0x5000), inner = executable(4096);
    const bytes body = data_of(120);
    bytes data = emulator_header_for(inner);
    data.insert(data.end(), body.begin(), body.end());
    bytes host = emulator_header_for(outer);
    host.insert(host.end(), data.begin(), data.end());
    const auto first = [](const bytes& b, std::ptrdiff_t n) { return bytes(b.begin(), b.begin() + n); };
    bytes appended = data;
    appended.push_back('Z');
    const struct {
        std::string what;
        std::function<void()> change;
        bytes stored;
        ql_file_info type;
    } cases[] = {
        {"appended",
         [&] {
             const handle_id h = opened("/dbl_hdr");
             write_ok(h, text("Z"), static_cast<std::int64_t>(data.size()));
             files.release(h);
         },
         appended, outer},
        {"its header written again in place",
         [&] {
             const handle_id h = opened("/dbl_hdr");
             write_ok(h, first(data, 30));
             files.release(h);
         },
         data, outer},
        {"cut short through its handle",
         [&] {
             const handle_id h = opened("/dbl_hdr");
             ASSERT_EQ(files.truncate(by_handle(h), 100), 0);
             files.release(h);
         },
         first(data, 100), outer},
        {"cut short by its path", [&] { ASSERT_EQ(files.truncate(by_path("/dbl_hdr"), 100), 0); }, first(data, 100),
         outer},
        // Written from empty: an import of these bytes.
        {"opened emptied and written",
         [&] {
             const handle_id h = opened("/dbl_hdr", open_mode::truncating);
             write_ok(h, data);
             files.release(h);
         },
         body, inner},
        {"cut to nothing and written",
         [&] {
             const handle_id h = opened("/dbl_hdr");
             ASSERT_EQ(files.truncate(by_handle(h), 0), 0);
             write_ok(h, data);
             files.release(h);
         },
         body, inner},
        {"made anew and written",
         [&] {
             ASSERT_EQ(files.unlink("/dbl_hdr"), 0);
             const handle_id h = created("/dbl_hdr");
             write_ok(h, data);
             files.release(h);
         },
         body, inner},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(vol.store("/dbl_hdr", host, std::nullopt, a_date), 0) << err.str();
        ASSERT_TRUE(on_disk("/dbl_hdr") == data);
        c.change();
        EXPECT_TRUE(on_disk("/dbl_hdr") == c.stored) << on_disk("/dbl_hdr").size() << " bytes";
        EXPECT_EQ(node_at("/dbl_hdr").info, c.type);
    }
    // A trailer appended to plain data is data too.
    const bytes trailer = {'X', 'T', 'c', 'c', 0, 0, 0x30, 0};
    const handle_id h = opened("/readme_txt");
    write_ok(h, trailer, 252);
    files.release(h);
    EXPECT_EQ(node_at("/readme_txt").info, ql_file_info{});
    EXPECT_EQ(node_at("/readme_txt").size, 260u);
    expect_disk_sound("dbl_hdr", "/dbl_hdr");
}

// ---- attributes ---------------------------------------------------------

TEST_F(OpenFiles, AttributesOfAClosedFileGoToTheDiskAtOnce)
{
    const auto value_of = [&](std::string_view path, std::string_view name) {
        std::string value;
        EXPECT_EQ(files.get_attribute(path, name, value), 0) << name;
        return value;
    };
    EXPECT_EQ(value_of("/games/chess_exe", "user.ql.type"), "1");
    EXPECT_EQ(value_of("/games/chess_exe", "user.ql.dataspace"), "8192");
    EXPECT_EQ(value_of("/games/chess_exe", "user.ql.header"),
              std::string("\x00\x01\x00\x00\x20\x00\x00\x00\x00\x00", 10));
    std::string names;
    ASSERT_EQ(files.list_attributes("/games/chess_exe", names), 0);
    EXPECT_EQ(names, std::string("user.ql.type\0user.ql.dataspace\0user.ql.header\0", 46));

    // Plain data, a folder and the root list none.
    for (const std::string path : {"/readme_txt", "/games", "/"}) {
        names = "stale";
        EXPECT_EQ(files.list_attributes(path, names), 0) << path;
        EXPECT_EQ(names, "") << path;
    }

    ASSERT_EQ(files.set_attribute("/readme_txt", "user.ql.type", text("1\n")), 0);
    ASSERT_EQ(files.set_attribute("/readme_txt", "user.ql.dataspace", text("4096")), 0);
    EXPECT_EQ(node_at("/readme_txt").info.type, 1);
    EXPECT_EQ(get_be32(node_at("/readme_txt").info.type_info), 4096u);
    const std::string header("\x07\x02\x00\x00\x10\x00\xAA\xBB\xCC\xDD", 10);
    ASSERT_EQ(files.set_attribute("/notes_txt", "user.ql.header", text(header)), 0);
    EXPECT_EQ(value_of("/notes_txt", "user.ql.header"), header);
    EXPECT_EQ(node_at("/notes_txt").info.access, 7);
    // Taking one away clears the bytes it shows.
    ASSERT_EQ(files.remove_attribute("/notes_txt", "user.ql.dataspace"), 0);
    EXPECT_EQ(value_of("/notes_txt", "user.ql.header"), std::string("\x07\x02\x00\x00\x00\x00\xAA\xBB\xCC\xDD", 10));
    ASSERT_EQ(files.remove_attribute("/notes_txt", "user.ql.type"), 0);
    EXPECT_EQ(value_of("/notes_txt", "user.ql.type"), "0");
    ASSERT_EQ(files.remove_attribute("/notes_txt", "user.ql.header"), 0);
    EXPECT_EQ(node_at("/notes_txt").info, ql_file_info{});

    struct refusal_case {
        std::string path, name, value;
        int error;
    };
    for (const refusal_case& c : {
             refusal_case{"/readme_txt", "user.ql.type", "x", -EINVAL},
             refusal_case{"/readme_txt", "user.ql.type", "", -EINVAL},
             refusal_case{"/readme_txt", "user.ql.type", "256", -EINVAL},
             refusal_case{"/readme_txt", "user.ql.type", "255", -EINVAL}, // a file does not become a directory
             refusal_case{"/readme_txt", "user.ql.dataspace", "4294967296", -EINVAL},
             refusal_case{"/readme_txt", "user.ql.dataspace", "-1", -EINVAL},
             refusal_case{"/readme_txt", "user.ql.header", "short", -EINVAL},
             refusal_case{"/readme_txt", "user.other", "1", -ENOTSUP},
             refusal_case{"/games", "user.ql.type", "1", -EPERM},
             refusal_case{"/no_such", "user.ql.type", "1", -ENOENT},
             refusal_case{"/", "user.ql.type", "1", -ENODATA},
         }) {
        SCOPED_TRACE(c.path + " " + c.name + "=" + c.value);
        const std::uint64_t writes = unit.writes();
        EXPECT_EQ(files.set_attribute(c.path, c.name, text(c.value)), c.error);
        EXPECT_EQ(unit.writes(), writes);
    }
    std::string value;
    EXPECT_EQ(files.get_attribute("/readme_txt", "user.other", value), -ENODATA);
    EXPECT_EQ(files.get_attribute("/", "user.ql.type", value), -ENODATA);
    EXPECT_EQ(files.remove_attribute("/readme_txt", "user.other"), -ENODATA);
    EXPECT_EQ(files.remove_attribute("/games", "user.ql.type"), -EPERM);
    expect_check_clean();
}

TEST_F(OpenFiles, AttributesOfAnOpenFileWaitForItsContents)
{
    // Set while the file is being written: stored with the contents.
    const handle_id h = created("/late_exe");
    write_ok(h, data_of(3000));
    ASSERT_EQ(files.set_attribute("/late_exe", "user.ql.type", text("1")), 0);
    ASSERT_EQ(files.set_attribute("/late_exe", "user.ql.dataspace", text("12288")), 0);
    std::string value;
    ASSERT_EQ(files.get_attribute("/late_exe", "user.ql.dataspace", value), 0);
    EXPECT_EQ(value, "12288");
    EXPECT_EQ(node_at("/late_exe").info, ql_file_info{}) << "on the disk before the contents";
    std::string names;
    ASSERT_EQ(files.list_attributes("/late_exe", names), 0);
    EXPECT_EQ(names.size(), 46u);
    ASSERT_EQ(files.flush(h), 0) << err.str();
    EXPECT_EQ(node_at("/late_exe").info.type, 1);
    EXPECT_EQ(get_be32(node_at("/late_exe").info.type_info), 12288u);

    // Set while it is open but in step with the disk: at once.
    ASSERT_EQ(files.set_attribute("/late_exe", "user.ql.dataspace", text("16384")), 0);
    EXPECT_EQ(get_be32(node_at("/late_exe").info.type_info), 16384u);
    files.release(h);
    EXPECT_EQ(get_be32(node_at("/late_exe").info.type_info), 16384u);

    // An open file that nothing set shows its entry's bytes.
    const handle_id opened_program = opened("/games/chess_exe", open_mode::reading);
    ASSERT_EQ(files.get_attribute("/games/chess_exe", "user.ql.dataspace", value), 0);
    EXPECT_EQ(value, "8192");
    files.release(opened_program);
    const outcome extracted = run_on_drive({"a:", "-x", "late_exe"}, unit);
    ASSERT_GE(extracted.out.size(), 30u);
    EXPECT_EQ(extracted.out.substr(20, 10), std::string("\x00\x01\x00\x00\x40\x00\x00\x00\x00\x00", 10));
    expect_check_clean();
}

// ---- folders ------------------------------------------------------------

TEST_F(OpenFiles, OpenFolderIsKnownByItsHandle)
{
    handle_id h = 0;
    ASSERT_EQ(files.open_folder("/games", h), 0);
    std::vector<mount_listing_entry> entries;
    ASSERT_EQ(files.list_folder(h, entries), 0);
    std::vector<std::string> names;
    for (const mount_listing_entry& e : entries) names.push_back(e.host_name);
    EXPECT_EQ(names, (std::vector<std::string>{"tetris_bas", "chess_exe", "arcade"}));
    // fstat of the folder: by its handle alone, with a link for each folder in it.
    file_status status;
    ASSERT_EQ(files.status(by_handle(h), status), 0);
    EXPECT_TRUE(status.node.is_directory);
    EXPECT_EQ(status.subfolders, 1u);
    ASSERT_EQ(files.status(by_path("/"), status), 0);
    EXPECT_EQ(status.subfolders, 4u);
    files.release_folder(h);
    EXPECT_EQ(files.list_folder(h, entries), -EBADF);
    EXPECT_EQ(files.status(by_handle(h), status), -ENOENT);

    handle_id none = 0;
    EXPECT_EQ(files.open_folder("/readme_txt", none), -ENOTDIR);
    EXPECT_EQ(files.open_folder("/no_such", none), -ENOENT);
    ASSERT_EQ(files.make_folder("/made"), 0) << err.str();
    EXPECT_TRUE(node_at("/made").is_directory);
    EXPECT_EQ(files.remove_folder("/games"), -ENOTEMPTY);
    ASSERT_EQ(files.remove_folder("/made"), 0);
    EXPECT_FALSE(there("/made"));
    expect_check_clean();
}

// ---- names too long for the QL ------------------------------------------

// rsync's temporary name for a file whose final name has 30 bytes: 38.
const std::string final_path = "/a_name_of_exactly_thirty_bytes";
const std::string temporary_path = "/.a_name_of_exactly_thirty_bytes.Xq3vZ0";

// rsync's way with a file: made under its temporary name, written, closed,
// given its attributes, mode and date, renamed.
TEST_F(OpenFiles, TemporaryNameTooLongIsHeldUntilItsRename)
{
    const bytes data = data_of(5000);
    const bytes image = unit.image();
    const handle_id h = created(temporary_path);
    write_ok(h, data);
    EXPECT_EQ(files.flush(h), 0) << "fsync";
    files.release(h);
    ASSERT_EQ(files.set_attribute(temporary_path, "user.ql.type", text("1")), 0);
    ASSERT_EQ(files.set_attribute(temporary_path, "user.ql.dataspace", text("12288")), 0);
    EXPECT_EQ(files.accept_owner_or_mode(temporary_path), 0);
    ASSERT_EQ(files.set_times(by_path(temporary_path), a_date), 0);

    // Seen as stat and the listing of its folder expect it, and read again.
    file_status status;
    ASSERT_EQ(files.status(by_path(temporary_path), status), 0);
    EXPECT_FALSE(status.node.is_directory);
    EXPECT_EQ(status.node.size, data.size());
    EXPECT_EQ(status.node.update_date, a_date);
    handle_id folder = 0;
    ASSERT_EQ(files.open_folder("/", folder), 0);
    std::vector<mount_listing_entry> entries;
    ASSERT_EQ(files.list_folder(folder, entries), 0);
    files.release_folder(folder);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().host_name, temporary_path.substr(1));
    EXPECT_EQ(entries.back().node.size, data.size());
    std::string value;
    ASSERT_EQ(files.get_attribute(temporary_path, "user.ql.dataspace", value), 0);
    EXPECT_EQ(value, "12288");
    const handle_id reader = opened(temporary_path, open_mode::reading);
    EXPECT_TRUE(read_all(reader) == data);
    files.release(reader);
    // And nothing of it on the disk.
    EXPECT_FALSE(there(temporary_path));
    EXPECT_TRUE(unit.image() == image);

    ASSERT_EQ(files.rename(temporary_path, final_path, rename_mode::replace), 0) << err.str();
    EXPECT_EQ(files.status(by_path(temporary_path), status), -ENOENT);
    EXPECT_TRUE(on_disk(final_path) == data);
    EXPECT_EQ(node_at(final_path).info, executable(12288));
    EXPECT_EQ(node_at(final_path).update_date, a_date);
    expect_disk_sound(final_path.substr(1), final_path);
}

// A held file renamed over a file replaces it as a store does, the replaced
// file's type kept; a descriptor of the replaced file goes on reading its old bytes.
TEST_F(OpenFiles, HeldFileRenamedOverAFileReplacesIt)
{
    const std::string target = "/games/a_program_of_25_bytes_exe"; // games_ and 25: 31 bytes
    const std::string temporary = "/games/.a_program_of_25_bytes_exe.abcdef";
    const bytes old_data = data_of(3000, 1), new_data = data_of(4000, 2);
    ASSERT_EQ(vol.store(target, old_data, executable(8192), a_date), 0) << err.str();
    const handle_id old_reader = opened(target, open_mode::reading);
    const handle_id h = created(temporary);
    write_ok(h, new_data);
    EXPECT_FALSE(there(temporary));
    // Still open: it goes on under its new name.
    ASSERT_EQ(files.rename(temporary, target, rename_mode::no_replace), -EEXIST);
    ASSERT_EQ(files.rename(temporary, target, rename_mode::replace), 0) << err.str();
    EXPECT_TRUE(on_disk(target) == new_data);
    EXPECT_EQ(node_at(target).info, executable(8192));
    EXPECT_TRUE(read_all(old_reader) == old_data);
    files.release(old_reader);
    write_ok(h, text("more"), 4000);
    files.release(h);
    bytes longer = new_data;
    longer.insert(longer.end(), {'m', 'o', 'r', 'e'});
    EXPECT_TRUE(on_disk(target) == longer);
    // A rename to a name that does not fit either leaves it held.
    const handle_id other = created(temporary);
    EXPECT_EQ(files.rename(temporary, "/games/" + std::string(31, 'n'), rename_mode::replace), -ENAMETOOLONG);
    file_status status;
    EXPECT_EQ(files.status(by_handle(other), status), 0);
    files.release(other);
    EXPECT_EQ(files.status(by_path(temporary), status), 0);
    expect_disk_sound("games_a_program_of_25_bytes_exe", target);
}

// rsync's temporary file renamed over a file that another program has open
// for writing: that file is replaced, and its close stores nothing over the
// new data.
TEST_F(OpenFiles, HeldFileRenamedOverAFileOpenForWritingIsNotOverwrittenByItsClose)
{
    const bytes data = data_of(3000);
    ASSERT_EQ(vol.store(final_path, text("old"), std::nullopt, a_date), 0) << err.str();
    const handle_id writer = opened(final_path);
    write_ok(writer, text("written, not yet stored"));
    const handle_id h = created(temporary_path);
    write_ok(h, data);
    files.release(h);
    ASSERT_EQ(files.rename(temporary_path, final_path, rename_mode::replace), 0) << err.str();
    EXPECT_EQ(files.flush(writer), 0);
    files.release(writer);
    EXPECT_TRUE(on_disk(final_path) == data);
    expect_disk_sound(final_path.substr(1), final_path);
}

// Only a temporary file's name, `.NAME.XXXXXX` with NAME fitting, is held; a
// program such as cp, writing to a name too long, has its create refused.
TEST_F(OpenFiles, NameTooLongIsRefusedAtTheCreateUnlessItIsATemporaryOne)
{
    const std::string n30(30, 'n');
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {"/" + std::string(37, 'n'), -ENAMETOOLONG},
        {"/games/" + n30 + "n", -ENAMETOOLONG},
        {"/." + n30 + ".Xq3vZ", -ENAMETOOLONG},                   // five letters
        {"/." + n30 + ".Xq3vZ0a", -ENAMETOOLONG},                 // seven
        {"/." + n30 + "-Xq3vZ0", -ENAMETOOLONG},                  // no dot before them
        {"/" + n30 + "n.Xq3vZ0", -ENAMETOOLONG},                  // no dot in front
        {"/." + n30 + ".Xq3v_0", -ENAMETOOLONG},                  // not mkstemp's letters
        {"/." + std::string(37, 'n') + ".Xq3vZ0", -ENAMETOOLONG}, // NAME itself too long
        {"/games/." + n30 + "n.Xq3vZ0", -ENAMETOOLONG},           // games_ and 31
        {"/nothing/." + n30 + ".Xq3vZ0", -ENOENT},
        {"/." + std::string(36, 'n') + ".Xq3vZ0", 0},
        {"/games/." + n30 + ".Xq3vZ0", 0}, // games_ and 30
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        handle_id h = 0;
        EXPECT_EQ(files.create(c.path, open_mode::truncating, h), c.result);
        if (c.result == 0) {
            write_ok(h, text("kept"));
            files.release(h);
        }
    }
    // Held files never renamed go nowhere at the end of the mount.
    files.store_all();
    EXPECT_EQ(unit.writes(), 0u);
    EXPECT_TRUE(unit.image() == l2_image());
}

TEST_F(OpenFiles, HeldFileIsUnlinkedAndKeepsItsFolderFull)
{
    ASSERT_EQ(files.make_folder("/box"), 0) << err.str();
    const std::string temporary = "/box/." + std::string(31, 'b') + ".abcdef"; // box_ and 31: 35
    const handle_id h = created(temporary);
    write_ok(h, text("held"));
    EXPECT_EQ(files.remove_folder("/box"), -ENOTEMPTY);
    handle_id folder = 0;
    ASSERT_EQ(files.open_folder("/box", folder), 0);
    std::vector<mount_listing_entry> entries;
    ASSERT_EQ(files.list_folder(folder, entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ("/box/" + entries[0].host_name, temporary);
    // Unlinked while open: read through its handle, gone from its folder.
    ASSERT_EQ(files.unlink(temporary), 0);
    EXPECT_TRUE(read_all(h) == text("held"));
    file_status status;
    EXPECT_EQ(files.status(by_path(temporary), status), -ENOENT);
    ASSERT_EQ(files.list_folder(folder, entries), 0);
    EXPECT_TRUE(entries.empty());
    files.release_folder(folder);
    EXPECT_EQ(files.rename(temporary, "/box/b_txt", rename_mode::replace), -ENOENT);
    files.release(h);
    ASSERT_EQ(files.remove_folder("/box"), 0) << err.str();
    expect_check_clean();
}

// Nothing bounds what held files hold but this: together, no more than the disk.
TEST_F(OpenFiles, HeldFilesHoldNoMoreThanTheDiskTogether)
{
    const std::int64_t disk = static_cast<std::int64_t>(vol.total_bytes());
    const std::string n30(30, 'n');
    const auto temporary = [&](char c) { return "/." + n30 + "." + std::string(6, c); };
    const handle_id big = created(temporary('a'));
    write_ok(big, data_of(static_cast<std::size_t>(disk) - 100));
    const handle_id small = created(temporary('b'));
    write_ok(small, data_of(100));
    EXPECT_EQ(files.write(by_handle(small), 100, text("x")), -ENOSPC);
    // A write that failed takes the file away at its flush, as it does a made one.
    EXPECT_EQ(files.flush(small), -ENOSPC);
    file_status status;
    EXPECT_EQ(files.status(by_path(temporary('b')), status), -ENOENT);
    files.release(small);
    const handle_id third = created(temporary('c'));
    EXPECT_EQ(files.truncate(by_handle(third), 101), -ENOSPC);
    EXPECT_EQ(files.truncate(by_handle(third), 100), 0);
    // Unlinked but open, a held file holds its bytes still.
    ASSERT_EQ(files.unlink(temporary('a')), 0);
    EXPECT_EQ(files.write(by_handle(third), 100, text("x")), -ENOSPC);
    files.release(third);
    files.release(big);
    const handle_id after = created(temporary('d'));
    write_ok(after, data_of(static_cast<std::size_t>(disk)));
    files.release(after);
    EXPECT_EQ(unit.writes(), 0u);
}

// A large file as rsync sends it: under its temporary name, in 64 KiB
// writes, to three quarters of the disk. Every write is taken, and the
// rename stores it whole.
TEST_F(OpenFilesOnBlank, HeldFileTakesWritesOfThreeQuartersOfTheDisk)
{
    constexpr std::size_t piece = 64 * 1024;
    const std::size_t size = static_cast<std::size_t>(vol.total_bytes()) * 3 / 4;
    const bytes data = data_of(size);
    const handle_id h = created(temporary_path);
    for (std::size_t at = 0; at < size; at += piece) {
        const std::span<const std::uint8_t> part = std::span(data).subspan(at, std::min(piece, size - at));
        ASSERT_EQ(files.write(by_handle(h), static_cast<std::int64_t>(at), part), static_cast<int>(part.size()))
            << "at " << at;
    }
    EXPECT_EQ(files.flush(h), 0);
    files.release(h);
    ASSERT_EQ(files.rename(temporary_path, final_path, rename_mode::replace), 0) << err.str();
    EXPECT_TRUE(on_disk(final_path) == data);
    expect_disk_sound(final_path.substr(1), final_path);
}

// ---- inodes -------------------------------------------------------------

// The root is inode 1 and no file or folder shares it, nor one with another,
// held files included.
TEST_F(OpenFiles, EveryNodeHasAnInodeOfItsOwn)
{
    const handle_id held = created(temporary_path);
    std::map<std::uint64_t, std::string> inodes;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        file_status status;
        ASSERT_EQ(files.status(by_path(path), status), 0) << path;
        const auto [at, fresh] = inodes.emplace(inode_of(status.node), path);
        EXPECT_TRUE(fresh) << path << " has the inode of " << at->second;
        if (!status.node.is_directory) return;
        handle_id folder = 0;
        ASSERT_EQ(files.open_folder(path, folder), 0) << path;
        std::vector<mount_listing_entry> entries;
        ASSERT_EQ(files.list_folder(folder, entries), 0);
        files.release_folder(folder);
        for (const mount_listing_entry& e : entries) {
            EXPECT_NE(inode_of(e.node), 1u) << e.host_name;
            walk((path == "/" ? "" : path) + "/" + e.host_name);
        }
    };
    walk("/");
    EXPECT_EQ(inodes.size(), 45u); // the root, the 43 nodes of the disk, the held file
    EXPECT_EQ(inodes.at(1), "/");
    files.release(held);
}

// ---- a read-only mount --------------------------------------------------

// Every call that would change something answers EROFS, before it looks at
// what it names, and the disk sees no write; reading goes on.
TEST_F(OpenFilesReadOnly, EveryChangingCallAnswersErofs)
{
    const handle_id reader = opened("/readme_txt", open_mode::reading);
    handle_id h = 0;
    const std::vector<std::pair<std::string, std::function<int()>>> calls = {
        {"open for writing", [&] { return files.open("/readme_txt", open_mode::writing, h); }},
        {"open emptied", [&] { return files.open("/readme_txt", open_mode::truncating, h); }},
        {"open of nothing", [&] { return files.open("/no_such", open_mode::writing, h); }},
        {"create", [&] { return files.create("/new", open_mode::truncating, h); }},
        {"create over a file", [&] { return files.create("/readme_txt", open_mode::reading, h); }},
        {"write", [&] { return files.write(by_handle(reader), 0, text("x")); }},
        {"write to no handle", [&] { return files.write(by_handle(reader + 100), 0, text("x")); }},
        {"truncate a handle", [&] { return files.truncate(by_handle(reader), 1); }},
        {"truncate a path", [&] { return files.truncate(by_path("/notes_txt"), 1); }},
        {"truncate to less than nothing", [&] { return files.truncate(by_path("/notes_txt"), -1); }},
        {"unlink", [&] { return files.unlink("/readme_txt"); }},
        {"unlink of nothing", [&] { return files.unlink("/no_such"); }},
        {"mkdir", [&] { return files.make_folder("/d"); }},
        {"rmdir", [&] { return files.remove_folder("/tools"); }},
        {"rename", [&] { return files.rename("/readme_txt", "/r", rename_mode::replace); }},
        {"rename exchanging", [&] { return files.rename("/readme_txt", "/r", rename_mode::unsupported); }},
        {"utimens", [&] { return files.set_times(by_path("/readme_txt"), a_date); }},
        {"utimens omitted", [&] { return files.set_times(by_path("/readme_txt"), std::nullopt); }},
        {"utimens of a handle", [&] { return files.set_times(by_handle(reader), a_date); }},
        {"chmod", [&] { return files.accept_owner_or_mode("/readme_txt"); }},
        {"chmod of a handle", [&] { return files.accept_owner_or_mode(std::nullopt); }},
        {"setxattr", [&] { return files.set_attribute("/readme_txt", "user.ql.type", text("1")); }},
        {"removexattr", [&] { return files.remove_attribute("/games/chess_exe", "user.ql.type"); }},
    };
    for (const auto& [what, call] : calls) EXPECT_EQ(call(), -EROFS) << what;
    // A name that is no attribute is refused for what it is.
    EXPECT_EQ(files.set_attribute("/readme_txt", "user.other", text("1")), -ENOTSUP);
    EXPECT_EQ(files.remove_attribute("/readme_txt", "user.other"), -ENODATA);

    EXPECT_TRUE(read_all(reader) == l2_source("readme_txt"));
    std::string value;
    EXPECT_EQ(files.get_attribute("/games/chess_exe", "user.ql.dataspace", value), 0);
    EXPECT_EQ(value, "8192");
    EXPECT_EQ(files.flush(reader), 0);
    files.release(reader);
    files.store_all();
    EXPECT_EQ(unit.writes(), 0u);
    EXPECT_TRUE(unit.image() == l2_image());
}

// ---- the attribute table ------------------------------------------------

TEST(QlAttributes, EachShowsItsOwnEntryBytes)
{
    ql_file_info info;
    info.access = 0x11;
    info.type = 0x22;
    info.type_info = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const struct {
        std::string_view name;
        std::string value;
        std::string header_when_cleared; // entry bytes 4 to 13 once it is taken away
    } cases[] = {
        {"user.ql.type", "34", std::string("\x11\x00\x01\x02\x03\x04\x05\x06\x07\x08", 10)},
        {"user.ql.dataspace", "16909060", std::string("\x11\x22\x00\x00\x00\x00\x05\x06\x07\x08", 10)},
        {"user.ql.header", std::string("\x11\x22\x01\x02\x03\x04\x05\x06\x07\x08", 10), std::string(10, '\0')},
    };
    ASSERT_EQ(std::size(cases), ql_attributes.size());
    const ql_attribute* const header = find_ql_attribute("user.ql.header");
    ASSERT_NE(header, nullptr);
    for (std::size_t i = 0; i < ql_attributes.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(ql_attributes[i].name, cases[i].name) << "listed in this order";
        const ql_attribute* const attribute = find_ql_attribute(cases[i].name);
        ASSERT_EQ(attribute, &ql_attributes[i]);
        EXPECT_EQ(attribute_value(*attribute, info), cases[i].value);
        // Its value written to a plain file's bytes sets those bytes and no others.
        ql_file_info taken;
        ASSERT_TRUE(take_attribute_value(*attribute, text(cases[i].value), taken));
        ql_file_info expected = info;
        clear_attribute(*attribute, expected);
        EXPECT_EQ(attribute_value(*header, expected), cases[i].header_when_cleared);
        ql_file_info cleared = taken;
        clear_attribute(*attribute, cleared);
        EXPECT_EQ(cleared, ql_file_info{});
        EXPECT_EQ(attribute_value(*attribute, taken), cases[i].value);
    }
    EXPECT_EQ(find_ql_attribute("user.ql"), nullptr);
    EXPECT_EQ(find_ql_attribute("user.ql.typ"), nullptr);
    EXPECT_EQ(find_ql_attribute("user.ql.type "), nullptr);
}

} // namespace
} // namespace dskport
