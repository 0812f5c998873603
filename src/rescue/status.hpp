#pragma once
// What dskport-rescue shows of its work on standard error while it reads: on
// a terminal a status of a few lines, drawn again in place as it goes; in a
// file a line for each pass once the pass is done; and, for a run that found
// nothing left to try, a line that says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace dskport {

// How a rescue shows its work, by what its standard error is.
enum class work_shown {
    counts_only, // a pipe, a device such as /dev/null: only what the end says
    status,      // a terminal
    pass_lines,  // a file
};

// The kind of read in hand: the phase of the mapfile's status line ('?'
// whole tracks, '*' the sectors of failed reads one by one, '-' a retry of
// the bad sectors, '+' finished), and for a retry, which of how many.
struct rescue_pass {
    char phase = '?';
    int retry = 0;
    unsigned retries = 0;
    bool operator==(const rescue_pass&) const = default;
};

// "whole tracks", "sectors one by one", "retry 2 of 3", "finished".
std::string pass_name(const rescue_pass& pass);

// What the status shows, as the rescue counts it.
struct rescue_figures {
    rescue_pass pass;
    std::string what;              // being read: a file's whole name, say; none at the end
    std::uint64_t rescued;         // bytes read
    std::uint64_t to_rescue;       // those and the bytes that it sets out to read still (so far as it knows)
    std::size_t bad_sectors;       // that failed alone
    std::size_t bad_areas;         // runs of them, one after another on the disk
    std::size_t failed_with_track; // that failed with their track and are still to be read alone
    std::uint64_t position;        // the byte where the read in hand begins
    int sectors_per_track;         // of the disk, to name the position's track
    std::uint64_t read_bytes;      // read in this run, for the rate
    std::chrono::milliseconds elapsed;
    std::optional<std::chrono::milliseconds> remaining; // none while it cannot be told
};

// The status, five lines without a line end after the last.
std::string status_text(const rescue_figures& f);

// What one pass did, for its line in a file.
struct pass_figures {
    rescue_pass pass;
    std::uint64_t reads = 0; // commands given to the disk
    std::size_t read = 0;    // sectors that came back
    std::size_t failed = 0;  // sectors whose read failed
    std::chrono::milliseconds time{0};
};

// "dskport-rescue: whole tracks: 27 reads, 450 sectors read, 0 failed, in 0.1 s\n"
std::string pass_line(const pass_figures& f);

// What a run that read nothing found: the sectors it set out to read that are
// still bad, the fewest times that any of them was tried and whether each was
// tried as often, the RETRIES that would try them again (none past the most
// that -r takes), and whether sectors that hold nothing were left alone (no
// -a).
struct nothing_left {
    std::size_t bad = 0;
    std::uint64_t fewest_tries = 0;
    bool as_often_each = true;
    std::optional<unsigned> retries_to_try_again;
    bool unused_left = false;
};

// "dskport-rescue: nothing left to try: every sector was read or tried 5
// times; -r 4 or more tries again\n", with what is true of the run.
std::string nothing_left_line(const nothing_left& n);

// The parts of the status, apart for their tests: a time as H:MM:SS, a rate
// in B/s, kB/s or MB/s, a pass's time in tenths of a second.
std::string clock_text(std::chrono::milliseconds t);
std::string rate_text(std::uint64_t bytes, std::chrono::milliseconds t);
std::string seconds_text(std::chrono::milliseconds t);

} // namespace dskport
