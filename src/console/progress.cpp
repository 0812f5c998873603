#include "console/progress.hpp"

#include <algorithm>
#include <string>

namespace dskport {
namespace {

// The cursor back to the start of the first of `lines` lines, the last of
// which it stands on.
std::string to_first_of(std::size_t lines) { return lines > 1 ? "\r\x1b[" + std::to_string(lines - 1) + "A" : "\r"; }

// Wipes the rest of the line, or of the screen, from the cursor.
constexpr std::string_view wipe_line = "\x1b[K";
constexpr std::string_view wipe_below = "\x1b[J";

} // namespace

progress_line::progress_line(const console& con, const char* what, std::size_t total, data_goes data)
    : con_(con), what_(what), total_(total)
{
    con.out.flush();
    check_output(con.out);
    const bool over_data = data == data_goes::to_standard_output && con.out_is_terminal;
    if (con.err_is_terminal && total > shown_above_blocks && !over_data) err_ = &con.err;
}

void progress_line::block_done()
{
    ++done_;
    if (err_ == nullptr) return;
    show(std::string(what_) + " block " + std::to_string(done_) + " of " + std::to_string(total_));
}

void progress_line::show(std::string_view text)
{
    if (err_ == nullptr) return;
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (lines > 1 || lines_ > 0) {
        show_lines(text, lines);
        return;
    }
    std::string line = "\r" + std::string(text);
    // A shorter line leaves none of the longer one behind it.
    if (text.size() < width_) line.append(width_ - text.size(), ' ');
    width_ = line.size() - 1;
    // Standard output left the cursor behind its text on this terminal: the
    // line goes below that text, which its rewriting and wiping then keep.
    if (!drawn_ && con_.out_on_err_terminal && output_line_unfinished(con_.out)) line.insert(0, "\n");
    drawn_ = true;
    write_bytes(*err_, line);
    err_->flush();
    con_.progress = this;
}

// Each line drawn over the one that it replaces, the rest of that wiped, and
// below the last the lines of a longer status that are left over.
void progress_line::show_lines(std::string_view text, std::size_t lines)
{
    std::string out;
    if (lines_ > 0) {
        out = to_first_of(lines_);
    } else if (width_ > 0) {
        out = "\r";
    } else if (!drawn_ && con_.out_on_err_terminal && output_line_unfinished(con_.out)) {
        out = "\n";
    }
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        out.append(text.substr(start, end - start));
        out.append(wipe_line);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    if (lines < lines_) out.append(wipe_below);
    width_ = 0;
    lines_ = lines;
    drawn_ = true;
    write_bytes(*err_, out);
    err_->flush();
    con_.progress = this;
}

void progress_line::clear()
{
    if (con_.progress == this) con_.progress = nullptr;
    if (err_ == nullptr) return;
    if (lines_ > 0) {
        write_bytes(*err_, to_first_of(lines_) + std::string(wipe_below));
    } else if (width_ > 0) {
        write_bytes(*err_, "\r" + std::string(width_, ' ') + "\r");
    } else {
        return;
    }
    err_->flush();
    forget();
}

void progress_line::leave()
{
    if (con_.progress == this) con_.progress = nullptr;
    if (err_ == nullptr || (lines_ == 0 && width_ == 0)) return;
    write_bytes(*err_, "\n");
    err_->flush();
    forget();
}

void progress_line::forget()
{
    width_ = 0;
    lines_ = 0;
}

progress_line::~progress_line() { clear(); }

} // namespace dskport
