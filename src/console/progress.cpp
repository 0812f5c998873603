#include "console/progress.hpp"

#include <string>

namespace dskport {

progress_line::progress_line(const console& con, const char* what, std::size_t total)
    : con_(con), what_(what), total_(total)
{
    if (con.err_is_terminal && total > shown_above_blocks) err_ = &con.err;
}

void progress_line::block_done()
{
    ++done_;
    if (err_ == nullptr) return;
    const std::string line =
        std::string("\r") + what_ + " block " + std::to_string(done_) + " of " + std::to_string(total_);
    width_ = line.size() - 1;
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
