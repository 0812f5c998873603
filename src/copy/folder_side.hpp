#pragma once
// Host folders and files as either side of a copy. A folder's entries are named
// as dskport-mount shows a disk's tree (a subdirectory is a folder, `%2F` is
// `/`); a file that is not plain data carries the emulator header, which -x
// writes, and a file read from a folder gives its header as an import reads
// one, or SMSQmulator's older SFA header.

#include "console/console.hpp"
#include "copy/copy_item.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace dskport {

// A folder as the host knows it, whatever path leads to it: its device and
// inode (on Windows its volume's serial number and its file index).
using folder_identity = std::pair<std::uint64_t, std::uint64_t>;

class folder_source final : public copy_source {
public:
    // The folder `path` and what it holds, or only what it holds when
    // `contents` (a path that ends with a slash); or the one host file `path`.
    // A link inside it to a file gives that file, one to a folder is refused
    // ("symbolic link to a folder, not followed"), as is anything but a file
    // or a folder ("not a regular file").
    folder_source(const std::filesystem::path& path, bool contents);
    bool one_file() const { return one_file_; }

    std::vector<copy_item> items() override;
    item_data read(const copy_item& item, std::uint64_t room) override;

private:
    void add_folder(const std::filesystem::path& folder, const std::vector<std::string>& above);
    void add(const std::filesystem::path& path, std::vector<std::string> parts, bool directory);

    bool one_file_ = false;
    std::vector<std::filesystem::path> paths_; // by item index
    std::vector<copy_item> items_;
    std::set<folder_identity> entered_; // the folders walked
};

class folder_destination final : public copy_destination {
public:
    // Into the folder `path` (made when missing); or, for a single file, as the
    // host file `path` itself (`as_file`). Every file gets the emulator header
    // when `every_header`, else only one that is not plain data.
    folder_destination(const std::filesystem::path& path, bool as_file, bool every_header, bool overwrite);

    void make_folder(const copy_item& item, bool keeps_folders) override;
    void put_file(const copy_item& item, const item_data& data, bool keeps_folders) override;
    void finish() override {}

private:
    std::filesystem::path path_of(const copy_item& item) const;

    std::filesystem::path top_;
    bool as_file_;
    bool every_header_;
    bool overwrite_;
};

// Standard output as the host file of a single file (DEST "-"): the file as
// folder_destination writes one, its emulator header when it is not plain
// data (every file's with `every_header`), then its data.
class output_destination final : public copy_destination {
public:
    output_destination(const console& con, bool every_header) : con_(con), every_header_(every_header) {}

    void make_folder(const copy_item& item, bool keeps_folders) override;
    void put_file(const copy_item& item, const item_data& data, bool keeps_folders) override;
    void finish() override;

private:
    const console& con_;
    bool every_header_;
};

} // namespace dskport
