// libzip, loaded when a run names a zip file: a library that cannot be loaded,
// or lacks a call, ends the zip file's part of the run with the dynamic
// loader's own reason.

#include "console/failure.hpp"
#include "copy/zip_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace dskport {
namespace {

std::string failure_of_loading(const char* soname)
{
    try {
        load_libzip(soname);
    } catch (const failure& f) {
        EXPECT_EQ(f.kind, failure_kind::host_path_unusable);
        return f.message;
    }
    return "loaded";
}

TEST(ZipLibrary, LibraryThatCannotBeLoadedIsNamed)
{
    EXPECT_EQ(failure_of_loading("libzip-missing.so.9"),
              "cannot read or write zip files without libzip: libzip-missing.so.9: cannot open shared object file: "
              "No such file or directory\n");
}

TEST(ZipLibrary, LibraryWithoutLibzipsCallsIsRefused)
{
    // The C library: loaded already, and without libzip's first call.
    Dl_info where{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::getpid), &where), 0);
    ASSERT_NE(where.dli_fname, nullptr);
    const std::string library = where.dli_fname;
    EXPECT_EQ(failure_of_loading(library.c_str()),
              "cannot read or write zip files without libzip: " + library + ": undefined symbol: zip_close\n");
}

TEST(ZipLibrary, BuildsOwnLibraryHasEveryCall)
{
    const libzip_calls& calls = libzip();
    EXPECT_NE(calls.zip_open, nullptr);
    EXPECT_NE(calls.zip_strerror, nullptr);
}

} // namespace
} // namespace dskport
