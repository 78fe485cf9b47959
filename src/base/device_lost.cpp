/*
 * Searches an error's cause chain for signs of a lost GPU, and bases both the process exit and the
 * error copies for waiting requests on that one test.
 */
#include "base/device_lost.hpp"

#include <cstdlib>

#include "base/log.hpp"

namespace torvex {

bool is_device_lost(const Error& e) {
  for (const ErrorLink& link : e.chain()) {
    switch (link.kind) {
      case ErrorKind::GpuLost:
        return true;
      case ErrorKind::VulkanResult:
        if (link.code == -4) return true;
        break;
      case ErrorKind::CudaDriver: {
        if (link.code == 214) return true;
        // Offsets from 700: code 716 gives 16 and matches, 710 gives 10 and does not.
        std::int64_t d = link.code - 700;
        if (d == 0 || d == 9 || (d >= 14 && d <= 19)) return true;
        break;
      }
      default:
        break;
    }
  }
  return false;
}

bool exit_if_device_lost(const Error& e) {
  if (!is_device_lost(e)) return false;
  log_line("the GPU device is lost and this process cannot use it again: exiting with status 1 (restart the server)");
  std::_Exit(1);
}

Error device_lost_error(const Error& e) {
  // The copy has a single link and drops the driver code, so the GpuLost kind is what lets
  // is_device_lost recognise it again.
  return Error(e.full(), is_device_lost(e) ? ErrorKind::GpuLost : ErrorKind::Plain);
}

Error model_gone_error() { return Error("model gone"); }

Error panicked_error() { return Error("panicked"); }

}  // namespace torvex
