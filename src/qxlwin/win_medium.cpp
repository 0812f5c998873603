#include "qxlwin/win_medium.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "fileops/host_file.hpp"
#include "fileops/import.hpp"
#include "floppy/write_checks.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/reports.hpp"
#include "qxlwin/write.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

namespace dskport::qxlwin {
namespace {

constexpr std::uint32_t no_directory = std::numeric_limits<std::uint32_t>::max();

// The bytes of a directory that its slots cover: no more than its length
// gives, and the sectors read of it, in whole entries, as the container
// counts its slots.
std::vector<std::uint8_t> slot_bytes(const directory& d)
{
    const std::size_t covered = std::size_t{slot_count(d)} * dskport::format::entry_bytes;
    return {d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(covered)};
}

std::vector<std::int32_t> units_of(const directory& d) { return {d.groups.begin(), d.groups.end()}; }

// The sectors of a directory that could not be read, as the tree records
// them: a unit for each of its groups that holds one.
void note_unread(const container& c, const directory& d, std::size_t index, ql_tree& t)
{
    std::map<std::size_t, unread_unit> units;
    for (const std::uint64_t s : d.unread_sectors) {
        for (std::size_t k = 0; k < d.groups.size(); ++k) {
            const std::uint64_t first = c.first_sector_of(d.groups[k]);
            if (s < first || s >= first + c.head.sectors_per_group) continue;
            unread_unit& u = units[k];
            u.directory = index;
            u.position = static_cast<std::uint16_t>(k);
            u.unit = d.groups[k];
            // A damaged header may give groups of more sectors than a unit
            // record holds: the unit is recorded all the same.
            if (const std::uint64_t k_in_group = s - first; k_in_group < u.lost.size())
                u.lost.set(static_cast<std::size_t>(k_in_group));
        }
    }
    for (auto& [k, u] : units) t.unread.push_back(u);
}

// The tree's rules on a container: a slot holds a file when it has a name;
// its number is its file ID; a directory's file is the one the container read
// for its entry (or, where a damaged tree gives the entry another, the one of
// that first group), each read once.
class container_rules final : public tree_rules {
public:
    container_rules(const container& c, std::vector<std::uint32_t>& directory_of_subdir)
        : c_(c), directory_of_subdir_(directory_of_subdir)
    {}

    bool is_live(std::span<const std::uint8_t> entry) const override { return is_named(entry); }

    std::optional<std::uint16_t> number_of(const ql_tree& t, std::size_t directory, std::size_t offset) const override
    {
        return file_id(directory_data(t, directory).subspan(offset, dskport::format::entry_bytes));
    }

    directory_file load_directory(ql_tree& t, const dskport::tree_entry& e, std::uint32_t) override
    {
        const std::uint32_t parent = e.directory == root_directory ? 0 : directory_of_subdir_[e.directory];
        const entry_ref at{.directory = parent,
                           .slot = static_cast<std::uint32_t>(e.offset / dskport::format::entry_bytes)};
        std::optional<std::uint32_t> opened = opened_directory(c_, at);
        for (std::uint32_t d = 1; !opened && d < c_.directories.size(); ++d)
            if (c_.directories[d].first_group == e.number && !c_.directories[d].groups.empty()) opened = d;
        directory_file sub;
        sub.number = e.number;
        sub.parent = e.directory;
        sub.entry_offset = e.offset;
        directory_of_subdir_.push_back(opened.value_or(no_directory));
        if (!opened) return sub;
        const directory& d = c_.directories[*opened];
        sub.data = slot_bytes(d);
        sub.unit_at = units_of(d);
        note_unread(c_, d, t.subdirs.size(), t);
        return sub;
    }

private:
    const container& c_;
    std::vector<std::uint32_t>& directory_of_subdir_;
};

// A sink that puts `lead` before the first bytes of the file, once its first
// group has been read, and counts the groups done.
class led_sink final : public byte_sink {
public:
    led_sink(byte_sink& to, std::span<const std::uint8_t> lead, progress_line& progress)
        : to_(to), lead_(lead), progress_(progress)
    {}
    void write(std::span<const std::uint8_t> bytes) override
    {
        lead_once();
        to_.write(bytes);
        progress_.block_done();
    }
    data_goes destination() const override { return to_.destination(); }
    void lead_once()
    {
        if (!led_ && !lead_.empty()) to_.write(lead_);
        led_ = true;
    }

private:
    byte_sink& to_;
    std::span<const std::uint8_t> lead_;
    progress_line& progress_;
    bool led_ = false;
};

// The number that -n and -r give, cut to 16 bits: a file ID is a group, 1 to 65534.
std::uint16_t file_id_asked(std::int32_t n) { return static_cast<std::uint16_t>(n); }

} // namespace

win_medium::win_medium(std::unique_ptr<sector_device> device, const console& con, std::uint16_t drive_number)
    : medium(con, drive_number), device_(std::move(device)), container_(open_container(*device_))
{
    take_tree();
}

void win_medium::take_tree()
{
    tree_ = ql_tree{};
    directory_of_subdir_.clear();
    const directory& root = container_.directories.front();
    tree_.unit_bytes = container_.group_bytes();
    tree_.root.number = root.first_group;
    tree_.root.data = slot_bytes(root);
    tree_.root.unit_at = units_of(root);
    tree_.root_end = static_cast<std::uint32_t>(tree_.root.data.size());
    note_unread(container_, root, root_directory, tree_);
    container_rules rules(container_, directory_of_subdir_);
    load_tree(tree_, rules);
}

entry_ref win_medium::at_of(const dskport::tree_entry& e) const
{
    return {.directory = e.directory == root_directory ? 0 : directory_of_subdir_[e.directory],
            .slot = static_cast<std::uint32_t>(e.offset / dskport::format::entry_bytes)};
}

std::optional<dskport::tree_entry> win_medium::entry_of_number(std::int32_t n) const
{
    const std::uint16_t id = file_id_asked(n);
    for (const dskport::tree_entry& e : tree_.entries)
        if (e.number == id) return e;
    return std::nullopt;
}

void win_medium::fail_at_unread_directories() const
{
    std::string message;
    for (const unread_unit& u : tree_.unread) message += "Disk read error in group " + std::to_string(u.unit) + "\n";
    throw failure{.kind = failure_kind::unreadable_block, .message = message, .block = tree_.unread.front().unit};
}

void win_medium::print_info() const { print_container_info(container_, con().out); }

medium_summary win_medium::summary() const
{
    const header& h = container_.head;
    const std::uint64_t per_group = h.sectors_per_group;
    medium_summary s;
    s.label.assign(h.medium_name.begin(), h.medium_name.end());
    s.free_sectors = std::uint64_t{h.free_groups} * per_group;
    s.good_sectors = std::uint64_t{h.groups} * per_group;
    s.listed_free = static_cast<std::int64_t>(s.free_sectors);
    s.listed_good = static_cast<std::int64_t>(s.good_sectors);
    return s;
}

void win_medium::extract_entry(const dskport::tree_entry& e, byte_sink& to, bool with_header)
{
    const std::span<const std::uint8_t> entry = entry_bytes(container_, at_of(e));
    const std::uint32_t length = entry_length(entry);
    const std::size_t groups =
        length > dskport::format::file_header_bytes ? groups_needed(container_, length) : std::size_t{0};
    // The directory entry is the only header a container keeps: the first 64
    // bytes of the file's chain are whatever was left there.
    const std::vector<std::uint8_t> lead =
        with_header ? emulator_header_for(entry_info(entry)) : std::vector<std::uint8_t>{};
    progress_line progress(con(), "extracting", groups, to.destination());
    led_sink led(to, lead, progress);
    read_file(container_, entry, led);
    led.lead_once(); // a file with no data has its header all the same
}

void win_medium::extract_number(std::int32_t n, byte_sink& to, bool with_header)
{
    const std::optional<dskport::tree_entry> found = entry_of_number(n);
    // Any directory sector that could not be read may hold the entry.
    if (!found && !tree_.unread.empty()) fail_at_unread_directories();
    if (!found) fail(failure_kind::unknown_number, "File #%u is not in the directory\n", unsigned{file_id_asked(n)});
    extract_entry(*found, to, with_header);
}

void win_medium::import_host_file(const std::string& name)
{
    host_import host = open_host_import(name, [&] { return write_problem(container_); });
    const std::uint64_t data_length = host.layout.data_length;
    // Room is counted before the data is read: a file that cannot fit is not
    // held in memory.
    if (data_length > std::numeric_limits<std::uint32_t>::max() - dskport::format::file_header_bytes ||
        groups_for_new_file(container_, name, data_length) > container_.head.free_groups)
        host_file_too_large(name);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(data_length));
    if (!host.file.read_exactly(data)) cannot_read_host_file(name);

    const std::uint32_t directory = where_name_goes(container_, name);
    const std::size_t groups_before = container_.directories[directory].groups.size();
    const write_plan plan = create_file(container_, name, data, host.layout.info, host.date);
    if (const std::vector<std::uint16_t>& groups = container_.directories[directory].groups;
        groups.size() > groups_before)
        print(con().out, "New Directory Group in group %u", unsigned{groups.back()});
    apply(plan, *device_);
    take_tree();
}

void win_medium::remove_number(std::int32_t n)
{
    con().binary_output();
    // Refused before the number is looked for: it may lie in what could not be read.
    if (!tree_.unread.empty()) {
        const std::string problem = write_problem(container_);
        refuse_write(problem.empty() ? "a directory sector cannot be read" : problem);
    }
    const std::optional<dskport::tree_entry> found = entry_of_number(n);
    if (!found) fail(failure_kind::unknown_number, "File to delete unknow");
    if (const std::string problem = write_problem(container_); !problem.empty()) refuse_write(problem);

    const std::uint16_t free_before = container_.head.free_groups;
    const write_plan plan = remove_entry(container_, at_of(*found));
    const auto freed = static_cast<std::uint16_t>(container_.head.free_groups - free_before);
    apply(plan, *device_);
    take_tree();
    // Only a removal that reached the medium reports what it gave back.
    print(con().out, "\n fff%lu\n",
          static_cast<unsigned long>(std::uint64_t{freed} * container_.head.sectors_per_group));
}

std::unique_ptr<medium> open_win_medium(drive& unit, std::uint16_t number, const console& con, const opening_asks& asks)
{
    if (asks.sector_table) fail(failure_kind::refused, "A QXL.WIN container has no sector table\n");
    auto m = std::make_unique<win_medium>(std::make_unique<drive_sectors>(unit), con, number);
    if (asks.map) print_group_map(m->held(), con.out);
    return m;
}

} // namespace dskport::qxlwin
