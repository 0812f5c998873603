#pragma once
// Zip files as the QL's own Zip and UnZip (Info-ZIP's QDOS port) make and read
// them, through libzip. A member's QDOS header is its extra field 0xFB4A, in
// the local header or the central directory, else an emulator header inside
// its data, else an XTcc trailer; else it is plain data. Its name becomes a QL
// name as the QL's UnZip makes one ('/' and '.' become '_'), and it goes where
// the QL would look for that name. A zip made here holds every file's data
// alone, deflated, "version made by" the QDOS host, the 0xFB4A field for every
// file that is not plain data, and the names of the tree as folders: on a PC it
// unzips to the plain data, on a QL with the headers.
//
// A build without libzip (the Windows one) has both sides refuse a zip file
// with a message (zip_files_supported is false).

#include "copy/copy_item.hpp"

#include <memory>
#include <set>
#include <string>

namespace dskport {

extern const bool zip_files_supported;

// "Version made by": the host system in its upper byte, as Info-ZIP numbers them.
inline constexpr std::uint8_t zip_host_qdos = 12;

class zip_source final : public copy_source {
public:
    // Fails when the zip file cannot be opened or read as one.
    explicit zip_source(const std::string& path);
    ~zip_source() override;

    std::vector<copy_item> items() override;
    item_data read(const copy_item& item, std::uint64_t room) override;
    bool keeps_folders() const override { return false; }

    struct archive;

private:
    std::unique_ptr<archive> zip_;
    std::string path_;
};

class zip_destination final : public copy_destination {
public:
    // Opens the zip file `path`, made when missing; its members of the names
    // copied are replaced only when `overwrite`. Nothing is written before
    // finish.
    zip_destination(const std::string& path, bool overwrite);
    ~zip_destination() override;

    void make_folder(const copy_item& item, bool keeps_folders) override;
    void put_file(const copy_item& item, const item_data& data, bool keeps_folders) override;
    void finish() override;

    struct archive;

private:
    std::unique_ptr<archive> zip_;
    std::string path_;
    bool overwrite_;
    std::set<std::string> added_; // the members written by this run
};

} // namespace dskport
