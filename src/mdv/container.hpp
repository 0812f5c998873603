#pragma once
// Where a cartridge container's bytes are kept: the host's image file, or
// memory in the tests. The container is not a run of 512-byte sectors (a
// record is 686 bytes), so its backing is addressed by byte: the whole of it
// is read once, and each record written in place.

#include "drive/container_backing.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dskport::mdv {

// The container's bytes as the drive layer keeps them: a host file, or
// memory below.
using dskport::container_backing;

// One write that reached a memory container, and how many flushes came
// before it: the writes between two flushes may reach a real medium in any
// order.
struct logged_write {
    std::size_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::uint64_t flushes_before = 0;
};

// A container held in memory, for tests and for a copy that is written whole.
class memory_container final : public container_backing {
public:
    explicit memory_container(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    std::uint8_t read_all(std::vector<std::uint8_t>& into) override;
    std::uint8_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) override;
    std::uint8_t flush() override;

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const std::vector<logged_write>& writes() const { return writes_; }
    std::uint64_t flushes() const { return flushes_; }

    // Every write answers write-protected.
    bool write_protected = false;
    // After this many writes the next one throws drive_stopped and changes
    // nothing, as a kill between two writes would leave the medium.
    std::optional<std::uint64_t> stop_after_writes = std::nullopt;

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<logged_write> writes_;
    std::uint64_t flushes_ = 0;
};

} // namespace dskport::mdv
