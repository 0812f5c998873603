// File data reaches standard output byte for byte on every host. On Windows a
// stream in text mode would write 0x0A as 0x0D 0x0A, and a reader in text mode
// stops at 0x1A; run against dskport.exe under Wine, these cases show that the
// Windows program does neither, and that its reports end lines as on Linux.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qltest {
namespace {

// Line feeds, carriage returns and end-of-file marks only, in every order and
// run length, over more than one allocation block (L = 64 + 3000 > 1536 * 2).
std::vector<std::uint8_t> line_end_bytes(std::size_t size)
{
    static constexpr std::uint8_t alphabet[] = {0x0A, 0x0D, 0x1A};
    std::vector<std::uint8_t> data;
    std::uint32_t state = 0x1A0D0A01;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data.push_back(alphabet[(state >> 24) % 3]);
    }
    return data;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A line of the long listing for a file of type 0: the name in a 38-column
// field, an empty type column, the data length.
std::string long_line(int number, const std::string& name, const std::string& length)
{
    return "  " + std::to_string(number) + " : " + name + std::string(38 - name.size(), ' ') + std::string(10, ' ') +
           "    " + length + "\n";
}

struct binary_case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
};

TEST(BinaryOutput, LineEndsAndEndOfFileMarksPassUnchanged)
{
    const std::vector<std::uint8_t> mixed = line_end_bytes(3000);
    const std::vector<std::uint8_t> crlf = to_bytes("\r\n\r\n\n\r\x1a\n");
    const std::vector<std::uint8_t> marks(600, 0x1A);
    ql_image img;
    img.add_file("mixed_bin", mixed);
    img.add_file("crlf_txt", crlf);
    img.add_file("marks_bin", marks);
    img.set_dir_entry(4, 10, 0, "short_hdr"); // a length below the header's 64 bytes
    const temp_dir dir;
    img.save(dir / "disk.img");

    const std::vector<binary_case> cases = {
        {"by number, three blocks", {"a:", "-n1"}, text(mixed)},
        {"by name", {"a:", "crlf_txt"}, text(crlf)},
        {"only end-of-file marks", {"a:", "-n3"}, text(marks)},
        {"a listing, then data in the same stream",
         {"a:", "-s", "-n2"},
         "mixed_bin\ncrlf_txt\nmarks_bin\nshort_hdr\n" + text(crlf)},
        {"a long listing with a negative length",
         {"a:", "-d"},
         "TESTDISK  \n1422/1440 sectors.\n\n" + long_line(1, "mixed_bin", "3000") + long_line(2, "crlf_txt", "8") +
             long_line(3, "marks_bin", "600") + long_line(4, "short_hdr", "-54")},
    };
    for (const binary_case& c : cases) {
        const run_result r = run_dskport(c.args, {{"DSKPORT_A", (dir / "disk.img").string()}});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.code, 0) << c.what;
    }
}

} // namespace
} // namespace qltest
