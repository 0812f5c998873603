// What each SOURCE or DEST of dskport-copy names: a disk (a drive, or an image
// by its path, with a QL name after the colon), standard output, a zip file by
// its ending in any case, a folder, or a host file.

#include "console/failure.hpp"
#include "copy/copy_run.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

namespace dskport {
namespace {

struct endpoint_case {
    const char* arg;
    copy_endpoint::kind what;
    std::uint16_t drive = 0;
    const char* name = "";
    bool trailing_slash = false;
    const char* image = "";
};

TEST(Endpoint, EachArgumentNamesWhatItLooksLike)
{
    const qltest::temp_dir dir;
    const qltest::in_directory here(dir.path());
    std::filesystem::create_directory("existing");
    const endpoint_case cases[] = {
        {"a:", copy_endpoint::kind::disk, 0, ""},
        {"B:games_chess_exe", copy_endpoint::kind::disk, 1, "games_chess_exe"},
        {"games.zip", copy_endpoint::kind::zip, 0, "games.zip"},
        {"GAMES.ZIP", copy_endpoint::kind::zip, 0, "GAMES.ZIP"},
        {"Games.Zip", copy_endpoint::kind::zip, 0, "Games.Zip"},
        {".zip", copy_endpoint::kind::file, 0, ".zip"},
        {"backup/", copy_endpoint::kind::folder, 0, "backup/", true},
        {"existing", copy_endpoint::kind::folder, 0, "existing"},
        {"chess_exe", copy_endpoint::kind::file, 0, "chess_exe"},
        {"-", copy_endpoint::kind::standard_output, 0, "-"},
        {"games.img:", copy_endpoint::kind::disk, 0, "", false, "games.img"},
        {"disks/games.img:games/chess_exe", copy_endpoint::kind::disk, 0, "games/chess_exe", false, "disks/games.img"},
        {"games.zip:", copy_endpoint::kind::disk, 0, "", false, "games.zip"},
        {"./c:", copy_endpoint::kind::disk, 0, "", false, "./c"},
        {"a:b:c", copy_endpoint::kind::disk, 0, "b:c"},
        // A host path that holds a colon as it stands is a host path still.
        {"old:notes", copy_endpoint::kind::file, 0, "old:notes"},
        {"c:x", copy_endpoint::kind::file, 0, "c:x"},
        {":x", copy_endpoint::kind::file, 0, ":x"},
    };
    qltest::write_file("old:notes", std::vector<std::uint8_t>{});
    qltest::write_file("c:x", std::vector<std::uint8_t>{});
    for (const endpoint_case& c : cases) {
        SCOPED_TRACE(c.arg);
        const copy_endpoint e = endpoint_of(c.arg);
        EXPECT_EQ(e.what, c.what);
        EXPECT_EQ(e.drive, c.drive);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.trailing_slash, c.trailing_slash);
        EXPECT_EQ(e.image, c.image);
    }
}

// Another letter before a colon is no drive: the message says how to name an
// image of such a name.
TEST(Endpoint, AnotherDriveLetterIsAUsageError)
{
    const qltest::temp_dir dir;
    const qltest::in_directory here(dir.path());
    for (const char* arg : {"c:", "C:games", "z:x.img:"}) {
        SCOPED_TRACE(arg);
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[0])));
        try {
            endpoint_of(arg);
            ADD_FAILURE() << "taken";
        } catch (const failure& f) {
            EXPECT_EQ(f.kind, failure_kind::usage);
            EXPECT_EQ(f.message, std::string("dskport-copy: there is no drive ") + letter +
                                     ": (the drives are a: and b:; a disk image is IMAGE:, ./" + letter +
                                     ": for one called " + letter + ")\nTry 'dskport-copy -h' for more information.\n");
        }
    }
}

} // namespace
} // namespace dskport
