// Whole operations on a 720K disk held in a memory_drive: the time each takes,
// and its sector transfers (the drive's counters) against the least that the
// operation needs. The disks are made by the test kit's own image builder.
//
// The least, in sectors, with d directory blocks of 3 sectors:
//   opening      reads  2 (probe at cylinder 10, header) + 3 (map block) + 3d
//   extraction   reads  the opening's + 3 per block that holds bytes of the file
//   import       reads  the opening's; writes 3 per data block + 3 (map) + 3d
//   removal      reads  the opening's; writes 3 (map) + 3d

#include "cli/exit_codes.hpp"
#include "cli/run.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/layouts.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t sectors_per_block = 3;
constexpr std::size_t block_bytes = 1536;
constexpr std::size_t header_bytes = 64;
constexpr std::size_t large_file_bytes = 716800; // 700 KB of data
constexpr std::size_t small_file_bytes = 100;

// Takes bytes and drops them, as /dev/null does.
class null_buffer final : public std::streambuf {
protected:
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

struct disk {
    bytes image;
    std::uint64_t dir_blocks;
};

disk make_disk(const std::vector<std::size_t>& data_sizes)
{
    qltest::ql_image img;
    for (std::size_t i = 0; i < data_sizes.size(); ++i)
        img.add_file("file_" + std::to_string(i + 1), qltest::xorshift_bytes(qltest::qlos_seed, data_sizes[i]));
    return disk{img.bytes(), img.blocks_of(0).size()};
}

// One file of `data` bytes on an empty disk.
const disk& disk_with_file(std::size_t data)
{
    static std::map<std::size_t, disk> made;
    auto it = made.find(data);
    if (it == made.end()) it = made.emplace(data, make_disk({data})).first;
    return it->second;
}

// As many small files as the disk holds: each takes one block, and every 24
// files one more directory block. 458 files and 20 directory blocks fill the
// 478 blocks that a fresh 720K disk has free.
const disk& full_directory()
{
    static const disk d = make_disk(std::vector<std::size_t>(458, small_file_bytes));
    return d;
}

const disk& empty_disk()
{
    static const disk d = make_disk({});
    return d;
}

// The host files that the import reads, one per size, removed at exit.
class host_files {
public:
    const std::string& of(std::size_t size)
    {
        auto it = paths_.find(size);
        if (it == paths_.end()) {
            const fs::path path = dir_ / std::to_string(size);
            qltest::write_file(path, qltest::xorshift_bytes(qltest::qlos_hd_seed, size));
            it = paths_.emplace(size, path.string()).first;
        }
        return it->second;
    }
    ~host_files() { fs::remove_all(dir_); }

private:
    fs::path dir_ = fs::temp_directory_path() / ("dskport-bench-" + std::to_string(::getpid()));
    bool made_ = fs::create_directories(dir_);
    std::map<std::size_t, std::string> paths_;
};

host_files& hosts()
{
    static host_files h;
    return h;
}

std::uint64_t opening_reads(std::uint64_t dir_blocks) { return 2 + sectors_per_block * (1 + dir_blocks); }

// Runs the options on the drive with output thrown away; a fatal condition
// stops the benchmark with its message.
bool run(benchmark::State& state, const dskport::run_options& opts, dskport::drive& unit)
{
    null_buffer drop;
    std::ostream out(&drop);
    std::ostringstream err;
    const dskport::console con{.out = out, .err = err};
    try {
        dskport::execute(opts, unit, con);
    } catch (const dskport::failure& f) {
        state.SkipWithError(
            ("run ended with code " + std::to_string(dskport::dskport_exit_code(f.kind)) + ": " + err.str() + f.message)
                .c_str());
        return false;
    }
    if (!err.str().empty()) {
        state.SkipWithError(err.str().c_str());
        return false;
    }
    return true;
}

// Times the run on a fresh copy of the disk in every iteration; the drive of
// the last run stays in `unit` for its transfer counts. False when a run failed.
bool time_runs(benchmark::State& state, const dskport::run_options& opts, const disk& d,
               std::optional<dskport::memory_drive>& unit)
{
    for (auto _ : state) {
        state.PauseTiming();
        unit.emplace(d.image, dskport::layout_of_tracks(*dskport::geometry_for_size(d.image.size())));
        state.ResumeTiming();
        if (!run(state, opts, *unit)) return false;
    }
    return true;
}

void report(benchmark::State& state, const dskport::memory_drive& unit, std::uint64_t least_reads,
            std::uint64_t least_writes)
{
    state.counters["reads"] = static_cast<double>(unit.reads());
    state.counters["least_reads"] = static_cast<double>(least_reads);
    state.counters["writes"] = static_cast<double>(unit.writes());
    state.counters["least_writes"] = static_cast<double>(least_writes);
}

// Opening and the map scan with its listing (-m), on the disk with one large
// file (argument 0) and on the full directory (argument 1).
void open_and_map_scan(benchmark::State& state)
{
    const disk& d = state.range(0) == 0 ? disk_with_file(large_file_bytes) : full_directory();
    dskport::run_options opts;
    opts.show_map = true;
    std::optional<dskport::memory_drive> unit;
    if (!time_runs(state, opts, d, unit)) return;
    report(state, *unit, opening_reads(d.dir_blocks), 0);
}
BENCHMARK(open_and_map_scan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void long_listing_full_directory(benchmark::State& state)
{
    const disk& d = full_directory();
    dskport::run_options opts;
    opts.list_dir = true;
    std::optional<dskport::memory_drive> unit;
    if (!time_runs(state, opts, d, unit)) return;
    report(state, *unit, opening_reads(d.dir_blocks), 0);
}
BENCHMARK(long_listing_full_directory)->Unit(benchmark::kMicrosecond);

// Extraction of a file of 1/8, 1/4, 1/2 and all of 700 KB; the argument is the
// data size in KB, the complexity is reported per block.
void extraction(benchmark::State& state)
{
    const auto data = static_cast<std::size_t>(state.range(0)) * 1024;
    const disk& d = disk_with_file(data);
    const std::uint64_t blocks = (data + header_bytes + block_bytes - 1) / block_bytes;
    dskport::run_options opts;
    opts.extract_number = 1;
    std::optional<dskport::memory_drive> unit;
    if (!time_runs(state, opts, d, unit)) return;
    report(state, *unit, opening_reads(d.dir_blocks) + sectors_per_block * blocks, 0);
    state.SetComplexityN(static_cast<std::int64_t>(blocks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data));
}
BENCHMARK(extraction)->Arg(87)->Arg(175)->Arg(350)->Arg(700)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// The blocks an import takes for a file of length L (data + 64): one more than
// L / 1536 rounded up when L mod 1536 is 0 or at least 1024.
std::uint64_t import_blocks(std::size_t data)
{
    const std::size_t length = data + header_bytes;
    return ((length >> 9) + 1) / 3 + 1;
}

// Import of a host file of 1/8, 1/4, 1/2 and all of 700 KB onto an empty disk.
void import(benchmark::State& state)
{
    const auto data = static_cast<std::size_t>(state.range(0)) * 1024;
    const disk& d = empty_disk();
    dskport::run_options opts;
    opts.import = true;
    opts.import_name = hosts().of(data);
    const std::uint64_t blocks = import_blocks(data);
    std::optional<dskport::memory_drive> unit;
    if (!time_runs(state, opts, d, unit)) return;
    report(state, *unit, opening_reads(d.dir_blocks),
           sectors_per_block * blocks + sectors_per_block * (1 + d.dir_blocks));
    state.SetComplexityN(static_cast<std::int64_t>(blocks));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data));
}
BENCHMARK(import)->Arg(87)->Arg(175)->Arg(350)->Arg(700)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// Removal of the 700 KB file.
void removal(benchmark::State& state)
{
    const disk& d = disk_with_file(large_file_bytes);
    dskport::run_options opts;
    opts.remove_number = 1;
    std::optional<dskport::memory_drive> unit;
    if (!time_runs(state, opts, d, unit)) return;
    report(state, *unit, opening_reads(d.dir_blocks), sectors_per_block * (1 + d.dir_blocks));
}
BENCHMARK(removal)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
