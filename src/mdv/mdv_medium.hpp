#pragma once
// A microdrive cartridge as the programs see every medium: its directory as
// a tree with the root alone, its files' bytes, its reports, and dskport's
// two changes, over the cartridge model (cartridge, cartridge_volume, write
// plans).
//
// The cartridge's unit is the sector; a file's blocks are numbered within
// the file, and that block is what a message names ("Disk read error in
// block 3" is block 3 of the file, wherever the tape holds it).

#include "mdv/cartridge.hpp"
#include "mdv/container.hpp"
#include "mdv/volume.hpp"
#include "qlfs/medium.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dskport::mdv {

class mdv_medium final : public medium {
public:
    // The cartridge read from `backing`, which must outlive the medium.
    // Throws a failure (not_a_ql_disk) for bytes that are no cartridge, or a
    // cartridge without a map. `before_volume` is called once the records
    // are read and before the map is taken, for what the opening prints.
    mdv_medium(container_backing& backing, std::uint16_t number, const console& con,
               const std::function<void(const cartridge&)>& before_volume = {});

    medium_kind kind() const override { return medium_kind::cartridge; }
    const ql_tree& tree() const override { return tree_; }
    [[noreturn]] void fail_at_unread_directories() const override;

    void print_info() const override;
    medium_summary summary() const override;

    void extract_entry(const tree_entry& e, byte_sink& to, bool with_header) override;
    void extract_number(std::int32_t n, byte_sink& to, bool with_header) override;

    void import_host_file(const std::string& name) override;
    void remove_number(std::int32_t n) override;

    const cartridge& unit() const { return *unit_; }
    const cartridge_volume& volume() const { return *volume_; }

private:
    // The volume and the tree taken again from what the cartridge holds.
    void load();
    // Whether file n's entry may lie in a directory block that could not be read.
    bool may_lie_unread(std::int32_t n) const;
    std::optional<tree_entry> live_entry(std::int32_t n) const;

    std::unique_ptr<cartridge> unit_;
    std::unique_ptr<cartridge_volume> volume_;
    ql_tree tree_;
};

// What the run opens a cartridge medium with. -c is answered before anything
// is read: "A microdrive cartridge has no sector table" (refused). -m prints
// the sector map, sector by sector, once the records are read and before the
// map is taken, so that it stands before a cartridge without one is refused.
std::unique_ptr<medium> open_mdv_medium(container_backing& backing, std::uint16_t number, const console& con,
                                        const opening_asks& asks);

// The sector map on standard output: a line of headings, then a line for each
// sector 0 to 254 with its map entry, the record header of the record that
// stands for it, and that record's three checksums.
void print_sector_map(const cartridge& unit, const console& con);

} // namespace dskport::mdv
