// A byte-level tokenizer for tests: ids 0..255 are the single bytes (no
// merges), the given special tokens follow as control tokens in order.
// Header-only: a test that includes it links the tokenizer module.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/byte_tokens.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex::fixture {

inline ModelTokenizer byte_tokenizer(const std::vector<std::string>& special,
                                     std::optional<std::uint32_t> eos = std::nullopt) {
  TokenizerConfig c;
  c.pre = "qwen2";
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(stand_in(static_cast<unsigned char>(b)));
  for (const std::string& s : special) c.tokens.push_back(s);
  c.special_flags.assign(c.tokens.size(), false);
  for (std::size_t i = 256; i < c.tokens.size(); ++i) c.special_flags[i] = true;
  c.eos_id = eos;
  auto t = build_tokenizer(std::move(c));
  if (!t) throw std::runtime_error(t.error().full());
  return std::move(*t);
}

// The byte ids of a text.
inline std::vector<std::uint32_t> byte_ids(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (char ch : text) ids.push_back(static_cast<unsigned char>(ch));
  return ids;
}

}  // namespace torvex::fixture
