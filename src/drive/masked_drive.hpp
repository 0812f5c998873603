#pragma once
// A drive that lends only some sectors of another: the others answer a read
// error, as the sectors of a failing disk do, and each such read is recorded.
// Opened through it, an image read in part shows what its read sectors hold,
// and which sectors the opening would have needed besides. Writes are
// refused, or lent when asked: a sector written through it holds known bytes
// from then on, and reads.

#include "drive/lent_drive.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace dskport {

class masked_drive final : public lent_drive {
public:
    // A read that was refused: of the sector at index `sector`, as the
    // `read`-th read that the drive was asked for (from 0).
    struct refusal {
        sector_index sector;
        std::uint64_t read;
    };

    enum class writes { refused, lent };

    // `readable(i)` says whether sector i of `lent` may be read.
    masked_drive(drive& lent, std::function<bool(sector_index)> readable, writes how = writes::refused)
        : lent_drive(lent), readable_(std::move(readable)), writes_(how),
          written_(how == writes::lent ? lent.layout().sectors : 0, false)
    {}

    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override
    {
        const std::uint64_t read = reads_++;
        if (s >= layout().sectors) return status_sector_not_found;
        if (!readable_(s) && !(s < written_.size() && written_[s])) {
            refused_.push_back({s, read});
            return status_crc_error;
        }
        return lent_.read_sector(s, into);
    }
    // Sector by sector, each refused or lent on its own.
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        return read_run_by_sectors(first, count, into);
    }
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (writes_ == writes::refused) return status_write_protected;
        const std::uint8_t status = lent_.write_sector(s, from);
        if (status == status_ok && s < written_.size()) written_[s] = true;
        return status;
    }
    // Sector by sector, each lent on its own.
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        if (writes_ == writes::refused) return status_write_protected;
        return write_run_by_sectors(first, count, from);
    }

    const std::vector<refusal>& refused() const { return refused_; }

private:
    std::function<bool(sector_index)> readable_;
    writes writes_;
    std::vector<bool> written_;
    std::uint64_t reads_ = 0;
    std::vector<refusal> refused_;
};

} // namespace dskport
