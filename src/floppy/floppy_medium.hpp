#pragma once
// The floppy behind the seam: the opened volume, each call of the medium
// forwarded to the floppy's own code, which prints what it always printed.

#include "drive/drive.hpp"
#include "floppy/volume.hpp"
#include "qlfs/medium.hpp"

#include <cstdint>
#include <string>

namespace dskport {

class floppy_medium final : public medium {
public:
    // Opens the floppy in `unit` as a run of dskport opens it, printing what
    // `asks` asks for where the opening reaches it: the conversion table
    // once the sector table is built, before block 0 is read through it, and
    // the map listing as the map is scanned. For a run that `writes`, a disk
    // whose block 0 read through a damaged sector table cannot be taken is
    // refused for the table, as a write refuses any disk whose table is
    // damaged.
    floppy_medium(drive& unit, std::uint16_t number, const console& con, const opening_asks& asks, bool writes);

    medium_kind kind() const override { return medium_kind::floppy; }
    const ql_tree& tree() const override { return vol_.tree; }
    [[noreturn]] void fail_at_unread_directories() const override;

    void print_info() const override;
    // The label's 10 bytes and the header's free and good sector words: -d
    // prints them signed, the long listing unsigned.
    medium_summary summary() const override;

    void extract_entry(const tree_entry& e, byte_sink& to, bool with_header) override;
    void extract_number(std::int32_t n, byte_sink& to, bool with_header) override;

    void import_host_file(const std::string& name) override;
    void remove_number(std::int32_t n) override;

private:
    volume vol_;
};

} // namespace dskport
