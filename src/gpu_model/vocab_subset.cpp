/*
 * Picks the part of a vocabulary that a drafter scores, puts its id list on the device and watches
 * whether fed tokens stay inside it. build_vocab_subset collects the token texts, lets
 * vocab_subset_ids choose among them and fills both the host mask and the device list.
 * count_outside_subset later reads only the mask.
 */
#include "gpu_model/vocab_subset.hpp"

#include <algorithm>

#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

constexpr std::uint32_t kAlwaysIn = 4096;
constexpr std::uint64_t kSmallVocab = 65536;

// Latin, Greek and the other code points up to U+03FF, and
// punctuation, symbols and arrows from U+2000 to U+2BFF.
bool common_code_point(char32_t c) { return c <= 0x3FF || (c >= 0x2000 && c <= 0x2BFF); }

bool common_bytes(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto c = utf8_decode(bytes, pos);
    // A short token that does not decode may be a fragment of a longer character, so it is kept: a
    // lone 0x80 byte passes, while three bytes with a decoding error do not. Empty text never
    // enters the loop and passes.
    if (!c) return bytes.size() < 3;
    if (!common_code_point(*c)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> vocab_subset_ids(std::span<const std::string* const> texts) {
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string* t = texts[i];
    // This test comes before the id test, so an entry without text is left out even below 4096.
    if (!t) continue;
    const auto id = static_cast<std::uint32_t>(i);
    if (id < kAlwaysIn || t->starts_with("<|") || *t == "<think>" || *t == "</think>" ||
        common_bytes(byte_level_bytes(*t)))
      ids.push_back(id);
  }
  return ids;
}

Result<std::optional<VocabSubset>> build_vocab_subset(std::uint64_t vocab, const GgufFile* file, Backend& b,
                                                      const DeviceMatrix* output) {
  if (run_switch("TORVEX_MTP_FULL_VOCAB")) return std::nullopt;
  if (vocab <= kSmallVocab || !b.has_gemv_rows() || !output || gpu_float_input_type(output->type) || !file)
    return std::nullopt;
  const auto it = file->metadata.find("tokenizer.ggml.tokens");
  if (it == file->metadata.end()) return std::nullopt;
  const GgufArray* entries = it->second.arr();
  // One entry per token keeps each chosen id below vocab, which the mask writes below rely on.
  if (!entries || entries->size() != vocab) return std::nullopt;
  std::vector<const std::string*> texts;
  texts.reserve(entries->size());
  for (const GgufValue& e : *entries) texts.push_back(e.str());
  VocabSubset s;
  s.ids = vocab_subset_ids(texts);
  // Integer form of the 4/5 limit: for 100,000 tokens, 80,000 ids give 400,000 on both sides and
  // no subset, while 79,999 still pass.
  if (s.ids.empty() || s.ids.size() * 5 >= vocab * 4) return std::nullopt;
  std::sort(s.ids.begin(), s.ids.end());
  s.member.assign(vocab, 0);
  for (std::uint32_t id : s.ids) s.member[id] = 1;
  std::vector<std::uint32_t> words = s.ids;
  words.push_back(static_cast<std::uint32_t>(s.ids.size()));
  s.device = TRY(b.alloc(4 * words.size()));
  TRY(b.upload(words.data(), 4 * words.size(), s.device, 0));
  return std::optional<VocabSubset>(std::move(s));
}

void count_outside_subset(const VocabSubset& s, std::span<const std::uint32_t> tokens, bool& on,
                          std::uint64_t& outside) {
  for (std::uint32_t t : tokens) {
    if (!on) return;
    if (t < s.member.size() && s.member[t] != 0) continue;
    // The count carries over between calls: entering with 3, two more outside tokens make it 5 and
    // clear the flag.
    if (++outside > 4) on = false;
  }
}

}  // namespace torvex
