#pragma once
// Where an extraction puts a file's bytes, front to back, as a byte source
// gives an import its bytes: standard output for dskport, memory for the mount.

#include "console/console.hpp"
#include "console/progress.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace dskport {

class byte_sink {
public:
    byte_sink() = default;
    virtual ~byte_sink() = default;
    byte_sink(const byte_sink&) = delete;
    byte_sink& operator=(const byte_sink&) = delete;
    byte_sink(byte_sink&&) = delete;
    byte_sink& operator=(byte_sink&&) = delete;

    // Takes the next bytes; a failure when they cannot be kept, which ends the
    // extraction at the block that they came from.
    virtual void write(std::span<const std::uint8_t> bytes) = 0;
    // Where the bytes go: a progress line is not drawn into them.
    virtual data_goes destination() const { return data_goes::elsewhere; }
};

// The console's standard output, in binary mode where the host has one. A
// write that failed there ends the run with output_lost (check_output).
class output_sink final : public byte_sink {
public:
    explicit output_sink(const console& con);
    void write(std::span<const std::uint8_t> bytes) override;
    data_goes destination() const override { return data_goes::to_standard_output; }

private:
    std::ostream& out_;
};

// The bytes, kept in memory.
class memory_sink final : public byte_sink {
public:
    void write(std::span<const std::uint8_t> bytes) override;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace dskport
