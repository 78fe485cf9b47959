// The perplexity command: chunked perplexity of a text file, each chunk from
// an empty context and scored over its second half, with the optional
// log-probability base file (--kld-base).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "main/teacher_feed.hpp"

namespace torvex {

struct Runner;

// L, C, P and the tokens scored per chunk (L - 1 - P).
struct PerplexityPlan {
  std::uint64_t ctx_len = 0;
  std::uint64_t chunks = 0;
  std::uint64_t prefix = 0;  // P = L / 2; the prefill holds P + 1 tokens
  std::uint64_t scored_per_chunk = 0;
};
// Error "{} tokens: need at least one chunk of --ctx-len {} (>= 4)" when L is
// below 4 or no complete chunk is left (also --chunks 0).
Result<PerplexityPlan> perplexity_plan(std::uint64_t token_count, std::uint64_t ctx_len,
                                       std::optional<std::uint64_t> chunks);

// One scored token: the negative log-likelihood of `target` and, when
// `record` is given, the token's base-file record (scale, lowest
// log-probability, one 16-bit level per logit, a zero word when the count is
// odd) as 16-bit words.
float score_target(std::span<const float> logits, std::uint32_t target, std::vector<std::uint16_t>* record);

// The --kld-base file: written under a temporary name of its own in the
// target's folder (".{name}.{random}.tmp", created exclusively, so an existing
// file is never opened, overwritten or removed) and renamed onto the path by
// commit(), so a failed run never leaves a partial file under the name.
// Errors name the user's path.
class KldBaseWriter {
 public:
  static Result<KldBaseWriter> create(const std::string& path);
  KldBaseWriter(KldBaseWriter&& other) noexcept;
  KldBaseWriter& operator=(KldBaseWriter&&) = delete;
  ~KldBaseWriter();

  // "_logits_", L, V and C as 32-bit values, then the ids.
  Result<void> write_header(std::uint64_t ctx_len, std::uint64_t vocab, std::uint64_t chunks,
                            std::span<const std::uint32_t> ids);
  Result<void> write_words(std::span<const std::uint16_t> words);
  // Flushes, closes and moves the file into place.
  Result<void> commit();

 private:
  KldBaseWriter() = default;
  Result<void> write_bytes(const void* data, std::size_t n);
  std::string path_, tmp_;
  std::FILE* file_ = nullptr;
};

struct PerplexityResult {
  double nll_sum = 0;
  std::uint64_t scored = 0;
  double perplexity() const;
};

// Runs every chunk of the plan over `tokens` (each from a reset state),
// writing the records to `kld` when given and the progress "[{}]{:.4}," to
// `progress` after each chunk. Errors: the feed's, "{} logits, vocabulary
// {}", the writer's.
Result<PerplexityResult> perplexity_chunks(const TeacherFeed& feed, std::span<const std::uint32_t> tokens,
                                           const PerplexityPlan& plan, std::uint64_t vocab, KldBaseWriter* kld,
                                           std::FILE* progress);
// The same on the main engine's runner.
Result<PerplexityResult> perplexity_chunks(Runner& runner, std::span<const std::uint32_t> tokens,
                                           const PerplexityPlan& plan, std::uint64_t vocab, KldBaseWriter* kld,
                                           std::FILE* progress);

// "\nPPL = {:.4} over {} chunks of {} tokens ({} scored)\n".
std::string perplexity_result_line(const PerplexityResult& r, const PerplexityPlan& plan);

}  // namespace torvex
