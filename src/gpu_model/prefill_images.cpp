// Prompts with images on the GPU model: the prefix reuse over the tagged
// tokens, the walk over text runs and image spans, the image rows in chunk
// batches with their position plan or one at a time.
#include "gpu_model/prefill_images.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/log.hpp"
#include "base/siphash.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/slots.hpp"

namespace torvex {
namespace {

// Rows run one at a time between two turns of the caller's work.
constexpr std::uint64_t kRowsBetweenTurns = 64;

// Evaluates a prompt of text runs and image spans and yields the logits of its last token. The
// entry point validates the prompt, tags the image rows by content, restores the longest usable
// prefix and walks the rest in at most two ranges. The walk sends text to gpu_prefill and image
// rows either to the chunk pass or to single steps. The tagged ids serve prefix matching and
// bookkeeping, while the model itself is run on the prompt's own tokens.
std::uint64_t span_rows(const ImageSpan& s) { return s.grid_w * s.grid_h; }

// Every shard's rotary offset: the first component of the prompt's token
// `at` against the sequence position.
void set_offset(GpuModel& model, const VisionPrompt& prompt, std::uint64_t at) {
  // If token 50 has first component 20 while the model stands at position 50, the offset is -30.
  // The model must already stand at token `at`.
  const std::int32_t offset = prompt.positions[at][0] - static_cast<std::int32_t>(model.position);
  for (GpuModel* s = &model; s; s = s->next_shard.get()) s->position_offset = offset;
}

// Whether image rows may go through the chunk pass: chunk buffers, rotary
// sections, and no position-indexed rings that the chunk pass does not
// write (per-layer embeddings, the indexer).
bool batched_images(const GpuModel& model) {
  if (!model.model->config.mrope_sections) return false;
  for (const GpuModel* s = &model; s; s = s->next_shard.get())
    if (!s->prefill_plan || s->qsa || !s->ple_rings.empty()) return false;
  return true;
}

// Rows [at, at + g) of the span through the chunk pass.
Result<void> image_batch(GpuModel& model, const VisionPrompt& prompt, std::span<const std::vector<float>> rows,
                         std::uint64_t at, std::uint64_t g) {
  const ModelConfig& c = model.model->config;
  if (model.position + g > model.ctx_len) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  TRY(grow_kv_cache(model, model.current_slot, model.position + g));
  // Capacity is read after the growth and on each shard, since a chunk has to fit in all of them.
  for (const GpuModel* s = &model; s; s = s->next_shard.get())
    if (s->position + g > s->slot_capacity()) return fail("context full ({} tokens; raise --ctx)", model.ctx_len);
  const std::uint64_t streams = std::max<std::uint64_t>(c.hc_n, 1);
  ChunkInput input;
  input.rows.reserve(g * streams * c.n_embd);
  // A row is repeated once per stream before the next row follows: rows A, B with 2 streams become
  // A A B B.
  for (const std::vector<float>& row : rows)
    for (std::uint64_t s = 0; s < streams; ++s) input.rows.insert(input.rows.end(), row.begin(), row.end());
  const std::span<const std::uint32_t> tokens = std::span(prompt.tokens).subspan(at, g);
  model.position_plan = plan_positions(std::span(prompt.positions).subspan(at, g));
  Result<void> ran = prefill_chunk(model, tokens, &input);
  // The plan is cleared before the result is examined, so a failed chunk does not leave it behind
  // for the next one. Tokens and progress are recorded only after success.
  model.position_plan.reset();
  TRY(std::move(ran));
  model.tokens.insert(model.tokens.end(), tokens.begin(), tokens.end());
  add_prefill_progress(g);
  return {};
}

}  // namespace

std::uint64_t image_content_key(const ImageSpan& span, std::span<const std::vector<float>> rows) {
  SipHasher13 h = siphash13_begin();
  siphash13_write_u64(h, span.grid_w);
  siphash13_write_u64(h, span.grid_h);
  // The row length goes into the hash ahead of the bytes, so the same floats cut into rows
  // differently give another key. Rows beyond the grid's count are ignored.
  for (const std::vector<float>& row : rows.first(std::min<std::size_t>(rows.size(), span_rows(span)))) {
    siphash13_write_u64(h, row.size());
    siphash13_write(h, std::span(reinterpret_cast<const std::uint8_t*>(row.data()), 4 * row.size()));
  }
  return siphash13_finish(h);
}

std::vector<std::uint32_t> tag_image_rows(const VisionPrompt& prompt, std::span<const std::uint64_t> keys) {
  std::vector<std::uint32_t> out = prompt.tokens;
  for (std::size_t j = 0; j < prompt.spans.size() && j < keys.size(); ++j) {
    const ImageSpan& s = prompt.spans[j];
    // Rows 0, 1, 2, 3 rotate the key by 0, 31, 62 and 29 bits; as 31 is odd, the amounts repeat
    // only after 64 rows. The low 32 bits are kept and the top bit set, which keeps tags apart
    // from token ids below 0x80000000.
    for (std::uint64_t i = 0; i < span_rows(s) && s.first + i < out.size(); ++i)
      out[s.first + i] = static_cast<std::uint32_t>(std::rotr(keys[j], static_cast<int>(31 * i % 64))) | 0x80000000u;
  }
  return out;
}

// The model must stand at `start`, and the spans must be in ascending order. An empty range
// returns empty logits. With a span of 6 rows at 4, range [2, 12) and batching with room for 5
// rows, the walk runs text 2-3, a batch of rows 4-8, row 9 alone, then text 10-11.
Result<std::vector<float>> prefill_vision_range(GpuModel& model, const VisionPrompt& prompt,
                                                std::span<const std::vector<std::vector<float>>> images,
                                                std::uint64_t start, std::uint64_t end, const BetweenChunks& between) {
  const std::uint64_t entry_slot = model.current_slot;
  const BetweenChunks turn = [&](GpuModel& m) -> Result<void> {
    TRY(between(m));
    // The caller's work may select another slot, so the walk returns to its own before going on.
    switch_slot(m, entry_slot);
    return {};
  };
  const bool batched = batched_images(model);
  std::vector<float> logits;
  const std::size_t spans = std::min(images.size(), prompt.spans.size());
  for (std::size_t j = 0; j < spans && start < end; ++j) {
    const ImageSpan& span = prompt.spans[j];
    const std::uint64_t l = span.first, span_end = std::min(l + span_rows(span), end);
    // The span lies wholly before the range, for example inside a restored prefix.
    if (span_end <= start) continue;
    if (start < l) {
      const std::uint64_t text_end = std::min(l, end);
      set_offset(model, prompt, start);
      logits = TRY(gpu_prefill(model, std::span(prompt.tokens).subspan(start, text_end - start), turn));
      start = text_end;
      if (start == end) break;
    }
    std::uint64_t e = 0;
    for (std::uint64_t a = std::max(start, l); a < span_end;) {
      if (e >= kRowsBetweenTurns) {
        TRY(turn(model));
        e = 0;
      }
      const std::span<const std::vector<float>> rows = std::span(images[j]).subspan(a - l);
      // The span's last row within the range runs alone, so a range ending
      // in an image gives that row's logits.
      const std::uint64_t g = std::min(model.prefill_plan ? model.prefill_plan->capacity : 0, span_end - 1 - a);
      if (batched && g >= 2) {
        TRY(image_batch(model, prompt, rows.first(g), a, g));
        // Logits from earlier text do not belong to these rows. The row counter is then set to its
        // limit, so a turn comes before the next image row of this span.
        logits.clear();
        a += g;
        e = kRowsBetweenTurns;
        continue;
      }
      logits = TRY(gpu_step_sectioned(model, prompt.tokens[a], rows.front(), prompt.positions[a]));
      add_prefill_progress(1);
      ++a;
      ++e;
    }
    start = span_end;
  }
  if (start < end) {
    set_offset(model, prompt, start);
    logits = TRY(gpu_prefill(model, std::span(prompt.tokens).subspan(start, end - start), turn));
  }
  return logits;
}

Result<std::vector<std::uint32_t>> begin_image_prompt(GpuModel& model, const VisionPrompt& prompt,
                                                      std::span<const std::vector<std::vector<float>>> images) {
  // Both checks come before any state is dropped, so a rejected prompt leaves the drafts and the
  // row table in place.
  TRY(check_vision_rows(*model.model, prompt, images));
  if (prompt.tokens.empty()) return fail("an empty prompt");
  model.row_table.clear();
  // Drafts read token embeddings, which image rows are not.
  GpuModel& last = last_shard(model);
  last.mtp_head.reset();
  last.dflash.reset();
  last.draft_child.reset();
  last.draft_child_backlog.clear();
  std::vector<std::uint64_t> keys;
  for (std::size_t j = 0; j < prompt.spans.size(); ++j) keys.push_back(image_content_key(prompt.spans[j], images[j]));
  return tag_image_rows(prompt, keys);
}

void end_image_prompt(GpuModel& model, const VisionPrompt& prompt, std::vector<std::uint32_t> tagged) {
  // With the tags stored as the model's tokens, a later prompt matches an image by its content.
  // Text that follows continues at next_position: 120 at sequence position 500 gives an offset of
  // -380.
  model.tokens = std::move(tagged);
  for (GpuModel* s = &model; s; s = s->next_shard.get())
    s->position_offset = prompt.next_position - static_cast<std::int32_t>(s->position);
}

Result<std::pair<std::vector<float>, std::uint64_t>> gpu_prefill_with_images(
    GpuModel& model, const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images,
    std::uint64_t keep, const BetweenChunks& between) {
  std::vector<std::uint32_t> tagged = TRY(begin_image_prompt(model, prompt, images));
  const std::uint64_t n = prompt.tokens.size();
  // At least one token is left to evaluate, since the logits come from running it. With n = 100,
  // keep = 80 and k = 30, the first walk covers [30, 80), a snapshot is kept there, and the second
  // covers [80, 100).
  const std::uint64_t c = std::min(keep, n - 1);
  const std::uint64_t k = TRY(restore_best_prefix(model, tagged, c));
  if (k < c) {
    TRY(prefill_vision_range(model, prompt, images, k, c, between));
    TRY(keep_snapshot(model, std::span(tagged).first(c)));
  }
  // The first walk recorded the prompt's own tokens for image rows, so the list is rebuilt from
  // the tagged ones up to the current position.
  model.tokens.assign(tagged.begin(), tagged.begin() + static_cast<std::ptrdiff_t>(model.position));
  std::vector<float> logits = TRY(prefill_vision_range(model, prompt, images, std::max(c, k), n, between));
  end_image_prompt(model, prompt, std::move(tagged));
  return std::pair{std::move(logits), k};
}

}  // namespace torvex
