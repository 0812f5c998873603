/*
 * Starts the programs under test as child processes and returns their output, exit code and
 * whether they timed out. The run_dskport functions choose a binary, from an environment variable
 * or the build, and go through run_program_under_test, which puts a launcher in front if one is
 * set, to run_process. That forks, wires up the descriptors and learns over a separate status pipe
 * whether execve failed. The order there matters: the parent closes its write ends, reads the
 * status pipe, collects the output until the pipes close or the deadline passes, and reaps the
 * child last.
 */
#include "e2e/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef DSKPORT_BINARY
#error "DSKPORT_BINARY must name the dskport program"
#endif
#ifndef DSKPORT_FORMAT_BINARY
#error "DSKPORT_FORMAT_BINARY must name the dskport-format program"
#endif
#ifndef DSKPORT_CHECK_BINARY
#error "DSKPORT_CHECK_BINARY must name the dskport-check program"
#endif
#ifndef DSKPORT_COPY_BINARY
#error "DSKPORT_COPY_BINARY must name the dskport-copy program (empty when it is not built)"
#endif
#ifndef DSKPORT_RESCUE_BINARY
#error "DSKPORT_RESCUE_BINARY must name the dskport-rescue program"
#endif

namespace qltest {

namespace {

using steady = std::chrono::steady_clock;

// Takes the reason from errno, so it has to be called straight after the failing call, before
// anything else can change errno.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A file descriptor closed when it goes out of scope.
class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;

    int get() const { return fd_; }
    // Setting the descriptor to -1 makes a second reset, or the destructor after an early reset,
    // do nothing. Otherwise it could close a number that the system has since given to another
    // file.
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

struct pipe_pair {
    fd_guard read_end;
    fd_guard write_end;
};

pipe_pair make_pipe()
{
    std::array<int, 2> fds{};
    // Close-on-exec makes the pipe ends vanish in the child when execve succeeds; the copies that
    // dup2 makes on descriptors 0 to 2 do not carry the flag and stay. The status pipe depends on
    // it, as its closing is the sign of success.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // fd_guard can be neither copied nor moved, so both ends are built in place in the returned
    // object.
    return {fd_guard(fds[0]), fd_guard(fds[1])};
}

// Pointers into `strings`, ending with nullptr, as execve wants them.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    // The pointers lead into the strings themselves, so `strings` must outlive the result and stay
    // unchanged while it is used.
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Filled in by the parent before the fork, so that the child has nothing left to allocate or work
// out.
struct child_setup {
    const char* cwd; // nullptr: stay
    int in_fd;
    int out_fd; // -1: descriptor 1 closed
    int err_fd;
    int status_fd;
    bool ignore_sigpipe;
};

// Runs in the child between fork and execve: only async-signal-safe calls.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, const child_setup& setup)
{
    struct sigaction pipe_action {};
    // An ignored signal stays ignored across execve, and so does the default action, so the
    // program starts with the chosen behaviour whatever the test process itself has set.
    pipe_action.sa_handler = setup.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    sigemptyset(&pipe_action.sa_mask);
    // EBADF counts as success when closing: the descriptor was already closed, which is the state
    // wanted.
    const bool out_placed =
        setup.out_fd >= 0 ? ::dup2(setup.out_fd, STDOUT_FILENO) >= 0 : ::close(STDOUT_FILENO) == 0 || errno == EBADF;
    // The chain stops at the first step that fails. The directory changes last, so a relative
    // program path is looked up from the new directory.
    const bool redirected =
        ::sigaction(SIGPIPE, &pipe_action, nullptr) == 0 && ::dup2(setup.in_fd, STDIN_FILENO) >= 0 && out_placed &&
        ::dup2(setup.err_fd, STDERR_FILENO) >= 0 && (setup.cwd == nullptr || ::chdir(setup.cwd) == 0);
    if (redirected) {
        ::execve(program, argv, envp);
    }
    // Reached only when a step above or execve failed. The error is saved before write can change
    // errno, and _exit leaves without flushing output buffers inherited from the parent, which
    // would print them twice.
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(setup.status_fd, &error, sizeof error);
    ::_exit(127);
}

// Reads what the child left on the status pipe: an errno if exec failed.
int exec_error(int status_fd)
{
    int error = 0;
    ssize_t got = 0;
    do {
        // Blocks until the child writes its error or the last write end closes. A successful
        // execve closes it without a byte, so read returns 0 and the result is 0. The parent must
        // have closed its own write end first, or this would go on waiting.
        got = ::read(status_fd, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

// Appends what is available on fd to text; false at end of file or on error.
bool drain(int fd, std::string& text)
{
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
        // An interrupted read keeps the descriptor in use, to be polled again; another error ends
        // it like the end of the file.
        return errno == EINTR;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
    return got > 0;
}

int remaining_ms(steady::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    // A negative timeout would make poll wait without limit, so a deadline in the past becomes 0.
    // Fractions are cut off: 0.6 ms left also gives 0.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Collects both outputs until both pipes close (out_fd -1: standard error
// only). At the deadline the child is killed; whatever still holds the pipes
// open after a grace period is left.
void collect(pid_t pid, int out_fd, int err_fd, steady::time_point deadline, run_result& result)
{
    constexpr auto grace = std::chrono::seconds(5);
    // poll skips entries with a negative descriptor. That covers an out_fd of -1 from the start,
    // and below it takes a finished pipe out of the set.
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = out_fd >= 0 ? 2 : 1;
    while (open_count > 0) {
        const int ready = ::poll(fds.data(), fds.size(), remaining_ms(deadline));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        // The first time nothing arrives by the deadline, the child is killed and the deadline
        // moves on by the grace period, so that output already in the pipes is still read. The
        // second time it gives up.
        if (ready == 0) {
            if (result.timed_out) {
                return;
            }
            ::kill(pid, SIGKILL);
            result.timed_out = true;
            deadline = steady::now() + grace;
        }
        // revents is only meaningful after a poll that found something; after an interrupted one,
        // ready is -1 and the loop is skipped.
        for (std::size_t i = 0; i < fds.size() && ready > 0; ++i) {
            // Testing for any event, not just POLLIN, lets a hang-up reach drain too, which reads
            // what is left and then meets the end of the file.
            if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, *sinks[i])) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool has_name(const std::string& entry, const std::string& name)
{
    // The equals sign must follow directly, so "DSKPORT_A" matches "DSKPORT_A=1" but not
    // "DSKPORT_AB=1". The size test comes first to keep the index in range.
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

} // namespace

run_result run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const process_options& options)
{
    if (argv.empty()) {
        throw std::invalid_argument("run_process needs argv[0]");
    }
    // execve wants pointers to writable characters, so it gets copies, which live here until the
    // child has been started.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    const std::vector<char*> arg_ptrs = c_strings(args);
    const std::vector<char*> env_ptrs = c_strings(env);
    // execve does not search PATH, so this must be a path; argv[0] may differ from it and is what
    // the program sees as its name.
    const std::string program = options.program.empty() ? argv.front() : options.program;
    const std::string cwd = options.cwd.string();

    const fd_guard dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (dev_null.get() < 0) {
        fail("open /dev/null");
    }
    pipe_pair out = make_pipe();
    fd_guard full(options.out == output_to::dev_full ? ::open("/dev/full", O_WRONLY | O_CLOEXEC) : -1);
    if (options.out == output_to::dev_full && full.get() < 0) {
        fail("open /dev/full");
    }
    // Closing the read end before the fork makes the child's very first write meet a pipe without
    // a reader.
    if (options.out == output_to::gone_reader) {
        out.read_end.reset();
    }
    pipe_pair err = make_pipe();
    pipe_pair status = make_pipe();
    const auto deadline = steady::now() + options.timeout;

    int child_out = out.write_end.get();
    if (options.out == output_to::dev_full) {
        child_out = full.get();
    } else if (options.out == output_to::closed) {
        child_out = -1;
    }
    const child_setup setup{.cwd = cwd.empty() ? nullptr : cwd.c_str(),
                            .in_fd = dev_null.get(),
                            .out_fd = child_out,
                            .err_fd = err.write_end.get(),
                            .status_fd = status.write_end.get(),
                            .ignore_sigpipe = options.ignore_sigpipe};
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        exec_child(program.c_str(), arg_ptrs.data(), env_ptrs.data(), setup);
    }
    // The parent has to drop its write ends, because a pipe reports its end only when no writer is
    // left. With them open, reading the status pipe would hang and collect would run into the
    // deadline.
    out.write_end.reset();
    full.reset();
    err.write_end.reset();
    status.write_end.reset();

    run_result result;
    const int error = exec_error(status.read_end.get());
    collect(pid, out.read_end.get(), err.read_end.get(), deadline, result);
    result.code = wait_for(pid);
    if (error != 0) {
        // The child exits with 127 in this case, which a program could also return by itself; this
        // text tells the two apart.
        result.err += "cannot run " + program + ": " + std::strerror(error) + "\n";
    }
    return result;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // These two are taken out so that the tester's own settings cannot change a result; a test
        // that wants them passes them as overrides. Overridden names are dropped as well, so that
        // none appears twice.
        bool dropped = has_name(text, "DSKPORT_A") || has_name(text, "DSKPORT_B");
        for (const auto& item : overrides) {
            dropped = dropped || has_name(text, item.first);
        }
        if (!dropped) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        env.push_back(name + "=" + value);
    }
    return env;
}

namespace {

// The file named by the variable when it is set, made absolute so that a run in
// another working directory finds it too; else this build's own program.
std::string binary_under_test(const char* variable, const char* built)
{
    const char* chosen = std::getenv(variable);
    // A variable that is set but empty counts as not set.
    if (chosen == nullptr || *chosen == '\0') {
        return built;
    }
    return std::filesystem::absolute(chosen).string();
}

} // namespace

// A program named without a slash is looked for along PATH, as a shell would.
std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path == nullptr ? "/usr/bin:/bin" : path;
    std::size_t start = 0;
    // The <= lets an empty entry at the end count: for "/bin:", start reaches 5, equal to the
    // size, and the entry becomes ".", the current directory, as empty entries elsewhere do.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // Nothing was found, so the bare name goes on to execve, and unless the working directory has
    // such a file, run_process reports that it cannot run it.
    return name;
}

namespace {

// Runs `binary` as `name` args..., or as launcher... binary args... when the
// tests are given a launcher.
run_result run_program_under_test(const std::string& name, const std::string& binary,
                                  const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                  process_options options)
{
    // Without a launcher the program gets its plain name as argv[0], which keeps its messages
    // independent of where the binary lies. With one, the launcher's words come first and the
    // binary's path follows as an argument. Either way options.program is overwritten, so a
    // caller's value has no effect.
    std::vector<std::string> argv = dskport_launcher();
    if (argv.empty()) {
        argv.push_back(name);
        options.program = binary;
    } else {
        options.program = find_program(argv.front());
        argv.push_back(binary);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, child_environment(env), options);
}

} // namespace

std::string dskport_binary() { return binary_under_test("DSKPORT_TEST_BINARY", DSKPORT_BINARY); }

std::string dskport_format_binary() { return binary_under_test("DSKPORT_TEST_FORMAT_BINARY", DSKPORT_FORMAT_BINARY); }

std::string dskport_check_binary() { return binary_under_test("DSKPORT_TEST_CHECK_BINARY", DSKPORT_CHECK_BINARY); }

std::string dskport_copy_binary()
{
    const std::string built = DSKPORT_COPY_BINARY;
    // An empty result tells the caller that the program was not built and none was named in its
    // place.
    if (built.empty() && std::getenv("DSKPORT_TEST_COPY_BINARY") == nullptr) return {};
    return binary_under_test("DSKPORT_TEST_COPY_BINARY", DSKPORT_COPY_BINARY);
}

run_result run_dskport_copy(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env)
{
    process_options options;
    options.cwd = cwd;
    return run_program_under_test("dskport-copy", dskport_copy_binary(), args, env, options);
}

std::string dskport_rescue_binary() { return binary_under_test("DSKPORT_TEST_RESCUE_BINARY", DSKPORT_RESCUE_BINARY); }

run_result run_dskport_rescue(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout)
{
    process_options options;
    options.cwd = cwd;
    options.timeout = timeout;
    return run_program_under_test("dskport-rescue", dskport_rescue_binary(), args, {}, options);
}

std::vector<std::string> dskport_launcher()
{
    std::vector<std::string> words;
    const char* launcher = std::getenv("DSKPORT_TEST_LAUNCHER");
    std::string word;
    // The end of the string is handled as one more separator, so that the last word is stored
    // before the loop ends. Runs of spaces give no empty words, and quotes have no special
    // meaning: a word cannot contain a space.
    for (const char* c = launcher == nullptr ? "" : launcher;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            word += *c;
        }
    }
    return words;
}

bool testing_windows_binary()
{
    const std::string binary = dskport_binary();
    // Judged by the name of the dskport program alone, whichever program a test then runs. The
    // size test keeps compare within the string and leaves out a bare ".exe".
    return binary.size() > 4 && binary.compare(binary.size() - 4, 4, ".exe") == 0;
}

run_result run_dskport_format(const std::vector<std::string>& args)
{
    return run_program_under_test("dskport-format", dskport_format_binary(), args, {}, {});
}

run_result run_dskport_check(const std::vector<std::string>& args)
{
    // No working directory is set, so the child starts in the test's own; callers pass absolute
    // paths or change directory around the call.
    return run_program_under_test("dskport-check", dskport_check_binary(), args, {}, {});
}

run_result run_dskport(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                       const std::string& binary)
{
    // The binary comes from the caller here and is used as given, unlike in the two functions
    // below, which ask dskport_binary.
    return run_program_under_test("dskport", binary, args, env, {});
}

run_result run_dskport_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env)
{
    process_options options;
    options.cwd = cwd;
    return run_program_under_test("dskport", dskport_binary(), args, env, options);
}

run_result run_dskport_with(const process_options& options, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env)
{
    return run_program_under_test("dskport", dskport_binary(), args, env, options);
}

run_result run_dskport_format_with(const process_options& options, const std::vector<std::string>& args)
{
    return run_program_under_test("dskport-format", dskport_format_binary(), args, {}, options);
}

} // namespace qltest
