/*
 * Turns the counts of a rescue into the text shown of its work. Each function builds a string from
 * its arguments alone: none prints, reads a clock or keeps state between calls, so they may be
 * called in any order. The status and the line for a finished pass both name the pass through
 * pass_name, and both leave the wording of times and plurals to small helpers. Only the status has
 * to mind the width of a terminal, so only there is text cleaned and cut.
 */
#include "rescue/status.hpp"

#include "console/failure.hpp"
#include "drive/drive.hpp"

#include <algorithm>

namespace dskport {
namespace {

constexpr const char* program = "dskport-rescue";
// The status stays within a terminal of 80 columns: a line that wrapped
// would take two rows, and the next drawing would climb one row too few.
constexpr std::size_t most_columns = 79;

// Only 1 takes the singular, so zero gives "0 reads".
std::string counted(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A name from the disk as the status shows it: a byte that is not printable
// ASCII, which might move the cursor or take other than one column, shows as
// '?'.
std::string printable(std::string text)
{
    // Where char is signed, bytes from 0x80 up are negative and the first test catches them; where
    // it is unsigned, the second does.
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c < 0x20 || c > 0x7E; }, '?');
    return text;
}

// Tenths of a percent, rounded down: 100.0% only when all is read.
std::string percent_text(std::uint64_t part, std::uint64_t whole)
{
    // With nothing to rescue the share is 100.0%, which also avoids a division by zero. 449 of 450
    // gives 997 tenths, shown as 99.7%.
    const std::uint64_t tenths = whole == 0 ? 1000 : part * 1000 / whole;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

} // namespace

std::string pass_name(const rescue_pass& pass)
{
    switch (pass.phase) {
    case '?': return "whole tracks";
    case '*': return "sectors one by one";
    case '-': return "retry " + std::to_string(pass.retry) + " of " + std::to_string(pass.retries);
    default: return "finished";
    }
}

std::string clock_text(std::chrono::milliseconds t)
{
    // A negative time counts as zero, since the cast to unsigned would make it huge. 3725999 ms is
    // cut to 3725 s and shows as 1:02:05; the hours are not wrapped into days.
    const auto seconds = static_cast<unsigned long long>(std::max<std::int64_t>(0, t.count()) / 1000);
    return formatted("%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string rate_text(std::uint64_t bytes, std::chrono::milliseconds t)
{
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.count()));
    // No time elapsed gives 0 B/s instead of a division by zero. Units step by 1000 and digits are
    // cut, not rounded: 12345 shows as 12.3 kB/s, 1234567 as 1.23 MB/s.
    const std::uint64_t per_second = ms == 0 ? 0 : bytes * 1000 / ms;
    if (per_second < 1000) return std::to_string(per_second) + " B/s";
    if (per_second < 1000000)
        return formatted("%llu.%llu kB/s", static_cast<unsigned long long>(per_second / 1000),
                         static_cast<unsigned long long>(per_second / 100 % 10));
    return formatted("%llu.%02llu MB/s", static_cast<unsigned long long>(per_second / 1000000),
                     static_cast<unsigned long long>(per_second / 10000 % 100));
}

std::string seconds_text(std::chrono::milliseconds t)
{
    // Adding 50 rounds to the nearest tenth, unlike the cut in clock_text: 149 ms gives 0.1 s, 150
    // ms gives 0.2 s.
    const auto tenths = static_cast<unsigned long long>((std::max<std::int64_t>(0, t.count()) + 50) / 100);
    return formatted("%llu.%llu s", tenths / 10, tenths % 10);
}

std::string status_text(const rescue_figures& f)
{
    std::string first = std::string(program) + ": " + pass_name(f.pass);
    if (!f.what.empty()) first += ": " + printable(f.what);
    // The cut counts bytes, which equals columns only because printable has already replaced
    // whatever is not plain ASCII.
    if (first.size() > most_columns) first.resize(most_columns);
    const std::uint64_t sector = f.position / sector_bytes;
    // At least 1, as the divisions below need. With 9 per track, sector 30 counted from 0 is
    // cylinder 1 side 1 sector 4: sides alternate track by track, and sectors within a track are
    // named from 1.
    const auto per_track = static_cast<std::uint64_t>(std::max(1, f.sectors_per_track));
    const std::string position = formatted("  position 0x%08llX: ", static_cast<unsigned long long>(f.position)) +
                                 "cylinder " + std::to_string(sector / (2 * per_track)) + " side " +
                                 std::to_string(sector / per_track % 2) + " sector " +
                                 std::to_string(sector % per_track + 1);
    std::string bad = f.bad_sectors == 0
                          ? std::string("none")
                          : std::to_string(f.bad_sectors) + " in " + counted(f.bad_areas, "area", "areas");
    // "more" appears only after a count of bad sectors: "5 in 2 areas; 9 more failed with their
    // track", but "none; 9 failed with their track".
    if (f.failed_with_track > 0)
        bad += "; " + std::to_string(f.failed_with_track) + (f.bad_sectors == 0 ? "" : " more") + " failed with " +
               (f.failed_with_track == 1 ? "its" : "their") + " track";
    return first + "\n  rescued " + std::to_string(f.rescued) + " of " + std::to_string(f.to_rescue) + " bytes (" +
           percent_text(f.rescued, f.to_rescue) + ")\n  bad sectors: " + bad + "\n" + position + "\n  read rate " +
           rate_text(f.read_bytes, f.elapsed) + ", elapsed " + clock_text(f.elapsed) + ", remaining " +
           (f.remaining ? clock_text(*f.remaining) : std::string("unknown"));
}

std::string pass_line(const pass_figures& f)
{
    return std::string(program) + ": " + pass_name(f.pass) + ": " + counted(f.reads, "read", "reads") + ", " +
           counted(f.read, "sector read", "sectors read") + ", " + std::to_string(f.failed) + " failed, in " +
           seconds_text(f.time) + "\n";
}

std::string nothing_left_line(const nothing_left& n)
{
    std::string line =
        std::string(program) + ": nothing left to try: every sector" + (n.unused_left ? " in use" : "") + " was read";
    // With no bad sector the number of tries means nothing, so the line ends here; the hint about
    // -a is given only in this case.
    if (n.bad == 0) return line + (n.unused_left ? "; -a reads the unused ones too\n" : "\n");
    line += " or tried " + counted(n.fewest_tries, "time", "times") + (n.as_often_each ? "" : " or more");
    if (n.retries_to_try_again) line += "; -r " + std::to_string(*n.retries_to_try_again) + " or more tries again";
    return line + "\n";
}

} // namespace dskport
