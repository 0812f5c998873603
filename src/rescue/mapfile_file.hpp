#pragma once
// The mapfile of a rescue as a host file, replaced whole at each save as
// write_whole_file replaces a file: the new text goes to a file beside it (its
// name and ".new"), which is pushed to the medium and then renamed over it,
// and the rename is pushed too (the folder that holds the name), so that a
// stop at any moment, a crash of the host included, leaves the old mapfile or
// the new one, never a part of either, and the new one once the save has
// returned: a read counted before it is made stays counted.

#include "rescue/rescue.hpp"

#include <string>

namespace dskport {

// The file beside the mapfile that a save writes first: it must not be the
// source or the image either.
std::string fresh_mapfile_path(const std::string& mapfile);

class mapfile_file final : public mapfile_store {
public:
    explicit mapfile_file(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> load() override;
    void save(std::string_view text, durability how) override;

private:
    std::string path_;
};

} // namespace dskport
