#pragma once
// A backing addressed by byte rather than by 512-byte sector: a container
// whose records are not sectors (a microdrive cartridge's .mdv, 686 bytes a
// record). The whole of it is read once, and each record written in place;
// its size never changes.

#include "drive/drive.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace dskport {

class container_backing {
public:
    virtual ~container_backing() = default;
    container_backing() = default;
    container_backing(const container_backing&) = delete;
    container_backing& operator=(const container_backing&) = delete;
    container_backing(container_backing&&) = delete;
    container_backing& operator=(container_backing&&) = delete;

    // Every byte of the container; answers with a drive status.
    virtual std::uint8_t read_all(std::vector<std::uint8_t>& into) = 0;
    // status_sector_not_found for bytes past its end, which it never grows to.
    virtual std::uint8_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Pushes what was written to the medium.
    virtual std::uint8_t flush() = 0;
};

// A drive that holds no sectors but a container of records: what the host
// layer gives a program for such a backing, so that every program opens it
// where it opens a drive, and open_medium takes the container from it. Its
// sector transfers answer sector not found, as no sector is there.
class records_drive final : public drive {
public:
    explicit records_drive(std::unique_ptr<container_backing> records) : records_(std::move(records)) {}

    std::uint8_t reset() override { return status_ok; }
    const backing_layout& layout() const override { return layout_; }
    std::uint8_t read_sector(sector_index, std::span<std::uint8_t, sector_bytes>) override
    {
        return status_sector_not_found;
    }
    std::uint8_t write_sector(sector_index, std::span<const std::uint8_t, sector_bytes>) override
    {
        return status_sector_not_found;
    }
    std::uint8_t flush() override { return records_->flush(); }
    container_backing& records() { return *records_; }

private:
    std::unique_ptr<container_backing> records_;
    backing_layout layout_{};
};

// The container that `unit` holds, when it is a records_drive.
inline container_backing* records_in(drive& unit)
{
    auto* held = dynamic_cast<records_drive*>(&unit);
    return held == nullptr ? nullptr : &held->records();
}

} // namespace dskport
