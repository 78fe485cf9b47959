// A lost GPU cannot be used again by the same process: the test for such an
// error anywhere in a cause chain, the exit, and the error values that carry
// engine errors across threads.
#pragma once

#include "base/error.hpp"

namespace torvex {

// True when the error or any cause is a lost device: the back ends' own
// GpuLost, the Vulkan result -4, or a CUDA driver error 214, 700, 709 or 714 to 719.
bool is_device_lost(const Error& e);
// When the error is a lost device: prints one line and ends the process with
// status 1 without unwinding other threads. Otherwise returns false.
bool exit_if_device_lost(const Error& e);
// A copy of an engine error for one of several waiting requests: its message
// is the whole chain; a lost device stays recognisable.
Error device_lost_error(const Error& e);
// A job could not reach the engine thread (its channel is closed).
Error model_gone_error();
// A request handler panicked.
Error panicked_error();

}  // namespace torvex
