// The bench measurement every family engine shares: per prompt length and
// repetition, a fresh sequence, a timed prefill of the bench prompt and a
// timed greedy decode, one result line each, and the bench record. A
// family's bench entry sets its defaults, loads its tokenizer and model, and
// hands the model over behind `FamilyBenchEngine`.
//
//   FamilyBenchRun run{.pp = cmd.pp, .tg = cmd.tg, .reps = cmd.reps, .json_out = cmd.json_out, .header = header};
//   TRY(bench_family(engine, tokenizer, run));
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "calib/bench_report.hpp"

namespace torvex {

class ModelTokenizer;

// The measured side of a family engine.
class FamilyBenchEngine {
 public:
  virtual ~FamilyBenchEngine() = default;
  // Starts an empty sequence.
  virtual Result<void> reset() = 0;
  // The logits after the last of the ids.
  virtual Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) = 0;
  // The logits after one more token.
  virtual Result<std::vector<float>> step(std::uint32_t token) = 0;
};

struct FamilyBenchRun {
  std::vector<std::uint64_t> pp;  // prompt lengths, in order
  std::uint64_t tg = 0;           // tokens to decode per measurement
  std::uint64_t reps = 0;         // measurements per prompt length
  std::optional<std::string> json_out;
  BenchHeader header;  // its tg and reps are taken from above
  std::optional<ExpertCacheStats> expert;
  // Where the result lines go; none: standard output.
  std::function<void(std::string_view)> print;
};

// The index of the largest logit under the total order of 32-bit floats
// (by bit pattern: -NaN below -inf, -0 below +0, +NaN above +inf); the
// lowest index among equals; 0 for one or no logits.
std::size_t bench_argmax(std::span<const float> logits);

// Greedy decode after a prefill: the first token from `logits`, then at most
// tg - 1 steps; a stop id ends it uncounted. The number of tokens decoded.
Result<std::uint64_t> bench_decode_greedy(FamilyBenchEngine& engine, std::vector<float> logits, std::uint64_t tg,
                                          std::span<const std::uint32_t> stop_ids);

// The measurement and the record. Errors of the prompt, the engine and the
// record end it; lines printed before stay.
Result<void> bench_family(FamilyBenchEngine& engine, const ModelTokenizer& tokenizer, const FamilyBenchRun& run);

}  // namespace torvex
