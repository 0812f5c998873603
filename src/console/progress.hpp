#pragma once
// One line of progress on a terminal during long transfers on a real drive:
// "blocks done of blocks to do", rewritten in place and cleared at the end.
// A status of several lines (a rescue's) is drawn in place the same way, with
// the terminal's sequences that move the cursor up and wipe to the end of a
// line. Nothing at all is printed when standard error is not a terminal. While
// the line shows, the console knows of it, so that a fatal message clears it
// first.

#include "console/console.hpp"

#include <cstddef>
#include <string_view>

namespace dskport {

// Where a transfer's data goes. Data on standard output's terminal would have
// the line written into it, so such a transfer shows none there.
enum class data_goes { elsewhere, to_standard_output };

class progress_line {
public:
    static constexpr std::size_t shown_above_blocks = 16;

    // Flushes standard output first (check_output): a run whose output failed
    // ends before its transfer starts.
    progress_line(const console& con, const char* what, std::size_t total, data_goes data = data_goes::elsewhere);
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    void block_done();
    // Draws `text` as the whole line, in place of what it showed before: for a
    // transfer that says more than how many blocks are done. Lines that it
    // holds, parted by '\n' (none at its end), are drawn one below the other,
    // and each later call draws over all of them.
    void show(std::string_view text);
    // Wipes the line; the next block_done draws it again.
    void clear();
    // Leaves what it shows standing, with the cursor at the start of the line
    // below it; the next show draws afresh there.
    void leave();

private:
    void show_lines(std::string_view text, std::size_t lines);
    void forget();

    const console& con_;
    std::ostream* err_ = nullptr; // null when nothing is shown
    const char* what_;
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t width_ = 0;
    std::size_t lines_ = 0; // of a status of several lines that shows
    bool drawn_ = false;    // at least once
};

} // namespace dskport
