#pragma once
// The few things about standard streams that differ between hosts.

namespace dskport {

// File data must reach standard output without newline translation.
void set_binary_output();

bool stderr_is_terminal();

} // namespace dskport
