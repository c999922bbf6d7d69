#pragma once

#include <chrono>

namespace koru::platform {

// Once the user's data is safe at quit, what is left (stopping streams, a sound server that
// stalls or is gone, libraries' exit handlers) must not keep the process alive: after `limit` the
// process ends with `exitCode`, whatever is still waiting. Arming it again changes nothing.
void armQuitDeadline(std::chrono::milliseconds limit, int exitCode = 0);

} // namespace koru::platform
