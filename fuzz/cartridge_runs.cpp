/*
 * Each input is turned into a full cartridge image, and every stage opens that image in its own
 * memory container, so no stage meets what another wrote. Printed output is discarded; the stages
 * judge by file contents read before and after an operation, and by the container's record of
 * writes. After a change the cartridge is opened afresh over the changed bytes, so the comparison
 * rests on what was written and not on state kept in memory. A failure caught around an operation
 * counts as a refusal, which is allowed, while a broken promise aborts the process.
 */
#include "cartridge_runs.hpp"

#include "console/failure.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/check.hpp"
#include "mdv/container.hpp"
#include "mdv/containers.hpp"
#include "mdv/mdv_medium.hpp"
#include "mdv/volume.hpp"
#include "mdv/writes.hpp"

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

using bytes = std::vector<std::uint8_t>;

// Aborts instead of throwing, so that none of the catch blocks for failure can take a broken
// promise for a refusal.
[[noreturn]] void broken(const char* what)
{
    std::fprintf(stderr, "the cartridge model broke its promise: %s\n", what);
    std::abort();
}

// The bytes run 7, 38, 69 and so on, modulo 256. As 31 is odd, bytes less than 256 apart differ,
// so data shifted by a few bytes does not compare equal.
bytes file_of_size(std::size_t size)
{
    bytes data(size);
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<std::uint8_t>(k * 31 + 7);
    return data;
}

// The cartridge the inputs are laid over: a map at record 0, the directory at
// record 10, and files whose blocks lie 13 sectors apart.
const bytes& base_image()
{
    // Built once, at the first call, since it does not depend on the input; callers must copy it
    // before changing it.
    static const bytes base = [] {
        mdv::memory_container backing(mdv::blank_cartridge("FUZZ", 0x4655));
        mdv::cartridge unit(backing);
        // Each plan is made from the cartridge as the import before it left it, so the order
        // matters. The sizes need one sector, at least three and at least twelve.
        for (const std::size_t size : {100U, 1500U, 6000U})
            mdv::apply(unit, mdv::plan_import(mdv::cartridge_volume(unit), "f" + std::to_string(size), {},
                                              file_of_size(size)));
        return backing.bytes();
    }();
    return base;
}

// Every live file that reads whole, by number.
std::map<std::uint8_t, bytes> whole_files(const mdv::cartridge& unit)
{
    std::map<std::uint8_t, bytes> files;
    const auto vol = mdv::volume_if_any(unit);
    if (!vol) return files;
    for (const std::uint8_t n : vol->live_files()) {
        mdv::file_bytes read = vol->read_file(n);
        // A file with lost blocks has no complete contents to compare later, so it is left out.
        if (read.lost_blocks.empty()) files[n] = std::move(read.data);
    }
    return files;
}

void read_everything(const mdv::cartridge& unit)
{
    // The check comes before the volume is asked for, so that cartridges without a usable map go
    // through it too.
    for (const mdv::finding& f : mdv::check_cartridge(unit))
        if (mdv::describe(f).empty()) broken("a finding without a line");
    const auto vol = mdv::volume_if_any(unit);
    if (!vol) return;
    for (std::size_t s = 0; s < mdv::format::sectors; ++s) {
        mdv::sector_data into{};
        (void)unit.read_sector(static_cast<std::uint8_t>(s), into);
    }
    for (const std::uint8_t n : vol->live_files()) {
        (void)vol->read_file(n);
        const auto name = vol->name_of(n);
        // Any match will do, not only n: the input can give two live files the same name.
        if (!vol->find(std::string(name.begin(), name.end()))) broken("a live file not found by its name");
        (void)vol->file_header(n);
    }
}

void check_healing(const bytes& image)
{
    mdv::memory_container backing(image);
    auto unit = std::make_unique<mdv::cartridge>(backing);
    // Must be read before the healing, which writes to the same container.
    const std::map<std::uint8_t, bytes> before = whole_files(*unit);
    (void)mdv::heal_cartridge(*unit);
    unit = std::make_unique<mdv::cartridge>(backing);
    const std::map<std::uint8_t, bytes> after = whole_files(*unit);
    // Only files that were whole before are compared; a file that the healing makes readable is no
    // fault.
    for (const auto& [n, data] : before) {
        const auto it = after.find(n);
        if (it == after.end() || it->second != data) broken("a healing changed a file that read whole");
    }
    // Counted after the first healing, whose own writes are allowed; the second must add none.
    const std::size_t writes = backing.writes().size();
    (void)mdv::heal_cartridge(*unit);
    if (backing.writes().size() != writes) broken("a second healing still wrote");
}

// One change on a copy: refused with nothing written, or read back as `expect` says.
void change(const bytes& image, const std::function<mdv::write_plan(const mdv::cartridge_volume&)>& plan,
            const std::function<void(const mdv::cartridge_volume&, std::uint8_t)>& expect)
{
    mdv::memory_container backing(image);
    auto unit = std::make_unique<mdv::cartridge>(backing);
    const auto vol = mdv::volume_if_any(*unit);
    if (!vol) return;
    mdv::write_plan p;
    try {
        p = plan(*vol);
    } catch (const failure&) {
        // Planning has to decide everything before the first write, so a refusal must leave the
        // record of writes empty.
        if (!backing.writes().empty()) broken("a refusal wrote");
        return;
    }
    // Outside the try block: once a plan is accepted, a failure while applying it is not a refusal
    // and escapes to the fuzzer.
    mdv::apply(*unit, p);
    unit = std::make_unique<mdv::cartridge>(backing);
    const auto now = mdv::volume_if_any(*unit);
    if (!now) broken("a change lost the map");
    // The number comes from the plan, because that of an imported file is not known beforehand.
    expect(*now, p.file);
    read_everything(*unit);
}

void check_changes(const bytes& image)
{
    const bytes small = file_of_size(700);
    const bytes large = file_of_size(9000);
    for (const bytes* data : {&small, &large})
        change(
            image, [&](const mdv::cartridge_volume& v) { return mdv::plan_import(v, "fuzz_new", {}, *data); },
            [&](const mdv::cartridge_volume& v, std::uint8_t n) {
                const mdv::file_bytes read = v.read_file(n);
                // Imported as fuzz_new and looked up in capitals: finding a name must not depend
                // on case.
                if (!v.is_live(n) || !read.lost_blocks.empty() || read.data != *data || v.find("FUZZ_NEW") != n)
                    broken("an import does not read back");
            });
    mdv::memory_container probe(image);
    const mdv::cartridge unit(probe);
    const auto opened = mdv::volume_if_any(unit);
    if (!opened || opened->live_files().empty()) return;
    const std::uint8_t first = opened->live_files().front();
    const mdv::file_bytes old = opened->read_file(first);
    // The changes below are judged against the old contents, so they need a first file that reads
    // whole.
    if (!old.lost_blocks.empty()) return;
    const bytes more = file_of_size(1300);
    change(
        image, [&](const mdv::cartridge_volume& v) { return mdv::plan_append(v, first, more); },
        [&](const mdv::cartridge_volume& v, std::uint8_t n) {
            bytes expected = old.data;
            expected.insert(expected.end(), more.begin(), more.end());
            if (v.read_file(n).data != expected) broken("a growth does not read back");
        });
    change(
        image, [&](const mdv::cartridge_volume& v) { return mdv::plan_truncate(v, first, 10); },
        [&](const mdv::cartridge_volume& v, std::uint8_t n) {
            bytes expected = old.data;
            // The minimum keeps resize from padding a short file with zeros: 100 bytes become 10,
            // but 4 stay 4.
            expected.resize(std::min<std::size_t>(10, expected.size()));
            if (v.read_file(n).data != expected) broken("a truncation does not read back");
        });
    change(
        image, [&](const mdv::cartridge_volume& v) { return mdv::plan_rename(v, first, "fuzz_renamed"); },
        [&](const mdv::cartridge_volume& v, std::uint8_t n) {
            if (v.find("fuzz_renamed") != n || v.read_file(n).data != old.data) broken("a rename does not read back");
        });
    change(
        image, [&](const mdv::cartridge_volume& v) { return mdv::plan_remove(v, first); },
        [&](const mdv::cartridge_volume& v, std::uint8_t n) {
            // Both are asked, since a file no longer live could still hold blocks in the map.
            if (v.is_live(n) || v.mapped_blocks(n) != 0) broken("a removal left the file");
        });
}

// What dskport's run asks of the medium: opened with its sector map printed,
// -i, the summary, every file by entry and by number with and without -x's
// header, numbers that are none; then a removal on a copy, read back. A file
// that the volume reads whole comes out of the medium as the volume reads it.
void through_the_medium(const bytes& image)
{
    std::ostringstream out;
    const console con{.out = out, .err = out};
    mdv::memory_container backing(image);
    std::unique_ptr<medium> m;
    try {
        m = mdv::open_mdv_medium(backing, 0, con, {.sector_table = false, .map = true});
    } catch (const failure&) {
        return;
    }
    m->print_info();
    (void)m->summary();
    // Called only when a directory could not be read; whether it throws or returns, the run goes
    // on.
    if (!m->tree().unread.empty()) {
        try {
            m->fail_at_unread_directories();
        } catch (const failure&) {}
    }
    const auto& vol = dynamic_cast<mdv::mdv_medium&>(*m).volume();
    for (const tree_entry& e : m->tree().entries) {
        for (const bool with_header : {false, true}) {
            memory_sink to;
            bool read = true;
            try {
                m->extract_entry(e, to, with_header);
            } catch (const failure&) {
                read = false;
            }
            const mdv::file_bytes whole = vol.read_file(static_cast<std::uint8_t>(e.number));
            const std::uint32_t length = entry_length(entry_of(m->tree(), e));
            // Lengths in the entry include the header. A file with no data, or with more than the
            // largest number of blocks can hold, is not compared, as the entry's length then gives
            // no sound basis.
            const bool fits = length > format::file_header_bytes && length <= mdv::format::max_blocks * sector_bytes;
            // The volume's bytes lack the header, so only the extraction without it is compared. A
            // refusal to extract such a file breaks the promise as well.
            if (!with_header && fits && whole.lost_blocks.empty() && (!read || to.bytes() != whole.data))
                broken("the medium does not give a file as the volume reads it");
        }
    }
    // Either outcome is accepted for these numbers; the calls only have to come back.
    for (const std::int32_t n : {0, 1, 8, 247, 248, -1}) {
        memory_sink to;
        try {
            m->extract_number(n, to, true);
        } catch (const failure&) {}
    }
    if (m->tree().entries.empty()) return;
    const std::uint16_t first = m->tree().entries.front().number;
    try {
        m->remove_number(first);
    } catch (const failure&) {
        return;
    }
    // The second container starts from the bytes after the removal. Opening it stands outside a
    // try block, so a removal that leaves an unopenable cartridge ends the run.
    mdv::memory_container after(backing.bytes());
    const auto reopened = mdv::open_mdv_medium(after, 0, con, {});
    for (const tree_entry& e : reopened->tree().entries)
        if (e.number == first) broken("a removal through the medium left the file");
}

} // namespace

void run_cartridge(std::span<const std::uint8_t> input)
{
    bytes image = base_image();
    // A short input replaces only the beginning: 100 bytes change offsets 0 to 99, and the rest
    // stays a valid cartridge. The minimum also keeps a long input from running past the image.
    std::copy_n(input.begin(), std::min(input.size(), image.size()), image.begin());
    (void)mdv::identify_container(input.size(), input.first(std::min<std::size_t>(input.size(), 512)));
    (void)mdv::refusal_of(input.size(), input.first(std::min<std::size_t>(input.size(), 512)));

    mdv::memory_container backing(image);
    const mdv::cartridge unit(backing);
    read_everything(unit);
    check_healing(image);
    check_changes(image);
    through_the_medium(image);
}

} // namespace dskport::fuzzing
