// Cost of grammar-constrained decoding over the real 151,936-token
// vocabulary of tests/data, under the grammar of a realistic JSON schema.
//
//   TokenAllowedWholeVocab_<state>    one token_allowed per vocabulary entry,
//                                     as a masking pass does, in a state the
//                                     memo has met; s/token is per entry
//   TokenAllowedWholeVocab_ColdMemo   the same in a state met the first time
//   GenerateDocument_BestAllowed      a whole document, one pick_token per
//                                     token, the best token always allowed
//   PickTokenUnconstrained            the greedy pick alone, for comparison
//   GenerateDocument_EveryStepMasked  the same with a rejected best token at
//                                     every step, so every pick masks the
//                                     whole row; s/token is per generated
//                                     token
#include <cstdio>
#include <limits>

#include <benchmark/benchmark.h>

#include "common/vocabulary.hpp"
#include "grammar/constraints.hpp"
#include "grammar/schema.hpp"
#include "json/json.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using bench::die;

const ModelTokenizer& tokenizer() { return bench::vocabulary_tokenizer(); }

constexpr const char* kSchema = R"({
  "type": "object",
  "properties": {
    "id": {"type": "integer"},
    "name": {"type": "string"},
    "email": {"type": "string"},
    "status": {"enum": ["active", "suspended", "deleted"]},
    "score": {"type": "number"},
    "tags": {"type": "array", "items": {"type": "string"}},
    "address": {
      "type": "object",
      "properties": {
        "street": {"type": "string"},
        "city": {"type": "string"},
        "zip": {"type": ["string", "null"]}
      },
      "required": ["street", "city"]
    },
    "orders": {"type": "array", "items": {"$ref": "#/$defs/order"}},
    "note": {"anyOf": [{"type": "string"}, {"type": "null"}]}
  },
  "required": ["id", "name", "status"],
  "$defs": {
    "order": {
      "type": "object",
      "properties": {
        "sku": {"type": "string"},
        "qty": {"type": "integer"},
        "price": {"type": "number"}
      },
      "required": ["sku", "qty"]
    }
  }
})";

constexpr const char* kDocument =
    "{\"id\": 1042, \"name\": \"Zoë Fernández-García\", \"email\": \"zoe@example.org\", \"status\": \"active\", "
    "\"score\": 87.25, \"tags\": [\"premium\", \"early adopter\", \"北京\"], "
    "\"address\": {\"street\": \"12 Rue de l'Église\", \"city\": \"Lyon\", \"zip\": null}, "
    "\"orders\": [{\"sku\": \"A-100\", \"qty\": 2, \"price\": 19.99}, {\"sku\": \"B-7\", \"qty\": 1}], "
    "\"note\": \"Call before delivery; the doorbell is broken.\"}";

std::shared_ptr<const Grammar> schema_grammar() {
  static const std::shared_ptr<const Grammar> g = [] {
    auto schema = json_parse_text(kSchema);
    if (!schema) die("schema", schema.error());
    auto text = schema_grammar_text(*schema);
    if (!text) die("schema grammar", text.error());
    auto compiled = compile_grammar(*text);
    if (!compiled) die("compile", compiled.error());
    return std::make_shared<const Grammar>(std::move(*compiled));
  }();
  return g;
}

const std::vector<std::uint32_t>& document_tokens() {
  static const std::vector<std::uint32_t> ids = [] {
    auto r = tokenizer().encode(kDocument);
    if (!r) die("encode", r.error());
    return *r;
  }();
  return ids;
}

DecodeConstraints fresh_constraints() {
  auto c = build_decode_constraints({}, schema_grammar(), tokenizer());
  if (!c) die("constraints", c.error());
  return std::move(**c);
}

// The constraints after the document text up to the first occurrence of
// `marker` (the marker included): whole tokens while they fit, then single
// byte tokens.
DecodeConstraints constraints_after(std::string_view marker) {
  DecodeConstraints c = fresh_constraints();
  const std::string_view doc = kDocument;
  const std::size_t stop = doc.find(marker) + marker.size();
  const auto& table = *c.state->token_bytes;
  std::uint32_t byte_token[256] = {};
  for (std::uint32_t id = 0; id < table.size(); ++id)
    if (table[id].size() == 1) byte_token[static_cast<unsigned char>(table[id][0])] = id;
  std::size_t done = 0;
  for (std::uint32_t id : document_tokens()) {
    if (done + table[id].size() > stop) break;
    done += table[id].size();
    advance_constraints(c, id);
  }
  for (; done < stop; ++done) advance_constraints(c, byte_token[static_cast<unsigned char>(doc[done])]);
  if (c.state->stacks.empty()) {
    std::fprintf(stderr, "the document prefix up to %s is rejected\n", std::string(marker).c_str());
    std::exit(1);
  }
  return c;
}

void run_whole_vocab(benchmark::State& state, std::string_view marker) {
  DecodeConstraints c = constraints_after(marker);
  const auto n = static_cast<std::uint32_t>(tokenizer().vocab_size());
  std::size_t allowed = 0;
  for (auto _ : state) {
    allowed = 0;
    std::uint64_t pass = kMaskPassBudget;
    for (std::uint32_t id = 0; id < n; ++id) {
      const std::uint64_t given = std::min(pass, kTokenStepBudget);
      std::uint64_t left = given;
      allowed += token_allowed(c, id, left);
      pass -= given - left;
    }
    benchmark::DoNotOptimize(allowed);
  }
  state.counters["allowed"] = static_cast<double>(allowed);
  state.counters["s/token"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TokenAllowedWholeVocab_ObjectStart(benchmark::State& s) { run_whole_vocab(s, ""); }
void BM_TokenAllowedWholeVocab_InString(benchmark::State& s) { run_whole_vocab(s, "\"name\": \"Zo"); }
void BM_TokenAllowedWholeVocab_AfterKey(benchmark::State& s) { run_whole_vocab(s, "\"score\":"); }
void BM_TokenAllowedWholeVocab_NextKey(benchmark::State& s) { run_whole_vocab(s, "\"qty\": 2,"); }
BENCHMARK(BM_TokenAllowedWholeVocab_ObjectStart)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenAllowedWholeVocab_InString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenAllowedWholeVocab_AfterKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenAllowedWholeVocab_NextKey)->Unit(benchmark::kMillisecond);

// The first pass in a state the memo has not met (a copy starts empty).
void BM_TokenAllowedWholeVocab_ColdMemo(benchmark::State& state) {
  const DecodeConstraints warm = constraints_after("\"name\": \"Zo");
  const auto n = static_cast<std::uint32_t>(tokenizer().vocab_size());
  for (auto _ : state) {
    DecodeConstraints c = warm;
    std::size_t allowed = 0;
    for (std::uint32_t id = 0; id < n; ++id) {
      std::uint64_t budget = kTokenStepBudget;
      allowed += token_allowed(c, id, budget);
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_TokenAllowedWholeVocab_ColdMemo)->Unit(benchmark::kMillisecond);

// Generates the document with pick_token: the document's next token scores
// 5 over a row of small pseudo-random scores; with `force_mask` a token the
// grammar never allows scores 9, so every pick masks the whole row (the
// row is copied back each step, a cost included in the time).
void run_generate(benchmark::State& state, bool force_mask) {
  const auto& ids = document_tokens();
  // Two line feeds: never allowed by a JSON grammar.
  const std::uint32_t bad = *tokenizer().token_id("ĊĊ");
  std::vector<float> base(tokenizer().vocab_size());
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<float>((i * 2654435761u) % 1000) * 1e-3f;
  if (force_mask) base[bad] = 9.0f;
  std::vector<float> scores = base;
  for (auto _ : state) {
    state.PauseTiming();
    DecodeConstraints c = fresh_constraints();
    state.ResumeTiming();
    for (std::uint32_t id : ids) {
      if (force_mask) std::copy(base.begin(), base.end(), scores.begin());
      scores[id] = 5.0f;
      const std::uint32_t pick = pick_token(&c, scores);
      scores[id] = base[id];
      if (pick != id) {
        state.SkipWithError("the document was not generated");
        return;
      }
    }
  }
  const double tokens = static_cast<double>(ids.size()) * static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(ids.size());
  state.counters["s/token"] = benchmark::Counter(tokens, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GenerateDocument_BestAllowed(benchmark::State& s) { run_generate(s, false); }
void BM_GenerateDocument_EveryStepMasked(benchmark::State& s) { run_generate(s, true); }
BENCHMARK(BM_GenerateDocument_BestAllowed)->Unit(benchmark::kMillisecond);

// The greedy pick without constraints over the same row: the part of a pick
// that is no grammar work.
void BM_PickTokenUnconstrained(benchmark::State& state) {
  std::vector<float> scores(tokenizer().vocab_size());
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>((i * 2654435761u) % 1000) * 1e-3f;
  for (auto _ : state) benchmark::DoNotOptimize(pick_token(nullptr, scores));
}
BENCHMARK(BM_PickTokenUnconstrained)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenerateDocument_EveryStepMasked)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
