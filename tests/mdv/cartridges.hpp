#pragma once
// The cartridge images of tests/fixtures/mdv, and a cartridge opened on a
// copy of one in memory.

#include "fixtures/json.hpp"
#include "fixtures/test_files.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/container.hpp"
#include "mdv/format.hpp"
#include "mdv/volume.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mdvtest {

using namespace dskport::mdv;

inline std::filesystem::path fixture_path(const std::string& name) { return qltest::fixtures_dir() / "mdv" / name; }

inline std::vector<std::uint8_t> fixture_image(const std::string& name)
{
    return qltest::read_binary(fixture_path(name));
}

inline qltest::json_value manifest_of(const std::string& name)
{
    return qltest::parse_json(qltest::read_file(fixture_path(name + ".json")));
}

// Every image of the folder, by name.
inline std::vector<std::string> fixture_names()
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(qltest::fixtures_dir() / "mdv"))
        if (e.path().extension() == ".mdv") names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The record at `position` of a container's bytes.
inline std::span<std::uint8_t, format::record_bytes> record_in(std::vector<std::uint8_t>& image, std::size_t position)
{
    return std::span(image).subspan(position * format::record_bytes).first<format::record_bytes>();
}

// The place of the record that carries `sector` (the first, when several do).
inline std::size_t position_of(const std::vector<std::uint8_t>& image, std::uint8_t sector)
{
    for (std::size_t p = 0; p < format::records; ++p) {
        const auto r = std::span(image).subspan(p * format::record_bytes).first<format::record_bytes>();
        if (is_used(r) && sector_of(r) == sector) return p;
    }
    throw std::runtime_error("no record of sector " + std::to_string(sector));
}

// A cartridge on a copy of `image` in memory, its backing kept with it.
struct on_memory {
    explicit on_memory(std::vector<std::uint8_t> image)
        : backing(std::make_unique<memory_container>(std::move(image))), unit(std::make_unique<cartridge>(*backing))
    {}
    // The cartridge read again from what its writes left.
    void reopen() { unit = std::make_unique<cartridge>(*backing); }
    cartridge_volume volume() const { return cartridge_volume(*unit); }

    std::unique_ptr<memory_container> backing;
    std::unique_ptr<cartridge> unit;
};

} // namespace mdvtest
