/*
 * Gives the container tests their input and turns containers into values that a test can compare.
 * A container comes either from a stored image, read with its manifest once and then shared, or
 * from the formatter, written to a device in memory. Tests apply write plans to such a device and
 * open it again, and the readers here reduce the result to text, maps and runs of groups. The last
 * two functions find the emulator and say whether it can run.
 */
#include "qxlwin/qxlwin_fixtures.hpp"

#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/format_container.hpp"

#include <cstdlib>
#include <stdexcept>

namespace qltest {

namespace q = dskport::qxlwin;

namespace {

// Only the image of tree lies in the folder of unpacked fixtures; its manifest is read from the
// same place as the others.
std::filesystem::path container_path(const std::string& name)
{
    if (name == "tree") return std::filesystem::path(DSKPORT_UNPACKED_FIXTURES) / "qxlwin" / "tree" / "tree.win";
    return fixtures_dir() / "qxlwin" / name / (name + ".win");
}

win_fixture load(const std::string& name)
{
    win_fixture f{.name = name,
                  .image = read_binary(container_path(name)),
                  .manifest = parse_json(read_file(fixtures_dir() / "qxlwin" / name / "manifest.json")),
                  .files = {}};
    for (const json_value& file : f.manifest["files"].array()) {
        manifest_file m{.name = file["name"].text(),
                        .length = static_cast<std::uint32_t>(file["length"].integer()),
                        .type = static_cast<int>(file["type"].integer()),
                        .dataspace = static_cast<std::uint32_t>(file["dataspace"].integer()),
                        .sha256 = file["data_sha256"].text(),
                        .dir = file["dir"].text(),
                        .slot = static_cast<std::uint32_t>(file["slot"].integer()),
                        .first_group = static_cast<std::uint32_t>(file["first_group"].integer()),
                        .group_runs = {}};
        // Each run is a pair in the manifest, first group and then count, the same form that
        // runs_of makes.
        for (const json_value& run : file["group_runs"].array())
            m.group_runs.emplace_back(static_cast<std::uint32_t>(run.array()[0].integer()),
                                      static_cast<std::uint32_t>(run.array()[1].integer()));
        f.files.push_back(std::move(m));
    }
    return f;
}

} // namespace

// A std::map does not move its elements, so a reference stays good when another fixture is loaded
// later. The image is shared by the whole test program, so a test that damages it must work on a
// copy.
const win_fixture& load_win_fixture(const std::string& name)
{
    static std::map<std::string, win_fixture> loaded;
    auto found = loaded.find(name);
    if (found == loaded.end()) found = loaded.emplace(name, load(name)).first;
    return found->second;
}

std::unique_ptr<q::memory_sectors> formatted_container(std::uint64_t sectors, const std::string& medium)
{
    const std::optional<q::container_layout> layout = q::layout_for(sectors);
    if (!layout) throw std::runtime_error("no layout for " + std::to_string(sectors) + " sectors");
    // Held whole up to 32 MiB, so that a test can change its bytes; sparse past that.
    std::vector<std::uint8_t> image(layout->sectors() <= 65536 ? layout->sectors() * 512 : 0, 0);
    auto device = std::make_unique<q::memory_sectors>(std::move(image), layout->sectors());
    const std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(medium.data()), medium.size());
    // The fixed number becomes the header's update count, which the format test expects back.
    q::apply(q::format_container(*layout, name, 0x12340000), *device);
    return device;
}

// What a test checks next is thus read from the sectors written, not from the container that the
// plan was made from.
q::container apply_and_reopen(const q::write_plan& plan, q::memory_sectors& device)
{
    q::apply(plan, device);
    return q::open_container(device);
}

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::string name_of(const q::container& c, q::entry_ref at) { return text_of(q::stored_name(q::entry_bytes(c, at))); }

// The dataspace is the first four bytes of the type information, big-endian, taken whatever the
// file's type.
std::map<std::string, read_file_result> read_every_file(const q::container& c)
{
    std::map<std::string, read_file_result> files;
    for (const q::tree_entry& t : q::tree(c)) {
        const auto e = q::entry_bytes(c, t.at);
        if (dskport::entry_type(e) == dskport::format::type_directory) continue;
        const dskport::ql_file_info info = dskport::entry_info(e);
        files[name_of(c, t.at)] = {
            .data = q::file_data(c, e), .type = info.type, .dataspace = dskport::get_be32(info.type_info)};
    }
    return files;
}

// A failed comparison shows a file's size and hash, not all its bytes.
void PrintTo(const read_file_result& r, std::ostream* os)
{
    *os << r.data.size() << " bytes (sha256 " << sha256_hex(r.data) << "), type " << r.type << ", dataspace "
        << r.dataspace;
}

std::string findings_of(const q::container& c)
{
    std::string text;
    for (const q::finding& f : q::check_container(c).findings) text += q::describe(c, f) + "\n";
    return text;
}

// The names stand in the order of the chains, as keep_lost_chains is given both lists side by
// side.
std::vector<std::string> lost_names(const q::check_result& found)
{
    std::vector<std::string> names;
    for (const auto& lost : found.lost_chains) names.push_back("lost_" + std::to_string(lost.front()));
    return names;
}

// Keeps the chain's order: 5, 6, 57 gives (5, 2) and (57, 1), while 14, 17, 15 gives three runs,
// since a run grows only by the group right after its end.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint16_t>& groups)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    for (const std::uint16_t g : groups) {
        if (!runs.empty() && runs.back().first + runs.back().second == g)
            ++runs.back().second;
        else
            runs.emplace_back(g, 1);
    }
    return runs;
}

std::filesystem::path qlemu_dir()
{
    // A variable set to nothing counts as not set.
    if (const char* dir = std::getenv("DSKPORT_QLEMU"); dir != nullptr && *dir != '\0') return dir;
    return fixtures_dir().parent_path().parent_path().parent_path() / "shared" / "qlemu";
}

std::string why_smsqe_is_not_available()
{
    if (!std::filesystem::exists(qlemu_dir() / "readwin.sh"))
        return (qlemu_dir() / "readwin.sh").string() + " is not there (no shared/ beside the repository)";
    // The shell's status is 0 only when both programs are found.
    if (std::system("command -v java >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") != 0)
        return "the QL emulator needs java and Xvfb (openjdk-17-jre, xvfb)";
    return {};
}

} // namespace qltest
