/*
 * Joins and searches the links of an error chain, and turns an errno value into a one-link error.
 */
#include "base/error.hpp"

#include <cstring>

namespace torvex {

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i].message;
  }
  return out;
}

bool Error::has_kind(ErrorKind kind) const {
  for (const auto& link : chain_)
    if (link.kind == kind) return true;
  return false;
}

Error io_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // The number is kept in the text and as the link's code, so callers can test it without parsing.
  return Error(fmt::format("{} (os error {})", text, errnum), ErrorKind::Io, errnum);
}

}  // namespace torvex
