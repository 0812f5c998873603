#pragma once
// An image saved in a scratch directory and run as drive A, and the pieces of
// the long listing that the reading tests spell out.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {

class disk_on_a {
public:
    explicit disk_on_a(std::span<const std::uint8_t> image) { write_file(path(), image); }
    explicit disk_on_a(const ql_image& image) : disk_on_a(image.bytes()) {}

    std::filesystem::path path() const { return dir_ / "disk.img"; }

    // dskport a: args...
    run_result run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv;
        argv.reserve(args.size() + 1);
        argv.emplace_back("a:");
        for (const std::string& a : args) argv.push_back(a);
        return run_dskport(argv, {{"DSKPORT_A", path().string()}});
    }

private:
    temp_dir dir_;
};

inline std::string as_text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A line of the long listing: "%3i : ", the name padded to 38 columns, the
// type column, "    %ld" with the data length.
inline std::string long_line(int number, std::string_view name, std::string_view type_column, long data_length)
{
    std::string n = std::to_string(number);
    std::string line = std::string(n.size() < 3 ? 3 - n.size() : 0, ' ') + n + " : ";
    line += name;
    if (name.size() < 38) line += std::string(38 - name.size(), ' ');
    return line + std::string(type_column) + "    " + std::to_string(data_length) + "\n";
}

inline constexpr std::string_view data_type = "          ";

// A whole 64-byte entry with any name length word; name bytes past the entry
// are cut.
inline std::vector<std::uint8_t> raw_entry(std::uint32_t length, std::uint8_t type, std::uint16_t name_length,
                                           std::string_view name)
{
    std::vector<std::uint8_t> e(entry_size, 0);
    for (std::size_t i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    e[5] = type;
    e[14] = static_cast<std::uint8_t>(name_length >> 8);
    e[15] = static_cast<std::uint8_t>(name_length);
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), entry_size - 16), e.begin() + 16);
    return e;
}

// Writes it into the directory, which grows to hold it.
inline void put_entry(ql_image& img, int slot, std::span<const std::uint8_t> entry)
{
    img.set_dir_bytes(static_cast<std::size_t>(slot) * entry_size, entry);
    const auto end = static_cast<std::uint32_t>(static_cast<std::size_t>(slot + 1) * entry_size);
    img.set_directory_length(std::max(img.directory_length(), end));
}

} // namespace qltest
