/*
 * Turns the metadata of a GGUF model file into a ready tokenizer. The model name picks one of two
 * ways to read the token and merge texts, which differ in their checks and messages. Those texts
 * are built into a vocabulary and merge table first; only then are token types, stop ids and BOS
 * read and handed to finish_tokenizer. The first step that fails returns, so this order decides
 * which error a file with several faults reports.
 */
#include <limits>

#include "gguf/reader.hpp"
#include "tokenizer/build_steps.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

namespace {

const GgufValue* find_key(const GgufFile& file, const std::string& key) {
  auto it = file.metadata.find(key);
  return it == file.metadata.end() ? nullptr : &it->second;
}

// The pointer leads into the file's own metadata map, so it may be used only while the file and
// that entry live.
Result<const GgufValue*> require_key(const GgufFile& file, const std::string& key) {
  const GgufValue* v = find_key(file, key);
  if (!v) return fail("missing GGUF key {}", key);
  return v;
}

// An id as u32: integers that fit (booleans as 0 and 1).
std::optional<std::uint32_t> as_id(const GgufValue& v) {
  auto u = gguf_value_as_u64(v);
  // The range test comes before the cast, so 4294967296 gives none instead of wrapping to id 0.
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

// A list of texts with the gpt2 messages ("{key}: not an array", "{key}: not
// a string").
Result<std::vector<std::string>> read_texts(const GgufFile& file, const std::string& key) {
  const GgufValue* v = TRY(require_key(file, key));
  const GgufArray* arr = v->arr();
  if (!arr) return fail("{}: not an array", key);
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (const GgufValue& e : *arr) {
    const std::string* s = e.str();
    if (!s) return fail("{}: not a string", key);
    out.push_back(*s);
  }
  return out;
}

}  // namespace

Result<ModelTokenizer> load_tokenizer(const GgufFile& file) {
  TokenizerConfig config;
  const GgufValue* model = TRY(require_key(file, "tokenizer.ggml.model"));
  const std::string* model_name = model->str();
  // A value that is not a string leaves model_name null and falls through to the refusal, which
  // then prints an empty name.
  if (model_name && *model_name == "gpt2") {
    config.model = TokenizerModel::Gpt2;
  } else if (model_name && *model_name == "gemma4") {
    config.model = TokenizerModel::Gemma4;
  } else {
    return fail("unsupported tokenizer model '{}'", model_name ? *model_name : std::string());
  }

  if (config.model == TokenizerModel::Gpt2) {
    const GgufValue* pre = TRY(require_key(file, "tokenizer.ggml.pre"));
    const std::string* pre_name = pre->str();
    if (!pre_name || !known_pre_tokenizer(*pre_name))
      return fail("unsupported pre-tokenizer '{}'", pre_name ? *pre_name : std::string());
    config.pre = *pre_name;
    config.tokens = TRY(read_texts(file, "tokenizer.ggml.tokens"));
    config.merges = TRY(read_texts(file, "tokenizer.ggml.merges"));
  } else {
    const GgufValue* tokens = TRY(require_key(file, "tokenizer.ggml.tokens"));
    if (!tokens->arr()) return fail("tokens");
    for (const GgufValue& e : *tokens->arr()) {
      if (!e.str()) return fail("token");
      config.tokens.push_back(*e.str());
    }
    const GgufValue* merges = TRY(require_key(file, "tokenizer.ggml.merges"));
    if (!merges->arr()) return fail("merges");
    for (const GgufValue& e : *merges->arr()) {
      if (!e.str() || e.str()->find(' ') == std::string::npos) return fail("bad merge");
      config.merges.push_back(*e.str());
    }
  }

  // The config is only read here and keeps its tokens, which finish_tokenizer needs again to match
  // each special flag to its text.
  auto text = TRY(build_tokenizer_text(config));

  const GgufValue* types = TRY(require_key(file, "tokenizer.ggml.token_type"));
  if (!types->arr()) return fail("token_type");
  config.special_flags.reserve(types->arr()->size());
  for (const GgufValue& e : *types->arr()) {
    auto type = gguf_value_as_u64(e);
    // One flag is pushed per entry, even for a value that does not read as a number, so flags stay
    // aligned with token positions. An empty optional equals neither 3 nor 4 and gives false.
    config.special_flags.push_back(type == 3u || type == 4u);
  }

  // The key may be missing, and an id that does not fit 32 bits counts as missing too; neither
  // stops the load.
  if (const GgufValue* eos = find_key(file, "tokenizer.ggml.eos_token_id")) config.eos_id = as_id(*eos);
  if (config.model == TokenizerModel::Gpt2) {
    if (const GgufValue* eog = find_key(file, "tokenizer.ggml.eog_token_ids"); eog && eog->arr())
      for (const GgufValue& e : *eog->arr())
        if (auto id = as_id(e)) config.eog_ids.push_back(*id);
  }
  // zodudozu4 prompts end every block with "<|message_sep|>", whatever the
  // pre-tokenizer's name.
  if (gguf_architecture(file) == "zodudozu4") config.stop_texts.push_back("<|message_sep|>");
  const GgufValue* add_bos = find_key(file, "tokenizer.ggml.add_bos_token");
  const GgufValue* bos = find_key(file, "tokenizer.ggml.bos_token_id");
  // BOS needs both keys and a flag that reads as 1; otherwise bos_id stays empty.
  if (add_bos && bos && gguf_value_as_u64(*add_bos) == 1u) config.bos_id = as_id(*bos);

  return finish_tokenizer(std::move(text), std::move(config));
}

}  // namespace torvex
