#pragma once
// A disk image and host files in a scratch directory, with the program run in
// that directory on the image as drive A (host names are relative, as a user
// types them): what the import and removal tests share.

#include "e2e/disk_on_a.hpp"
#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t host_time = 1700000000; // 2023-11-14 22:13:20 UTC
inline constexpr std::uint32_t host_ql_date = static_cast<std::uint32_t>(host_time + 283996800);

class write_disk {
public:
    explicit write_disk(const ql_image& image) { image.save(path()); }

    std::filesystem::path path() const { return dir_ / "disk.img"; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    ql_image load() const { return ql_image::load(path()); }
    void save(const ql_image& image) const { image.save(path()); }
    // Written with the modification time host_time, so that its QL date is known.
    void host_file(const std::string& name, const bytes& data) const
    {
        write_file(dir_ / name, data);
        set_modification_time(dir_ / name, host_time);
    }

    // In UTC: the QL date of a host file is then host time + 283996800.
    run_result run(const std::vector<std::string>& args) const
    {
        return run_dskport_in(dir_.path(), args, {{"DSKPORT_A", path().string()}, {"TZ", "UTC"}});
    }

private:
    temp_dir dir_;
};

inline constexpr std::size_t update_date_at = 0x34;

// The entry (and file header) that an import writes for a plain host file: every
// byte zero but length, type, name and the update date.
inline std::array<std::uint8_t, entry_size> new_entry(std::uint32_t length, std::uint8_t type, std::string_view name,
                                                      std::uint32_t date = host_ql_date)
{
    auto e = make_entry(length, type, name);
    for (std::size_t i = 0; i < 4; ++i) e[update_date_at + i] = static_cast<std::uint8_t>(date >> (24 - 8 * i));
    return e;
}

// The update count at 0x10 of the header, a long.
inline std::uint32_t update_count(const ql_image& image)
{
    return std::uint32_t{image.word(0x10)} << 16 | image.word(0x12);
}
inline void count_update(ql_image& image)
{
    const std::uint32_t n = update_count(image) + 1;
    image.set_word(0x10, static_cast<std::uint16_t>(n >> 16));
    image.set_word(0x12, static_cast<std::uint16_t>(n));
}

// The first byte at which two images differ, or nothing when they are equal.
inline std::optional<std::size_t> first_difference(const bytes& a, const bytes& b)
{
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) return i;
    if (a.size() != b.size()) return common;
    return std::nullopt;
}

#define EXPECT_SAME_IMAGE(actual, expected)                                                                            \
    EXPECT_EQ(::qltest::first_difference((actual).bytes(), (expected).bytes()), std::nullopt)

#define EXPECT_RUN(result, out_text, err_text, exit_code)                                                              \
    do {                                                                                                               \
        const ::qltest::run_result& r_ = (result);                                                                     \
        EXPECT_EQ(r_.out, out_text);                                                                                   \
        EXPECT_EQ(r_.err, err_text);                                                                                   \
        EXPECT_EQ(r_.code, exit_code);                                                                                 \
    } while (false)

// What -d prints for the disk: label, counts, then every file with a length.
inline std::string expected_listing(const ql_image& image)
{
    std::string text = image.label() + "\n" + std::to_string(image.word(hdr::free_sectors)) + "/" +
                       std::to_string(image.word(hdr::good_sectors)) + " sectors.\n\n";
    for (std::uint32_t off = entry_size; off < image.directory_length(); off += entry_size) {
        const file_entry e = image.dir_entry(static_cast<int>(off / entry_size));
        if (e.length != 0)
            text += long_line(static_cast<int>(off / entry_size), e.name, data_type, std::int64_t{e.length} - 64);
    }
    return text;
}

// The lowest free block from block 1: the block an import or a growth takes next.
inline int lowest_free_from_1(const ql_image& image)
{
    for (int b = 1; b < image.geom().total_blocks(); ++b)
        if (is_free(image.map_entry(b))) return b;
    return -1;
}

// Every map entry whose file number is `file` set as a removal frees it.
inline void free_blocks_of(ql_image& image, int file)
{
    for (int b = 0; b < image.geom().total_blocks(); ++b)
        if (image.map_entry(b).file == file) image.set_map_bytes(b, 0xFD, 0xF0, 0x00);
}

inline void set_dir_end(ql_image& image, std::uint16_t sectors, std::uint16_t bytes_in_last)
{
    image.set_word(hdr::dir_end_sectors, sectors);
    image.set_word(hdr::dir_end_bytes, bytes_in_last);
}

} // namespace qltest
