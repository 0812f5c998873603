#pragma once
// The host's side of an import (-w): the host file opened, what its header or
// trailer says it is, and the refusals that come before any medium is asked
// for room, in the order and with the words that every medium's import uses.

#include "fileops/host_file.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace dskport {

struct host_import {
    host_file file; // at the start of its data
    host_layout layout;
    std::uint32_t date = 0; // the host file's time, as a QL date
};

// Opens the host file `name` for an import under that name. Refuses, before
// the medium is touched: a file that cannot be opened ("File NAME not open",
// on standard output); a medium that takes no file (`import_problem`, asked
// once the file is open, empty when it does); a name past 36 characters; a
// file whose layout cannot be read; a file whose header makes it a directory.
host_import open_host_import(const std::string& name, const std::function<std::string()>& import_problem);

// The host file ran short of what its layout promised, or could not be read.
[[noreturn]] void cannot_read_host_file(const std::string& name);
// The medium has no room for the file: "File NAME too large", on standard
// output without a line end.
[[noreturn]] void host_file_too_large(const std::string& name);

} // namespace dskport
