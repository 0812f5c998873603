#pragma once
// A QL medium as either side of a copy: any medium's tree (or one file or
// directory of it) as a source, read through the file-system seam; and a
// floppy as a destination that writes each file as dskport's import writes
// one, all of them held until the end and then put on the disk in one
// import's safe order.

#include "copy/copy_item.hpp"
#include "copy/holding_drive.hpp"
#include "floppy/volume.hpp"
#include "qlfs/medium.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace dskport {

// Any medium that open_medium opens: its tree, each file's bytes, and each
// file's header fields as its entry in the tree gives them.
class disk_source final : public copy_source {
public:
    // The whole disk when `name` is empty, else what it names, each file or
    // directory with everything below it: the entry of that whole name, else
    // the root entry that the tree shows by that name (`notes.txt_2`); the
    // entry of that path in the tree as folders (a name with a '/':
    // `games/chess_exe`, each level a folder's host name, a '/' at the start
    // the root); or, for a name with wildcards, every entry whose whole name
    // matches it, or a root entry whose shown name does, or, when it has a
    // '/', whose path does, level by level. A name that ends with '/'
    // gives what the directory holds (`games/` is `games/*`). Fails when the
    // disk cannot be opened, or nothing of that name is on it. `label` is the
    // disk as the user named it ("a:", "games.img:").
    disk_source(drive& unit, std::uint16_t number, const std::string& name, const std::string& label,
                const console& con);
    ~disk_source() override;

    std::vector<copy_item> items() override;
    item_data read(const copy_item& item, std::uint64_t room) override;
    // The source is one file (a:NAME of a file), not a tree.
    bool one_file() const;

private:
    void choose(const std::string& given);
    void choose_matching(const std::string& pattern, bool by_path);

    discarding_stream reports_;
    console quiet_;
    std::unique_ptr<medium> medium_;
    std::set<std::size_t> tops_; // the entries named, by their place in the tree
    // The subdirectories a block of which could not be read, and may have
    // held an entry that a pattern matches.
    std::set<std::size_t> may_hide_;
    bool whole_disk_ = false; // no name was given
    std::string label_;
    std::string source_; // the whole SOURCE, as the user gave it
};

class disk_destination final : public copy_destination {
public:
    // Into the root, or into the directory `name`; or, for a single file, under
    // the whole name `name` when no directory has it (`single_file`). Fails
    // when the disk cannot be opened, or dskport would not write it.
    disk_destination(drive& unit, std::uint16_t number, const std::string& name, const std::string& label,
                     bool single_file, bool overwrite, const console& con);
    ~disk_destination() override;

    std::uint64_t room() const override;
    void make_folder(const copy_item& item, bool keeps_folders) override;
    void put_file(const copy_item& item, const item_data& data, bool keeps_folders) override;
    void finish() override;

private:
    struct place {
        std::string name;   // the whole QL name
        std::size_t folder; // the directory where a QL looks for it
    };
    place place_of(const copy_item& item, bool keeps_folders) const;
    std::optional<tree_entry> existing(const place& where);
    // Whether this run wrote a name that the QL takes for `name`.
    bool copied_already(std::string_view name) const;
    void reopen();
    void commit();
    void remove_replaced();

    holding_drive hold_;
    std::uint16_t number_;
    std::string label_; // the disk as the user named it
    bool overwrite_;
    discarding_stream reports_;
    console quiet_;
    std::unique_ptr<volume> vol_;
    written_state on_disk_;            // the map and directories as the disk holds them until the commit
    std::string base_;                 // the directory copied into; empty for the root
    std::optional<std::string> exact_; // the whole name of a single file
    std::vector<std::string> added_;   // the whole names written
    std::vector<std::uint16_t> replaced_;
    bool changed_ = false;
};

} // namespace dskport
