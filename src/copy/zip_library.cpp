#include "copy/zip_library.hpp"

#include "console/failure.hpp"

#include <dlfcn.h>

namespace dskport {

const char* const libzip_soname = DSKPORT_LIBZIP_SONAME;

namespace {

[[noreturn]] void cannot_load(const char* why)
{
    fail(failure_kind::host_path_unusable, "cannot read or write zip files without libzip: %s\n",
         why != nullptr ? why : "unknown reason");
}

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
    if (library == nullptr) cannot_load(::dlerror());
    libzip_calls calls;
#define DSKPORT_LIBZIP_LOOK_UP(name) look_up(library, #name, calls.name);
    DSKPORT_LIBZIP_CALLS(DSKPORT_LIBZIP_LOOK_UP)
#undef DSKPORT_LIBZIP_LOOK_UP
    return calls;
}

const libzip_calls& libzip()
{
    static const libzip_calls calls = load_libzip(libzip_soname);
    return calls;
}

} // namespace dskport
