#pragma once
// What goes into a medium and comes out of it: where an extraction puts a
// file's bytes, front to back (standard output for dskport, memory for the
// mount), and where an import takes them from (a host file, memory), with
// what the file is.

#include "console/console.hpp"
#include "console/progress.hpp"
#include "qlfs/entry.hpp"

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

// What a file to be imported is: its header fields, and where its data lies in
// its host file.
struct host_layout {
    ql_file_info info;
    std::uint64_t data_offset = 0; // where the QL file's data starts in the host file
    std::uint64_t data_length = 0;
};

// Where an import takes a file's data from, front to back: a host file, or
// bytes held in memory.
class byte_source {
public:
    byte_source() = default;
    virtual ~byte_source() = default;
    byte_source(const byte_source&) = default;
    byte_source& operator=(const byte_source&) = default;
    byte_source(byte_source&&) = default;
    byte_source& operator=(byte_source&&) = default;

    // Fills `into` wholly; false when the source has fewer bytes left, or a read fails.
    virtual bool read_exactly(std::span<std::uint8_t> into) = 0;
};

// Bytes in memory, read from front to back.
class memory_source final : public byte_source {
public:
    explicit memory_source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool read_exactly(std::span<std::uint8_t> into) override;

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace dskport
