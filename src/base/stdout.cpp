/*
 * Pushes each text through C stdio and flushes at once, so a failure surfaces at the piece that
 * caused it; StdoutPieces keeps that first error and uses it as its stop flag.
 */
#include "base/stdout.hpp"

#include <cerrno>
#include <cstdio>

namespace torvex {

Result<void> write_stdout(std::string_view text) {
  // Empty text skips fwrite but is still flushed.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    return fail(io_error(errno).context("write standard output"));
  if (std::fflush(stdout) != 0) return fail(io_error(errno).context("write standard output"));
  return {};
}

bool StdoutPieces::write(std::string_view piece) {
  if (error_) return false;
  if (auto r = write_stdout(piece); !r) {
    error_ = std::move(r).error();
    return false;
  }
  return true;
}

std::function<bool(std::string_view)> StdoutPieces::sink() {
  return [this](std::string_view piece) { return write(piece); };
}

Result<void> StdoutPieces::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace torvex
