// Building the tokenizer from the "tokenizer.ggml." keys of a model file
// written through the project's GGUF writer.
#include <gtest/gtest.h>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::texts;

// Turns each integer into a GGUF value with `make` and packs the results into one array value,
// keeping their order. The items are 64-bit, so one list type serves both signed and unsigned
// elements, including the -1 used as a bad token id further down.
template <class F>
GgufValue array_of(std::vector<std::int64_t> items, F make) {
  GgufArray a;
  for (auto x : items) a.push_back(make(x));
  return GgufValue::arr(std::move(a));
}

GgufValue i32s(std::vector<std::int64_t> v) {
  return array_of(std::move(v), [](std::int64_t x) { return GgufValue::i32(static_cast<std::int32_t>(x)); });
}
GgufValue u32s(std::vector<std::int64_t> v) {
  return array_of(std::move(v), [](std::int64_t x) { return GgufValue::u32(static_cast<std::uint32_t>(x)); });
}

// Tokens: "a", "b", "ab", "<|im_end|>" (control), "<x>" (user-defined),
// "<|endoftext|>" (normal, still a stop token by name).
GgufBuilder gpt2_file() {
  // Token ids are positions in the token list, so `a` is 0, `ab` is 2, `<|im_end|>` is 3 and
  // `<|endoftext|>` is 5; the expected ids below rely on that order. The file loads as it stands,
  // which makes the one edit in a test row the only cause of its error.
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen35"))
      .kv("tokenizer.ggml.model", GgufValue::str("gpt2"))
      .kv("tokenizer.ggml.pre", GgufValue::str("qwen2"))
      .kv("tokenizer.ggml.tokens", texts({"a", "b", "ab", "<|im_end|>", "<x>", "<|endoftext|>"}))
      .kv("tokenizer.ggml.token_type", i32s({1, 1, 1, 3, 4, 1}))
      .kv("tokenizer.ggml.merges", texts({"a b"}));
  return b;
}

GgufBuilder gemma_file() {
  // The bytes E2 96 81 are U+2581, which takes the place of a space in this vocabulary. Ids run
  // from `<unk>` 0 to the merged U+2581 plus `a` at 6. There is no pre-tokenizer key, and this
  // model loads without one. The literal is cut before `a` because `a` is a hex digit and would
  // otherwise extend the escape.
  GgufBuilder b;
  b.kv("tokenizer.ggml.model", GgufValue::str("gemma4"))
      .kv("tokenizer.ggml.tokens", texts({"<unk>", "<eos>", "<turn|>", "<|im_end|>", "a", "\xe2\x96\x81", "\xe2\x96\x81" "a"}))
      .kv("tokenizer.ggml.token_type", i32s({2, 3, 3, 1, 1, 1, 1}))
      .kv("tokenizer.ggml.merges", texts({"\xe2\x96\x81 a"}));
  return b;
}

// Returns a changed copy: the builder comes in by value, so calls can be nested to make several
// edits. An existing key is erased and the new value goes to the end, which avoids a duplicate key
// but changes the key order. An empty `value` only removes the key.
GgufBuilder with(GgufBuilder b, const std::string& key, std::optional<GgufValue> value) {
  auto& md = b.metadata;
  auto it = std::find_if(md.begin(), md.end(), [&](const auto& kv) { return kv.first == key; });
  if (it != md.end()) md.erase(it);
  if (value) md.emplace_back(key, std::move(*value));
  return b;
}

Result<ModelTokenizer> load(const GgufBuilder& b) {
  fixture::TempDir dir;
  auto file = open_model_gguf(b.write_to(dir, "model.gguf"));
  // The fatal ASSERT macros return without a value, so they cannot be used in a function that
  // returns a result.
  EXPECT_TRUE(file) << file.error().full();
  return load_tokenizer(*file);
}

TEST(LoadTokenizer, RefusesBadKeysWithTheirMessages) {
  struct Case {
    GgufBuilder file;
    std::string message;
  };
  const std::optional<GgufValue> none;
  // Each row spoils a valid file. A model or pre-tokenizer name of the wrong type reads as an
  // empty name, hence the `''` in those messages. For gpt2, type errors mostly name the full key,
  // while the gemma4 rows expect short words such as "tokens". In `b a` both halves exist but the
  // joined `ba` does not; in `b c` the missing half is reported.
  const std::vector<Case> cases = {
      {with(gpt2_file(), "tokenizer.ggml.model", none), "missing GGUF key tokenizer.ggml.model"},
      {with(gpt2_file(), "tokenizer.ggml.model", GgufValue::str("llama")), "unsupported tokenizer model 'llama'"},
      {with(gpt2_file(), "tokenizer.ggml.model", GgufValue::u32(2)), "unsupported tokenizer model ''"},
      {with(gpt2_file(), "tokenizer.ggml.pre", none), "missing GGUF key tokenizer.ggml.pre"},
      {with(gpt2_file(), "tokenizer.ggml.pre", GgufValue::str("llama-bpe")), "unsupported pre-tokenizer 'llama-bpe'"},
      {with(gpt2_file(), "tokenizer.ggml.pre", GgufValue::u8(1)), "unsupported pre-tokenizer ''"},
      {with(gpt2_file(), "tokenizer.ggml.tokens", none), "missing GGUF key tokenizer.ggml.tokens"},
      {with(gpt2_file(), "tokenizer.ggml.tokens", GgufValue::str("a")), "tokenizer.ggml.tokens: not an array"},
      {with(gpt2_file(), "tokenizer.ggml.tokens", u32s({1})), "tokenizer.ggml.tokens: not a string"},
      {with(gpt2_file(), "tokenizer.ggml.merges", none), "missing GGUF key tokenizer.ggml.merges"},
      {with(gpt2_file(), "tokenizer.ggml.merges", GgufValue::u8(0)), "tokenizer.ggml.merges: not an array"},
      {with(gpt2_file(), "tokenizer.ggml.merges", u32s({0})), "tokenizer.ggml.merges: not a string"},
      {with(gpt2_file(), "tokenizer.ggml.merges", texts({"a b", "ab"})), "bad merge"},
      {with(gpt2_file(), "tokenizer.ggml.merges", texts({"b a"})), "Token `ba` out of vocabulary"},
      // The vocabulary is checked before the token types are read.
      {with(with(gpt2_file(), "tokenizer.ggml.merges", texts({"b c"})), "tokenizer.ggml.token_type", none),
       "Token `c` out of vocabulary"},
      {with(gpt2_file(), "tokenizer.ggml.token_type", none), "missing GGUF key tokenizer.ggml.token_type"},
      {with(gpt2_file(), "tokenizer.ggml.token_type", GgufValue::i32(1)), "token_type"},
      {with(gemma_file(), "tokenizer.ggml.tokens", none), "missing GGUF key tokenizer.ggml.tokens"},
      {with(gemma_file(), "tokenizer.ggml.tokens", GgufValue::str("a")), "tokens"},
      {with(gemma_file(), "tokenizer.ggml.tokens", u32s({1})), "token"},
      {with(gemma_file(), "tokenizer.ggml.merges", none), "missing GGUF key tokenizer.ggml.merges"},
      {with(gemma_file(), "tokenizer.ggml.merges", GgufValue::str("a")), "merges"},
      {with(gemma_file(), "tokenizer.ggml.merges", u32s({1})), "bad merge"},
      {with(gemma_file(), "tokenizer.ggml.merges", texts({"a"})), "bad merge"},
      {with(gemma_file(), "tokenizer.ggml.token_type", GgufValue::str("3")), "token_type"},
  };
  for (const Case& c : cases) {
    auto t = load(c.file);
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(LoadTokenizer, StopIdsBosAndSpecialFlags) {
  struct Case {
    GgufBuilder file;
    std::vector<std::uint32_t> stops;
    std::optional<std::uint32_t> bos;
  };
  auto eos = [](GgufBuilder b, GgufValue v) { return with(std::move(b), "tokenizer.ggml.eos_token_id", std::move(v)); };
  // An empty `add` leaves the add flag out of the file altogether, which is a different case from
  // a flag set to false.
  auto bos = [](GgufBuilder b, std::optional<GgufValue> add, GgufValue id) {
    return with(with(std::move(b), "tokenizer.ggml.add_bos_token", std::move(add)), "tokenizer.ggml.bos_token_id",
                std::move(id));
  };
  // Stop ids come in the order eos id, end-of-generation list, then known names, and a repeat
  // keeps its first place: eos 2, list {2, 3} and names 3 and 5 give {2, 3, 5}. Negative ids,
  // floats and values beyond 32 bits are skipped without an error. A bos id counts only when the
  // add flag is present and true, either as a boolean or as the number 1.
  const std::vector<Case> cases = {
      {gpt2_file(), {3, 5}, std::nullopt},
      {with(eos(gpt2_file(), GgufValue::u32(2)), "tokenizer.ggml.eog_token_ids", u32s({2, 3})), {2, 3, 5}, std::nullopt},
      {with(gpt2_file(), "tokenizer.ggml.eog_token_ids", i32s({-1, 4})), {4, 3, 5}, std::nullopt},
      {eos(gpt2_file(), GgufValue::f32(1)), {3, 5}, std::nullopt},
      {eos(gpt2_file(), GgufValue::u64(1ull << 40)), {3, 5}, std::nullopt},
      {bos(gpt2_file(), GgufValue::boolean(true), GgufValue::u32(1)), {3, 5}, 1u},
      {bos(gpt2_file(), GgufValue::u8(1), GgufValue::i32(0)), {3, 5}, 0u},
      {bos(gpt2_file(), GgufValue::boolean(false), GgufValue::u32(1)), {3, 5}, std::nullopt},
      {bos(gpt2_file(), std::nullopt, GgufValue::u32(1)), {3, 5}, std::nullopt},
      {bos(gpt2_file(), GgufValue::boolean(true), GgufValue::i32(-1)), {3, 5}, std::nullopt},
      // The byte-fallback configuration reads neither the end-of-generation
      // list nor the ChatML names.
      {with(eos(gemma_file(), GgufValue::u32(0)), "tokenizer.ggml.eog_token_ids", u32s({3})), {0, 2, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = load(c.file);
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(t->stop_ids(), c.stops);
    EXPECT_EQ(t->bos_id(), c.bos);
  }

  // Token types 3 and 4 are special; types past the token list are ignored.
  auto t = load(with(gpt2_file(), "tokenizer.ggml.token_type", i32s({1, 1, 1, 3, 4, 1, 3, 3})));
  ASSERT_TRUE(t);
  // The flags keep one entry per token type, eight here, although the vocabulary has six tokens.
  // The two sizes are therefore not interchangeable.
  EXPECT_EQ(t->special_flags(), (std::vector<bool>{false, false, false, true, true, false, true, true}));
  EXPECT_EQ(t->vocab_size(), 6u);
  EXPECT_EQ(t->token_pieces().size(), 6u);
  // The special tokens are cut out first and the text between them is merged: `ab` becomes 2,
  // `<x>` 4, `a` 0, `<|im_end|>` 3 and `b` 1.
  EXPECT_EQ(*t->encode("ab<x>a<|im_end|>b"), (std::vector<std::uint32_t>{2, 4, 0, 3, 1}));
  EXPECT_EQ(t->decode(std::vector<std::uint32_t>{2, 4, 0, 3, 1}), "ab<x>a<|im_end|>b");
  EXPECT_EQ(t->model_kind(), TokenizerModel::Gpt2);
  EXPECT_FALSE(t->byte_fallback());

  auto g = load(gemma_file());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->model_kind(), TokenizerModel::Gemma4);
  // The space turns into U+2581 and merges with the `a` after it into id 6. The first `a` stays id
  // 4, as no space is put in front of the text.
  EXPECT_EQ(*g->encode("a a<turn|>"), (std::vector<std::uint32_t>{4, 6, 2}));
}

}  // namespace
}  // namespace torvex
