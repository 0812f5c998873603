#include "copy/copy_run.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "copy/disk_side.hpp"
#include "copy/folder_side.hpp"
#include "copy/win_side.hpp"
#include "copy/zip_side.hpp"
#include "drive/host_drive.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>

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

bool is_letter(char c)
{
    return std::isalpha(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80;
}

[[noreturn]] void usage_problem(const std::string& reason)
{
    fail(failure_kind::usage, "%s: %s\nTry '%s -h' for more information.\n", program, reason.c_str(), program);
}

// How long the start of a path is that holds a colon of the host's own: on
// Windows a drive's "C:\" and a device's "\\.\A:" or "\\?\C:".
std::size_t host_colon_prefix([[maybe_unused]] std::string_view arg)
{
#ifdef _WIN32
    if (arg.size() >= 3 && is_letter(arg[0]) && arg[1] == ':' && is_slash(arg[2])) return 2;
    if (arg.size() >= 6 && is_slash(arg[0]) && is_slash(arg[1]) && (arg[2] == '.' || arg[2] == '?') &&
        is_slash(arg[3]) && is_letter(arg[4]) && arg[5] == ':')
        return 6;
#endif
    return 0;
}

// Whether the argument as it stands names a host file or folder, which a
// colon in it then does not make a disk. Windows allows no colon in a name
// (but for a file's streams, which are not what a user names).
bool on_host([[maybe_unused]] std::string_view arg)
{
#ifdef _WIN32
    return false;
#else
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(arg), ec));
#endif
}

// How messages name a disk: its drive, or its image's path, and the colon.
std::string disk_label(const copy_endpoint& e)
{
    if (!e.image.empty()) return e.image + ":";
    return e.drive == 0 ? "a:" : "b:";
}

// Whether two disk endpoints are one disk: one drive, or images (a drive's
// among them) that are one file.
bool same_disk(const copy_endpoint& a, const copy_endpoint& b)
{
    if (a.image.empty() && b.image.empty()) return a.drive == b.drive;
    const std::string path_a = a.image.empty() ? drive_path(a.drive) : a.image;
    const std::string path_b = b.image.empty() ? drive_path(b.drive) : b.image;
    std::error_code ec;
    return path_a == path_b || fs::equivalent(fs::path(path_a), fs::path(path_b), ec);
}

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
        opened.unit = open(from, false);
        auto disk = std::make_unique<disk_source>(*opened.unit, from.drive, from.name, disk_label(from), con);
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
    case copy_endpoint::kind::standard_output: break; // refused with the command line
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
        opened.unit = open(to, true);
        if (holds_container(*opened.unit)) {
            opened.destination =
                std::make_unique<win_destination>(*opened.unit, to.name, disk_label(to), single_file, opts.overwrite);
            break;
        }
        opened.destination = std::make_unique<disk_destination>(*opened.unit, to.drive, to.name, disk_label(to),
                                                                single_file, opts.overwrite, con);
        break;
    case copy_endpoint::kind::zip:
        opened.destination = std::make_unique<zip_destination>(to.name, opts.overwrite);
        break;
    case copy_endpoint::kind::folder:
    case copy_endpoint::kind::file:
        opened.destination = std::make_unique<folder_destination>(
            fs::path(to.name), to.what == copy_endpoint::kind::file && single_file, opts.every_header, opts.overwrite);
        break;
    case copy_endpoint::kind::standard_output:
        opened.destination = std::make_unique<output_destination>(con, opts.every_header);
        break;
    }
    return opened;
}

void check_sides(const copy_endpoint& to, const std::vector<copy_endpoint>& from)
{
    for (const copy_endpoint& source : from)
        if (source.what == copy_endpoint::kind::standard_output)
            usage_problem("- is standard output: it can be DEST, not SOURCE");
    if (to.what == copy_endpoint::kind::standard_output &&
        (from.size() != 1 || from.front().what != copy_endpoint::kind::disk || from.front().name.empty()))
        usage_problem("- as DEST writes one file of a QL disk (a:NAME) to standard output");
    for (const copy_endpoint& source : from) {
        if (to.what == copy_endpoint::kind::disk) {
            if (source.what == copy_endpoint::kind::disk && same_disk(source, to))
                usage_problem(to.image.empty() ? "SOURCE and DEST are both on drive " + disk_label(to)
                                               : "SOURCE and DEST are both the disk " + disk_label(to));
        } else if (source.what != copy_endpoint::kind::disk) {
            usage_problem("SOURCE or DEST must be a QL disk (a: or b:); host to host is not dskport-copy's job");
        }
    }
}

// "dskport-copy: LABEL: MESSAGE", whole: a QL name in either may hold a NUL.
std::string labelled(const std::string& label, const failure& f)
{
    return std::string(program) + ": " + label + ": " + one_line(f.message) + "\n";
}

void report(const console& con, const std::string& label, const failure& f)
{
    write_bytes(con.err, labelled(label, f));
}

// A failure that stops the whole copy, naming where it happened.
[[noreturn]] void fail_for(const std::string& label, const failure& f)
{
    if (f.kind == failure_kind::output_lost || f.kind == failure_kind::usage) throw f;
    throw failure{.kind = f.kind, .message = labelled(label, f), .block = f.block};
}

// Compares whole parts and needs at least one more than the folder has: with {"games"} failed,
// {"games", "chess"} is below it, but {"games"} itself and {"gamesold", "chess"} are not.
bool below(const std::vector<std::string>& parts, const std::vector<std::vector<std::string>>& folders)
{
    return std::any_of(folders.begin(), folders.end(), [&](const std::vector<std::string>& folder) {
        return parts.size() > folder.size() && std::equal(folder.begin(), folder.end(), parts.begin());
    });
}

// The columns of the narrowest terminal that the line fits without wrapping.
constexpr std::size_t line_columns = 79;

std::string files_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// What the copy has done, and its line on a terminal: the files done of
// those to copy, the bytes copied, and what is in hand.
class copy_tally {
public:
    copy_tally(const console& con, std::size_t files, data_goes data)
        // Drawn whatever the count: the line is this text alone.
        : line_(con, program, std::numeric_limits<std::size_t>::max(), data), files_(files), left_(files)
    {}

    void show(std::string_view what)
    {
        const std::string counts = formatted("%s: %zu of %s, %llu bytes: ", program, files_ - left_,
                                             files_text(files_).c_str(), static_cast<unsigned long long>(bytes_));
        // A line longer than the terminal is wide would wrap, and its redraw
        // would then start on the line below: a long name loses its start.
        if (counts.size() + what.size() > line_columns) {
            std::size_t cut =
                what.size() - std::min(what.size(), line_columns - std::min(line_columns, counts.size() + 3));
            // Not inside a character of UTF-8.
            while (cut < what.size() && (static_cast<unsigned char>(what[cut]) & 0xC0U) == 0x80U) ++cut;
            line_.show(counts + "..." + std::string(what.substr(cut)));
            return;
        }
        line_.show(counts + std::string(what));
    }
    void clear() { line_.clear(); }
    void copied(const copy_item& item, std::size_t bytes)
    {
        if (item.directory) return;
        ++copied_;
        bytes_ += bytes;
    }
    void not_copied() { ++not_copied_; }
    void done(const copy_item& item)
    {
        if (!item.directory && left_ > 0) --left_;
    }

    std::size_t files_copied() const { return copied_; }
    // The files and folders that could not be copied.
    std::size_t failed() const { return not_copied_; }
    // The files not yet tried: those that a stop left.
    std::size_t left() const { return left_; }

private:
    progress_line line_;
    std::size_t files_;
    std::size_t left_;
    std::size_t copied_ = 0;
    std::size_t not_copied_ = 0;
    std::uint64_t bytes_ = 0;
};

bool stop_asked(const copy_stop& stop) { return stop.asked && stop.asked(); }

// Copies the items of one source; false when a stop was asked for after one.
bool copy_items(copy_source& from, const std::vector<copy_item>& items, copy_destination& to, const console& con,
                copy_tally& tally, const copy_stop& stop)
{
    std::vector<std::vector<std::string>> failed_folders;
    const bool keeps_folders = from.keeps_folders();
    for (const copy_item& item : items) {
        tally.show(item.label);
        try {
            if (below(item.parts, failed_folders)) fail(failure_kind::refused, "its folder was not copied\n");
            if (!item.refusal.empty()) fail(failure_kind::refused, "%s\n", item.refusal.c_str());
            if (item.directory) {
                to.make_folder(item, keeps_folders);
                tally.copied(item, 0);
            } else {
                const item_data data = from.read(item, to.room());
                to.put_file(item, data, keeps_folders);
                tally.copied(item, data.bytes.size());
            }
        } catch (const failure& f) {
            if (f.kind == failure_kind::output_lost) throw;
            tally.clear();
            report(con, item.label, f);
            tally.not_copied();
            if (item.directory) failed_folders.push_back(item.parts);
        }
        tally.done(item);
        if (stop_asked(stop)) return false;
    }
    return true;
}

std::size_t files_among(const std::vector<copy_item>& items)
{
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const copy_item& item) { return !item.directory; }));
}

} // namespace

copy_endpoint endpoint_of(std::string_view arg)
{
    copy_endpoint e;
    e.name = arg;
    if (arg == "-") {
        e.what = copy_endpoint::kind::standard_output;
        return e;
    }
    const std::size_t own = host_colon_prefix(arg);
    if (own == 0 && arg.size() >= 2 && arg[1] == ':' && is_letter(arg[0])) {
        const auto letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[0])));
        if (letter == 'a' || letter == 'b') {
            e.what = copy_endpoint::kind::disk;
            e.drive = letter == 'a' ? 0 : 1;
            e.name = arg.substr(2);
            return e;
        }
        if (!on_host(arg))
            usage_problem(std::string("there is no drive ") + letter +
                          ": (the drives are a: and b:; a disk image is IMAGE:, ./" + letter + ": for one called " +
                          letter + ")");
    } else if (const std::size_t colon = arg.find(':', own);
               colon != std::string_view::npos && colon > 0 && !on_host(arg)) {
        e.what = copy_endpoint::kind::disk;
        e.image = arg.substr(0, colon);
        e.name = arg.substr(colon + 1);
        return e;
    }
    if (ends_with_zip(arg)) {
        e.what = copy_endpoint::kind::zip;
        return e;
    }
    e.trailing_slash = !arg.empty() && is_slash(arg.back());
    std::error_code ec;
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
    if (sources.empty()) {
        print(con.err, "%s: %s not copied\n", program, files_text(static_cast<std::size_t>(not_copied)).c_str());
        return copy_some_not_copied;
    }
    const bool single_file = from.size() == 1 && sources.size() == 1 && sources.front().one_file;
    if (to.what == copy_endpoint::kind::standard_output && !single_file)
        usage_problem("- as DEST writes one file to standard output; " + opts.sources.front() + " is not one file");
    opened_destination dest;
    try {
        dest = open_destination(to, opts, single_file, con, open);
    } catch (const failure& f) {
        fail_for(opts.destination, f);
    }

    std::vector<std::vector<copy_item>> items;
    std::size_t files = 0;
    for (opened_source& source : sources) {
        items.push_back(source.source->items());
        files += files_among(items.back());
    }
    const bool to_output = to.what == copy_endpoint::kind::standard_output;
    copy_tally tally(con, files, to_output ? data_goes::to_standard_output : data_goes::elsewhere);
    if (opts.stop.begin) opts.stop.begin();
    bool whole = true;
    for (std::size_t i = 0; i < sources.size() && whole; ++i)
        whole = copy_items(*sources[i].source, items[i], *dest.destination, con, tally, opts.stop);
    tally.show("writing " + (to.what == copy_endpoint::kind::disk ? disk_label(to)
                             : to_output                          ? std::string("standard output")
                                                                  : opts.destination));
    try {
        dest.destination->finish();
    } catch (const failure& f) {
        fail_for(opts.destination, f);
    }
    tally.clear();

    const std::size_t failed = static_cast<std::size_t>(not_copied) + tally.failed();
    if (!whole && tally.left() > 0) {
        print(con.err, "%s: interrupted: %s copied, %zu not copied\n", program,
              files_text(tally.files_copied()).c_str(), failed + tally.left());
        return copy_some_not_copied;
    }
    if (failed == 0) return copy_all_done;
    print(con.err, "%s: %s not copied\n", program, files_text(failed).c_str());
    return copy_some_not_copied;
}

} // namespace dskport
