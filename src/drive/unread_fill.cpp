/*
 * Wraps a drive so that a sector holding nothing but the fill pattern reads as a CRC error. Reads
 * go to the backing drive first and their data is then tested with holds_unread_fill; the other
 * calls pass straight through. The wrapper owns the backing drive and uses it in every call, so it
 * must not be null.
 */
#include "drive/unread_fill.hpp"

namespace dskport {
namespace {

class unread_fill_drive final : public drive {
public:
    explicit unread_fill_drive(std::unique_ptr<drive> backing) : backing_(std::move(backing)) {}

    std::uint8_t reset() override { return backing_->reset(); }
    const backing_layout& layout() const override { return backing_->layout(); }
    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override
    {
        const std::uint8_t status = backing_->read_sector(s, into);
        // A failed read keeps its own status and its buffer is not tested. On a match the caller's
        // buffer still holds the fill.
        if (status == status_ok && holds_unread_fill(into)) return status_crc_error;
        return status;
    }
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        return backing_->write_sector(s, from);
    }
    std::uint8_t flush() override { return backing_->flush(); }
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        const std::uint8_t status = backing_->read_run(first, count, into);
        if (status != status_ok) return status;
        // The buffer may be longer than the run, so just its first count sectors are tested.
        for (std::uint32_t k = 0; k < count; ++k)
            if (holds_unread_fill(into.subspan(std::size_t{k} * sector_bytes).first<sector_bytes>()))
                return status_crc_error;
        return status_ok;
    }
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        return backing_->write_run(first, count, from);
    }

private:
    std::unique_ptr<drive> backing_;
};

} // namespace

bool holds_unread_fill(std::span<const std::uint8_t, sector_bytes> sector)
{
    static_assert(sector_bytes % unread_fill_pattern.size() == 0);
    // Byte 17 is compared with pattern byte 17 % 16 = 1; a single differing byte makes the sector
    // data.
    for (std::size_t at = 0; at < sector_bytes; ++at)
        if (sector[at] != static_cast<std::uint8_t>(unread_fill_pattern[at % unread_fill_pattern.size()])) return false;
    return true;
}

std::unique_ptr<drive> with_unread_fill_as_error(std::unique_ptr<drive> backing)
{
    return std::make_unique<unread_fill_drive>(std::move(backing));
}

} // namespace dskport
