// Shared by the benchmarks that run over the real 151,936-token vocabulary
// of tests/data (tokenizer-vectors/qwen3-vocab.json).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "json/json.hpp"
#include "support/shared_data.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex::bench {

// Prints what failed and ends the run.
[[noreturn]] inline void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.full().c_str());
  std::exit(1);
}

// The tokenizer of the vocabulary file, built on first use.
inline const ModelTokenizer& vocabulary_tokenizer() {
  static const ModelTokenizer* t = [] {
    auto vocab = json_read(test::read_text(test::shared_data_dir() / "tokenizer-vectors" / "qwen3-vocab.json"));
    if (!vocab) die("vocabulary", vocab.error());
    TokenizerConfig c;
    c.pre = *vocab->find("pre")->as_string();
    for (const auto& s : *vocab->find("tokens")->as_array()) c.tokens.push_back(*s.as_string());
    for (const auto& s : *vocab->find("merges")->as_array()) c.merges.push_back(*s.as_string());
    for (const auto& ty : *vocab->find("token_type")->as_array()) {
      auto v = ty.as_u64();
      c.special_flags.push_back(v == 3u || v == 4u);
    }
    if (auto eos = vocab->find("eos_token_id"); eos && eos->as_u64())
      c.eos_id = static_cast<std::uint32_t>(*eos->as_u64());
    auto built = build_tokenizer(std::move(c));
    if (!built) die("tokenizer", built.error());
    return new ModelTokenizer(std::move(*built));
  }();
  return *t;
}

}  // namespace torvex::bench
