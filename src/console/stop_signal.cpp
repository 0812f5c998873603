#include "console/stop_signal.hpp"

#include <csignal>

namespace dskport {
namespace {

// A signal handler can reach nothing but a flag of this kind at file scope:
// the one state of the program kept outside its records.
volatile std::sig_atomic_t stop_flag = 0;

extern "C" void ask_to_stop([[maybe_unused]] int signal_number)
{
    stop_flag = 1;
#ifdef _WIN32
    // Windows puts a signal back to its default before it calls the handler:
    // without this, a second Ctrl-C would end the run in the middle of what
    // the first let it finish.
    std::signal(signal_number, ask_to_stop);
#endif
}

constexpr int stopping_signals[] = {
    SIGINT,
    SIGTERM,
#ifdef SIGHUP
    SIGHUP,
#endif
};

} // namespace

stop_on_signals::stop_on_signals()
{
    stop_flag = 0;
    for (const int s : stopping_signals) std::signal(s, ask_to_stop);
}

stop_on_signals::~stop_on_signals()
{
    for (const int s : stopping_signals) std::signal(s, SIG_DFL);
}

bool stop_on_signals::asked() { return stop_flag != 0; }

} // namespace dskport
