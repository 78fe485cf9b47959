// The tokenizer on a real vocabulary against ids from an independent
// tokenizer implementation (tests/data/tokenizer-vectors).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/shared_data.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::read_text;

std::filesystem::path vectors_dir() { return test::shared_data_dir() / "tokenizer-vectors"; }

// Each element must be an unsigned integer, since both results are dereferenced unchecked. The ids
// are narrowed to 32 bits so the vector compares directly with what encode returns.
std::vector<std::uint32_t> ids(const JsonValue& v) {
  std::vector<std::uint32_t> out;
  for (const auto& e : *v.as_array()) out.push_back(static_cast<std::uint32_t>(*e.as_u64()));
  return out;
}

// The vocabulary written into a model file through the GGUF writer, then read
// back by load_tokenizer. Built once for the whole file (151,936 tokens).
const ModelTokenizer& qwen_tokenizer() {
  // The static pointer is filled by the lambda on the first call only, and the object is never
  // deleted, so no destructor runs at exit. EXPECT is used inside because ASSERT returns void,
  // which a lambda with a result can't do.
  static const ModelTokenizer* tokenizer = [] {
    auto vocab = json_read(read_text(vectors_dir() / "qwen3-vocab.json"));
    EXPECT_TRUE(vocab) << vocab.error().full();
    auto text_array = [&](const char* key) {
      GgufArray a;
      // Order is kept: an entry's position in the tokens array is its token id, and merges rank by
      // position too.
      for (const auto& e : *vocab->find(key)->as_array()) a.push_back(GgufValue::str(*e.as_string()));
      return GgufValue::arr(std::move(a));
    };
    GgufArray types;
    for (const auto& e : *vocab->find("token_type")->as_array())
      types.push_back(GgufValue::i32(static_cast<std::int32_t>(*e.as_i64())));
    auto id = [&](const char* key) { return GgufValue::u32(static_cast<std::uint32_t>(*vocab->find(key)->as_u64())); };
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("qwen3"))
        .kv("tokenizer.ggml.model", GgufValue::str(*vocab->find("model")->as_string()))
        .kv("tokenizer.ggml.pre", GgufValue::str(*vocab->find("pre")->as_string()))
        .kv("tokenizer.ggml.tokens", text_array("tokens"))
        .kv("tokenizer.ggml.token_type", GgufValue::arr(std::move(types)))
        .kv("tokenizer.ggml.merges", text_array("merges"))
        .kv("tokenizer.ggml.bos_token_id", id("bos_token_id"))
        .kv("tokenizer.ggml.eos_token_id", id("eos_token_id"))
        .kv("tokenizer.ggml.padding_token_id", id("padding_token_id"))
        .kv("tokenizer.ggml.add_bos_token", GgufValue::boolean(*vocab->find("add_bos_token")->as_bool()));
    // The directory and the opened file are both local to this lambda, so the tokenizer that is
    // moved to the heap has to stand on its own once they are gone.
    fixture::TempDir dir;
    auto file = open_model_gguf(b.write_to(dir, "qwen3-vocab.gguf"));
    EXPECT_TRUE(file) << file.error().full();
    auto loaded = load_tokenizer(*file);
    EXPECT_TRUE(loaded) << loaded.error().full();
    return new ModelTokenizer(std::move(*loaded));
  }();
  return *tokenizer;
}

// Blank lines are skipped. A line that doesn't parse is reported and left out, so it also shows up
// in the callers' checks on the number of lines.
std::vector<JsonValue> read_lines(const std::string& name) {
  std::istringstream in(read_text(vectors_dir() / name));
  std::vector<JsonValue> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = json_read(line);
    EXPECT_TRUE(v) << v.error().full();
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST(TokenizerVectors, EncodeMatchesAndDecodesBack) {
  const ModelTokenizer& t = qwen_tokenizer();
  const auto lines = read_lines("vectors.jsonl");
  // Without a fixed count, an empty or shortened vector file would let the loop below pass with
  // nothing compared.
  ASSERT_EQ(lines.size(), 503u);
  for (const JsonValue& line : lines) {
    const std::string& text = *line.find("text")->as_string();
    const std::string& name = *line.find("case")->as_string();
    auto got = t.encode(text);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, ids(*line.find("ids"))) << name;
    // Decoding runs on the ids just produced, so this is a round trip: it must restore the input
    // text byte for byte, even when the ids above differ from the expected ones.
    EXPECT_EQ(t.decode(*got), text) << name;
  }
}

TEST(TokenizerVectors, WhiteSpaceFollowsTheRegexEngine) {
  // Where the two oracles differ on what \s means, the ids of the one that
  // runs the patterns with Unicode White_Space are expected.
  const ModelTokenizer& t = qwen_tokenizer();
  const auto lines = read_lines("disagreements.jsonl");
  ASSERT_EQ(lines.size(), 4u);
  for (const JsonValue& line : lines) {
    const std::string& text = *line.find("text")->as_string();
    auto got = t.encode(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, ids(*line.find("llama_cpp"))) << *line.find("case")->as_string();
    EXPECT_EQ(t.decode(*got), text);
  }
}

TEST(TokenizerVectors, TokenByteTable) {
  const ModelTokenizer& t = qwen_tokenizer();
  EXPECT_EQ(t.vocab_size(), 151936u);
  const auto& table = t.token_bytes_table();
  ASSERT_EQ(table.size(), 151936u);
  std::istringstream in(read_text(vectors_dir() / "token-bytes.tsv"));
  std::size_t rows = 0, mismatches = 0;
  static constexpr char hex[] = "0123456789abcdef";
  // Each row is a decimal id, a tab and the token's bytes in hex. The id is read from the row, so
  // the rows needn't be sorted.
  for (std::string line; std::getline(in, line); ++rows) {
    const auto tab = line.find('\t');
    const std::size_t id = std::stoul(line.substr(0, tab));
    std::string want = line.substr(tab + 1), got;
    for (char c : table.at(id)) {
      // The cast matters where char is signed: byte 0xe4 would be negative and index outside the
      // digits. As unsigned it gives 14 and 4, hence "e4".
      got += hex[static_cast<unsigned char>(c) >> 4];
      got += hex[static_cast<unsigned char>(c) & 15];
    }
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The counter moves only when the strings differ, because && stops early. Eight bad rows would
    // print five messages, and the check after the loop still reports the total of eight.
    if (got != want && ++mismatches <= 5) ADD_FAILURE() << "id " << id << ": " << got << " != " << want;
  }
  EXPECT_EQ(rows, 151936u);
  EXPECT_EQ(mismatches, 0u);
  // Control tokens are empty in the shared table and stop generation.
  EXPECT_EQ((*t.shared_token_bytes())[151645], "");
  // The vectors compare element by element, so the order of the stop ids is part of what is
  // expected.
  EXPECT_EQ(t.stop_ids(), (std::vector<std::uint32_t>{151645, 151643}));
  // The model file does carry a bos_token_id key, so its mere presence must not make the tokenizer
  // report one.
  EXPECT_FALSE(t.bos_id());
}

}  // namespace
}  // namespace torvex
