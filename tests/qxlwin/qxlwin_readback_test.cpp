// The QL's own operating system reads back a container that the model
// changed: SMSQ/E, in an emulator (shared/qlemu beside the repository, or
// the folder that DSKPORT_QLEMU names), lists every directory and copies
// every file to the host. Each file must be where SMSQ/E looks for it, with
// the length, type, dataspace and bytes that the model wrote, and a removed
// one gone. Skips, saying why, where the emulator is absent.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "e2e/process.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/write.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

namespace qltest {
namespace {

namespace fs = std::filesystem;
namespace q = dskport::qxlwin;

q::entry_ref at_name(const q::container& c, const std::string& name)
{
    const auto at = q::find_by_name(c, name);
    if (!at) throw std::runtime_error("no entry " + name);
    return *at;
}

TEST(SmsqeReadsBack, EveryChangeOnTheTreeContainer)
{
    if (const std::string why = why_smsqe_is_not_available(); !why.empty()) GTEST_SKIP() << why;
    q::memory_sectors device(load_win_fixture("tree").image);
    q::container c = q::open_container(device);
    auto change = [&](const q::write_plan& plan) { q::apply(plan, device); };
    dskport::ql_file_info program;
    program.type = 1;
    dskport::put_be32(program.type_info, 4096);

    change(q::create_file(c, "new_root_txt", xorshift_bytes(11, 5000), {}, 0));
    change(q::create_file(c, "progs_tools_deep_exe", xorshift_bytes(12, 3000), program, 0)); // two deep
    change(q::remove_entry(c, at_name(c, "data_len_2048")));
    change(q::create_file(c, "grp_a_txt", xorshift_bytes(13, 700), {}, 0));
    change(q::create_file(c, "grp_b_txt", xorshift_bytes(14, 70), {}, 0));
    change(q::make_directory(c, "grp")); // takes grp_a_txt and grp_b_txt
    change(q::remove_entry(c, at_name(c, "emptydir")));
    change(q::rename_entry(c, at_name(c, "docs_faq_txt"), "progs_faq_txt"));
    for (std::uint32_t k = 0; k < 30; ++k) // misc, of 3 entries, past its group of 31 slots
        change(q::create_file(c, "misc_n" + std::to_string(k), xorshift_bytes(20 + k, std::size_t{10} * k), {}, 0));
    change(q::create_file(c, "many_bin", xorshift_bytes(15, 1'000'000), {}, 0));
    change(q::write_file(c, at_name(c, "readme_txt"), 900, xorshift_bytes(16, 3000), 0));
    change(q::resize_file(c, at_name(c, "data_len_4033"), 100, 0));

    const q::container written = q::open_container(device);
    ASSERT_EQ(findings_of(written), "");
    const std::map<std::string, read_file_result> files = read_every_file(written);
    const temp_dir out;
    write_file(out / "changed.win", device.image());
    const run_result r = run_process(
        {"/bin/bash", (qlemu_dir() / "readwin.sh").string(), (out / "changed.win").string(), (out / "rb").string()},
        child_environment({{"WORK", (out / "work").string()}}),
        process_options{.program = "", .cwd = {}, .timeout = std::chrono::seconds(240)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;

    std::set<std::string> listed;
    std::set<std::string> directories;
    std::istringstream lines(read_file(out / "rb" / "status.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("SUBDIR ")) {
            directories.insert(line.substr(7));
            continue;
        }
        std::istringstream words(line);
        std::string ok;
        std::size_t length = 0;
        int type = 0;
        std::uint32_t dataspace = 0;
        words >> ok >> length >> type >> dataspace;
        std::string name;
        std::getline(words, name);
        name.erase(0, 1);
        ASSERT_EQ(ok, "OK") << line;
        ASSERT_TRUE(files.contains(name)) << line;
        const read_file_result& f = files.at(name);
        EXPECT_EQ(length, f.data.size()) << name;
        EXPECT_EQ(type, f.type) << name;
        EXPECT_EQ(dataspace, f.dataspace) << name;
        EXPECT_EQ(read_binary(out / "rb" / "files" / name), f.data) << name;
        listed.insert(name);
    }
    std::set<std::string> expected;
    for (const auto& [name, unused] : files) expected.insert(name);
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(listed.contains("grp_a_txt") && listed.contains("progs_tools_deep_exe") && listed.contains("many_bin"));
    EXPECT_FALSE(listed.contains("data_len_2048") || listed.contains("docs_faq_txt"));
    EXPECT_TRUE(directories.contains("grp"));
    EXPECT_FALSE(directories.contains("emptydir"));
}

} // namespace
} // namespace qltest
