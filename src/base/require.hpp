// Turning "found or not" answers into results with a fixed message.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace torvex {

// The value when `found`, otherwise an error whose whole text is `message`.
template <class T>
Result<T> require_found(bool found, T value, const char* message) {
  if (!found) return std::unexpected(Error(message));
  return value;
}

// The value when present, otherwise an error whose whole text is `message`.
template <class T>
Result<T> require_present(std::optional<T> value, std::string message) {
  if (!value) return std::unexpected(Error(std::move(message)));
  return std::move(*value);
}

}  // namespace torvex
