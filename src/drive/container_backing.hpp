#pragma once
// A backing addressed by byte rather than by 512-byte sector: a container
// whose records are not sectors (a microdrive cartridge's .mdv, 686 bytes a
// record). The whole of it is read once, and each record written in place;
// its size never changes.

#include "drive/drive.hpp"

#include <cstdint>
#include <span>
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

} // namespace dskport
