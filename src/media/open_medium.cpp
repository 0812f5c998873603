#include "media/open_medium.hpp"

#include "drive/container_backing.hpp"
#include "floppy/floppy_medium.hpp"
#include "floppy/open_disk.hpp"
#include "mdv/mdv_medium.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/win_medium.hpp"

#include <array>

namespace dskport {

std::unique_ptr<medium> open_medium(drive& unit, std::uint16_t number, const console& con, const opening_asks& asks,
                                    bool writes)
{
    // A cartridge's records are no sectors: its medium reads them itself.
    if (container_backing* records = records_in(unit)) return mdv::open_mdv_medium(*records, number, con, asks);
    if (unit.layout().tracks) return std::make_unique<floppy_medium>(unit, number, con, asks, writes);

    // A backing without tracks: the reset that every opening gives, then its
    // first sector, whose read status is not looked at, as the floppy's header
    // read's is not: a sector that cannot be read leaves zeros, which no
    // medium takes.
    reset_for_opening(unit, con);
    std::array<std::uint8_t, sector_bytes> first{};
    unit.read_sector(0, first);

    // ---- Media without tracks, each told by its first sector, go here.
    if (qxlwin::is_container(first)) return qxlwin::open_win_medium(unit, number, con, asks);

    fail_as_not_a_ql_disk();
}

} // namespace dskport
