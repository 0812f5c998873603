#pragma once
// The QXL.WIN containers that SMSQ/E wrote (tests/fixtures/qxlwin) with their
// manifests, containers made in memory by the model's own formatter, and the
// helpers that the container tests share: a plan applied, the container
// opened again, every file read.

#include "fixtures/json.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/sectors.hpp"
#include "qxlwin/write.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qltest {

struct manifest_file {
    std::string name;
    std::uint32_t length = 0; // of the data
    int type = 0;
    std::uint32_t dataspace = 0;
    std::string sha256;
    std::string dir;
    std::uint32_t slot = 0;
    std::uint32_t first_group = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> group_runs; // first group, groups
};

struct win_fixture {
    std::string name; // "small" or "tree"
    std::vector<std::uint8_t> image;
    json_value manifest;
    std::vector<manifest_file> files;
};

// Throws when the fixture is missing (the packed one is unpacked at configure time).
const win_fixture& load_win_fixture(const std::string& name);

// A container made by the model's formatter, in memory: `sectors` long, cut
// to whole groups; its image holds it whole up to 32 MiB.
std::unique_ptr<dskport::qxlwin::memory_sectors> formatted_container(std::uint64_t sectors,
                                                                     const std::string& medium = "TEST");

// Applies the plan and opens the container again.
dskport::qxlwin::container apply_and_reopen(const dskport::qxlwin::write_plan& plan,
                                            dskport::qxlwin::memory_sectors& device);

std::string text_of(std::span<const std::uint8_t> bytes);
// The whole name of a tree entry.
std::string name_of(const dskport::qxlwin::container& c, dskport::qxlwin::entry_ref at);
// Every file of the tree (not the directories), by whole name: its data, type and dataspace.
struct read_file_result {
    std::vector<std::uint8_t> data;
    int type = 0;
    std::uint32_t dataspace = 0;
    bool operator==(const read_file_result&) const = default;
};
void PrintTo(const read_file_result& r, std::ostream* os);
std::map<std::string, read_file_result> read_every_file(const dskport::qxlwin::container& c);
// The descriptions of every finding of the check, one a line.
std::string findings_of(const dskport::qxlwin::container& c);

// lost_G for each lost chain, G its first group.
std::vector<std::string> lost_names(const dskport::qxlwin::check_result& found);

// The chain's groups as runs of consecutive groups.
std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_of(const std::vector<std::uint16_t>& groups);

// SMSQ/E in an emulator, which reads back a container (readwin.sh): shared/qlemu
// beside the repository, or the folder that DSKPORT_QLEMU names; and why it
// cannot run here, empty when it can.
std::filesystem::path qlemu_dir();
std::string why_smsqe_is_not_available();

} // namespace qltest
