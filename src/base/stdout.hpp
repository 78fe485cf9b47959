// Standard output for everything the program prints as its answer: one
// writer, whose failed write or flush is an error wherever it is used.
//
//   TRY(write_stdout(line));
//   StdoutPieces out;
//   decode(..., out.sink());   // stops at the first failed piece
//   TRY(out.status());
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace torvex {

// The text written to standard output and flushed. Errors: the system's
// reason with the context "write standard output".
Result<void> write_stdout(std::string_view text);

// The pieces of a streamed answer: each one written at once; the first
// failure is kept and every piece after it is refused, so a decode loop fed
// by sink() stops there.
class StdoutPieces {
 public:
  // Whether the piece went out (false after any failure).
  bool write(std::string_view piece);
  // A callback for decode loops, bound to this record (which must outlive it).
  std::function<bool(std::string_view)> sink();
  // The first failure, if any.
  Result<void> status() const;

 private:
  std::optional<Error> error_;
};

}  // namespace torvex
