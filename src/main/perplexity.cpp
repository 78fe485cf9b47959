/*
 * Measures how well a model predicts a token sequence, cut into equal chunks whose second half is
 * scored. perplexity_plan fixes the sizes, perplexity_chunks feeds the true tokens one by one, and
 * score_target turns each set of logits into a negative log-likelihood. If a KldBaseWriter is
 * given, a compact record of every scored distribution goes to it as well. The writer fills a
 * temporary file that takes its final name only in commit; destroying it earlier discards the
 * file.
 */
#include "main/perplexity.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>
#include <limits>

#include <fmt/format.h>

#include "model/runner.hpp"

namespace torvex {

// For 1000 tokens and a length of 256 this gives 3 chunks, a prefix of 128 and 127 scored tokens
// per chunk; the last 232 tokens are unused. The optional count can lower the number of chunks,
// never raise it.
Result<PerplexityPlan> perplexity_plan(std::uint64_t token_count, std::uint64_t ctx_len,
                                       std::optional<std::uint64_t> chunks) {
  auto refuse = [&] { return fail("{} tokens: need at least one chunk of --ctx-len {} (>= 4)", token_count, ctx_len); };
  // Checked before the division below, which a length of 0 would break. At the minimum of 4 the
  // prefix is 2 and one token is scored.
  if (ctx_len < 4) return refuse();
  PerplexityPlan p;
  p.ctx_len = ctx_len;
  p.chunks = token_count / ctx_len;
  if (chunks && *chunks < p.chunks) p.chunks = *chunks;
  if (p.chunks == 0) return refuse();
  p.prefix = ctx_len / 2;
  p.scored_per_chunk = ctx_len - 1 - p.prefix;
  return p;
}

// Returns log(sum of exp(x)) - x[target]; two equal logits give log 2, about 0.693. target must be
// an index into x.
float score_target(std::span<const float> x, std::uint32_t target, std::vector<std::uint16_t>* record) {
  float m = -std::numeric_limits<float>::infinity();
  float lo = std::numeric_limits<float>::infinity();
  for (float v : x) {
    if (std::isnan(v)) continue;
    if (v > m) m = v;
    if (v < lo) lo = v;
  }
  double sum = 0;
  // Subtracting the maximum keeps each exponent at or below zero, so exp cannot overflow; m is
  // added back in the result.
  for (float v : x) sum += static_cast<double>(std::exp(v - m));
  // Limits the recorded range to 16 below the maximum. With logits from 0 to 20, lo becomes 4, and
  // everything at or below 4 is stored as level 0. The returned score is not affected.
  lo = std::max(lo, m - 16.0f);
  float lse_part = static_cast<float>(std::log(sum));
  // Record layout in 16-bit words: scale (2), lowest (2), one level per logit, then padding. A
  // log-probability is recovered as lowest + level * scale.
  if (record) {
    float scale = (m - lo) / 65535.0f;
    float lowest = (lo - m) - lse_part;
    record->clear();
    auto push_f32 = [&](float f) {
      std::uint32_t b;
      std::memcpy(&b, &f, 4);
      record->push_back(static_cast<std::uint16_t>(b & 0xffff));
      record->push_back(static_cast<std::uint16_t>(b >> 16));
    };
    push_f32(scale);
    push_f32(lowest);
    // All logits are equal, so lowest alone describes them; this also avoids dividing by zero.
    if (scale == 0.0f) {
      record->resize(record->size() + x.size(), 0);
    } else {
      float inverse = 1.0f / scale;
      for (float v : x) {
        std::uint16_t level = 0;
        if (v > lo) {
          float q = std::nearbyint(inverse * (v - lo));
          // Rounding in the inverse may push the top value past 65535, which the cast could not
          // hold.
          level = q >= 65535.0f ? 65535 : static_cast<std::uint16_t>(q);
        }
        record->push_back(level);
      }
    }
    // Keeps the word count even, so each record fills whole 4-byte units: 5 logits take 4 + 5 + 1
    // = 10 words.
    if (x.size() % 2 == 1) record->push_back(0);
  }
  return (m + lse_part) - x[target];
}

Result<KldBaseWriter> KldBaseWriter::create(const std::string& path) {
  KldBaseWriter w;
  w.path_ = path;
  // A name of our own beside the target, created exclusively: an existing
  // file of that name is never opened, overwritten or removed.
  const std::filesystem::path target(path);
  const std::string stem = target.filename().string();
  std::random_device seed;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    const std::string name = fmt::format(".{}.{:08x}{:08x}.tmp", stem, seed(), seed());
    // Same folder as the target, so the rename in commit stays within one file system.
    w.tmp_ = (target.parent_path() / name).string();
    fd = ::open(w.tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try; other errors, such as a missing folder,
    // would repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(io_error(errno).context(fmt::format("create a temporary file beside {}", path)));
  w.file_ = ::fdopen(fd, "wb");
  if (!w.file_) {
    // Saved first, since close and remove may overwrite errno.
    const int err = errno;
    ::close(fd);
    std::remove(w.tmp_.c_str());
    return fail(io_error(err).context(fmt::format("create a temporary file beside {}", path)));
  }
  std::setvbuf(w.file_, nullptr, _IOFBF, 8192);
  return w;
}

KldBaseWriter::KldBaseWriter(KldBaseWriter&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), file_(o.file_) {
  // Leaves the source without a file, so its destructor neither closes the stream nor deletes the
  // temporary file now owned by the new object.
  o.file_ = nullptr;
}

KldBaseWriter::~KldBaseWriter() {
  if (file_) {
    // Not committed: the partial file goes.
    std::fclose(file_);
    std::remove(tmp_.c_str());
  }
}

Result<void> KldBaseWriter::write_bytes(const void* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, file_) != n)
    return fail(io_error(errno).context(fmt::format("write {} (temporary {})", path_, tmp_)));
  return {};
}

// Must come before any record: 8 bytes of mark, three 32-bit numbers, then the token ids, so the
// ids start at byte 20. Numbers are in the machine's byte order.
Result<void> KldBaseWriter::write_header(std::uint64_t ctx_len, std::uint64_t vocab, std::uint64_t chunks,
                                         std::span<const std::uint32_t> ids) {
  TRY(write_bytes("_logits_", 8));
  for (std::uint64_t v : {ctx_len, vocab, chunks}) {
    auto low = static_cast<std::uint32_t>(v);
    TRY(write_bytes(&low, 4));
  }
  return write_bytes(ids.data(), ids.size() * 4);
}

Result<void> KldBaseWriter::write_words(std::span<const std::uint16_t> words) {
  return write_bytes(words.data(), words.size() * 2);
}

// Call once, after the last write. Clearing file_ first hands the clean-up to this function, so
// the destructor will not close the stream again or remove the finished file.
Result<void> KldBaseWriter::commit() {
  std::FILE* f = file_;
  file_ = nullptr;
  bool ok = std::fflush(f) == 0;
  int err = errno;
  // fclose stands on the left so that it runs even after a failed flush.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::remove(tmp_.c_str());
    return fail(io_error(err).context(fmt::format("write {} (temporary {})", path_, tmp_)));
  }
  std::error_code ec;
  std::filesystem::rename(tmp_, path_, ec);
  if (ec) {
    std::remove(tmp_.c_str());
    return fail(io_error(ec.value()).context(fmt::format("move the finished file into place as {}", path_)));
  }
  return {};
}

// The exponential of the mean negative log-likelihood; needs at least one scored token.
double PerplexityResult::perplexity() const { return std::exp(nll_sum / static_cast<double>(scored)); }

Result<PerplexityResult> perplexity_chunks(Runner& runner, std::span<const std::uint32_t> tokens,
                                           const PerplexityPlan& plan, std::uint64_t vocab, KldBaseWriter* kld,
                                           std::FILE* progress) {
  return perplexity_chunks(runner_feed(runner), tokens, plan, vocab, kld, progress);
}

Result<PerplexityResult> perplexity_chunks(const TeacherFeed& feed, std::span<const std::uint32_t> tokens,
                                           const PerplexityPlan& plan, std::uint64_t vocab, KldBaseWriter* kld,
                                           std::FILE* progress) {
  PerplexityResult r;
  std::vector<std::uint16_t> record;
  const std::uint64_t L = plan.ctx_len, P = plan.prefix;
  for (std::uint64_t c = 0; c < plan.chunks; ++c) {
    // tokens must hold at least chunks * L entries, which is so when the plan was made from its
    // length.
    std::span<const std::uint32_t> chunk = tokens.subspan(c * L, L);
    // Each chunk starts from an empty context, so its scores do not depend on the chunks before
    // it.
    TRY(feed.reset());
    std::vector<float> logits;
    TRY(feed.prefill(chunk.first(P + 1), logits));
    // Logits after token i are scored against token i + 1. With L = 8 and P = 4, the prefill takes
    // tokens 0 to 4 and the loop scores tokens 5, 6 and 7.
    for (std::uint64_t i = P; i + 1 < L; ++i) {
      // The prefill already left the logits for i = P, so stepping starts one token later.
      if (i > P) TRY(feed.step(chunk[i], logits));
      if (logits.size() != vocab) return fail("{} logits, vocabulary {}", logits.size(), vocab);
      float nll = score_target(logits, chunk[i + 1], kld ? &record : nullptr);
      if (kld) TRY(kld->write_words(record));
      r.nll_sum += static_cast<double>(nll);
      ++r.scored;
    }
    if (progress) {
      // Prints the number of chunks done and the perplexity over everything scored so far, not of
      // this chunk alone.
      std::string text = fmt::format("[{}]{:.4f},", r.scored / plan.scored_per_chunk, r.perplexity());
      std::fwrite(text.data(), 1, text.size(), progress);
      std::fflush(progress);
    }
  }
  return r;
}

std::string perplexity_result_line(const PerplexityResult& r, const PerplexityPlan& plan) {
  return fmt::format("\nPPL = {:.4f} over {} chunks of {} tokens ({} scored)\n", r.perplexity(), plan.chunks,
                     plan.ctx_len, r.scored);
}

}  // namespace torvex
