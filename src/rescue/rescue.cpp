#include "rescue/rescue.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "drive/masked_drive.hpp"
#include "drive/memory_drive.hpp"
#include "drive/unread_fill.hpp"
#include "fileops/damage_picture.hpp"
#include "fileops/mapfile.hpp"
#include "fileops/whole_file.hpp"
#include "floppy/block_io.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/tree.hpp"
#include "report/damage.hpp"
#include "version.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace dskport {
namespace {

constexpr const char* program = "dskport-rescue";

// The source stopped answering as a disk: the disk was taken out, or the
// drive is gone.
struct medium_gone {};
// The user asked the run to stop.
struct stop_requested {};

// The most sectors that one read of the first pass takes.
constexpr std::size_t most_sectors_a_read = 18;

bool failed_in_run(block_status s) { return s == block_status::non_trimmed || s == block_status::non_scraped; }

// What opening the image as far as it is read gave: the volume, its tree
// loaded going on past unreadable directory blocks, or why there is none.
// What the rescue knows of the disk: the volume as far as it was read (null
// when it could not be opened).
using knowledge = read_volume;

// One sector in the order of the reads, and what it belongs to (an index of
// the plan's labels).
struct planned_sector {
    std::size_t sector;
    std::size_t label;
};

struct plan {
    std::vector<planned_sector> order;
    std::vector<std::string> labels;
};

using clock_time = std::chrono::steady_clock::time_point;
using clock_duration = std::chrono::steady_clock::duration;

class rescuer {
public:
    rescuer(const rescue_options& opts, rescue_target& target, const console& con)
        : opts_(opts), target_(target), con_(con), geometry_(target.geometry),
          copy_(std::vector<std::uint8_t>(target.geometry.bytes(), 0), layout_of_tracks(target.geometry)),
          progress_(con, program, target.geometry.sectors()),
          track_(2 * static_cast<std::size_t>(target.geometry.sectors_per_track) * sector_bytes)
    {}

    int run()
    {
        started_ = target_.now();
        const bool going_on = load();
        // The mapfile made, or written again, before the disk is read: one
        // that cannot be written stops the rescue before it reads. Written
        // again, it is pushed to its medium as a new one is, lest a crash
        // leave a mapfile that says less than the one it replaced.
        save(going_on ? mapfile_store::durability::flushed : mapfile_store::durability::as_it_was);
        try {
            rescue_all();
        } catch (const stop_requested&) {
            save();
            show_end();
            print(con_.err, "%s: stopped; the mapfile is saved: run the same command again to go on\n", program);
            draw_picture();
            return rescue_incomplete;
        } catch (const medium_gone&) {
            save();
            show_end();
            fail(failure_kind::drive_unusable,
                 "%s: %s: the disk is no longer in the drive; the mapfile is saved: run the same command again to "
                 "go on\n",
                 program, opts_.source.c_str());
        } catch (const failure&) {
            save();
            show_end();
            throw;
        }
        phase_ = '+';
        pass_ = std::max(1, retries_done_);
        save();
        show_end();
        const int code = report();
        draw_picture();
        return code;
    }

private:
    std::size_t sectors() const { return state_.size(); }

    // The mapfile that there is, and the image's sectors that it says were
    // read; whether there was one that said anything (an empty one is a
    // rescue not yet begun).
    bool load()
    {
        const disk_mapfile read = earlier_mapfile(opts_, target_.map, geometry_, target_.image_bytes_before);
        const mapfile& map = *read.map;
        state_ = read.sectors;
        alone_.assign(geometry_.sectors(), 0);
        wanted_.assign(geometry_.sectors(), false);
        // A mapfile that does not count the reads alone (ddrescue's) is taken
        // to have retried each bad sector as often as its pass says: never
        // more reads than the count allows, at worst fewer.
        const std::uint32_t assumed =
            1u + (map.current_status == '-' ? static_cast<std::uint32_t>(map.current_pass) : 0u);
        for (std::size_t s = 0; s < sectors(); ++s)
            if (state_[s] == block_status::bad_sector) alone_[s] = assumed;
        for (const reads_alone& c : map.counts) {
            const std::uint64_t s = c.pos / sector_bytes;
            if (s < sectors() && state_[s] == block_status::bad_sector) alone_[s] = std::max(c.reads, 1u);
        }
        load_read_sectors();
        return read.begun;
    }

    void load_read_sectors()
    {
        std::array<std::uint8_t, sector_bytes> sector{};
        for (std::size_t s = 0; s < sectors(); ++s) {
            if (state_[s] != block_status::finished) continue;
            if (target_.image.read_sector(s, sector) != status_ok)
                fail(failure_kind::drive_unusable, "%s: cannot read %s\n", program, opts_.image.c_str());
            // Greaseweazle's fill where a copy of an image that holds it said
            // read: the sector was never read from the disk, and is read now.
            if (holds_unread_fill(sector)) {
                state_[s] = block_status::non_tried;
                continue;
            }
            copy_.write_sector(s, sector);
        }
    }

    // The image's data on its medium first, then the mapfile that says it is there.
    void save(mapfile_store::durability how = mapfile_store::durability::flushed)
    {
        write_image([&] { return target_.image.flush(); });
        mapfile map{.current_pos = pos_,
                    .current_status = phase_,
                    .current_pass = pass_,
                    .blocks = blocks_of_sectors(state_),
                    .counts = {}};
        for (std::size_t s = 0; s < sectors(); ++s)
            if (state_[s] == block_status::bad_sector && alone_[s] > 0)
                map.counts.push_back({std::uint64_t{s} * sector_bytes, alone_[s]});
        target_.map.save(mapfile_text(map, heading()), how);
        last_save_ = target_.now();
    }

    // A write to the image, or its flush: one that fails ends the rescue with
    // "cannot write IMAGE: REASON", the reason that the host's call left in
    // errno (a drive that makes none, as a test's, leaves it 0: the message
    // then ends at the name).
    template <typename Write>
    void write_image(const Write& write) const
    {
        errno = 0;
        if (write() == status_ok) return;
        const int error = errno;
        if (error == 0) fail(failure_kind::drive_unusable, "%s: cannot write %s\n", program, opts_.image.c_str());
        fail(failure_kind::drive_unusable, "%s: cannot write %s: %s\n", program, opts_.image.c_str(),
             std::strerror(error));
    }

    std::vector<std::string> heading() const
    {
        std::string line = std::string(program);
        if (opts_.retries != 3) line += " -r " + std::to_string(opts_.retries);
        if (opts_.all) line += " -a";
        if (!opts_.picture.empty()) line += " --picture " + opts_.picture;
        line += " " + opts_.source + " " + opts_.image + " " + opts_.mapfile;
        std::vector<std::string> lines{std::string(rescue_mapfile_heading) + " version " + version_text,
                                       "Command line: " + line};
        if (target_.time_of_day) {
            if (start_time_.empty()) start_time_ = target_.time_of_day();
            lines.push_back("Start time:   " + start_time_);
            lines.push_back("Current time: " + target_.time_of_day());
        }
        lines.push_back(phase_text());
        return lines;
    }

    std::string phase_text() const
    {
        switch (phase_) {
        case '?': return "Reading whole tracks";
        case '*': return "Reading the sectors of failed reads one by one";
        case '-': return "Retrying bad sectors, pass " + std::to_string(pass_);
        default: return "Finished";
        }
    }

    // Rounds of the three passes until one reads nothing: a bad sector read
    // at last may be a directory's, which names more files to read.
    void rescue_all()
    {
        for (;;) {
            const std::uint64_t before = reads_;
            known_ = examine();
            const plan p = plan_reads(known_);
            planned_ = true;
            copy_pass(p);
            alone_pass(p);
            retry_passes(p);
            if (reads_ == before) return;
        }
    }

    knowledge open_view()
    {
        return open_as_read(
            copy_, geometry_, [this](std::size_t s) { return state_[s] == block_status::finished; }, quiet_);
    }

    // The header, the map and the directories: opened again and again on what
    // is read, each time reading what the opening asked for and could not
    // have, until it asks for nothing more that can be read. The sectors of a
    // failed track are read alone at once here, as the next steps depend on
    // them; a bad sector of the header or the map is retried at once too,
    // since without them no file can be told from another.
    knowledge examine()
    {
        for (;;) {
            knowledge k = open_view();
            std::vector<std::size_t> pending;
            for (const masked_drive::refusal& r : k.view->refused()) {
                // The opening's first read, far from the header, only lets a drive see a changed disk.
                if (r.read == 0 && geometry_.index_of(change_probe_sector) == r.sector) continue;
                if (std::find(pending.begin(), pending.end(), r.sector) == pending.end()) pending.push_back(r.sector);
            }
            label_ = k.vol ? "the directories" : "the header and the map";
            for (const std::size_t s : pending) {
                if (!wanted_[s]) structure_.push_back(s);
                wanted_[s] = true;
            }
            if (!step_of_examining(pending, !k.vol)) return k;
        }
    }

    // Reads what `pending` needs most; false when nothing is left to read.
    bool step_of_examining(const std::vector<std::size_t>& pending, bool header_or_map)
    {
        const std::uint64_t before = reads_;
        phase_ = '?';
        pass_ = 1;
        for (const std::size_t s : pending)
            if (state_[s] == block_status::non_tried) read_track_of(s, header_or_map);
        if (reads_ != before) return true;
        phase_ = '*';
        for (const std::size_t s : pending)
            if (failed_in_run(state_[s])) read_alone(s);
        if (reads_ != before || !header_or_map) return reads_ != before;
        for (const std::size_t s : pending) {
            if (state_[s] != block_status::bad_sector || alone_[s] >= 1 + opts_.retries) continue;
            phase_ = '-';
            pass_ = static_cast<int>(alone_[s]);
            read_alone(s);
        }
        return reads_ != before;
    }

    // Every sector to read, in the order that saves the most.
    plan plan_reads(const knowledge& k)
    {
        plan p;
        std::vector<bool> taken(sectors(), false);
        auto take = [&](std::size_t s) {
            if (s >= sectors() || taken[s]) return;
            taken[s] = true;
            wanted_[s] = true;
            p.order.push_back({s, p.labels.size() - 1});
        };
        p.labels.emplace_back("the header, the map and the directories");
        for (const std::size_t s : structure_) take(s);
        if (!k.vol) {
            p.labels.emplace_back("every sector");
            for (std::size_t s = 0; s < sectors(); ++s) take(s);
            return p;
        }
        const volume& vol = *k.vol;
        auto take_block = [&](std::uint16_t block) {
            for (int i = 0; i < vol.geometry.sectors_per_block; ++i)
                if (const auto where = sector_of(vol, block, i))
                    if (const auto s = geometry_.index_of(*where)) take(*s);
        };
        // The rest of their blocks: the opening stops at the first sector of
        // a block that it cannot read, and asks for no more of that block.
        take(0);
        for (const std::uint16_t n : {format::FN_MAP, format::FN_DIRECTORY})
            for (const file_block& d : vol.index().blocks_of(n)) take_block(d.block);
        for (const directory_file& sub : vol.tree.subdirs)
            for (const file_block& d : vol.index().blocks_of(sub.number)) take_block(d.block);
        for (const tree_entry& e : vol.tree.entries) {
            if (entry_type(entry_of(vol.tree, e)) == format::type_directory) continue;
            p.labels.push_back(as_string(name_of(vol.tree, e)));
            for (const file_block& d : vol.index().blocks_of(e.number)) take_block(d.block);
        }
        p.labels.emplace_back("blocks of no known file");
        const std::size_t blocks = std::min<std::size_t>(total_blocks(vol.map), vol.index().blocks());
        for (std::size_t b = 0; b < blocks; ++b)
            if (holds_something(vol.index().owner(static_cast<std::uint16_t>(b))))
                take_block(static_cast<std::uint16_t>(b));
        if (opts_.all) {
            p.labels.emplace_back("unused space");
            for (std::size_t s = 0; s < sectors(); ++s) take(s);
        }
        return p;
    }

    void copy_pass(const plan& p)
    {
        phase_ = '?';
        pass_ = 1;
        for (const planned_sector& ps : p.order) {
            if (state_[ps.sector] != block_status::non_tried) continue;
            label_ = p.labels[ps.label];
            read_track_of(ps.sector);
        }
    }

    void alone_pass(const plan& p)
    {
        phase_ = '*';
        pass_ = 1;
        for (const planned_sector& ps : p.order) {
            if (!failed_in_run(state_[ps.sector])) continue;
            label_ = p.labels[ps.label];
            read_alone(ps.sector);
        }
    }

    void retry_passes(const plan& p)
    {
        for (unsigned r = 1; r <= opts_.retries; ++r) {
            phase_ = '-';
            pass_ = static_cast<int>(r);
            for (const planned_sector& ps : p.order) {
                if (state_[ps.sector] != block_status::bad_sector || alone_[ps.sector] >= 1 + r) continue;
                label_ = p.labels[ps.label];
                read_alone(ps.sector);
            }
        }
    }

    // The sectors of s's track that were never tried, a run of them at a time:
    // on a whole track that is one read. On a disk of short tracks (9 sectors
    // a 720K disk's), the cylinder's other track goes in the same command when
    // it holds something to read too, or when nothing is known yet of what it
    // holds (`unknown`: before the map is read; the root directory lies next
    // to it): 18 sectors, two turns of the disk, as ddrescue -c18 reads it,
    // and half the commands, each of which costs a USB drive (or the host) as
    // much as a turn.
    void read_track_of(std::size_t s, bool unknown = false)
    {
        const auto per_track = static_cast<std::size_t>(geometry_.sectors_per_track);
        std::size_t first = s - s % per_track;
        std::size_t end = first + per_track;
        if (2 * per_track <= most_sectors_a_read) {
            const std::size_t cylinder = s - s % (2 * per_track);
            const std::size_t other = first == cylinder ? cylinder + per_track : cylinder;
            bool wanted_there = unknown;
            for (std::size_t k = other; k < other + per_track; ++k)
                wanted_there = wanted_there || (wanted_[k] && state_[k] == block_status::non_tried);
            if (wanted_there) {
                first = cylinder;
                end = cylinder + 2 * per_track;
            }
        }
        std::size_t k = first;
        while (k < end) {
            if (state_[k] != block_status::non_tried) {
                ++k;
                continue;
            }
            std::size_t run_end = k;
            while (run_end < end && state_[run_end] == block_status::non_tried) ++run_end;
            read_sectors(k, run_end - k, false);
            k = run_end;
        }
    }

    // A read of one sector is counted, and the count saved, before it is
    // made, and what it gave is saved at once: reads alone are few and slow
    // (a turn of the disk each, a bad one often many), and a stop at any
    // moment, a power cut too, then never has a sector read alone more than
    // 1 + RETRIES times in all.
    void read_alone(std::size_t s)
    {
        // Shown as it was before it is counted and marked.
        before_read(s);
        const block_status was = state_[s];
        ++alone_[s];
        state_[s] = block_status::bad_sector;
        save();
        try {
            read_sectors(s, 1, true);
        } catch (const medium_gone&) {
            // Not read after all: the disk was gone.
            --alone_[s];
            state_[s] = was;
            throw;
        }
        retries_done_ = std::max(retries_done_, static_cast<int>(alone_[s]) - 1);
    }

    // Where the next read begins, and what shows of it.
    void before_read(std::size_t first)
    {
        pos_ = std::uint64_t{first} * sector_bytes;
        begin_pass();
        show_status();
    }

    void read_sectors(std::size_t first, std::size_t count, bool alone)
    {
        if (!alone) before_read(first);
        const auto bytes = count * sector_bytes;
        const auto started = target_.now();
        const std::uint8_t status =
            target_.source.read_run(first, static_cast<std::uint32_t>(count), std::span(track_).first(bytes));
        const auto took = target_.now() - started;
        ++reads_;
        if (status == status_not_ready || status == status_disk_changed) throw medium_gone{};
        note_read(count, alone, status == status_ok, took);
        if (status == status_ok) keep_sectors(first, count);
        for (std::size_t i = 0; i < count && status != status_ok; ++i)
            state_[first + i] = alone ? block_status::bad_sector : block_status::non_trimmed;
        // A read that failed, and a read alone that came back, are saved at
        // once, as its count was (a read alone that failed changed nothing
        // since): the rest wait for the next save, which comes soon enough.
        const bool settled_now = alone ? status == status_ok : status != status_ok;
        if (settled_now) save();
        if (target_.stop_asked && target_.stop_asked()) throw stop_requested{};
        if (target_.now() - last_save_ >= save_interval) save();
    }

    // The sectors just read, in track_, written to the image in one command
    // and only then counted as read.
    void keep_sectors(std::size_t first, std::size_t count)
    {
        const auto bytes = std::span<const std::uint8_t>(track_).first(count * sector_bytes);
        write_image([&] { return target_.image.write_run(first, static_cast<std::uint32_t>(count), bytes); });
        copy_.write_run(first, static_cast<std::uint32_t>(count), bytes);
        for (std::size_t s = first; s < first + count; ++s) state_[s] = block_status::finished;
    }

    struct counts {
        std::size_t read = 0;
        std::size_t unreadable = 0; // wanted, not read
        std::size_t left = 0;       // wanted, still to be read
        std::size_t unused = 0;     // not wanted, not read
    };

    counts count_sectors() const
    {
        counts c;
        for (std::size_t s = 0; s < sectors(); ++s) {
            if (state_[s] == block_status::finished) {
                ++c.read;
            } else if (!wanted_[s]) {
                ++c.unused;
            } else if (state_[s] == block_status::non_tried || failed_in_run(state_[s]) ||
                       alone_[s] < 1 + opts_.retries) {
                ++c.left;
            } else {
                ++c.unreadable;
            }
        }
        return c;
    }

    rescue_pass pass_in_hand() const
    {
        return {.phase = phase_, .retry = phase_ == '-' ? pass_ : 0, .retries = opts_.retries};
    }

    // A read of another kind than the one before ends that one's pass.
    void begin_pass()
    {
        const rescue_pass reading = pass_in_hand();
        if (pass_started_ && pass_done_.pass == reading) return;
        end_pass();
        pass_done_ = {.pass = reading};
        pass_started_ = target_.now();
    }

    // In a file, the line of the pass that ends.
    void end_pass()
    {
        if (!pass_started_) return;
        if (target_.shown == work_shown::pass_lines && pass_done_.reads > 0) {
            pass_done_.time = std::chrono::duration_cast<std::chrono::milliseconds>(pass_ended_ - *pass_started_);
            write_bytes(con_.err, pass_line(pass_done_));
        }
        pass_started_.reset();
    }

    // What a read that reached the disk gave and took, for the status and the
    // pass's line.
    void note_read(std::size_t count, bool alone, bool came_back, clock_duration took)
    {
        if (alone) {
            alone_time_ += took;
            ++alone_reads_;
        } else {
            track_time_ += took;
            ++track_reads_;
            track_sectors_ += count;
        }
        if (came_back) read_bytes_ += count * sector_bytes;
        ++pass_done_.reads;
        (came_back ? pass_done_.read : pass_done_.failed) += count;
        pass_ended_ = target_.now();
    }

    // On a terminal, the status, drawn again when it is due.
    void show_status(bool last = false)
    {
        if (target_.shown != work_shown::status) return;
        const clock_time now = target_.now();
        if (!last && last_drawn_ && now - *last_drawn_ < status_interval) return;
        last_drawn_ = now;
        progress_.show(status_text(figures(now)));
    }

    // What shows of the work stays: the status drawn once more as it ends
    // and left standing; in a file, the line of the pass in hand.
    void show_end()
    {
        end_pass();
        if (last_drawn_) show_status(true);
        progress_.leave();
    }

    rescue_figures figures(clock_time now) const
    {
        rescue_figures f{.pass = pass_in_hand(),
                         .what = phase_ == '+' ? std::string() : label_,
                         .rescued = 0,
                         .to_rescue = 0,
                         .bad_sectors = 0,
                         .bad_areas = 0,
                         .failed_with_track = 0,
                         .position = pos_,
                         .sectors_per_track = geometry_.sectors_per_track,
                         .read_bytes = read_bytes_,
                         .elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_),
                         .remaining = remaining()};
        bool after_bad = false;
        for (std::size_t s = 0; s < sectors(); ++s) {
            // What it sets out to read (until the reads are planned, the
            // whole disk), and what it read besides: the rest of a track. A
            // sector of a failed track that it does not want stays untried.
            const bool aimed = !planned_ || wanted_[s];
            const bool read = state_[s] == block_status::finished;
            if (aimed || read) f.to_rescue += sector_bytes;
            if (read) f.rescued += sector_bytes;
            const bool bad = aimed && state_[s] == block_status::bad_sector;
            if (aimed && failed_in_run(state_[s])) ++f.failed_with_track;
            if (bad) ++f.bad_sectors;
            if (bad && !after_bad) ++f.bad_areas;
            after_bad = bad;
        }
        return f;
    }

    // The time that the reads still to make would take at the pace of those
    // made: the sectors never tried at that of the whole tracks, a read
    // alone of each sector that failed with its track (most read at once) and
    // each retry still allowed of those that failed alone at that of the
    // reads alone (or, before the first, at that of a track, which takes a
    // turn of the disk as one alone does).
    std::optional<std::chrono::milliseconds> remaining() const
    {
        if (!planned_) return std::nullopt;
        std::int64_t untried = 0;
        std::int64_t alone_left = 0;
        for (std::size_t s = 0; s < sectors(); ++s) {
            if (!wanted_[s]) continue;
            if (state_[s] == block_status::non_tried) {
                ++untried;
            } else if (failed_in_run(state_[s])) {
                ++alone_left;
            } else if (state_[s] == block_status::bad_sector && alone_[s] < 1 + opts_.retries) {
                alone_left += 1 + opts_.retries - alone_[s];
            }
        }
        clock_duration left{0};
        if (untried > 0) {
            if (track_sectors_ == 0) return std::nullopt;
            left += track_time_ * untried / static_cast<std::int64_t>(track_sectors_);
        }
        if (alone_left > 0) {
            if (alone_reads_ > 0)
                left += alone_time_ * alone_left / alone_reads_;
            else if (track_reads_ > 0)
                left += track_time_ * alone_left / track_reads_;
            else
                return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(left);
    }

    // The picture of the disk as the mapfile now says it, when asked for.
    void draw_picture()
    {
        if (opts_.picture.empty()) return;
        const knowledge k = open_view();
        write_whole_file(opts_.picture, damage_picture(geometry_, state_, k), false, program);
    }

    // What was lost, and the exit code that says whether anything was.
    int report()
    {
        const counts c = count_sectors();
        const unreadable_sector unreadable = [this](physical_address where) {
            const auto s = geometry_.index_of(where);
            return !s || state_[*s] != block_status::finished;
        };
        print_disk_damage(con_.out, known_.vol.get(), known_.reason, geometry_, unreadable, opts_.all);
        if (reads_ == 0 && c.left == 0) write_bytes(con_.err, nothing_left_line(nothing_left_of(c)));
        const std::size_t bad = c.unreadable + c.left;
        print(con_.err, "%s: %zu of %zu sectors read, %zu unreadable, %zu unused not read\n", program, c.read,
              sectors(), bad, c.unused);
        return bad == 0 ? rescue_done : rescue_incomplete;
    }

    // A run that read nothing: what it found, for the line that says so.
    nothing_left nothing_left_of(const counts& c) const
    {
        nothing_left n;
        n.bad = c.unreadable;
        n.unused_left = c.unused > 0;
        std::optional<std::uint32_t> fewest;
        std::uint32_t most = 0;
        for (std::size_t s = 0; s < sectors(); ++s) {
            if (!wanted_[s] || state_[s] == block_status::finished) continue;
            fewest = std::min(fewest.value_or(alone_[s]), alone_[s]);
            most = std::max(most, alone_[s]);
        }
        if (!fewest) return n;
        // Read once with its track, then alone; a larger -r reads it alone
        // again once RETRIES reaches the reads alone that it had.
        n.fewest_tries = std::uint64_t{*fewest} + 1;
        n.as_often_each = *fewest == most;
        if (*fewest <= most_retries) n.retries_to_try_again = *fewest;
        return n;
    }

    const rescue_options& opts_;
    rescue_target& target_;
    const console& con_;
    discarding_stream quiet_stream_;
    const console quiet_{.out = quiet_stream_, .err = quiet_stream_};
    image_geometry geometry_;

    std::vector<block_status> state_;
    std::vector<std::uint32_t> alone_; // reads alone of each sector, over every run
    std::vector<bool> wanted_;         // the sectors it set out to read
    std::vector<std::size_t> structure_;
    // The image as far as it is read.
    memory_drive copy_;
    knowledge known_;

    char phase_ = '?';
    int pass_ = 1;
    std::uint64_t pos_ = 0;
    int retries_done_ = 0;
    std::uint64_t reads_ = 0;
    std::chrono::steady_clock::time_point last_save_{};
    mutable std::string start_time_;

    // What the status and the pass lines show: since when this run reads,
    // whether the reads are planned, what the reads took and gave.
    clock_time started_{};
    bool planned_ = false;
    std::optional<clock_time> last_drawn_;
    clock_duration track_time_{0};
    std::int64_t track_reads_ = 0;
    std::size_t track_sectors_ = 0;
    clock_duration alone_time_{0};
    std::int64_t alone_reads_ = 0;
    std::uint64_t read_bytes_ = 0;
    pass_figures pass_done_;
    std::optional<clock_time> pass_started_;
    clock_time pass_ended_{};

    std::string label_;
    progress_line progress_;
    std::vector<std::uint8_t> track_;
};

} // namespace

disk_mapfile earlier_mapfile(const rescue_options& opts, mapfile_store& map, image_geometry geometry,
                             std::uint64_t image_bytes)
{
    const std::optional<std::string> text = map.load();
    disk_mapfile read = read_disk_mapfile(text.value_or(""), geometry.bytes(), opts.mapfile, opts.source);
    if (!read.map) fail(failure_kind::host_path_unusable, "%s: %s\n", program, read.problem.c_str());
    for (std::size_t s = 0; s < read.sectors.size(); ++s)
        if (read.sectors[s] == block_status::finished && (std::uint64_t{s} + 1) * sector_bytes > image_bytes)
            fail(failure_kind::host_path_unusable,
                 "%s: %s says that the sector at byte %s was read, but %s does not hold it\n", program,
                 opts.mapfile.c_str(), std::to_string(std::uint64_t{s} * sector_bytes).c_str(), opts.image.c_str());
    return read;
}

int rescue_disk(const rescue_options& opts, rescue_target& target, const console& con)
{
    return rescuer(opts, target, con).run();
}

} // namespace dskport
