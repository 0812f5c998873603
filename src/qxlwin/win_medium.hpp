#pragma once
// A QXL.WIN container as the programs see every medium: the level-2 tree of
// its directories (each live entry's number its file ID, the first group of
// its chain), its own reports, a file's bytes, and dskport's import and
// removal as the operating system makes them, over the container's model.

#include "drive/drive.hpp"
#include "qlfs/medium.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/sectors.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dskport::qxlwin {

class win_medium final : public medium {
public:
    // The container opened on `device`, which it keeps.
    win_medium(std::unique_ptr<sector_device> device, const console& con, std::uint16_t drive_number);

    medium_kind kind() const override { return medium_kind::qxl_win; }
    const ql_tree& tree() const override { return tree_; }
    [[noreturn]] void fail_at_unread_directories() const override;

    void print_info() const override;
    medium_summary summary() const override;

    void extract_entry(const dskport::tree_entry& e, byte_sink& to, bool with_header) override;
    void extract_number(std::int32_t n, byte_sink& to, bool with_header) override;

    void import_host_file(const std::string& name) override;
    void remove_number(std::int32_t n) override;

    const container& held() const { return container_; }

private:
    // Where the tree entry lies in the container.
    entry_ref at_of(const dskport::tree_entry& e) const;
    // The live entry whose file ID is n, as -n and -r read it: 16 bits, unsigned.
    std::optional<dskport::tree_entry> entry_of_number(std::int32_t n) const;
    // The tree again from the container in memory, after a change.
    void take_tree();

    std::unique_ptr<sector_device> device_;
    container container_;
    ql_tree tree_;
    std::vector<std::uint32_t> directory_of_subdir_; // the container's directory of each of tree_.subdirs
};

// Opens the container on the drive as dskport's run asks: -c is answered
// ("A QXL.WIN container has no sector table", refused) before anything is
// read; -m's group map is printed once the map and the directories are in.
std::unique_ptr<medium> open_win_medium(drive& unit, std::uint16_t number, const console& con,
                                        const opening_asks& asks);

} // namespace dskport::qxlwin
