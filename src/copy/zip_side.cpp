#include "copy/zip_side.hpp"

#include "console/failure.hpp"
#include "copy/qdos_header.hpp"
#include "copy/zip_library.hpp"
#include "fileops/host_file.hpp"
#include "fileops/host_names.hpp"
#include "floppy/format.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>

namespace dskport {

const bool zip_files_supported = true;

namespace {

constexpr std::size_t inflate_chunk_bytes = 65536;

// The extended-timestamp field that Info-ZIP's zips on Unix carry: a byte of
// flags, and with its lowest bit set a modification time in seconds since
// 1970 (UTC), a little-endian 32-bit number, first. The member's MS-DOS date
// beside it keeps only even seconds, and a zip's reader may take it in
// another time zone than the zip's writer did.
constexpr zip_uint16_t timestamp_field_id = 0x5455;
constexpr std::size_t timestamp_field_bytes = 5; // flags and the modification time
constexpr std::uint8_t timestamp_has_mtime = 0x01;

// The modification time of a member's extended-timestamp field, in the local
// header or the central directory; nothing when it has none. Read as the
// signed number that Info-ZIP writes, but for a time past 2038, which it
// writes unsigned: one that passes 2^31 seconds, when the MS-DOS date
// (`dos_mtime`) is past 2038 too.
std::optional<std::int64_t> timestamp_of(zip_t* zip, zip_uint64_t index, std::int64_t dos_mtime)
{
    for (const zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
        zip_uint16_t length = 0;
        const zip_uint8_t* field =
            libzip().zip_file_extra_field_get_by_id(zip, index, timestamp_field_id, 0, &length, where);
        if (field == nullptr || length < timestamp_field_bytes || (field[0] & timestamp_has_mtime) == 0) continue;
        const std::uint32_t raw = std::uint32_t{field[1]} | std::uint32_t{field[2]} << 8 |
                                  std::uint32_t{field[3]} << 16 | std::uint32_t{field[4]} << 24;
        constexpr std::int64_t wrap = std::int64_t{1} << 32;
        const auto signed_time = static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
        return signed_time < 0 && dos_mtime >= wrap / 2 ? signed_time + wrap : signed_time;
    }
    return std::nullopt;
}

// The field for a moment, in the signed form that every reader takes, or
// nothing for one that it cannot hold (past 2038: the MS-DOS date alone).
std::optional<std::array<zip_uint8_t, timestamp_field_bytes>> timestamp_field(std::int64_t unix_seconds)
{
    if (unix_seconds < std::numeric_limits<std::int32_t>::min() ||
        unix_seconds > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const auto raw = static_cast<std::uint32_t>(static_cast<std::int32_t>(unix_seconds));
    return std::array<zip_uint8_t, timestamp_field_bytes>{
        timestamp_has_mtime, static_cast<zip_uint8_t>(raw), static_cast<zip_uint8_t>(raw >> 8),
        static_cast<zip_uint8_t>(raw >> 16), static_cast<zip_uint8_t>(raw >> 24)};
}

// External attributes as Unix zips give them, which a zip made on QDOS
// follows: the mode in the upper 16 bits, its file type bits with it, and the
// MS-DOS attributes in the lowest byte. The QL's Zip gives data rw-rw-rw- and
// programs rwxrwxrwx, so that unzip on a PC makes files that their user can
// read (and, for a program, run); a relocatable object, or any other type, is
// data to a PC, and a directory is drwxrwxrwx.
constexpr std::uint32_t unix_regular_file = 0100000;
constexpr std::uint32_t unix_directory = 0040000;
constexpr std::uint32_t mode_read_write = 0666;
constexpr std::uint32_t mode_read_write_run = 0777;
constexpr int unix_mode_shift = 16;
constexpr std::uint32_t msdos_directory_attribute = 0x10;

std::uint32_t file_attributes(const ql_file_info& info)
{
    const std::uint32_t mode = info.type == format::type_executable ? mode_read_write_run : mode_read_write;
    return (unix_regular_file | mode) << unix_mode_shift;
}

constexpr std::uint32_t directory_attributes =
    (unix_directory | mode_read_write_run) << unix_mode_shift | msdos_directory_attribute;

// For the calls that return a bare code, zip_open and zip_fclose. The text is copied before
// zip_error_fini, which may free the string that zip_error_strerror gave.
std::string error_text(int code)
{
    zip_error_t error;
    libzip().zip_error_init_with_code(&error, code);
    std::string text = libzip().zip_error_strerror(&error);
    libzip().zip_error_fini(&error);
    return text;
}

// The parts of a member's name, each as the QL's UnZip names it ('.' becomes
// '_'), with the escapes of a name that a host could not hold undone as a
// folder's are (the "%2E%2E" of a QL file called ".." keeps its dots);
// nothing when the name leads out of the zip's tree (an absolute path, a part
// "..").
std::optional<std::vector<std::string>> parts_of_member(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    std::vector<std::string> parts;
    while (!name.empty()) {
        const std::size_t slash = name.find('/');
        std::string part(name.substr(0, slash));
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            std::replace(part.begin(), part.end(), '.', '_');
            parts.push_back(unescape_host_name(part).value_or(part));
        }
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// The tree's names as folders, each escaped as a folder's host name is: a QL
// name holding a '/', a NUL or nothing but dots stays one member of its own
// directory, inside the zip's tree.
std::string member_name(const std::vector<std::string>& parts, bool directory)
{
    std::string name;
    for (const std::string& part : parts) {
        if (!name.empty()) name += '/';
        name += escape_host_name(part);
    }
    if (directory) name += '/';
    return name;
}

} // namespace

struct zip_source::archive {
    zip_t* zip = nullptr;
    ~archive()
    {
        if (zip != nullptr) libzip().zip_discard(zip);
    }
};

zip_source::zip_source(const std::string& path) : zip_(std::make_unique<archive>()), path_(path)
{
    int code = 0;
    // ZIP_CHECKCONS has libzip compare the local headers with the central directory, so an
    // inconsistent zip file fails here and not halfway through a copy.
    zip_->zip = libzip().zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (zip_->zip == nullptr)
        fail(failure_kind::host_path_unusable, "cannot be read as a zip file: %s\n", error_text(code).c_str());
}

zip_source::~zip_source() = default;

std::vector<copy_item> zip_source::items()
{
    std::vector<copy_item> items;
    const zip_int64_t count = libzip().zip_get_num_entries(zip_->zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        libzip().zip_stat_init(&st);
        copy_item item;
        item.index = static_cast<std::size_t>(index);
        if (libzip().zip_stat_index(zip_->zip, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
            item.label = path_ + ": member " + std::to_string(i + 1);
            item.refusal = "its entry in the zip file is damaged";
            items.push_back(std::move(item));
            continue;
        }
        const std::string_view name = st.name;
        item.label = path_ + ":" + std::string(name);
        item.directory = !name.empty() && name.back() == '/';
        const std::int64_t dos_mtime = (st.valid & ZIP_STAT_MTIME) != 0 ? static_cast<std::int64_t>(st.mtime) : 0;
        if (const std::optional<std::int64_t> exact = timestamp_of(zip_->zip, index, dos_mtime))
            item.update_date = ql_time_of(*exact);
        else if ((st.valid & ZIP_STAT_MTIME) != 0)
            item.update_date = ql_time_of(dos_mtime);
        if (const auto parts = parts_of_member(name))
            item.parts = *parts;
        else
            item.refusal = "its name leads out of the zip file's tree (an absolute path, or \"..\")";
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE)
            item.refusal = "it is encrypted";
        items.push_back(std::move(item));
    }
    return items;
}

// Inflates one member and gives its QL fields and data. The QDOS extra field is preferred; only
// without a usable one is the data itself searched for a header.
item_data zip_source::read(const copy_item& item, std::uint64_t room)
{
    const auto index = static_cast<zip_uint64_t>(item.index);
    zip_stat_t st;
    libzip().zip_stat_init(&st);
    if (libzip().zip_stat_index(zip_->zip, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
        fail(failure_kind::damaged_file, "its entry in the zip file is damaged\n");
    // The size is checked before anything is inflated.
    refuse_past_room(st.size, room);
    zip_file_t* file = libzip().zip_fopen_index(zip_->zip, index, 0);
    if (file == nullptr)
        fail(failure_kind::damaged_file, "cannot be read from the zip file: %s\n", libzip().zip_strerror(zip_->zip));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, room)));
    std::vector<std::uint8_t> chunk(inflate_chunk_bytes);
    // Errors in the loop are noted here and not raised at once, so that the member's handle is
    // closed first on each path.
    std::string problem;
    for (;;) {
        const zip_int64_t got = libzip().zip_fread(file, chunk.data(), chunk.size());
        if (got < 0) {
            problem = libzip().zip_file_strerror(file);
            break;
        }
        if (got == 0) break;
        // Its stated size is a promise that the inflated data must keep.
        if (bytes.size() + static_cast<std::size_t>(got) > st.size) {
            problem = "it inflates to more than its stated " + std::to_string(st.size) + " bytes";
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    // Closing can bring an error of its own, such as a wrong checksum; an earlier problem is kept,
    // as it is nearer the cause.
    if (const int closed = libzip().zip_fclose(file); closed != 0 && problem.empty()) problem = error_text(closed);
    // Data that ends early gives no read error by itself: 900 bytes of a stated 1000 are caught
    // here.
    if (problem.empty() && bytes.size() != st.size)
        problem =
            "it inflates to " + std::to_string(bytes.size()) + " bytes, not its stated " + std::to_string(st.size);
    if (!problem.empty()) fail(failure_kind::damaged_file, "damaged in the zip file: %s\n", problem.c_str());

    // The local header is tried first. A field of an unknown form does not end the search: the
    // central directory may still hold one that can be read.
    for (const zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
        zip_uint16_t length = 0;
        const zip_uint8_t* field =
            libzip().zip_file_extra_field_get_by_id(zip_->zip, index, qdos_extra_field_id, 0, &length, where);
        if (field == nullptr) continue;
        if (const std::optional<ql_file_info> info = info_of_qdos_field(std::span(field, length)))
            return item_data{.info = *info, .bytes = std::move(bytes)};
    }
    return item_of_host_bytes(std::move(bytes));
}

struct zip_destination::archive {
    zip_t* zip = nullptr;
    // libzip reads a member's data when the zip file is written, at its close.
    std::deque<std::vector<std::uint8_t>> kept;
    ~archive()
    {
        if (zip != nullptr) libzip().zip_discard(zip);
    }
};

zip_destination::zip_destination(const std::string& path, bool overwrite)
    : zip_(std::make_unique<archive>()), path_(path), overwrite_(overwrite)
{
    int code = 0;
    // ZIP_CREATE opens an existing zip file as it is, so its other members stay; a missing one is
    // made at the close.
    zip_->zip = libzip().zip_open(path.c_str(), ZIP_CREATE, &code);
    if (zip_->zip == nullptr)
        fail(failure_kind::host_path_unusable, "cannot be opened as a zip file: %s\n", error_text(code).c_str());
}

zip_destination::~zip_destination() = default;

namespace {

[[noreturn]] void cannot_add(zip_t* zip)
{
    fail(failure_kind::host_path_unusable, "cannot be added to the zip file: %s\n", libzip().zip_strerror(zip));
}

// The QDOS host in "version made by", for a member just added.
void made_on_qdos(zip_t* zip, zip_uint64_t index, std::uint32_t attributes)
{
    if (libzip().zip_file_set_external_attributes(zip, index, 0, zip_host_qdos, attributes) != 0) cannot_add(zip);
}

// The MS-DOS date, and the extended-timestamp field with the date to the
// second (a replaced member's old one goes).
void dated(zip_t* zip, zip_uint64_t index, std::uint32_t update_date)
{
    const std::int64_t when = unix_time_of(update_date);
    libzip().zip_file_set_mtime(zip, index, static_cast<time_t>(when), 0);
    if (libzip().zip_file_extra_field_delete_by_id(zip, index, timestamp_field_id, ZIP_EXTRA_FIELD_ALL,
                                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
        cannot_add(zip);
    const auto field = timestamp_field(when);
    if (field &&
        libzip().zip_file_extra_field_set(zip, index, timestamp_field_id, ZIP_EXTRA_FIELD_NEW, field->data(),
                                          static_cast<zip_uint16_t>(field->size()), ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
        cannot_add(zip);
}

} // namespace

void zip_destination::make_folder(const copy_item& item, bool)
{
    const std::string name = member_name(item.parts, true);
    if (libzip().zip_name_locate(zip_->zip, name.c_str(), ZIP_FL_ENC_RAW) >= 0) return;
    const zip_int64_t index = libzip().zip_dir_add(zip_->zip, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) cannot_add(zip_->zip);
    try {
        made_on_qdos(zip_->zip, static_cast<zip_uint64_t>(index), directory_attributes);
        dated(zip_->zip, static_cast<zip_uint64_t>(index), item.update_date);
    } catch (const failure&) {
        libzip().zip_delete(zip_->zip, static_cast<zip_uint64_t>(index));
        throw;
    }
}

namespace {

// What a member just added carries besides its data: deflated, made on QDOS
// with the attributes of its type, its date, and the 0xFB4A field when it is
// not plain data. A member that
// replaces another keeps that one's extra fields: its 0xFB4A field, which
// would give the new data the old header, goes.
void describe_member(zip_t* zip, zip_uint64_t index, const copy_item& item, const item_data& data)
{
    libzip().zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, 0);
    made_on_qdos(zip, index, file_attributes(data.info));
    dated(zip, index, item.update_date);
    if (libzip().zip_file_extra_field_delete_by_id(zip, index, qdos_extra_field_id, ZIP_EXTRA_FIELD_ALL,
                                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
        cannot_add(zip);
    if (is_plain(data.info)) return;
    const std::vector<std::uint8_t> field =
        qdos_field_for(data.info, static_cast<std::uint32_t>(data.bytes.size()),
                       item.parts.empty() ? "" : item.parts.back(), item.update_date);
    if (libzip().zip_file_extra_field_set(zip, index, qdos_extra_field_id, ZIP_EXTRA_FIELD_NEW, field.data(),
                                          static_cast<zip_uint16_t>(field.size()), ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0)
        cannot_add(zip);
}

} // namespace

void zip_destination::put_file(const copy_item& item, const item_data& data, bool)
{
    const std::string name = member_name(item.parts, false);
    if (added_.contains(name))
        fail(failure_kind::refused, "%s:%s is copied already from another source\n", path_.c_str(), name.c_str());
    const bool there = libzip().zip_name_locate(zip_->zip, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
    if (there && !overwrite_)
        fail(failure_kind::refused, "%s:%s exists; -o to replace it\n", path_.c_str(), name.c_str());
    const std::vector<std::uint8_t>& bytes = zip_->kept.emplace_back(data.bytes);
    zip_source_t* source = libzip().zip_source_buffer(zip_->zip, bytes.data(), bytes.size(), 0);
    if (source == nullptr) cannot_add(zip_->zip);
    const zip_int64_t added =
        libzip().zip_file_add(zip_->zip, name.c_str(), source, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (added < 0) {
        libzip().zip_source_free(source);
        cannot_add(zip_->zip);
    }
    const auto index = static_cast<zip_uint64_t>(added);
    try {
        describe_member(zip_->zip, index, item, data);
    } catch (const failure&) {
        // A file counted as not copied is not in the zip file: a new member
        // goes, and one that replaced another gives the old one back.
        if (there)
            libzip().zip_unchange(zip_->zip, index);
        else
            libzip().zip_delete(zip_->zip, index);
        throw;
    }
    added_.insert(name);
}

void zip_destination::finish()
{
    zip_t* zip = zip_->zip;
    // Taken out of the struct first: a successful zip_close frees the handle, and the destructor
    // would discard it a second time. No folder or file may be added after this.
    zip_->zip = nullptr;
    if (libzip().zip_close(zip) != 0) {
        // A failed zip_close leaves the handle open, so its message is copied before the discard
        // frees it.
        const std::string why = libzip().zip_strerror(zip);
        libzip().zip_discard(zip);
        fail(failure_kind::host_path_unusable, "cannot be written: %s\n", why.c_str());
    }
}

} // namespace dskport
