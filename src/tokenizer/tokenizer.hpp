// The model tokenizer: turns text into token ids and back with the
// vocabulary of a model file.
//
// Two configurations:
//   gpt2    byte-level BPE: special tokens are cut out whole, the rest is split
//           by the pattern set of the pre-tokenizer name, every byte becomes a
//           printable stand-in character, and merges apply by rank.
//   gemma4  BPE over text whose spaces are written as U+2581, with byte
//           tokens "<0xHH>" for characters outside the vocabulary.
// A built tokenizer is read-only and safe to share between threads; its two
// per-token byte tables are built once, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct GgufFile;

enum class TokenizerModel : std::uint8_t { Gpt2, Gemma4 };

// The plain inputs a tokenizer is built from (what a model file stores under
// its "tokenizer.ggml." keys).
struct TokenizerConfig {
  TokenizerModel model = TokenizerModel::Gpt2;
  std::string pre;                  // pre-tokenizer name; gpt2 only
  std::vector<std::string> tokens;  // token texts by id
  std::vector<std::string> merges;  // "left right", cut at the first space; earlier ranks first
  std::vector<bool> special_flags;  // one per token type entry: type 3 (control) or 4 (user-defined)
  std::optional<std::uint32_t> eos_id;
  std::vector<std::uint32_t> eog_ids;  // gpt2 only
  std::optional<std::uint32_t> bos_id;  // only when the file asks for a leading BOS
  // Further stop tokens by their text (those the vocabulary holds), such as
  // the ones an architecture's prompt format ends its blocks with.
  std::vector<std::string> stop_texts;
};

// The bytes a byte-level (GPT-2 style) token text stands for: each
// stand-in character gives its byte, any other character is kept as its
// UTF-8 bytes.
std::string byte_level_bytes(std::string_view text);

class ModelTokenizer {
 public:
  struct Impl;
  explicit ModelTokenizer(std::unique_ptr<Impl> impl);
  ModelTokenizer(ModelTokenizer&&) noexcept;
  ModelTokenizer& operator=(ModelTokenizer&&) noexcept;
  ~ModelTokenizer();

  // Text to ids; special-token texts become their single ids. No BOS is
  // added. Invalid UTF-8 in the text is read as U+FFFD.
  Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
  // Ids to text; special tokens are written as their text, ids that name no
  // token are skipped, bytes that are not valid UTF-8 become U+FFFD.
  std::string decode(std::span<const std::uint32_t> ids) const;
  // The id of this exact token text.
  std::optional<std::uint32_t> token_id(std::string_view text) const;
  // The text the vocabulary stores for an id.
  std::optional<std::string_view> token_text(std::uint32_t id) const;
  // Distinct token texts, special tokens included.
  std::size_t vocab_size() const;

  // Per id below vocab_size(): the bytes the token stands for (special
  // tokens: their own text). Built on first use, then shared.
  const std::vector<std::string>& token_pieces() const;
  const std::vector<std::string>& token_bytes_table() const { return token_pieces(); }
  // The same bytes with special tokens empty, one shared table per tokenizer.
  std::shared_ptr<const std::vector<std::string>> shared_token_bytes() const;

  const std::vector<std::uint32_t>& stop_ids() const;
  const std::vector<bool>& special_flags() const;
  bool is_special(std::uint32_t id) const;
  std::optional<std::uint32_t> bos_id() const;
  TokenizerModel model_kind() const;
  bool byte_fallback() const { return model_kind() == TokenizerModel::Gemma4; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a tokenizer from plain inputs. Fails with "unsupported pre-tokenizer
// '{}'", "bad merge", "Token `{}` out of vocabulary" or a pattern compile
// message.
Result<ModelTokenizer> build_tokenizer(TokenizerConfig config);

// Builds the tokenizer of a model file from its "tokenizer.ggml." keys.
// Errors: "missing GGUF key {}", "unsupported tokenizer model '{}'",
// "unsupported pre-tokenizer '{}'", "{key}: not an array", "{key}: not a
// string", "bad merge", "tokens", "token", "merges", "token_type", and those
// of build_tokenizer.
Result<ModelTokenizer> load_tokenizer(const GgufFile& file);

// The per-token byte table of a tokenizer (what token_pieces() and
// token_bytes_table() hold), one entry per id below the low 32 bits of
// vocab_size(): special tokens as their own text; byte-fallback vocabularies
// give "<0xHH>" tokens their byte and U+2581 a space; byte-level vocabularies
// map each stand-in character back to its byte. Never fails.
std::vector<std::string> build_token_pieces(const ModelTokenizer& tokenizer);
inline std::vector<std::string> build_token_bytes(const ModelTokenizer& tokenizer) {
  return build_token_pieces(tokenizer);
}

// Pre-tokenizer names the gpt2 configuration knows.
bool known_pre_tokenizer(std::string_view name);

}  // namespace torvex
