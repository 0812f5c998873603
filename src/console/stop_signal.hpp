#pragma once
// Ctrl-C, and a request to end (SIGTERM, and SIGHUP where the host has it),
// ask a long run to stop rather than end it: the handler only sets a flag,
// which the run reads at the points where it can stop whole (a rescue after
// each read of the disk, a copy after each file), and it then puts away what
// it has and ends. While the handlers are set, a signal does nothing else.

namespace dskport {

class stop_on_signals {
public:
    stop_on_signals();
    ~stop_on_signals();
    stop_on_signals(const stop_on_signals&) = delete;
    stop_on_signals& operator=(const stop_on_signals&) = delete;

    // Whether a signal came since the handlers were set.
    static bool asked();
};

} // namespace dskport
