// Split patterns of the pre-tokenizer, run by Oniguruma.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// A byte range of a text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One compiled pattern (UTF-8, default syntax, no options). Compiling runs
// under one process-wide lock; searching is safe from many threads.
class SplitPattern {
 public:
  static Result<SplitPattern> compile(std::string_view pattern);
  SplitPattern(SplitPattern&&) noexcept;
  SplitPattern& operator=(SplitPattern&&) noexcept;
  ~SplitPattern();

  // Cuts each span of `in` so that every match and every stretch between
  // matches becomes a span of its own (nothing dropped); appends to `out`.
  // The pattern sees only the span it cuts. `text` must be valid UTF-8.
  void split(std::string_view text, const std::vector<TextSpan>& in, std::vector<TextSpan>& out) const;

 private:
  struct Regex;
  explicit SplitPattern(std::unique_ptr<Regex> r);
  std::unique_ptr<Regex> regex_;
};

// The patterns of a gpt2 pre-tokenizer name in order; empty when unknown.
std::vector<std::string_view> pre_tokenizer_patterns(std::string_view name);

}  // namespace torvex
