#include "console/stop_signal.hpp"

#include <csignal>

namespace dskport {
namespace {

// A signal handler can reach nothing but a flag of this kind at file scope:
// the one state of the program kept outside its records.
volatile std::sig_atomic_t stop_flag = 0;

extern "C" void ask_to_stop(int) { stop_flag = 1; }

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
