// The zip side of a build without libzip: both directions refuse the zip file.

#include "copy/zip_side.hpp"

#include "console/failure.hpp"

namespace dskport {

const bool zip_files_supported = false;

namespace {

// Called by both constructors, so no object of either class comes into being and the methods below
// are never reached; they exist because the classes override their base's virtual functions.
[[noreturn]] void no_zip_files()
{
    fail(failure_kind::host_path_unusable,
         "this build of dskport-copy cannot read or write zip files (it has no libzip)\n");
}

} // namespace

// The header's unique_ptr needs complete types where the constructors and destructors are defined,
// hence these empty ones.
struct zip_source::archive {};
struct zip_destination::archive {};

zip_source::zip_source(const std::string& path) : path_(path) { no_zip_files(); }
zip_source::~zip_source() = default;
std::vector<copy_item> zip_source::items() { return {}; }
item_data zip_source::read(const copy_item&, std::uint64_t) { return {}; }

zip_destination::zip_destination(const std::string& path, bool overwrite) : path_(path), overwrite_(overwrite)
{
    no_zip_files();
}
zip_destination::~zip_destination() = default;
void zip_destination::make_folder(const copy_item&, bool) {}
void zip_destination::put_file(const copy_item&, const item_data&, bool) {}
void zip_destination::finish() {}

} // namespace dskport
