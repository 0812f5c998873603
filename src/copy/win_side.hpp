#pragma once
// A QXL.WIN container as the destination of a copy: each file written as
// dskport's import writes one, its plan applied in the container's safe
// order before the next file is read, so that nothing but the file in hand
// is held in memory, and a stop between two files leaves every file copied
// whole. Folders become directories, made as MAKE_DIR makes them.

#include "copy/copy_item.hpp"
#include "drive/drive.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/sectors.hpp"
#include "qxlwin/write.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dskport {

// Whether the drive holds a QXL.WIN container.
bool holds_container(drive& unit);

class win_destination final : public copy_destination {
public:
    // Into the root, or into the directory `name` (a whole name, or a path of
    // host names: `games/`); or, for a single file, under the whole name
    // `name` when no directory has it. Fails when the container cannot be
    // opened, or has a problem that stops writing.
    win_destination(drive& unit, const std::string& name, const std::string& label, bool single_file, bool overwrite);

    std::uint64_t room() const override;
    void make_folder(const copy_item& item, bool keeps_folders) override;
    void put_file(const copy_item& item, const item_data& data, bool keeps_folders) override;
    // Every file is on the container as soon as it is copied.
    void finish() override {}

private:
    std::string name_of(const copy_item& item, bool keeps_folders) const;
    // A name that no entry has, in the directory of `name`, for a file that
    // replaces the one of that name once it is whole.
    std::string unused_name_beside(const std::string& name) const;
    bool copied_already(std::string_view name) const;
    // Applies a plan; a failure leaves the container in memory ahead of the
    // medium, which is then read again.
    void apply_or_reopen(const qxlwin::write_plan& plan);

    qxlwin::drive_sectors device_;
    qxlwin::container held_;
    std::string label_;
    bool overwrite_;
    std::string base_;                 // the directory copied into; empty for the root
    std::optional<std::string> exact_; // the whole name of a single file
    std::vector<std::string> added_;   // the whole names written
};

} // namespace dskport
