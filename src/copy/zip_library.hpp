#pragma once
// libzip, loaded when a run first names a zip file instead of linked into the
// program: linked, it and the libraries that it brings (libcrypto, libbz2,
// libz) were mapped and relocated at every start, about 2 ms, a quarter of a
// whole copy of a disk to a folder. The build records which libzip it was
// made against (its soname, DSKPORT_LIBZIP_SONAME), and the package depends
// on that library's package as it would on a linked one.

#include <zip.h>

namespace dskport {

// The calls of libzip that dskport-copy makes, each under libzip's own name.
struct libzip_calls {
    decltype(&::zip_close) zip_close = nullptr;
    decltype(&::zip_delete) zip_delete = nullptr;
    decltype(&::zip_dir_add) zip_dir_add = nullptr;
    decltype(&::zip_discard) zip_discard = nullptr;
    decltype(&::zip_error_fini) zip_error_fini = nullptr;
    decltype(&::zip_error_init_with_code) zip_error_init_with_code = nullptr;
    decltype(&::zip_error_strerror) zip_error_strerror = nullptr;
    decltype(&::zip_fclose) zip_fclose = nullptr;
    decltype(&::zip_file_add) zip_file_add = nullptr;
    decltype(&::zip_file_extra_field_delete_by_id) zip_file_extra_field_delete_by_id = nullptr;
    decltype(&::zip_file_extra_field_get_by_id) zip_file_extra_field_get_by_id = nullptr;
    decltype(&::zip_file_extra_field_set) zip_file_extra_field_set = nullptr;
    decltype(&::zip_file_set_external_attributes) zip_file_set_external_attributes = nullptr;
    decltype(&::zip_file_set_mtime) zip_file_set_mtime = nullptr;
    decltype(&::zip_file_strerror) zip_file_strerror = nullptr;
    decltype(&::zip_fopen_index) zip_fopen_index = nullptr;
    decltype(&::zip_fread) zip_fread = nullptr;
    decltype(&::zip_get_num_entries) zip_get_num_entries = nullptr;
    decltype(&::zip_name_locate) zip_name_locate = nullptr;
    decltype(&::zip_open) zip_open = nullptr;
    decltype(&::zip_set_file_compression) zip_set_file_compression = nullptr;
    decltype(&::zip_source_buffer) zip_source_buffer = nullptr;
    decltype(&::zip_source_free) zip_source_free = nullptr;
    decltype(&::zip_stat_index) zip_stat_index = nullptr;
    decltype(&::zip_stat_init) zip_stat_init = nullptr;
    decltype(&::zip_strerror) zip_strerror = nullptr;
    decltype(&::zip_unchange) zip_unchange = nullptr;
};

// The soname of the libzip that the build was made against.
extern const char* const libzip_soname;

// Loads the library `soname` and looks up every call. Fails (host_path_unusable)
// with "cannot read or write zip files without libzip: WHY" when the library or
// one of its calls cannot be found, WHY as the dynamic loader says it.
libzip_calls load_libzip(const char* soname);

// The build's libzip (libzip_soname), loaded at the first call.
const libzip_calls& libzip();

} // namespace dskport
