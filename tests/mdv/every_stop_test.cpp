// A change stopped after any one of its sector writes, or with the writes of
// one step (between two flushes) reaching the tape in any order: the check
// finds nothing worse than a file number that owns sectors without an entry,
// or a file whose two header copies differ, and the healing of entries from
// the files' own headers leaves the cartridge as it was before the change or
// as the change left it, every file whole.

#include "cartridges.hpp"

#include "fixtures/xorshift.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/check.hpp"
#include "mdv/writes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace mdvtest {
namespace {

using bytes = std::vector<std::uint8_t>;

std::set<std::string> lines_of(const cartridge& unit)
{
    std::set<std::string> lines;
    for (const finding& f : check_cartridge(unit)) lines.insert(describe(f));
    return lines;
}

std::map<std::uint8_t, bytes> files_of(const cartridge& unit)
{
    const cartridge_volume vol(unit);
    std::map<std::uint8_t, bytes> files;
    for (const std::uint8_t n : vol.live_files()) {
        const file_bytes read = vol.read_file(n);
        EXPECT_TRUE(read.lost_blocks.empty()) << "file " << int{n};
        files[n] = read.data;
    }
    return files;
}

// The subsets of a step's writes that a stop can leave on the tape: every
// one for a small step; for a large one (a file's blocks, all alike) the
// first k and the last k.
std::vector<std::vector<std::size_t>> subsets_of(std::size_t writes)
{
    std::vector<std::vector<std::size_t>> subsets;
    if (writes <= 4) {
        for (std::size_t mask = 0; mask < (std::size_t{1} << writes); ++mask) {
            std::vector<std::size_t> s;
            for (std::size_t k = 0; k < writes; ++k)
                if ((mask >> k & 1U) != 0) s.push_back(k);
            subsets.push_back(s);
        }
        return subsets;
    }
    for (std::size_t k = 0; k <= writes; ++k) {
        std::vector<std::size_t> first;
        std::vector<std::size_t> last;
        for (std::size_t j = 0; j < k; ++j) {
            first.push_back(j);
            last.push_back(writes - 1 - j);
        }
        subsets.push_back(first);
        subsets.push_back(last);
    }
    return subsets;
}

bytes with_files(bytes image, std::size_t count)
{
    on_memory c(std::move(image));
    for (std::size_t k = 1; k <= count; ++k)
        apply(*c.unit, plan_import(c.volume(), "f" + std::to_string(k), {}, qltest::xorshift_bytes(1, 100 * k)));
    return c.backing->bytes();
}

TEST(EveryStop, HealsToTheOldStateOrTheNew)
{
    struct change {
        const char* what;
        bytes image;
        std::function<write_plan(const cartridge_volume&)> plan;
    };
    const bytes chess = fixture_image("chess.mdv");
    const bytes more = qltest::xorshift_bytes(3, 1000);
    const std::vector<change> changes = {
        {"an import", chess,
         [](const cartridge_volume& v) { return plan_import(v, "new_dat", {}, qltest::xorshift_bytes(2, 1400)); }},
        {"an import into a new directory block", with_files(blank_cartridge("S", 1), 7),
         [](const cartridge_volume& v) { return plan_import(v, "eighth", {}, qltest::xorshift_bytes(2, 700)); }},
        {"an import whose entry and length lie in two blocks", with_files(blank_cartridge("S", 1), 8),
         [](const cartridge_volume& v) { return plan_import(v, "ninth", {}, qltest::xorshift_bytes(2, 700)); }},
        {"a removal", chess, [](const cartridge_volume& v) { return plan_remove(v, 1); }},
        {"growth", chess, [&](const cartridge_volume& v) { return plan_append(v, 2, more); }},
        {"growth of a file of whole blocks", fixture_image("games_cartridge.mdv"),
         [&](const cartridge_volume& v) { return plan_append(v, 5, more); }},
        {"truncation", chess, [](const cartridge_volume& v) { return plan_truncate(v, 1, 1000); }},
    };
    for (const change& ch : changes) {
        SCOPED_TRACE(ch.what);
        on_memory before(ch.image);
        const std::set<std::string> old_lines = lines_of(*before.unit);
        const std::map<std::uint8_t, bytes> old_files = files_of(*before.unit);
        const write_plan plan = ch.plan(before.volume());
        on_memory after(ch.image);
        apply(*after.unit, plan);
        after.reopen();
        const std::set<std::string> new_lines = lines_of(*after.unit);
        const std::map<std::uint8_t, bytes> new_files = files_of(*after.unit);
        ASSERT_NE(old_files, new_files);
        // What the healing makes of either state (it also heals the header
        // copies of files that differed before the change).
        const auto healed_lines = [](const bytes& image) {
            on_memory c(image);
            (void)heal_entries(*c.unit);
            c.reopen();
            return lines_of(*c.unit);
        };
        const std::set<std::string> old_healed = healed_lines(ch.image);
        const std::set<std::string> new_healed = healed_lines(after.backing->bytes());

        std::size_t states = 0;
        std::size_t heals = 0; // states that needed the healing
        for (std::size_t step = 0; step < plan.steps.size(); ++step) {
            for (const std::vector<std::size_t>& subset : subsets_of(plan.steps[step].size())) {
                SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(subset.size()) + " of its " +
                             std::to_string(plan.steps[step].size()) + " writes");
                on_memory c(ch.image);
                for (std::size_t s = 0; s < step; ++s)
                    for (const sector_write& w : plan.steps[s])
                        ASSERT_EQ(c.unit->write_sector(w.sector, w.header, w.data), dskport::status_ok);
                for (const std::size_t k : subset) {
                    const sector_write& w = plan.steps[step][k];
                    ASSERT_EQ(c.unit->write_sector(w.sector, w.header, w.data), dskport::status_ok);
                }
                c.reopen();
                for (const finding& f : check_cartridge(*c.unit)) {
                    const std::string line = describe(f);
                    if (old_lines.contains(line) || new_lines.contains(line)) continue;
                    EXPECT_TRUE(f.kind == finding_kind::owner_without_entry ||
                                f.kind == finding_kind::header_copies_differ)
                        << line;
                }
                const std::set<std::string> unhealed = lines_of(*c.unit);
                (void)heal_entries(*c.unit);
                c.reopen();
                const std::set<std::string> healed = lines_of(*c.unit);
                if (healed != unhealed) ++heals;
                EXPECT_TRUE(healed == old_healed || healed == new_healed);
                const std::map<std::uint8_t, bytes> files = files_of(*c.unit);
                EXPECT_TRUE(files == old_files || files == new_files);
                ++states;
            }
        }
        EXPECT_GT(states, plan.steps.size());
        EXPECT_GT(heals, 0U);
    }
}

} // namespace
} // namespace mdvtest
