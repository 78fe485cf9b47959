// The two halves of building a tokenizer, for readers that must check their
// inputs in between (the model-file loader reads the token types only after
// the vocabulary and merges are known to build).
#pragma once

#include <memory>

#include "tokenizer/tokenizer.hpp"

namespace torvex {

struct TokenizerImplDeleter {
  void operator()(ModelTokenizer::Impl* impl) const;
};
using TokenizerImplPtr = std::unique_ptr<ModelTokenizer::Impl, TokenizerImplDeleter>;

// Vocabulary, merges, normalizer and split patterns from `model`, `pre`,
// `tokens` and `merges`.
Result<TokenizerImplPtr> build_tokenizer_text(const TokenizerConfig& config);
// Special tokens, stop ids and BOS from the rest of the config.
ModelTokenizer finish_tokenizer(TokenizerImplPtr impl, TokenizerConfig config);

}  // namespace torvex
