// Cartridge images told by their size and first bytes: the .mdv that the
// programs take, and the other containers, refused by name.

#include "cartridges.hpp"

#include "mdv/containers.hpp"

#include <gtest/gtest.h>

namespace mdvtest {
namespace {

using bytes = std::vector<std::uint8_t>;

cartridge_container identify(const bytes& image)
{
    // The whole size goes along with at most 512 bytes; the min keeps first() within a shorter
    // image, such as the empty one below, where a longer count would be undefined behaviour.
    return identify_container(image.size(), std::span(image).first(std::min<std::size_t>(image.size(), 512)));
}

TEST(Containers, ToldBySizeAndFirstBytes)
{
    for (const std::string& name : fixture_names())
        EXPECT_EQ(identify(fixture_image(name)), cartridge_container::mdv) << name;
    const bytes mdv = fixture_image("chess.mdv");
    bytes qemulator(46, 0x51);
    qemulator.insert(qemulator.end(), mdv.begin(), mdv.end());
    // 46 + 10 * 686 = 6906 bytes: the header and ten whole records, so the kind cannot hang on a
    // full cartridge's length.
    bytes short_qemulator(qemulator.begin(), qemulator.begin() + 46 + 10 * 686);
    bytes no_preamble = qemulator;
    // Byte 49, the fourth of the first record, is all that differs from the image above, so the
    // size alone must not decide.
    no_preamble[46 + 3] = 1;

    struct row {
        const char* what;
        bytes image;
        cartridge_container kind;
    };
    for (const row& r : {row{"a MicroPicoDrive image", bytes(160140, 0), cartridge_container::mpd},
                         row{"a cartridge behind a 46-byte header", qemulator, cartridge_container::qemulator},
                         row{"ten records behind a 46-byte header", short_qemulator, cartridge_container::qemulator},
                         row{"a 46-byte header before no record", no_preamble, cartridge_container::none},
                         row{"a .mdv a byte short", bytes(mdv.begin(), mdv.end() - 1), cartridge_container::none},
                         row{"a 720K floppy", bytes(737280, 0), cartridge_container::none},
                         row{"nothing", bytes{}, cartridge_container::none}}) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(identify(r.image), r.kind);
    }
}

TEST(Containers, RefusalsNameTheContainerAndTheMdv)
{
    const bytes mdv = fixture_image("chess.mdv");
    bytes qemulator(46, 0);
    qemulator.insert(qemulator.end(), mdv.begin(), mdv.end());
    // Size and first bytes are separate arguments, so 512 bytes are enough to ask about an image
    // of 160140.
    EXPECT_EQ(refusal_of(160140, bytes(512, 0)),
              "it is 160140 bytes, the size of a MicroPicoDrive cartridge image (.mpd), which is not read here; the "
              "programs take a cartridge in the 174930-byte .mdv container");
    // Here the header is zeros, where the test above fills it with 0x51: the verdict is the same
    // for both.
    EXPECT_EQ(refusal_of(qemulator.size(), std::span(qemulator).first(512)),
              "it holds a cartridge behind a 46-byte header, as Q-emuLator's cartridge images do, which are not read "
              "here; the programs take a cartridge in the 174930-byte .mdv container");
    EXPECT_EQ(refusal_of(mdv.size(), std::span(mdv).first(512)), std::nullopt);
    // No refusal is not acceptance: a size that identify_container calls none gets nullopt too,
    // just as the .mdv does.
    EXPECT_EQ(refusal_of(737280, bytes(512, 0)), std::nullopt);
}

} // namespace
} // namespace mdvtest
