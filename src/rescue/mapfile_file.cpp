/*
 * Reads the whole mapfile into memory, keeping a missing file apart from one that cannot be read,
 * and leaves its replacement to write_whole_file.
 */
#include "rescue/mapfile_file.hpp"

#include "console/failure.hpp"
#include "fileops/whole_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dskport {
namespace {

constexpr const char* program = "dskport-rescue";

[[noreturn]] void cannot_read(const std::string& path, int error)
{
    fail(failure_kind::host_path_unusable, "%s: cannot read %s: %s\n", program, path.c_str(), std::strerror(error));
}

} // namespace

std::optional<std::string> mapfile_file::load()
{
    std::FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) {
        // No mapfile yet is no failure: earlier_mapfile takes the empty result as empty text.
        if (errno == ENOENT) return std::nullopt;
        cannot_read(path_, errno);
    }
    std::string text;
    char piece[4096];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) text.append(piece, got);
    // fread gives 0 at the end and on an error alike; errno is kept before fclose can change it.
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) cannot_read(path_, error);
    return text;
}

std::string fresh_mapfile_path(const std::string& mapfile) { return fresh_path_of(mapfile); }

void mapfile_file::save(std::string_view text, durability how)
{
    // False for as_it_was, the first save of a rescue not yet begun.
    write_whole_file(path_, text, how == durability::flushed, program);
}

} // namespace dskport
