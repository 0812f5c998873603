#pragma once
// Standard output as the programs write it: through the host's own write call,
// so that a write that fails is known, with its reason. A C stream or an
// std::ostream over one only says that something went wrong, and it says it
// late or not at all: file data cut short on a full disk looked like success.

#include <cstddef>
#include <functional>
#include <streambuf>
#include <vector>

namespace dskport {

class standard_output final : public std::streambuf {
public:
    // Writes up to `size` bytes of `data`; returns how many it wrote, or -1
    // with errno set.
    using write_call = std::function<std::ptrdiff_t(const char* data, std::size_t size)>;

    // Bytes go out in pieces of `buffer_bytes`; with 0, each write goes out at
    // once (on a terminal, where what is printed must show before the next
    // message on standard error).
    standard_output(write_call write, std::size_t buffer_bytes);
    standard_output(const standard_output&) = delete;
    standard_output& operator=(const standard_output&) = delete;
    ~standard_output() override = default;

    // The errno of the first write that failed; 0 while none has. After a
    // failure everything is taken and dropped, and the stream over this buffer
    // stays good: the run reports the failure once, where it next checks
    // (check_output, end_of_run), and writes nothing more there.
    int error() const { return error_; }
    // The last byte that went out was not a line end.
    bool line_unfinished() const { return line_unfinished_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

private:
    void send(const char* data, std::size_t size);
    void send_buffered();

    write_call write_;
    std::vector<char> buffer_;
    int error_ = 0;
    bool line_unfinished_ = false;
};

} // namespace dskport
