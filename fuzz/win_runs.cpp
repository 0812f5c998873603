/*
 * Runs one input through the QXL.WIN container model and aborts when a result contradicts what the
 * model should keep. The input becomes an image of whole sectors and a sector count, and each
 * stage opens its own memory device from these two, so no stage sees another's writes. One
 * container is opened first, and an input refused there ends the run. It is then read directly and
 * through the medium, repaired, and, if it may be written, changed in several ways. A thrown
 * failure is mostly an acceptable refusal, while a broken promise goes to abort, which the fuzzer
 * sees as a crash.
 */
#include "win_runs.hpp"

#include "console/failure.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/entry.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/format.hpp"
#include "qxlwin/reports.hpp"
#include "qxlwin/sectors.hpp"
#include "qxlwin/win_medium.hpp"
#include "qxlwin/write.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dskport::fuzzing {

namespace {

namespace q = dskport::qxlwin;

[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "the container model broke its promise: %s\n", what);
    std::abort();
}

// Counts the bytes, keeping none.
class counting_sink final : public byte_sink {
public:
    void write(std::span<const std::uint8_t> bytes) override { count += bytes.size(); }
    std::uint64_t count = 0;
};

// A length comes from the input's own entry and can claim far more than the input holds, so files
// above 4 MB (4,194,304 bytes) are not read, which bounds the time for one input.
constexpr std::uint32_t largest_file_read = 4U << 20;

// The sector count of the device, which can exceed what the image's bytes fill. It is the larger
// of the input's own sectors, rounded up, and the size the header announces, so a short input can
// still stand for a big container.
std::uint64_t sectors_for(std::span<const std::uint8_t> input)
{
    const std::uint64_t given = (input.size() + sector_bytes - 1) / sector_bytes;
    // Without a container's identification the header's numbers mean nothing, and an empty input
    // still gets one sector.
    if (!q::is_container(input)) return std::max<std::uint64_t>(given, 1);
    const q::header h = q::read_header(input);
    const std::uint64_t said = std::uint64_t{h.groups} * h.sectors_per_group;
    // The cap applies only to the announced size, so absurd header values cannot ask for more than
    // the format's largest container.
    return std::max(
        given, std::min<std::uint64_t>(said, std::uint64_t{q::format::max_sectors_per_group} * q::format::max_groups));
}

// Fills the last sector with zeros, so that the image is a whole number of sectors; an empty input
// stays empty.
std::vector<std::uint8_t> padded(std::span<const std::uint8_t> input)
{
    std::vector<std::uint8_t> image(input.begin(), input.end());
    image.resize((image.size() + sector_bytes - 1) / sector_bytes * sector_bytes, 0);
    return image;
}

std::string name_of(const q::container& c, q::entry_ref at)
{
    const auto n = q::stored_name(q::entry_bytes(c, at));
    return {n.begin(), n.end()};
}

// Looks up every entry by id and by name, but reads at most 64 files, as a damaged tree may list
// very many. The results of the lookups are dropped: only their ending normally matters.
void read_everything(const q::container& c)
{
    const std::vector<q::tree_entry> entries = q::tree(c);
    std::size_t read = 0;
    for (const q::tree_entry& t : entries) {
        const auto e = q::entry_bytes(c, t.at);
        (void)q::find_by_id(c, q::file_id(e));
        (void)q::find_by_name(c, name_of(c, t.at));
        // The limit skips the read and not the loop, so that entries after the 64th are still
        // looked up.
        if (read == 64 || entry_length(e) > largest_file_read) continue;
        ++read;
        counting_sink sink;
        try {
            q::read_file(c, e, sink);
        } catch (const failure&) {
            continue;
        }
        // The length includes a 64-byte header that the read leaves out: length 100 must give 36
        // bytes. The max keeps a length below 64, such as 10, from wrapping around, and gives 0.
        if (sink.count != std::max<std::uint32_t>(entry_length(e), 64) - 64)
            broken("a file read whole gave another length");
    }
    const q::check_result r = q::check_container(c);
    for (const q::finding& f : r.findings) (void)q::describe(c, f);
    (void)q::write_problem(c);
}

bool is_free_list_problem(const q::finding& f)
{
    return f.kind == q::finding_kind::free_count_wrong || f.kind == q::finding_kind::free_list_unsorted ||
           f.kind == q::finding_kind::lost_chain || f.owner.kind == q::owner_kind::free_list;
}

// Repairs a copy and checks the result as read back from the device. The order matters: the lost
// chains are those found before the free list is rebuilt, and they are kept as files afterwards,
// each named after its first group, such as lost_17.
void heal(const std::vector<std::uint8_t>& image, std::uint64_t sectors)
{
    q::memory_sectors device(image, sectors);
    q::container c = q::open_container(device);
    const q::check_result found = q::check_container(c);
    q::apply(q::rebuild_free_list(c), device);
    bool all_kept = true;
    std::vector<std::string> names;
    for (const auto& lost : found.lost_chains) names.push_back("lost_" + std::to_string(lost.front()));
    try {
        q::apply(q::keep_lost_chains(c, found.lost_chains, names), device);
    } catch (const failure&) {
        all_kept = false;
    }
    const q::container healed = q::open_container(device);
    for (const q::finding& f : q::check_container(healed).findings) {
        // When keeping the chains was refused, lost groups may remain, but the free list itself
        // must still be in order.
        if (f.kind == q::finding_kind::lost_chain && !all_kept) continue;
        if (is_free_list_problem(f)) broken("the repair left a problem of the free list or a lost group");
    }
}

// Every entry of the tree, by whole name, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> entries_of(const q::container& c)
{
    std::map<std::string, std::vector<std::uint8_t>> entries;
    for (const q::tree_entry& t : q::tree(c)) {
        const auto e = q::entry_bytes(c, t.at);
        entries[name_of(c, t.at)].assign(e.begin(), e.end());
    }
    return entries;
}

std::vector<std::uint8_t> some_bytes(std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    // The values run 1, 8, 15 and wrap at 256 (k = 37 gives 260, stored as 4), so a misplaced or
    // missing piece is likely to show.
    for (std::size_t k = 0; k < n; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + 1);
    return bytes;
}

// The change on a copy, after `first` (whose refusal ends it) when given.
void change_and_read_back(const std::vector<std::uint8_t>& image, std::uint64_t sectors,
                          const std::function<q::write_plan(q::container&)>& change,
                          const std::function<q::write_plan(q::container&)>& first = {})
{
    q::memory_sectors device(image, sectors);
    q::container c = q::open_container(device);
    if (first) {
        try {
            q::apply(first(c), device);
        } catch (const failure&) {
            return;
        }
        // Only writes by the change itself may count below, not those of the preparing step.
        device.sectors_written = 0;
    }
    q::write_plan plan;
    try {
        plan = change(c);
    } catch (const failure&) {
        // A change only builds a plan, and the device is written by apply; a refusal must
        // therefore leave the count at zero.
        if (device.sectors_written != 0) broken("a refused change wrote");
        return;
    }
    q::apply(plan, device);
    const q::container again = q::open_container(device);
    // The change has already updated the container in memory, so one reopened from the device must
    // match it in map and entries, or the plan missed a write.
    if (again.map != c.map || entries_of(again) != entries_of(c))
        broken("the medium holds another container than memory");
    if (!q::write_problem(again).empty()) broken("a change left a container that may not be written");
}

void change_everything(const std::vector<std::uint8_t>& image, std::uint64_t sectors, const q::container& c)
{
    const std::vector<q::tree_entry> entries = q::tree(c);
    std::optional<std::string> file;
    std::optional<std::string> directory;
    for (const q::tree_entry& t : entries) {
        const bool is_directory = entry_type(q::entry_bytes(c, t.at)) == dskport::format::type_directory;
        if (is_directory && !directory && t.subdirectory) directory = name_of(c, t.at);
        if (!is_directory && !file) file = name_of(c, t.at);
    }
    const std::vector<std::uint8_t> data = some_bytes(3000);
    // Each change gets a freshly opened container, so the entry is looked up there by name. A
    // missing name throws, which the caller takes as a refusal.
    auto at = [](const q::container& d, const std::string& name) {
        const auto found = q::find_by_name(d, name);
        if (!found) fail(failure_kind::not_found, "gone\n");
        return *found;
    };
    change_and_read_back(image, sectors, [&](q::container& d) { return q::create_file(d, "fuzz_new", data, {}, 1); });
    change_and_read_back(image, sectors, [&](q::container& d) { return q::make_directory(d, "fuzz"); });
    // With at most 29 characters in the directory's name, the longest name built here or below is
    // 29 + 6 = 35.
    if (directory && directory->size() < 30)
        change_and_read_back(image, sectors,
                             [&](q::container& d) { return q::create_file(d, *directory + "_fz", data, {}, 1); });
    if (!file) return;
    change_and_read_back(image, sectors, [&](q::container& d) { return q::remove_entry(d, at(d, *file)); });
    change_and_read_back(image, sectors, [&](q::container& d) { return q::rename_entry(d, at(d, *file), "renamed"); });
    if (directory && directory->size() < 30)
        change_and_read_back(image, sectors,
                             [&](q::container& d) { return q::rename_entry(d, at(d, *file), *directory + "_moved"); });
    // The first step creates fuzz_new, so that the rename meets an existing entry of that name and
    // is given it as its last argument.
    change_and_read_back(
        image, sectors,
        [&](q::container& d) { return q::rename_entry(d, at(d, *file), "fuzz_new", at(d, "fuzz_new")); },
        [&](q::container& d) { return q::create_file(d, "fuzz_new", data, {}, 1); });
    change_and_read_back(image, sectors, [&](q::container& d) {
        return q::change_entry(d, at(d, *file), [](std::span<std::uint8_t> e) { e[5] = 1; });
    });
    change_and_read_back(image, sectors, [&](q::container& d) { return q::resize_file(d, at(d, *file), 10, 1); });
    change_and_read_back(image, sectors,
                         [&](q::container& d) { return q::write_file(d, at(d, *file), 5000, data, 1); });
}

// The container behind the seam, as dskport's run reads it: its reports, its
// tree as the shared listing walks it, and every file of up to 4 MB by entry
// and by number, with -x's header.
void read_as_a_medium(const std::vector<std::uint8_t>& image, std::uint64_t sectors)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    q::win_medium m(std::make_unique<q::memory_sectors>(image, sectors), con, 0);
    m.print_info();
    q::print_group_map(m.held(), out);
    (void)m.summary();
    const ql_tree& t = m.tree();
    std::size_t read = 0;
    for (const dskport::tree_entry& e : t.entries) {
        (void)printed_name(t, e);
        (void)name_damage(t, e);
        const std::uint32_t length = entry_length(entry_of(t, e));
        if (read == 64 || length > largest_file_read) continue;
        ++read;
        for (const bool with_header : {false, true}) {
            counting_sink sink;
            try {
                m.extract_entry(e, sink, with_header);
            } catch (const failure&) {
                continue;
            }
            // The length is compared only without the header, since the header adds output of its
            // own.
            if (!with_header && sink.count != std::max<std::uint32_t>(length, 64) - 64)
                broken("a file read whole through the medium gave another length");
        }
        counting_sink by_number;
        try {
            m.extract_number(e.number, by_number, false);
        } catch (const failure&) {
            continue;
        }
    }
    if (!t.unread.empty()) {
        try {
            m.fail_at_unread_directories();
        } catch (const failure&) {
            return;
        }
        // Reached only if the call returned normally although the tree has unread directories.
        broken("the unread directories' failure did not end the run");
    }
}

} // namespace

void run_win(std::span<const std::uint8_t> input)
{
    const std::uint64_t sectors = sectors_for(input);
    const std::vector<std::uint8_t> image = padded(input);
    q::memory_sectors device(image, sectors);
    q::container c;
    try {
        c = q::open_container(device);
    } catch (const failure&) {
        return;
    }
    read_everything(c);
    read_as_a_medium(image, sectors);
    heal(image, sectors);
    // Changes are tried only on a container that may be written, because each one must leave a
    // container that still may be.
    if (q::write_problem(c).empty()) change_everything(image, sectors, c);
}

} // namespace dskport::fuzzing
