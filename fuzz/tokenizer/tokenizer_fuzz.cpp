// Encodes arbitrary bytes with small tokenizers of both configurations: valid
// UTF-8 must come back unchanged from decode and from the byte table, and
// arbitrary id lists must decode without reading past the vocabulary.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using namespace torvex;

// The GPT-2 stand-in character of a byte.
std::string stand_in(unsigned b) {
  auto kept = [](unsigned x) { return (x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || x >= 0xAE; };
  unsigned cp = b;
  if (!kept(b)) {
    cp = 0x100;
    for (unsigned x = 0; x < b; ++x) cp += kept(x) ? 0 : 1;
  }
  std::string s;
  utf8_append(s, cp);
  return s;
}

ModelTokenizer byte_level(const char* pre) {
  TokenizerConfig c;
  c.pre = pre;
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(stand_in(b));
  for (const char* t : {"ab", "abc", "\xc4\xa0t", "th", "\xc4\xa0th", "12", "<|im_end|>", "<s>", "<s>x"})
    c.tokens.push_back(t);
  c.special_flags.assign(c.tokens.size(), false);
  c.special_flags[c.tokens.size() - 3] = c.special_flags[c.tokens.size() - 2] = c.special_flags[c.tokens.size() - 1] =
      true;
  c.merges = {"a b", "ab c", "\xc4\xa0 t", "t h", "\xc4\xa0t h", "1 2"};
  auto t = build_tokenizer(std::move(c));
  if (!t) std::abort();
  return std::move(*t);
}

ModelTokenizer byte_fallback() {
  TokenizerConfig c;
  c.model = TokenizerModel::Gemma4;
  c.tokens = {"<unk>", "<turn|>", "\xe2\x96\x81", "a", "b", "ab", "\xe2\x96\x81" "a", "\n", "\xc3\xa9"};
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(fmt::format("<0x{:02X}>", b));
  c.special_flags.assign(c.tokens.size(), false);
  c.special_flags[1] = true;
  c.merges = {"a b", "\xe2\x96\x81 a"};
  auto t = build_tokenizer(std::move(c));
  if (!t) std::abort();
  return std::move(*t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ModelTokenizer tokenizers[] = {byte_level("qwen2"), byte_level("raon"), byte_level("flint"),
                                              byte_level("hy_v4"), byte_fallback()};
  if (size == 0) return 0;
  const ModelTokenizer& t = tokenizers[data[0] % std::size(tokenizers)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto ids = t.encode(text);
  if (!ids) std::abort();  // every byte has a token in both vocabularies
  const auto& table = t.token_bytes_table();
  std::string joined;
  for (std::uint32_t id : *ids) {
    if (id >= table.size()) std::abort();
    joined += table[id];
  }
  const std::string decoded = t.decode(*ids);
  if (!utf8_valid(decoded)) std::abort();
  // The normalizing configuration may change the text; the others keep it.
  const bool normalizes = &t == &tokenizers[1];
  if (utf8_valid(text) && !normalizes && (decoded != text || joined != text)) std::abort();

  // The same bytes read as ids, most of them naming no token.
  std::vector<std::uint32_t> raw((size - 1) / 4);
  if (!raw.empty()) std::memcpy(raw.data(), data + 1, raw.size() * 4);
  if (!utf8_valid(t.decode(raw))) std::abort();
  for (std::uint32_t id : raw) (void)t.token_text(id), (void)t.is_special(id);
  return 0;
}
