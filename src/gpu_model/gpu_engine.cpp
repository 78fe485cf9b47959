/*
 * Builds a loaded model from one opened back end per device and wraps it in the engine that runs
 * prompts and decode steps. With several devices the layers are divided into shards, loaded in
 * layer order and linked through next_shard; with one device the single shard is the whole chain.
 * The engine owns the first shard and hands it to free functions for the passes, so its methods
 * share that one model's sequence, drafters and counters. Prefills and plain steps also update the
 * drafters, which keeps later speculative rounds on the same tokens as the model.
 */
#include "gpu_model/gpu_engine.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "gpu_model/expert_steps.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefill_images.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/speculative.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/split.hpp"
#include "model/vision_forward.hpp"

namespace torvex {
namespace {

// The n-gram drafter of the options on the first shard, with the
// tokenizer's end tokens when one is given. None for an empty cascade, nor
// with two or more slots: the drafter follows one sequence.
Result<void> attach_ngram_drafter(GpuModel& first, SpecOptions spec, const ModelTokenizer* tokenizer,
                                  std::uint64_t slots) {
  if (spec.types.empty() || slots >= 2) return {};
  // spec is a by-value copy, so filling in the vocabulary size leaves the caller's options
  // untouched.
  spec.n_vocab = first.model->config.n_vocab;
  first.ngram_drafter.emplace(TRY(new_ngram_drafter(spec, tokenizer)));
  return {};
}

class GpuModelEngine : public GpuEngine {
 public:
  // m_ is declared before services_ and is therefore constructed first; swapping the two fields
  // would pass an unconstructed model to gpu_state_services.
  explicit GpuModelEngine(GpuModel m) : m_(std::move(m)), services_(gpu_state_services(m_)) {}

  std::string backend_name() const override { return std::string(m_.backend->name()); }

  Result<std::vector<float>> prefill_and_report(std::span<const std::uint32_t> ids) override {
    // The torvex:: qualifier is needed because the member of the same name hides the free function
    // here.
    std::vector<float> logits = TRY(torvex::prefill_and_report(m_, ids));
    TRY(sync_drafters(m_, m_.tokens));
    return logits;
  }

  // keep is clamped below the prompt's length so that the prompt yields its
  // logits (an identical repeated prompt reuses all but its last id).
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(std::span<const std::uint32_t> ids,
                                                                      std::uint64_t sys, std::uint64_t keep) override {
    // This must come before the clamp: the size is unsigned, so size() - 1 on an empty prompt
    // would wrap to a huge value.
    if (ids.empty()) return fail("an empty prompt");
    keep = std::min<std::uint64_t>(keep, ids.size() - 1);
    // The sys prefix may not reach past the kept one. With 10 ids, keep 10 and sys 12, keep
    // becomes 9 and then sys becomes 9.
    sys = std::min(sys, keep);
    auto out = TRY(torvex::prefill_cached(m_, ids, sys, keep, no_between_chunks()));
    TRY(sync_drafters(m_, m_.tokens));
    return out;
  }

  // Text runs in chunks, image rows in chunk batches or one at a time;
  // the decode steps continue from the prompt's next position.
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
      const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images,
      std::uint64_t keep) override {
    auto out = TRY(gpu_prefill_with_images(m_, prompt, images, keep, no_between_chunks()));
    TRY(sync_drafters(m_, prompt.tokens));
    return out;
  }

  // A plain step keeps the drafters in step with the sequence.
  Result<std::vector<float>> step_logits(std::uint32_t token) override {
    std::vector<float> logits = TRY(gpu_step_logits(m_, token));
    TRY(note_plain_token(m_, token));
    return logits;
  }

  Result<std::vector<float>> accept_tokens(std::span<const std::uint32_t> tokens,
                                           std::uint64_t previous_accepted) override {
    std::uint64_t pending_rows = previous_accepted;
    return mtp_accept_tokens(m_, tokens, pending_rows);
  }

  // An empty optional means that no round was run, as opposed to an error: it is returned under
  // constraints, and for sampling at a temperature above 0 with neither mtp nor an n-gram drafter.
  // At temperature 0 that last case runs plain_round instead.
  Result<std::optional<GpuRound>> decode_round(std::uint32_t token, std::uint64_t previous_accepted, Sampler& sampler,
                                               bool mtp) override {
    if (sampler.constraints) return std::optional<GpuRound>();
    SpecRound r;
    // The combined case has to be tested first, since either of the next two conditions alone
    // would also match it.
    if (mtp && m_.ngram_drafter)
      r = TRY(gpu_generate(m_, token, previous_accepted, sampler));
    else if (mtp)
      r = TRY(speculative_step(m_, token, previous_accepted, sampler));
    else if (m_.ngram_drafter)
      r = TRY(ngram_speculative_steps(m_, token, sampler));
    else if (sampler.temp <= 0.0f)
      r = TRY(plain_round(m_, token, sampler));
    else
      return std::optional<GpuRound>();
    GpuRound out;
    // Only the first kept tokens of the round are passed on, so kept must not exceed the token
    // count: 5 tokens with kept 3 give the first 3.
    out.tokens.assign(r.tokens.begin(), r.tokens.begin() + static_cast<std::ptrdiff_t>(r.kept));
    out.next = r.next;
    out.accepted = r.accepted;
    return std::optional<GpuRound>(std::move(out));
  }

  void end_reply() override {
    // The flush result is dropped on purpose of the void signature: a failed flush does not fail
    // the reply.
    if (m_.ngram_drafter && m_.ngram_drafter->options.dynamic_path)
      (void)drafter_flush_dynamic_cache(*m_.ngram_drafter);
  }

  Result<void> reset_sequence() override { return reset_slot_sequence(m_); }

  RunnerStatus status() override {
    RunnerStatus s;
    // Used memory is total minus free, and the comparison keeps that subtraction from going below
    // zero. Without usable figures vram stays unset. The figures are those of the first shard's
    // device.
    if (auto info = m_.backend->mem_info(); info && info->total >= info->free)
      s.vram = std::pair{info->total - info->free, info->total};
    if (has_drafter(m_) || m_.draft_len > 0) s.draft_counters = std::pair{m_.spec_offered, m_.spec_accepted};
    return s;
  }

  // One pair per shard that hands rows to a next one, so the last shard is left out: three devices
  // give two pairs, a single device an empty list.
  std::vector<std::pair<double, double>> device_timings() override {
    std::vector<std::pair<double, double>> out;
    for (const GpuModel* s = &m_; s && s->next_shard; s = s->next_shard.get())
      out.emplace_back(s->pass_seconds, s->handover_seconds);
    return out;
  }

  GpuRunStats run_stats() override {
    GpuRunStats st;
    const ExpertCacheStats e = expert_cache_stats(m_);
    st.expert_hits = e.hits;
    st.expert_misses = e.misses;
    st.cache_swaps = e.swaps;
    st.has_expert_cache = e.has_cache;
    st.fast_path_on = e.has_cache && e.fast_path;
    st.expert_slots = e.resident;
    st.experts_total = e.total;
    // Worker and mailbox figures are kept per shard and summed over the chain, while the
    // speculation counters below are read from the first shard alone.
    for (const GpuModel* s = &m_; s; s = s->next_shard.get()) {
      st.worker_busy_seconds += static_cast<double>(s->experts.worker_busy_ns) * 1e-9;
      if (s->cpu_worker) st.worker_tokens += s->experts.decoded_tokens;
      st.mailbox_gpu_writes += s->cpu_moe_layers;
      st.mailbox_host_reads += s->experts.route_reads;
    }
    st.drafted = m_.spec_offered;
    st.accepted = m_.spec_accepted;
    st.external_draft_on_last = last_shard(m_).draft_child != nullptr;
    st.dflash_on_last = last_shard(m_).dflash.has_value();
    st.ngram_on_first = m_.ngram_drafter.has_value();
    return st;
  }
  Result<void> save_expert_profiles() override { return torvex::save_expert_profiles(m_); }
  void set_prefill_protect(bool flag) override { torvex::set_prefill_protect(m_, flag); }
  Result<std::unique_ptr<SequenceEngine>> sequences() override { return gpu_sequences(m_); }
  GpuStateServices* state_services() override { return services_.get(); }

 private:
  GpuModel m_;
  std::unique_ptr<GpuStateServices> services_;
};

}  // namespace

Result<GpuModel> build_gpu_model(std::shared_ptr<const Model> model, std::vector<std::unique_ptr<Backend>> backends,
                                 const GpuBuildArgs& args) {
  const std::size_t devices = backends.size();
  // A mismatch is reported here before any back end has been moved from or loaded.
  TRY(check_device_lists(devices, args.margins.size(),
                         args.split ? std::optional<std::size_t>(args.split->size()) : std::nullopt));
  const std::uint64_t n_layer = model->config.n_layer;
  const std::uint64_t parallel = std::max<std::uint64_t>(args.slots, 1);
  GpuLoadArgs a;
  a.ctx = args.ctx;
  a.chunk = args.chunk;
  // Head drafting is limited to one slot: mtp 4 stays 4 with slots 0 or 1 and becomes 0 with slots
  // 2.
  a.draft_len = parallel <= 1 ? args.mtp : 0;
  a.parallel = parallel;
  // first and end keep their defaults here, so the one shard covers the model's whole layer range.
  if (devices == 1) {
    a.margin = args.margins[0];
    GpuModel g = TRY(load_gpu_model(model, std::move(backends[0]), a));
    g.short_prefill_threshold = args.short_threshold;
    TRY(attach_ngram_drafter(g, args.spec, args.tokenizer, parallel));
    return g;
  }
  // Every device measured before any shard loads, so the shares see them empty.
  const std::vector<DeviceFigures> figures = TRY(measure_devices(backends));
  std::vector<std::uint64_t> free_bytes;
  for (const DeviceFigures& f : figures) free_bytes.push_back(f.free);
  // This has to precede the loading loop, because each shard takes its draft length from a.
  if (auto line = split_drafts_line(model->config.eagle3.has_value(), model->config.dflash.has_value())) {
    log_line(*line);
    a.draft_len = 0;
  }
  const LayerSplit split = split_layers(n_layer, device_shares(args.split, free_bytes));
  std::vector<std::uint64_t> ple_layers;
  for (std::uint64_t l = 0; l < n_layer && l < model->layer.size(); ++l)
    if (model->layer[l].ple.present) ple_layers.push_back(l);
  std::vector<GpuModel> shards;
  std::vector<std::uint64_t> slot_counts;
  for (std::size_t d = 0; d < devices; ++d) {
    TRY(check_device_range(split, d, n_layer, free_bytes[d], ple_layers));
    // The name is read before the load below moves this back end away. Bounds are half-open:
    // bounds 0, 20, 32 give the first device layers 0 to 19 and the second 20 to 31.
    log_line(device_line(d, backends[d]->name(), split.bounds[d], split.bounds[d + 1], figures[d].mib_per_second));
    a.margin = args.margins[d];
    a.first = split.bounds[d];
    a.end = split.bounds[d + 1];
    shards.push_back(TRY(load_gpu_model(model, std::move(backends[d]), a)));
    slot_counts.push_back(shards.back().slot_count());
  }
  TRY(check_equal_slots(parallel, slot_counts));
  TRY(attach_ngram_drafter(shards.front(), args.spec, args.tokenizer, parallel));
  // The chain uses the smallest draft length and snapshot depth found in its shards, so no shard
  // is asked for more than it loaded with: lengths 4 and 2 become 2 everywhere.
  std::uint64_t draft_len = shards.front().draft_len, depth = shards.front().snapshot_depth;
  for (const GpuModel& s : shards) {
    draft_len = std::min(draft_len, s.draft_len);
    depth = std::min(depth, s.snapshot_depth);
  }
  for (GpuModel& s : shards) {
    s.draft_len = draft_len;
    s.snapshot_depth = depth;
  }
  for (GpuModel& s : shards) s.short_prefill_threshold = args.short_threshold;
  // Linking runs from the back, so each shard already owns its successors when it is moved: A, B,
  // C becomes A, B with C under B, then A with B under it. The move must precede pop_back, which
  // destroys the element.
  while (shards.size() > 1) {
    GpuModel last = std::move(shards.back());
    shards.pop_back();
    shards.back().next_shard = std::make_unique<GpuModel>(std::move(last));
  }
  // The explicit move is required: front() yields a reference to an element, and a GpuModel holds
  // unique pointers and cannot be copied.
  return std::move(shards.front());
}

std::unique_ptr<GpuEngine> gpu_engine(GpuModel model) { return std::make_unique<GpuModelEngine>(std::move(model)); }

}  // namespace torvex
