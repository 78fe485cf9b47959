// Errors as values: an Error is a chain of links, outermost first. Each layer
// that passes an error on may add a context link ("open {}", "tensor {}").
// "{}" formats the outermost message, "{:#}" the whole chain joined by ": ".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace torvex {

// What a link of the chain is, for callers that must recognise a cause
// (a lost device, a driver code) anywhere in the chain.
enum class ErrorKind : std::uint8_t {
  Plain,
  Io,            // operating-system error; code is errno
  GpuLost,       // the back ends' own "device lost"
  VulkanResult,  // code is the VkResult
  CudaDriver,    // code is the CUresult
  BackendInit,   // a back end could not start on this machine (no driver, no device)
  DataRange,     // a position or length past the bytes of a file
  ClientGone,    // the client of a request closed its connection
  Cancelled,     // work stopped by its caller's stop check
  Stopping,      // the server stopped before the work began
};

struct ErrorLink {
  std::string message;
  ErrorKind kind = ErrorKind::Plain;
  std::int64_t code = 0;
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Plain, std::int64_t code = 0) {
    chain_.push_back(ErrorLink{std::move(message), kind, code});
  }

  // Wraps this error as the cause of a new outer message (of `kind`).
  Error context(std::string message, ErrorKind kind = ErrorKind::Plain) && {
    chain_.insert(chain_.begin(), ErrorLink{std::move(message), kind, 0});
    return std::move(*this);
  }
  Error context(std::string message, ErrorKind kind = ErrorKind::Plain) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message), kind);
  }

  const std::string& message() const { return chain_.front().message; }
  // The kind of the outermost link.
  ErrorKind kind() const { return chain_.front().kind; }
  const std::vector<ErrorLink>& chain() const { return chain_; }
  // The message and every cause joined with ": " (the "{:#}" form).
  std::string full() const;
  // True when any link of the chain has this kind.
  bool has_kind(ErrorKind kind) const;

 private:
  std::vector<ErrorLink> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds an unexpected error from a format string.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// An Io error from errno with its system text.
Error io_error(int errnum);

// Adds a context message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string message) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r).error().context(std::move(message)));
}

}  // namespace torvex

// Evaluates a Result expression; on error returns it from the enclosing
// function, otherwise yields the value (GNU statement expression).
#define TRY(...)                                                         \
  ({                                                                     \
    auto&& torvex_try_r_ = (__VA_ARGS__);                                \
    if (!torvex_try_r_) return std::unexpected(std::move(torvex_try_r_).error()); \
    std::move(torvex_try_r_).value();                                    \
  })

// Like TRY, adding a context message (a std::string expression) on error.
#define TRY_CTX(expr, ...)                                               \
  ({                                                                     \
    auto&& torvex_try_r_ = (expr);                                       \
    if (!torvex_try_r_)                                                  \
      return std::unexpected(std::move(torvex_try_r_).error().context(__VA_ARGS__)); \
    std::move(torvex_try_r_).value();                                    \
  })

template <>
struct fmt::formatter<torvex::Error> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const torvex::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
