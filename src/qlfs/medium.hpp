#pragma once
// The one interface through which the programs reach a QL file system,
// whatever medium holds it: a floppy's blocks and map, a QXL.WIN container's
// groups and chains. A program sees the tree of entries that every medium
// shares (qlfs/tree.hpp), a file's bytes, and the medium's own reports; it
// never sees a map, a block or a group. Each medium's folder holds one
// implementation, opened by content (media/open_medium.hpp).
//
// Every floppy output is the floppy's own and stays as it was: the floppy's
// implementation forwards to the code that printed it, and what the
// programs print around it (the listing) takes from here only what the
// floppy printed from its header.

#include "console/console.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/tree.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace dskport {

enum class medium_kind : std::uint8_t { floppy, qxl_win, cartridge };

// What a run asks to see while the medium opens. Each medium prints it where
// its opening reaches it, so that it stands before a later failure: a
// floppy's conversion table before block 0 is read through it, its map
// listing as the map is scanned.
struct opening_asks {
    bool sector_table = false; // -c
    bool map = false;          // -m
};

// What the listings say of the medium as a whole.
struct medium_summary {
    std::vector<std::uint8_t> label; // the medium's name as stored, every byte of its field
    // -d's heading, "free/good sectors.": a floppy prints its header words as
    // signed 16-bit numbers.
    std::int64_t listed_free = 0;
    std::int64_t listed_good = 0;
    // The long listing's last line, in 512-byte sectors.
    std::uint64_t free_sectors = 0;
    std::uint64_t good_sectors = 0;
};

class medium {
public:
    virtual ~medium() = default;
    medium(const medium&) = delete;
    medium& operator=(const medium&) = delete;
    medium(medium&&) = delete;
    medium& operator=(medium&&) = delete;

    virtual medium_kind kind() const = 0;
    const console& con() const { return con_; }
    // The drive the run names, 0 for A, 1 for B.
    std::uint16_t drive_number() const { return drive_number_; }

    // The tree as the opening loaded it. After a change it is the tree that
    // the medium now holds.
    virtual const ql_tree& tree() const = 0;

    // Ends the run as the read of the first directory unit that could not be
    // read ("Disk read error in block N"); for a listing that has printed what
    // it knows. Only when tree().unread is not empty.
    [[noreturn]] virtual void fail_at_unread_directories() const = 0;

    // ---- reports
    // -i
    virtual void print_info() const = 0;
    virtual medium_summary summary() const = 0;

    // ---- a file's bytes
    // The data of the entry `e` (its bytes after the 64-byte file header) to
    // `to`, after an emulator header when asked and the file is not plain
    // data (-x). A unit that cannot be read, or that the medium's structure
    // lacks, ends the run naming it, as the floppy's "Disk read error in
    // block N".
    virtual void extract_entry(const tree_entry& e, byte_sink& to, bool with_header) = 0;
    // The same for file number n, by the medium's rule for numbers (-nN); an
    // unknown number fails with unknown_number, or as the read of an unread
    // directory unit where its entry may lie in one.
    virtual void extract_number(std::int32_t n, byte_sink& to, bool with_header) = 0;

    // ---- dskport's changes, each the last action of its run: refused before
    // anything is written, else written back in the medium's safe order.
    // -w: the host file `name` as a new QL file of type 0 of that name.
    virtual void import_host_file(const std::string& name) = 0;
    // -rN: file number n removed, with what the floppy prints of it.
    virtual void remove_number(std::int32_t n) = 0;

protected:
    medium(const console& con, std::uint16_t drive_number) : con_(con), drive_number_(drive_number) {}

private:
    const console& con_;
    std::uint16_t drive_number_;
};

} // namespace dskport
