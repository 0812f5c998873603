#include "console/progress.hpp"

#include <string>

namespace dskport {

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

void progress_line::clear()
{
    if (con_.progress == this) con_.progress = nullptr;
    if (err_ == nullptr || width_ == 0) return;
    write_bytes(*err_, "\r" + std::string(width_, ' ') + "\r");
    err_->flush();
    width_ = 0;
}

progress_line::~progress_line() { clear(); }

} // namespace dskport
