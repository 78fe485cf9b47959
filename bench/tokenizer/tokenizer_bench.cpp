// Encoding and decoding speed on the real vocabulary of tests/data:
// prompts of about 10,000 tokens, reported as tokens per second.
#include <sstream>

#include <benchmark/benchmark.h>

#include "common/vocabulary.hpp"
#include "json/json.hpp"
#include "support/shared_data.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::read_text;

const ModelTokenizer& tokenizer() { return bench::vocabulary_tokenizer(); }

// The test corpus joined until the prompt holds about `tokens` tokens.
std::string corpus_prompt(std::size_t tokens) {
  // Lines that fail to parse as JSON are skipped, and each text kept ends in a newline.
  std::istringstream in(read_text(test::shared_data_dir() / "tokenizer-vectors" / "vectors.jsonl"));
  std::string corpus;
  for (std::string line; std::getline(in, line);)
    if (auto v = json_read(line)) corpus += *v->find("text")->as_string() + "\n";
  std::string prompt;
  while (tokenizer().encode(prompt)->size() < tokens) prompt += corpus.substr(0, 4000);
  return prompt;
}

// Pseudo-random words: once the word cache is full, every word is merged
// from its bytes.
std::string random_words(std::size_t tokens, std::uint64_t seed) {
  // Xorshift never leaves a zero state, so the start must be non-zero; seed 0 leaves the first
  // constant as it is. The multiplier is odd, so different seeds give different states.
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  std::string prompt;
  // The budget is in bytes, three per token, and nothing is encoded here: for 10000 tokens the
  // loop stops at the first word that reaches 30000 bytes.
  while (prompt.size() < tokens * 3) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const std::size_t len = 3 + x % 9;
    prompt += ' ';
    // Words have 3 to 11 letters, so the largest shift is 5 * 10 + 8 = 58. It must stay below 64,
    // which rules out words of more than 12 letters.
    for (std::size_t k = 0; k < len; ++k) prompt += static_cast<char>('a' + (x >> (5 * k + 8)) % 26);
  }
  return prompt;
}

void run_encode(benchmark::State& state, const std::string& prompt) {
  const ModelTokenizer& t = tokenizer();
  std::size_t n = 0;
  for (auto _ : state) {
    auto ids = t.encode(prompt);
    n = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens"] = static_cast<double>(n);
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeCorpusPrompt(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count.
  static const std::string prompt = corpus_prompt(10000);
  run_encode(state, prompt);
}
BENCHMARK(BM_EncodeCorpusPrompt)->Unit(benchmark::kMillisecond);

void BM_EncodeRandomWords(benchmark::State& state) {
  static const std::vector<std::string> prompts = [] {
    std::vector<std::string> p;
    for (std::uint64_t k = 0; k < 256; ++k) p.push_back(random_words(10000, k));
    return p;
  }();
  const ModelTokenizer& t = tokenizer();
  for (const auto& p : prompts) benchmark::DoNotOptimize(t.encode(p));  // fill the cache
  std::size_t n = 0, k = 0;
  for (auto _ : state) {
    auto ids = t.encode(prompts[k++ % prompts.size()]);
    // Summed per iteration, since the prompts differ in token count; run_encode can multiply a
    // single count instead.
    n += ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeRandomWords)->Unit(benchmark::kMillisecond);

void BM_DecodeCorpusPrompt(benchmark::State& state) {
  const ModelTokenizer& t = tokenizer();
  // Encoded once, outside the timed loop, so only decoding is measured.
  static const std::vector<std::uint32_t> ids = *t.encode(corpus_prompt(10000));
  for (auto _ : state) benchmark::DoNotOptimize(t.decode(ids));
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(ids.size()) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeCorpusPrompt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
