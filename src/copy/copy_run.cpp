/*
 * Turns the command line's names into endpoints, opens the sources and then the destination, and
 * moves the items across one at a time. Each argument is classified by endpoint_of, and
 * check_sides rejects bad pairs before a drive is opened. A failure of one source or item is
 * reported and counted, and the run goes on; a failure to open or finish the destination ends it.
 * Lost output (output_lost) ends the run wherever it arises, so each handler passes it on instead
 * of reporting it.
 */
#include "copy/copy_run.hpp"

#include "console/failure.hpp"
#include "copy/disk_side.hpp"
#include "copy/folder_side.hpp"
#include "copy/zip_side.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace dskport {
namespace {

namespace fs = std::filesystem;

constexpr const char* program = "dskport-copy";

// The name must be longer than the suffix: "x.ZIP" matches, but ".zip" alone does not. Only the
// argument's letters are lowered, so the suffix itself must stay in lower case.
bool ends_with_zip(std::string_view arg)
{
    constexpr std::string_view suffix = ".zip";
    if (arg.size() <= suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), arg.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool is_slash(char c)
{
#ifdef _WIN32
    // Elsewhere a backslash is an ordinary character in a file name, so it counts as a separator
    // on Windows only.
    if (c == '\\') return true;
#endif
    return c == '/';
}

std::string drive_label(std::uint16_t number) { return number == 0 ? "a:" : "b:"; }

// A failure's message on one line: the oldest messages have blank lines around them.
std::string one_line(std::string_view message)
{
    // A run of line breaks becomes one space, and those at either end vanish: "\nno room\r\non
    // disk\n" gives "no room on disk".
    std::string line;
    for (const char c : message) {
        if (c == '\n' || c == '\r') {
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// A source opened, with what it gives.
struct opened_source {
    // Declared before the source because members are destroyed in reverse order: a disk source is
    // built on a reference to this drive, which must outlive it. Moving the struct keeps the drive
    // at its address, so the reference stays good inside a vector.
    std::unique_ptr<drive> unit;
    std::unique_ptr<copy_source> source;
    bool one_file = false;
};

opened_source open_source(const copy_endpoint& from, const console& con, const copy_drive_opener& open)
{
    opened_source opened;
    switch (from.what) {
    case copy_endpoint::kind::disk: {
        opened.unit = open(from.drive, false);
        auto disk = std::make_unique<disk_source>(*opened.unit, from.drive, from.name, drive_label(from.drive), con);
        // Asked before the move, since copy_source has no one_file().
        opened.one_file = disk->one_file();
        opened.source = std::move(disk);
        break;
    }
    case copy_endpoint::kind::zip: opened.source = std::make_unique<zip_source>(from.name); break;
    case copy_endpoint::kind::folder:
    case copy_endpoint::kind::file: {
        auto folder = std::make_unique<folder_source>(fs::path(from.name), from.trailing_slash);
        opened.one_file = folder->one_file();
        opened.source = std::move(folder);
        break;
    }
    }
    return opened;
}

struct opened_destination {
    // Comes first for the same reason as in opened_source: the destination refers to the drive and
    // must go before it.
    std::unique_ptr<drive> unit;
    std::unique_ptr<copy_destination> destination;
};

opened_destination open_destination(const copy_endpoint& to, const copy_options& opts, bool single_file,
                                    const console& con, const copy_drive_opener& open)
{
    opened_destination opened;
    switch (to.what) {
    case copy_endpoint::kind::disk:
        opened.unit = open(to.drive, true);
        opened.destination =
            std::make_unique<disk_destination>(*opened.unit, to.drive, to.name, single_file, opts.overwrite, con);
        break;
    case copy_endpoint::kind::zip:
        opened.destination = std::make_unique<zip_destination>(to.name, opts.overwrite);
        break;
    case copy_endpoint::kind::folder:
    case copy_endpoint::kind::file:
        // The flag is true only when DEST is neither an existing folder nor ends in a slash, and
        // the whole run copies one file.
        opened.destination = std::make_unique<folder_destination>(
            fs::path(to.name), to.what == copy_endpoint::kind::file && single_file, opts.every_header, opts.overwrite);
        break;
    }
    return opened;
}

[[noreturn]] void usage_problem(const std::string& reason)
{
    fail(failure_kind::usage, "%s: %s\nTry '%s -h' for more information.\n", program, reason.c_str(), program);
}

// Exactly one kind of pairing passes for each source: host to disk, disk to host, or disk to the
// other drive. One bad source rejects the whole command, before anything is opened.
void check_sides(const copy_endpoint& to, const std::vector<copy_endpoint>& from)
{
    for (const copy_endpoint& source : from) {
        if (to.what == copy_endpoint::kind::disk) {
            if (source.what == copy_endpoint::kind::disk && source.drive == to.drive)
                usage_problem("SOURCE and DEST are both on drive " + drive_label(to.drive));
        } else if (source.what != copy_endpoint::kind::disk) {
            usage_problem("SOURCE or DEST must be a QL disk (a: or b:); host to host is not dskport-copy's job");
        }
    }
}

void report(const console& con, const std::string& label, const failure& f)
{
    print(con.err, "%s: %s: %s\n", program, label.c_str(), one_line(f.message).c_str());
}

// A failure that stops the whole copy, naming where it happened.
[[noreturn]] void fail_for(const std::string& label, const failure& f)
{
    // Thrown on unchanged, so that lost output is not blamed on the destination.
    if (f.kind == failure_kind::output_lost) throw f;
    throw failure{.kind = f.kind,
                  .message = formatted("%s: %s: %s\n", program, label.c_str(), one_line(f.message).c_str()),
                  .block = f.block};
}

// Compares whole parts and needs at least one more than the folder has: with {"games"} failed,
// {"games", "chess"} is below it, but {"games"} itself and {"gamesold", "chess"} are not.
bool below(const std::vector<std::string>& parts, const std::vector<std::vector<std::string>>& folders)
{
    return std::any_of(folders.begin(), folders.end(), [&](const std::vector<std::string>& folder) {
        return parts.size() > folder.size() && std::equal(folder.begin(), folder.end(), parts.begin());
    });
}

// Copies every item of one source; returns how many were not copied.
int copy_items(copy_source& from, copy_destination& to, const console& con)
{
    int not_copied = 0;
    std::vector<std::vector<std::string>> failed_folders;
    const bool keeps_folders = from.keeps_folders();
    // Relies on items() giving a folder before its contents; otherwise files would be tried before
    // their folder's failure is known.
    for (const copy_item& item : from.items()) {
        try {
            if (below(item.parts, failed_folders)) fail(failure_kind::refused, "its folder was not copied\n");
            if (!item.refusal.empty()) fail(failure_kind::refused, "%s\n", item.refusal.c_str());
            if (item.directory)
                to.make_folder(item, keeps_folders);
            else
                to.put_file(item, from.read(item, to.room()), keeps_folders);
        } catch (const failure& f) {
            if (f.kind == failure_kind::output_lost) throw;
            report(con, item.label, f);
            ++not_copied;
            // Remembered so that what lies below is refused without being read, each item with its
            // own message and count.
            if (item.directory) failed_folders.push_back(item.parts);
        }
    }
    return not_copied;
}

} // namespace

copy_endpoint endpoint_of(std::string_view arg)
{
    copy_endpoint e;
    // Tested first, so "a:x.zip" is a name on a disk and not a zip file. "B:games_chess" gives
    // drive 1 and the name "games_chess".
    if (arg.size() >= 2 && arg[1] == ':' &&
        (std::tolower(static_cast<unsigned char>(arg[0])) == 'a' ||
         std::tolower(static_cast<unsigned char>(arg[0])) == 'b')) {
        e.what = copy_endpoint::kind::disk;
        e.drive = std::tolower(static_cast<unsigned char>(arg[0])) == 'a' ? 0 : 1;
        e.name = arg.substr(2);
        return e;
    }
    e.name = arg;
    // Decided by the name alone, before the host is asked: an existing folder called "x.zip" is
    // taken as a zip file unless it is written "x.zip/".
    if (ends_with_zip(arg)) {
        e.what = copy_endpoint::kind::zip;
        return e;
    }
    e.trailing_slash = !arg.empty() && is_slash(arg.back());
    std::error_code ec;
    // A trailing slash settles it without looking, so "out/" is a folder even if it does not exist
    // yet. With ec given, a path that cannot be examined counts as a file instead of throwing.
    e.what = e.trailing_slash || fs::is_directory(fs::path(e.name), ec) ? copy_endpoint::kind::folder
                                                                        : copy_endpoint::kind::file;
    return e;
}

int run_copy(const copy_options& opts, const console& con, const copy_drive_opener& open)
{
    const copy_endpoint to = endpoint_of(opts.destination);
    std::vector<copy_endpoint> from;
    for (const std::string& source : opts.sources) from.push_back(endpoint_of(source));
    check_sides(to, from);

    int not_copied = 0;
    std::vector<opened_source> sources;
    // All sources are opened before the destination, so one that cannot be opened costs a count
    // and a message while the others still go ahead.
    for (std::size_t i = 0; i < from.size(); ++i) {
        try {
            sources.push_back(open_source(from[i], con, open));
        } catch (const failure& f) {
            if (f.kind == failure_kind::output_lost) throw;
            report(con, opts.sources[i], f);
            ++not_copied;
        }
    }
    // With no source to copy from, the destination is left as it was: no folder
    // or zip file made for nothing.
    if (!sources.empty()) {
        // Counts the sources asked for as well as those opened: if one of two fails to open, the
        // remaining file is still not treated as a single-file copy, and DEST does not become its
        // new name.
        const bool single_file = from.size() == 1 && sources.size() == 1 && sources.front().one_file;
        opened_destination dest;
        try {
            dest = open_destination(to, opts, single_file, con, open);
        } catch (const failure& f) {
            fail_for(opts.destination, f);
        }
        for (opened_source& source : sources) not_copied += copy_items(*source.source, *dest.destination, con);
        try {
            // Reached even when some items were skipped, so the ones that did copy are put in
            // place.
            dest.destination->finish();
        } catch (const failure& f) {
            fail_for(opts.destination, f);
        }
    }
    if (not_copied == 0) return copy_all_done;
    print(con.err, "%s: %d %s not copied\n", program, not_copied, not_copied == 1 ? "file" : "files");
    return copy_some_not_copied;
}

} // namespace dskport
