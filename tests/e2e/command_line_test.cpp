// The command line through the real program: every usage error with its whole
// text and exit code 1, the drive argument, the options and their numbers, the
// import name, and the one order in which the actions run.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#ifndef DSKPORT_VERSION
#error "DSKPORT_VERSION must give the project version"
#endif

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

std::string usage_text(const std::string& reason)
{
    return "error " + reason +
           "\n\n"
           "Usage: dskport [a:|b:] -[options] [filename]\n\n"
           "options:\n\n"
           "-d         list directory\n"
           "-s         list short directory\n"
           "-i         list info\n"
           "-m         list disk map\n"
           "-c         list conversion table of sectors\n"
           "-w <name>  write <name> file to disk\n"
           "-rFN       remove file number FN\n"
           "-nFN       output file number FN in the directory listing\n\n"
           "DSKPORT for MS-DOS (version " DSKPORT_VERSION ")\n\n"
           "dskport copies files between a PC and QL floppy disks or disk images.\n"
           "Drive A is the image or device named by DSKPORT_A, drive B by DSKPORT_B.\n"
           "The manual page dskport(1) and the README describe these options and -x.\n"
           "Please report problems through the project's issue tracker.\n";
}

const std::string bad_option = "bad option";
const std::string bad_drive = "Bad drive: use a: or b:";
const std::string long_name = "import name longer than 36 characters";

// A 720K disk holding files 1 to 12, "file01" to "file12", of 100 × n bytes each.
ql_image twelve_files()
{
    ql_image disk;
    disk.set_label("TWELVE");
    for (int n = 1; n <= 12; ++n) {
        const std::string name = std::string("file") + (n < 10 ? "0" : "") + std::to_string(n);
        disk.add_file(name, xorshift_bytes(0x434C4931, static_cast<std::size_t>(100 * n)));
    }
    return disk;
}

class CommandLine : public testing::Test {
protected:
    void SetUp() override
    {
        disk_.save(image_);
        env_ = {{"DSKPORT_A", image_.string()}};
    }

    run_result run(const std::vector<std::string>& args) const { return run_dskport(args, env_); }

    // The image is as the test built it.
    bool untouched() const { return read_binary(image_) == disk_.bytes(); }

    std::string data_of(int file) const
    {
        const bytes data = disk_.file_data(file);
        return {data.begin(), data.end()};
    }

    temp_dir dir_;
    fs::path image_ = dir_ / "disk.img";
    ql_image disk_ = twelve_files();
    std::map<std::string, std::string> env_;
};

struct usage_case {
    std::vector<std::string> args;
    std::string before; // printed ahead of the usage text
    std::string reason;
};

void PrintTo(const usage_case& c, std::ostream* os)
{
    for (const std::string& a : c.args) *os << '"' << a << "\" ";
}

TEST_F(CommandLine, UsageErrors)
{
    const std::string name36(36, 'n');
    for (const usage_case& c : std::vector<usage_case>{
             {{}, "", "too few parameters"},
             {{"a:", "-D"}, "", bad_option},
             {{"a:", "-d", "-S"}, "", bad_option},
             {{"a:", "-"}, "", bad_option},
             {{"a:", "/"}, "", bad_option},
             {{"a:", "-X"}, "", bad_option},
             {{"a:", "-q"}, "", bad_option},
             {{"a:", "/Q"}, "", bad_option},
             {{"c:", "-d"}, "", bad_drive},
             {{"1:", "-d"}, "", bad_drive},
             {{"a", "-d"}, "Bad drive a\n", bad_drive},
             {{"", "-d"}, "Bad drive \n", bad_drive},
             // -d is taken as the drive; a: is a file name on the way.
             {{"-d", "a:"}, "Bad drive -d\n", bad_drive},
             // Options are checked before the drive.
             {{"x:", "-q"}, "", bad_option},
             // The help and the version are answered only as the one argument.
             {{"a:", "-h"}, "", bad_option},
             {{"a:", "--help"}, "", bad_option},
             {{"a:", "--version"}, "", bad_option},
             {{"-h", "a:"}, "Bad drive -h\n", bad_drive},
             {{"--version", "-d"}, "Bad drive --version\n", bad_drive},
             {{"-help"}, "Bad drive -help\n", bad_drive},
             {{"-H"}, "Bad drive -H\n", bad_drive},
             // The name after -w is looked at in its turn too: /tmp is an option.
             {{"a:", "-w", "/tmp"}, "", bad_option},
             {{"a:", "-w", name36 + "x"}, "", long_name},
             {{"a:", "-w", "one", "-w", name36.substr(3) + "x"}, "", long_name},
             // One that a QL would look for in directory games is no shorter.
             {{"a:", "-w", "games_" + name36.substr(6) + "x"}, "", long_name},
         }) {
        testing::Message which;
        which << testing::PrintToString(c);
        const run_result r = run(c.args);
        EXPECT_EQ(r.out, "") << which;
        EXPECT_EQ(r.err, c.before + usage_text(c.reason)) << which;
        EXPECT_EQ(r.code, 1) << which;
    }
    EXPECT_TRUE(untouched());
}

struct run_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
};

void PrintTo(const run_case& c, std::ostream* os)
{
    for (const std::string& a : c.args) *os << '"' << a << "\" ";
}

TEST_F(CommandLine, DriveAndNumbers)
{
    const std::string not_in_directory = "File #-3 is not in the directory\n";
    for (const run_case& c : std::vector<run_case>{
             {{"a:"}, "", "", 0},
             {{"A:"}, "", "", 0},
             {{"a:xyz"}, "", "", 0},
             {{"a:", "-n0"}, "", "", 0},
             {{"a:", "-n"}, "", "", 0},
             {{"a:", "-r0"}, "", "", 0},
             {{"a:", "-n12abc"}, data_of(12), "", 0},
             {{"a:", "-n 12"}, data_of(12), "", 0}, // one argument: white space is skipped
             {{"a:", "-n+7"}, data_of(7), "", 0},
             {{"a:", "-n65548"}, data_of(12), "", 0}, // 0x1000C cut to 16 bits
             {{"a:", "/n3"}, data_of(3), "", 0},
             {{"a:", "-n-3"}, "", not_in_directory, 1},
             // Two arguments: no number, and "12" is looked up as a name.
             {{"a:", "-n", "12"}, "", "file not found\n", 2},
             {{"a:", "file05"}, data_of(5), "", 0},
             {{"a:", "file05", "file06"}, data_of(6), "", 0}, // the last name counts
             {{"a:", "FILE05"}, "", "file not found\n", 2},
         }) {
        testing::Message which;
        which << testing::PrintToString(c);
        const run_result r = run(c.args);
        EXPECT_EQ(r.out, c.out) << which;
        EXPECT_EQ(r.err, c.err) << which;
        EXPECT_EQ(r.code, c.code) << which;
    }
    EXPECT_TRUE(untouched());
}

// Command lines that must print exactly what another one prints. The listings
// and the report themselves are checked where they are made; here only their
// order and their selection by the command line.
TEST_F(CommandLine, SameOutputWhateverTheOrder)
{
    const run_result info = run({"a:", "-i"});
    const run_result longer = run({"a:", "-d"});
    const run_result shorter = run({"a:", "-s"});
    const run_result map = run({"a:", "-m"});
    const run_result table = run({"a:", "-c"});
    for (const run_result* r : {&info, &longer, &shorter, &map, &table}) {
        EXPECT_NE(r->out, "");
        EXPECT_EQ(r->err, "");
        EXPECT_EQ(r->code, 0);
    }
    EXPECT_NE(longer.out, shorter.out);

    struct same_case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const same_case& c : std::vector<same_case>{
             {{"a:xyz", "-d"}, longer.out},
             {{"a:", "-dx"}, longer.out},
             {{"a:", "/d"}, longer.out},
             {{"a:", "-d", "-s"}, shorter.out},
             {{"a:", "-s", "-d"}, shorter.out},
             {{"a:", "-i", "-d"}, info.out + longer.out},
             {{"a:", "-d", "-i"}, info.out + longer.out},
             // The table is printed while the disk is opened, before all else.
             {{"a:", "-d", "-i", "-m", "-c"}, table.out + map.out + info.out + longer.out},
             {{"a:", "-n2", "-s", "-i", "file01"}, info.out + shorter.out + data_of(2) + data_of(1)},
         }) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(c.args);
        EXPECT_EQ(r.code, 0) << testing::PrintToString(c.args);
    }
}

// The names after each -w are joined into one, at most 36 bytes, and that host
// file is written onto the disk under that name.
TEST_F(CommandLine, ImportNameIsAppended)
{
    struct name_case {
        std::vector<std::string> args;
        std::string host_name;
    };
    const std::string name36 = "a_name_of_exactly_thirty_six_bytes_x";
    ASSERT_EQ(name36.size(), 36U);
    for (const name_case& c : std::vector<name_case>{
             {{"-w", "one", "-w", "two"}, "onetwo"},
             {{"-w", name36.substr(0, 20), "-w", name36.substr(20)}, name36},
         }) {
        const temp_dir work;
        const fs::path image = work / "disk.img";
        disk_.save(image);
        const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
        const std::string data = "the host file " + c.host_name + "\n";
        write_file(work / c.host_name, data);

        std::vector<std::string> args{"a:"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result imported = run_dskport_in(work.path(), args, env);
        EXPECT_EQ(imported.out, "") << c.host_name;
        EXPECT_EQ(imported.err, "") << c.host_name;
        EXPECT_EQ(imported.code, 0) << c.host_name;

        const run_result back = run_dskport({"a:", c.host_name}, env);
        EXPECT_EQ(back.out, data) << c.host_name;
        EXPECT_EQ(back.err, "") << c.host_name;
        EXPECT_EQ(back.code, 0) << c.host_name;
        EXPECT_EQ(run_dskport({"a:", "-n13"}, env).out, data) << c.host_name;
    }
}

} // namespace
} // namespace qltest
