// What each SOURCE or DEST of dskport-copy names: a disk (with a whole QL name
// after it), a zip file by its ending in any case, a folder, or a host file.

#include "copy/copy_run.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dskport {
namespace {

struct endpoint_case {
    const char* arg;
    copy_endpoint::kind what;
    std::uint16_t drive = 0;
    const char* name = "";
    bool trailing_slash = false;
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
        {"c:games", copy_endpoint::kind::file, 0, "c:games"},
    };
    for (const endpoint_case& c : cases) {
        SCOPED_TRACE(c.arg);
        const copy_endpoint e = endpoint_of(c.arg);
        EXPECT_EQ(e.what, c.what);
        EXPECT_EQ(e.drive, c.drive);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.trailing_slash, c.trailing_slash);
    }
}

} // namespace
} // namespace dskport
