/*
 * Opens libzip at run time and hands out its functions as a table of pointers. The first call of
 * libzip loads the library through load_libzip, which fills the table one name at a time with
 * look_up; later calls get the same table. A library or function that is not found ends in
 * cannot_load, so a half-filled table is not returned.
 */
#include "copy/zip_library.hpp"

#include "console/failure.hpp"

#include <dlfcn.h>

namespace dskport {

const char* const libzip_soname = DSKPORT_LIBZIP_SONAME;

namespace {

// dlerror gives null when it has no error to tell, and a null must not reach the %s.
[[noreturn]] void cannot_load(const char* why)
{
    fail(failure_kind::host_path_unusable, "cannot read or write zip files without libzip: %s\n",
         why != nullptr ? why : "unknown reason");
}

// Call is the field's own type, taken from zip.h, so the cast gives the pointer its signature.
// Nothing checks that the name and the field belong together: the caller must pair them.
template <typename Call>
void look_up(void* library, const char* name, Call& call)
{
    void* const found = ::dlsym(library, name);
    if (found == nullptr) cannot_load(::dlerror());
    // POSIX gives a function's address as an object pointer.
    call = reinterpret_cast<Call>(found);
}

} // namespace

libzip_calls load_libzip(const char* soname)
{
    // Kept for the rest of the run: the zip files' handles live as long.
    void* const library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's functions while it loads, so one that lacks something fails
    // here and not in the middle of a copy.
    if (library == nullptr) cannot_load(::dlerror());
    // Every field starts as null. A call added to the struct needs its line here too, or it stays
    // null.
    libzip_calls calls;
    look_up(library, "zip_close", calls.zip_close);
    look_up(library, "zip_delete", calls.zip_delete);
    look_up(library, "zip_dir_add", calls.zip_dir_add);
    look_up(library, "zip_discard", calls.zip_discard);
    look_up(library, "zip_error_fini", calls.zip_error_fini);
    look_up(library, "zip_error_init_with_code", calls.zip_error_init_with_code);
    look_up(library, "zip_error_strerror", calls.zip_error_strerror);
    look_up(library, "zip_fclose", calls.zip_fclose);
    look_up(library, "zip_file_add", calls.zip_file_add);
    look_up(library, "zip_file_extra_field_delete_by_id", calls.zip_file_extra_field_delete_by_id);
    look_up(library, "zip_file_extra_field_get_by_id", calls.zip_file_extra_field_get_by_id);
    look_up(library, "zip_file_extra_field_set", calls.zip_file_extra_field_set);
    look_up(library, "zip_file_set_external_attributes", calls.zip_file_set_external_attributes);
    look_up(library, "zip_file_set_mtime", calls.zip_file_set_mtime);
    look_up(library, "zip_file_strerror", calls.zip_file_strerror);
    look_up(library, "zip_fopen_index", calls.zip_fopen_index);
    look_up(library, "zip_fread", calls.zip_fread);
    look_up(library, "zip_get_num_entries", calls.zip_get_num_entries);
    look_up(library, "zip_name_locate", calls.zip_name_locate);
    look_up(library, "zip_open", calls.zip_open);
    look_up(library, "zip_set_file_compression", calls.zip_set_file_compression);
    look_up(library, "zip_source_buffer", calls.zip_source_buffer);
    look_up(library, "zip_source_free", calls.zip_source_free);
    look_up(library, "zip_stat_index", calls.zip_stat_index);
    look_up(library, "zip_stat_init", calls.zip_stat_init);
    look_up(library, "zip_strerror", calls.zip_strerror);
    look_up(library, "zip_unchange", calls.zip_unchange);
    return calls;
}

const libzip_calls& libzip()
{
    // Set up once, even with several threads. If loading throws, nothing is kept and the next call
    // tries again.
    static const libzip_calls calls = load_libzip(libzip_soname);
    return calls;
}

} // namespace dskport
