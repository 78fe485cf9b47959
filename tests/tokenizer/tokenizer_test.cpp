#include "tokenizer/tokenizer.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "support/byte_tokens.hpp"

namespace torvex {
namespace {

using fixture::stand_in;

// gpt2 config: ids 0..255 are the single bytes, then `extra` tokens; `special`
// lists extra tokens to flag as control tokens.
TokenizerConfig byte_config(std::vector<std::string> extra, std::vector<std::string> merges,
                            std::vector<std::string> special = {}, std::string pre = "qwen2") {
  TokenizerConfig c;
  c.pre = std::move(pre);
  // The byte tokens must come first: the tests use a byte's value as its id, so `'x'` can stand
  // directly in an expected id list.
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(stand_in(static_cast<unsigned char>(b)));
  for (auto& t : extra) c.tokens.push_back(std::move(t));
  for (auto& t : special) c.tokens.push_back(std::move(t));
  c.special_flags.assign(c.tokens.size(), false);
  // The special tokens are the last ones added, so the flags start at total minus
  // `special.size()`. Moving the strings out above leaves that size unchanged. With one extra and
  // one special token the ids are 256 and 257, and only 257 is flagged.
  for (std::size_t i = c.tokens.size() - special.size(); i < c.tokens.size(); ++i) c.special_flags[i] = true;
  c.merges = std::move(merges);
  return c;
}

ModelTokenizer build(TokenizerConfig c) {
  auto t = build_tokenizer(std::move(c));
  EXPECT_TRUE(t) << t.error().full();
  return std::move(*t);
}

std::vector<std::uint32_t> enc(const ModelTokenizer& t, std::string_view text) {
  auto ids = t.encode(text);
  EXPECT_TRUE(ids) << ids.error().full();
  return ids ? *ids : std::vector<std::uint32_t>{};
}

std::uint32_t id_of(const ModelTokenizer& t, std::string_view text) {
  auto id = t.token_id(text);
  EXPECT_TRUE(id) << text;
  // A missing token gives the largest id, not 0, because 0 is a real token and could match by
  // chance.
  return id.value_or(~0u);
}

TEST(Tokenizer, MergesApplyLowestRankFirst) {
  struct Case {
    std::vector<std::string> merges;
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {{"b c", "a b", "ab c"}, "abc", {"a", "bc"}},
      {{"a b", "b c", "ab c"}, "abc", {"abc"}},
      {{"b c", "a b", "a bc"}, "abc", {"abc"}},
      {{"a a"}, "aaa", {"aa", "a"}},
      {{"a a"}, "aaaa", {"aa", "aa"}},
      {{"a a", "aa aa"}, "aaaaa", {"aaaa", "a"}},
      {{"Ġ a"}, " a a", {"Ġa", "Ġa"}},
  };
  for (const Case& c : cases) {
    // The vocabulary is the same for all rows, so only the merge list can change the result.
    auto t = build(byte_config({"ab", "bc", "abc", "aa", "aaaa", "Ġa"}, c.merges));
    std::vector<std::uint32_t> want;
    for (const auto& tok : c.tokens) want.push_back(id_of(t, tok));
    EXPECT_EQ(enc(t, c.text), want) << c.text << " with " << c.merges[0];
    EXPECT_EQ(t.decode(want), c.text);
  }
}

TEST(Tokenizer, EveryPreTokenizerNameKeepsAllText) {
  // Whatever the split, no byte is lost or moved: the ids decode to the
  // input, and so do their entries in the byte table.
  const std::string text =
      "Hello, WORLD! I'm   12345678 \xe4\xb8\xad\xe6\x96\x87\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88" "abc "
      "caf\xc3\xa9\t\n\r\n  x<|im_end|>\xc3\xbc.com __init__ \xf0\x9f\x99\x82\xe2\x80\x8d?!/\n";
  for (std::string_view name : {"glm4", "glm5", "chatglm-bpe", "qwen2", "qwen35", "qwen4", "raon", "zodudozu4",
                                "inkling2", "flint", "hy_v4", "joyai-llm"}) {
    auto t = build(byte_config({"ab", "abc", "He", "ll"}, {"a b", "ab c", "H e", "l l"}, {"<|im_end|>"},
                               std::string(name)));
    const auto ids = enc(t, text);
    EXPECT_EQ(t.decode(ids), text) << name;
    std::string joined;
    for (std::uint32_t id : ids) joined += t.token_bytes_table().at(id);
    EXPECT_EQ(joined, text) << name;
    // The count of one shows that the marker was matched whole. Spelled out in single bytes it
    // would still decode to the right text and pass the checks above.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(t, "<|im_end|>")), 1) << name;
  }
}

TEST(Tokenizer, SpecialTokensMatchWholeLeftmostLongest) {
  auto t = build(byte_config({}, {}, {"<|im_start|>", "<|im_end|>", "<a>", "<a><b>"}));
  const auto start = id_of(t, "<|im_start|>"), end = id_of(t, "<|im_end|>");
  const auto a = id_of(t, "<a>"), ab = id_of(t, "<a><b>");
  // The id of a single byte. The cast through `unsigned char` stops a negative `char` from
  // becoming a huge id.
  auto b = [](char c) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c)); };
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  // At the same start the longer token wins, so `<a><b>` is one id, while the later `<a>` before
  // `x` is matched alone. In `<<a>` the first `<` matches nothing and the search goes on one byte
  // later. An incomplete marker falls back to its single bytes.
  const std::vector<Case> cases = {
      {"<|im_start|>hi<|im_end|>", {start, b('h'), b('i'), end}},
      {"<a><b><a>x<a><", {ab, a, b('x'), a, b('<')}},
      {"x<|im_end", {b('x'), b('<'), b('|'), b('i'), b('m'), b('_'), b('e'), b('n'), b('d')}},
      {"<<a>", {b('<'), a}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(t, c.text), c.ids) << c.text;
    EXPECT_EQ(t.decode(c.ids), c.text);
  }
  EXPECT_TRUE(t.is_special(start));
  EXPECT_FALSE(t.is_special(b('x')));
}

TEST(Tokenizer, BuildErrors) {
  struct Case {
    TokenizerConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({byte_config({}, {}, {}, "llama-bpe"), "unsupported pre-tokenizer 'llama-bpe'"});
  cases.push_back({byte_config({}, {}, {}, ""), "unsupported pre-tokenizer ''"});
  // A merge without a space has no second half. Otherwise the two halves and their joined text
  // must all be tokens: `q b` fails on `qb`, while `x y z` is cut into `x` and `y z` and fails on
  // the second half.
  cases.push_back({byte_config({"ab"}, {"a b", "ab"}), "bad merge"});
  cases.push_back({byte_config({"ab"}, {"a b", "x y z"}), "Token `y z` out of vocabulary"});
  cases.push_back({byte_config({"ab"}, {"q b"}), "Token `qb` out of vocabulary"});
  cases.push_back({byte_config({"ab"}, {"中 b"}), "Token `中` out of vocabulary"});
  TokenizerConfig gemma;
  gemma.model = TokenizerModel::Gemma4;
  gemma.tokens = {"a"};
  gemma.merges = {"a"};
  cases.push_back({gemma, "bad merge"});
  for (auto& c : cases) {
    auto t = build_tokenizer(std::move(c.config));
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
  // A merge is cut at its first space only: "a b c" joins "a" and "b c".
  TokenizerConfig spaced;
  spaced.pre = "qwen2";
  // `a` joined with `b c` gives `ab c`, so these three tokens are just what the merge needs. The
  // second list has `b` in place of `b c` and fails.
  spaced.tokens = {"a", "b c", "ab c"};
  spaced.merges = {"a b c"};
  EXPECT_TRUE(build_tokenizer(spaced));
  spaced.tokens = {"a", "b", "ab c"};
  auto missing = build_tokenizer(spaced);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Token `b c` out of vocabulary");
}

TEST(Tokenizer, StopIdsAndBos) {
  {
    auto c = byte_config({"<|im_end|>", "<|endoftext|>", "<|user|>", "<|observation|>"}, {});
    c.eos_id = 2;
    c.eog_ids = {2, 256};
    c.bos_id = 5;
    auto t = build(c);
    // The eos id 2 comes first, then 256 from the list, then 257, found by its name; repeats are
    // dropped. None of these tokens is flagged special, so the names alone decide. `flint` also
    // stops at 258 and 259.
    EXPECT_EQ(t.stop_ids(), (std::vector<std::uint32_t>{2, 256, 257}));
    EXPECT_EQ(t.bos_id(), 5u);
    c.pre = "flint";
    EXPECT_EQ(build(c).stop_ids(), (std::vector<std::uint32_t>{2, 256, 257, 258, 259}));
  }
  {
    auto c = byte_config({"<|message_sep|>", "<|content_model_end_sampling|>"}, {});
    c.pre = "zodudozu4";
    // Names count as stop tokens only under the matching pre-tokenizer: the same two tokens give
    // 256 here, 257 for inkling2 and none for qwen2.
    EXPECT_EQ(build(c).stop_ids(), (std::vector<std::uint32_t>{256}));
    c.pre = "inkling2";
    EXPECT_EQ(build(c).stop_ids(), (std::vector<std::uint32_t>{257}));
    c.pre = "qwen2";
    EXPECT_TRUE(build(c).stop_ids().empty());
    EXPECT_FALSE(build(c).bos_id());
  }
  {
    // The byte-fallback configuration ignores end-of-generation lists and
    // the ChatML names, and looks for its own end tokens.
    TokenizerConfig c;
    c.model = TokenizerModel::Gemma4;
    c.tokens = {"<unk>", "<eos>", "<|im_end|>", "<turn|>"};
    c.eos_id = 0;
    c.eog_ids = {2};
    // The eos id 0 leads, then `<turn|>` is looked up before `<eos>`, whatever their order in the
    // vocabulary.
    EXPECT_EQ(build(c).stop_ids(), (std::vector<std::uint32_t>{0, 3, 1}));
  }
}

TokenizerConfig gemma_config() {
  TokenizerConfig c;
  c.model = TokenizerModel::Gemma4;
  c.tokens = {"<unk>", "<turn|>"};
  // The byte tokens start at id 2, so here a byte's id is its value plus 2, unlike in
  // `byte_config`. The hex digits are upper case, the spelling that encoding looks for.
  for (unsigned b = 0; b < 256; ++b) c.tokens.push_back(fmt::format("<0x{:02X}>", b));
  for (const char* t : {"\xe2\x96\x81", "a", "b", "\xe2\x96\x81" "a", "ab", "\n"}) c.tokens.push_back(t);
  c.special_flags.assign(c.tokens.size(), false);
  c.special_flags[1] = true;
  c.merges = {"\xe2\x96\x81 a", "a b"};
  return c;
}

TEST(Tokenizer, ByteFallbackConfiguration) {
  auto t = build(gemma_config());
  const auto meta = id_of(t, "\xe2\x96\x81"), a = id_of(t, "a"), b = id_of(t, "b");
  const auto meta_a = id_of(t, "\xe2\x96\x81" "a"), ab = id_of(t, "ab"), nl = id_of(t, "\n");
  const auto turn = id_of(t, "<turn|>");
  auto byte = [&](unsigned v) { return id_of(t, fmt::format("<0x{:02X}>", v)); };
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  // A space is first replaced by U+2581. In ` ab` the merge of U+2581 with `a` ranks before `a b`,
  // which leaves `b` alone. Characters without a token of their own, such as `x` and `é`, become
  // one byte token per UTF-8 byte.
  const std::vector<Case> cases = {
      {"a b", {a, meta, b}},
      {" ab", {meta_a, b}},
      {"ab\n\nab", {ab, nl, nl, ab}},
      {"\xc3\xa9<turn|>", {byte(0xC3), byte(0xA9), turn}},
      {"x", {byte('x')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(t, c.text), c.ids) << c.text;
    EXPECT_EQ(t.decode(c.ids), c.text) << c.text;
  }
  // A run of byte tokens that is not valid UTF-8 gives one U+FFFD per byte.
  EXPECT_EQ(t.decode(std::vector<std::uint32_t>{byte(0xC3), a, byte(0xE2), byte(0x96)}),
            "\xef\xbf\xbd" "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(t.byte_fallback());
  // Ids that name no token are skipped, never looked up past the tables.
  const auto n = static_cast<std::uint32_t>(t.vocab_size());
  // The ids that name nothing do not break a run of byte tokens: C3 and A9 still join to `é`
  // across `n + 1`.
  EXPECT_EQ(t.decode(std::vector<std::uint32_t>{a, n, 4000000000u, byte(0xC3), n + 1, byte(0xA9), turn}),
            "a\xc3\xa9<turn|>");
  EXPECT_FALSE(t.token_text(n));
  EXPECT_FALSE(t.is_special(n));
  EXPECT_EQ(t.token_bytes_table().size(), n);
}

TEST(Tokenizer, UnknownCharactersNeedTheUnknownToken) {
  auto c = gemma_config();
  // Without a byte token for 0xA9, "é" is unknown.
  for (auto& tok : c.tokens)
    if (tok == "<0xA9>") tok = "<0xa9>";
  auto t = build(c);
  // One missing byte token makes the whole character unknown, so both bytes of `é` become a single
  // id 0. The renamed token `<0xa9>` is no help, because the spelling has to match exactly.
  EXPECT_EQ(enc(t, "a\xc3\xa9" "a"), (std::vector<std::uint32_t>{id_of(t, "a"), 0, id_of(t, "a")}));
  c.tokens[0] = "<UNK>";
  auto without = build(c);
  // Building succeeds without an unknown token; the error appears only when a text needs it.
  auto r = without.encode("\xc3\xa9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unk token `<unk>` not found in the vocabulary");
}

TEST(Tokenizer, DecodeSkipsUnknownIdsAndRepairsBytes) {
  auto t = build(byte_config({}, {}, {"<|im_end|>"}));
  const auto end = id_of(t, "<|im_end|>");
  struct Case {
    std::vector<std::uint32_t> ids;
    std::string text;
  };
  // Byte-level decoding repairs by cut sequence: E2 82 before `x` is one unfinished character and
  // gives one U+FFFD, whereas the fallback configuration gives one per byte. FF and 80 cannot
  // belong together and give two.
  const std::vector<Case> cases = {
      {{0xC3, 0xA9}, "\xc3\xa9"},
      {{0xC3}, "\xef\xbf\xbd"},
      {{0xE2, 0x82, 'x'}, "\xef\xbf\xbd" "x"},
      {{'a', 4000000000u, end, 999999}, "a<|im_end|>"},
      {{0xFF, 0x80}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.decode(c.ids), c.text);
  EXPECT_FALSE(t.token_text(4000000000u));
  EXPECT_FALSE(t.is_special(4000000000u));
  // Invalid input bytes are read as U+FFFD.
  EXPECT_EQ(enc(t, "a\xff" "b"), enc(t, "a\xef\xbf\xbd" "b"));
}

TEST(Tokenizer, IgnoreMergesAndNfcByName) {
  // qwen4 takes a word that is a token whole, even without merges to it.
  auto c = byte_config({"xyz"}, {});
  c.pre = "qwen4";
  // No merges are configured, so id 256 can only come from looking the whole word up. qwen35 does
  // not do that and leaves three bytes.
  EXPECT_EQ(enc(build(c), "xyz"), (std::vector<std::uint32_t>{256}));
  c.pre = "qwen35";
  EXPECT_EQ(enc(build(c), "xyz"), (std::vector<std::uint32_t>{'x', 'y', 'z'}));
  // raon composes to NFC first: e + U+0301 becomes U+00E9.
  c.pre = "raon";
  EXPECT_EQ(enc(build(c), "e\xcc\x81"), (std::vector<std::uint32_t>{0xC3, 0xA9}));
  c.pre = "qwen35";
  EXPECT_EQ(enc(build(c), "e\xcc\x81"), (std::vector<std::uint32_t>{'e', 0xCC, 0x81}));
}

std::string hex(std::string_view s) {
  std::string out;
  // Without the cast, bytes from 80 up would be negative where `char` is signed and would not
  // print as two digits.
  for (char c : s) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  return out;
}

TEST(TokenBytes, ByteLevelTable) {
  TokenizerConfig c;
  c.pre = "qwen2";
  struct Row {
    std::string text;
    bool special;
    std::string bytes;
  };
  const std::vector<Row> rows = {
      {"\xc4\xa0hello", false, "2068656C6C6F"}, {"\xc4\x8a", false, "0A"},   {"\xc4\x89", false, "09"},
      {"\xc4\x80", false, "00"},                {"\xc4\xa1", false, "7F"},   {"\xc5\x83", false, "AD"},
      {"\xc5\x84", false, "C584"},              {"\xc3\xa9", false, "E9"},   {"\xe4\xb8\xad", false, "E4B8AD"},
      {" ", false, "20"},                       {"\xc2\xa0", false, "C2A0"}, {"\xc2\xad", false, "C2AD"},
      {"<|im_end|>", true, hex("<|im_end|>")},  {"x\xc4\xa0y", true, "78C4A079"},
  };
  for (const Row& r : rows) {
    c.tokens.push_back(r.text);
    c.special_flags.push_back(r.special);
  }
  auto t = build(c);
  const auto& table = t.token_bytes_table();
  ASSERT_EQ(table.size(), rows.size());
  auto shared = t.shared_token_bytes();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(hex(table[i]), rows[i].bytes) << i;
    // The shared table has the same indexes but leaves special tokens empty, so they add no text
    // to whatever is built from it.
    EXPECT_EQ((*shared)[i], rows[i].special ? "" : table[i]) << i;
  }
  // Both accessors return the same object, and asking for the shared table again gives the same
  // pointer, so neither is built anew for each call.
  EXPECT_EQ(&t.token_pieces(), &table);
  EXPECT_EQ(t.shared_token_bytes().get(), shared.get());
}

TEST(TokenBytes, ByteFallbackTable) {
  TokenizerConfig c;
  c.model = TokenizerModel::Gemma4;
  struct Row {
    std::string text;
    bool special;
    std::string bytes;
  };
  // Hex digits of either case, leading zeros and a plus sign are read, so `<0x00041>` is byte 41.
  // Values above FF, a minus sign, a capital `X`, no digits or a missing `>` leave the token as
  // plain text. In plain text U+2581 becomes a space; special tokens keep their text as it is.
  const std::vector<Row> rows = {
      {"<0x0A>", false, "0A"},           {"<0xff>", false, "FF"},         {"<0xFF>", false, "FF"},
      {"<0x7>", false, "07"},            {"<0x+41>", false, "41"},        {"<0x00041>", false, "41"},
      {"<0x100>", false, hex("<0x100>")}, {"<0x>", false, hex("<0x>")},   {"<0x+>", false, hex("<0x+>")},
      {"<0x-1>", false, hex("<0x-1>")},  {"<0X41>", false, hex("<0X41>")}, {"<0xZZ>", false, hex("<0xZZ>")},
      {"<0x41", false, hex("<0x41")},    {"\xe2\x96\x81\xe2\x96\x81Hello", false, hex("  Hello")},
      {"plain", false, hex("plain")},    {"<0x41>", true, hex("<0x41>")},
      {"\xe2\x96\x81sp", true, "E29681" + hex("sp")},
  };
  for (const Row& r : rows) {
    c.tokens.push_back(r.text);
    c.special_flags.push_back(r.special);
  }
  auto t = build(c);
  const auto& table = t.token_pieces();
  ASSERT_EQ(table.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(hex(table[i]), rows[i].bytes) << rows[i].text;
}

TEST(TokenBytes, RepeatedTextsShrinkTheVocabulary) {
  TokenizerConfig c;
  c.pre = "qwen2";
  c.tokens = {"a", "b", "a"};
  auto t = build(c);
  EXPECT_EQ(t.vocab_size(), 2u);
  // The later of two equal texts wins, so `a` is id 2 and id 0 names nothing. The size counts
  // distinct texts, so here an id can be as large as `vocab_size()`: the piece table has no entry
  // for 2, yet decoding still gives `a`.
  EXPECT_EQ(t.token_id("a"), 2u);
  EXPECT_FALSE(t.token_text(0));
  EXPECT_EQ(t.token_pieces(), (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(t.decode(std::vector<std::uint32_t>{0, 1, 2}), "ba");

  TokenizerConfig empty;
  empty.pre = "qwen2";
  auto e = build(empty);
  EXPECT_TRUE(e.token_pieces().empty());
  EXPECT_TRUE(e.shared_token_bytes()->empty());
  // With an empty vocabulary the text gives no ids and no error.
  EXPECT_EQ(enc(e, "abc"), std::vector<std::uint32_t>{});
}

TEST(TokenBytes, FirstUseFromManyThreadsBuildsOnce) {
  auto t = build(byte_config({"ab"}, {"a b"}, {"<s>"}));
  // The vectors get their full size before the threads start. Each thread then writes only its own
  // slot `k`, so no lock is needed for the results.
  std::vector<const std::vector<std::string>*> seen(8);
  std::vector<const std::vector<std::string>*> shared(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&, k] {
      seen[k] = &t.token_pieces();
      shared[k] = t.shared_token_bytes().get();
      EXPECT_EQ(enc(t, "abab<s>"), (std::vector<std::uint32_t>{256, 256, 257}));
    });
  // The slots may be read only after the join, which also makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  for (std::size_t k = 1; k < seen.size(); ++k) {
    // This compares addresses, not contents: a second copy built by a racing thread would be equal
    // in text but fail here.
    EXPECT_EQ(seen[k], seen[0]);
    EXPECT_EQ(shared[k], shared[0]);
  }
  EXPECT_EQ((*seen[0])[256], "ab");
  EXPECT_EQ((*shared[0])[257], "");
}

}  // namespace
}  // namespace torvex
