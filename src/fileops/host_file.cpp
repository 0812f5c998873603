/*
 * Reads what a host file says of its QL header fields from its first and last bytes, builds the
 * emulator header for the other direction, and converts between Unix seconds and QL dates. A
 * host_file is opened and measured first; layout() then reads both ends, has read_host_layout
 * judge them and leaves the stream at the data. All its reads share one stream position, so
 * calling layout() in the middle of the data starts the data over.
 */
#include "fileops/host_file.hpp"

#include "qlfs/ql_date.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

namespace dskport {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tag)
{
    return bytes.size() >= tag.size() && std::equal(tag.begin(), tag.end(), bytes.begin());
}

std::int64_t modification_time(const std::string& name)
{
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(name, ec);
    if (ec) return 0;
    const auto since_1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_1970).count();
}

} // namespace

host_layout read_host_layout(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail, std::uint64_t size)
{
    host_layout layout{.info = {}, .data_offset = 0, .data_length = size};
    if (starts_with(head, emulator_tag) && head.size() > emulator_length_words) {
        const std::size_t words = head[emulator_length_words];
        const std::size_t header = words * 2;
        // A length byte of 15 or 22 gives 30 or 44 bytes. With another length, or in a file
        // shorter than its header claims, the tag counts as data and the trailer is tried next. A
        // file of 100 bytes with 15 there has its data at 30, 70 bytes long.
        if ((header == emulator_header_short || header == emulator_header_long) && size >= header &&
            head.size() >= emulator_header_short) {
            layout.info.access = head[emulator_access];
            layout.info.type = head[emulator_type];
            std::copy_n(head.begin() + emulator_type_info, layout.info.type_info.size(), layout.info.type_info.begin());
            layout.data_offset = header;
            layout.data_length = size - header;
            return layout;
        }
    }
    if (size >= trailer_bytes && tail.size() == trailer_bytes && starts_with(tail, trailer_tag)) {
        // The data keeps its trailer: the emulators read such a file whole too.
        layout.info.type = 1;
        // The dataspace goes in as the trailer stores it, big-endian, without conversion.
        std::copy_n(tail.begin() + trailer_tag.size(), 4, layout.info.type_info.begin());
    }
    return layout;
}

bool is_plain(const ql_file_info& info)
{
    return info.type == format::type_data &&
           std::all_of(info.type_info.begin(), info.type_info.end(), [](std::uint8_t b) { return b == 0; });
}

std::vector<std::uint8_t> emulator_header_for(const ql_file_info& info)
{
    if (is_plain(info)) return {};
    return emulator_header(info);
}

std::vector<std::uint8_t> emulator_header(const ql_file_info& info)
{
    std::vector<std::uint8_t> header(emulator_header_short, 0);
    std::copy(emulator_tag.begin(), emulator_tag.end(), header.begin());
    // 30 / 2 = 15, which read_host_layout doubles again.
    header[emulator_length_words] = emulator_header_short / 2;
    header[emulator_access] = info.access;
    header[emulator_type] = info.type;
    std::copy(info.type_info.begin(), info.type_info.end(), header.begin() + emulator_type_info);
    return header;
}

std::uint32_t ql_time_of(std::int64_t unix_seconds)
{
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
#ifdef _WIN32
    // The two calls take their arguments in opposite order and report success differently: 0 here,
    // a pointer that is not null below.
    const bool placed = localtime_s(&local, &t) == 0;
#else
    const bool placed = localtime_r(&t, &local) != nullptr;
#endif
    // A moment that the host cannot place in its local time is counted as UTC.
    if (!placed) return static_cast<std::uint32_t>(static_cast<std::uint64_t>(unix_seconds + unix_to_ql_epoch));
    return ql_date_of(local);
}

std::int64_t unix_time_of(std::uint32_t ql_time)
{
    // mktime finds the moment whose local time the date names.
    std::tm when = calendar_of(ql_time);
    // -1 leaves it to the host's time zone rules whether summer time held at that date; 0 would
    // put summer dates an hour off where it did.
    when.tm_isdst = -1;
    // mktime answers -1 for a time it cannot give, and for the second before
    // 1970 began in UTC: only the day of the week, which it fills in when it
    // succeeds, tells them apart.
    when.tm_wday = -1;
    const std::time_t moment = std::mktime(&when);
    // The date is then counted as UTC, as ql_time_of does for a moment it cannot place.
    if (moment == static_cast<std::time_t>(-1) && when.tm_wday == -1) return std::int64_t{ql_time} - unix_to_ql_epoch;
    return static_cast<std::int64_t>(moment);
}

std::optional<host_file> host_file::open(const std::string& name)
{
    std::error_code ec;
    // Some hosts let a stream open a directory, so it is turned away first. If the question itself
    // fails, the answer is false and the open below decides.
    if (std::filesystem::is_directory(name, ec)) return std::nullopt;
    host_file host;
    host.stream_.open(name, std::ios::binary);
    if (!host.stream_) return std::nullopt;
    host.stream_.seekg(0, std::ios::end);
    const std::streamoff end = host.stream_.tellg();
    if (end < 0) return std::nullopt;
    host.size_ = static_cast<std::uint64_t>(end);
    host.stream_.seekg(0, std::ios::beg);
    if (!host.stream_) return std::nullopt;
    host.modified_ = modification_time(name);
    return host;
}

std::optional<host_layout> host_file::layout()
{
    // A file of 40 bytes gives a head of 40 and a tail of 8 that overlaps it; an empty file gives
    // two empty spans and plain data of length 0.
    std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(size_, emulator_header_long)));
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(std::min<std::uint64_t>(size_, trailer_bytes)));
    stream_.seekg(0, std::ios::beg);
    if (!read_exactly(head)) return std::nullopt;
    stream_.seekg(static_cast<std::streamoff>(size_ - tail.size()), std::ios::beg);
    if (!read_exactly(tail)) return std::nullopt;
    const host_layout layout = read_host_layout(head, tail, size_);
    stream_.seekg(static_cast<std::streamoff>(layout.data_offset), std::ios::beg);
    if (!stream_) return std::nullopt;
    return layout;
}

bool host_file::read_exactly(std::span<std::uint8_t> into)
{
    if (into.empty()) return true;
    stream_.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
    // A short read also sets the stream's fail state, which seekg does not clear, so later reads
    // and layout() fail too, except on empty spans.
    return stream_.gcount() == static_cast<std::streamsize>(into.size());
}

} // namespace dskport
