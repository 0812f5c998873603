#pragma once
// A QL disk in memory some of whose sectors cannot be read, opened as a run
// opens it: the sectors are named by disk block and sector within the block,
// through the test kit's own reading of the format.

#include "drive/masked_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/tree.hpp"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace dskport {

class partial_disk {
public:
    // `unreadable`: (disk block, sector within it) pairs.
    partial_disk(const qltest::ql_image& image, const std::vector<std::pair<int, int>>& unreadable)
        : floppy_(memory_floppy(image.bytes())), geometry_(geometry_for(image))
    {
        const qltest::geometry& g = image.geom();
        for (const auto& [block, k] : unreadable)
            sectors_.insert(qltest::linear_sector(g, qltest::logical_to_physical(g, block * g.sectors_per_block + k)));
    }

    // The volume opened, its tree loaded as `unreadable` says.
    volume& open(unreadable_directories unreadable)
    {
        open_volume(vol_, {}, unreadable);
        return vol_;
    }
    volume& vol() { return vol_; }
    bool unreadable(physical_address where) const
    {
        const auto s = geometry_.index_of(where);
        return !s || sectors_.contains(*s);
    }
    image_geometry geometry() const { return geometry_; }

private:
    static image_geometry geometry_for(const qltest::ql_image& image)
    {
        return {image.geom().cylinders, image.geom().sectors_per_track};
    }

    memory_drive floppy_;
    image_geometry geometry_;
    std::set<std::size_t> sectors_;
    masked_drive view_{floppy_, [this](std::size_t s) { return !sectors_.contains(s); }};
    discarding_stream quiet_;
    const console con_{.out = quiet_, .err = quiet_};
    volume vol_{view_, 0, con_};
};

} // namespace dskport
