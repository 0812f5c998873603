#pragma once
// Opening the medium in a drive by what it holds.

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "qlfs/medium.hpp"

#include <cstdint>
#include <memory>

namespace dskport {

// The medium in `unit`, drive `number` (0 for A), opened with the reports
// that `asks` asks for printed where its opening reaches them, for a run
// that `writes` or only reads. A unit whose backing has tracks holds a
// floppy, opened with the floppy's own first reads; one without is told by
// its first sector. Ends the run with "Not a QL disk !!!" where no medium
// takes what the unit holds.
std::unique_ptr<medium> open_medium(drive& unit, std::uint16_t number, const console& con, const opening_asks& asks,
                                    bool writes);

} // namespace dskport
