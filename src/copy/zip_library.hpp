#pragma once
// libzip, loaded when a run first names a zip file instead of linked into the
// program: linked, it and the libraries that it brings (libcrypto, libbz2,
// libz) were mapped and relocated at every start, which took longer than the
// whole of a copy between a disk and a folder. The build records which libzip
// it was made against (its soname, DSKPORT_LIBZIP_SONAME) and the package
// depends on that library's package, as it would on a linked one.

#include <zip.h>

namespace dskport {

// The calls of libzip that dskport-copy makes.
#define DSKPORT_LIBZIP_CALLS(call)                                                                                     \
    call(zip_close) call(zip_dir_add) call(zip_discard) call(zip_error_fini) call(zip_error_init_with_code)            \
        call(zip_error_strerror) call(zip_fclose) call(zip_file_add) call(zip_file_extra_field_get_by_id)              \
            call(zip_file_extra_field_set) call(zip_file_set_external_attributes) call(zip_file_set_mtime)             \
                call(zip_file_strerror) call(zip_fopen_index) call(zip_fread) call(zip_get_num_entries)                \
                    call(zip_name_locate) call(zip_open) call(zip_set_file_compression) call(zip_source_buffer)        \
                        call(zip_source_free) call(zip_stat_index) call(zip_stat_init) call(zip_strerror)

// Each call under libzip's own name.
struct libzip_calls {
#define DSKPORT_LIBZIP_MEMBER(name) decltype(&::name) name = nullptr;
    DSKPORT_LIBZIP_CALLS(DSKPORT_LIBZIP_MEMBER)
#undef DSKPORT_LIBZIP_MEMBER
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
