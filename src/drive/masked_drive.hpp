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
    // A read that was refused: of the sector at `sector` in the image's order,
    // as the `read`-th read that the drive was asked for (from 0).
    struct refusal {
        std::size_t sector;
        std::uint64_t read;
    };

    enum class writes { refused, lent };

    // `lent` is laid out as `geometry`; `readable(i)` says whether sector i of
    // it may be read.
    masked_drive(drive& lent, image_geometry geometry, std::function<bool(std::size_t)> readable,
                 writes how = writes::refused)
        : lent_drive(lent), geometry_(geometry), readable_(std::move(readable)), writes_(how),
          written_(how == writes::lent ? geometry.sectors() : 0, false)
    {}

    std::uint8_t read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into) override
    {
        const std::uint64_t read = reads_++;
        const auto index = geometry_.index_of(where);
        if (!index) return status_sector_not_found;
        if (!readable_(*index) && !(*index < written_.size() && written_[*index])) {
            refused_.push_back({*index, read});
            return status_crc_error;
        }
        return lent_.read_sector(where, into);
    }
    // Sector by sector, each refused or lent on its own.
    std::uint8_t read_run(physical_address first, int count, std::span<std::uint8_t> into) override
    {
        const auto index = geometry_.index_of(first);
        if (!index || count < 1 || into.size() < static_cast<std::size_t>(count) * sector_bytes)
            return status_sector_not_found;
        for (int k = 0; k < count; ++k) {
            const std::size_t s = *index + static_cast<std::size_t>(k);
            if (s >= geometry_.sectors()) return status_sector_not_found;
            const auto sector = into.subspan(static_cast<std::size_t>(k) * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = read_sector(geometry_.address_of(s), sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }
    std::uint8_t write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (writes_ == writes::refused) return status_write_protected;
        const std::uint8_t status = lent_.write_sector(where, from);
        if (const auto index = geometry_.index_of(where); status == status_ok && index) written_[*index] = true;
        return status;
    }
    // Sector by sector, each lent on its own.
    std::uint8_t write_run(physical_address first, int count, std::span<const std::uint8_t> from) override
    {
        if (writes_ == writes::refused) return status_write_protected;
        const auto index = geometry_.index_of(first);
        if (!index || count < 1 || from.size() < static_cast<std::size_t>(count) * sector_bytes)
            return status_sector_not_found;
        for (int k = 0; k < count; ++k) {
            const std::size_t s = *index + static_cast<std::size_t>(k);
            if (s >= geometry_.sectors()) return status_sector_not_found;
            const auto sector = from.subspan(static_cast<std::size_t>(k) * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = write_sector(geometry_.address_of(s), sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }

    const std::vector<refusal>& refused() const { return refused_; }

private:
    image_geometry geometry_;
    std::function<bool(std::size_t)> readable_;
    writes writes_;
    std::vector<bool> written_;
    std::uint64_t reads_ = 0;
    std::vector<refusal> refused_;
};

} // namespace dskport
