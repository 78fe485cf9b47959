/*
 * Works out how much device memory a shard's slots, caches and weights take, then turns those
 * sizes into a slot count, a cache capacity, an expert budget and the text of the summary and
 * error lines. Shapes built from the model config feed the byte counts, and fit_slots divides the
 * room left after the reserves by the bytes of one slot. Byte sizes go through saturating helpers,
 * so an absurd config reads as too large to fit instead of wrapping to a small number. The
 * functions keep no state between calls. The last ones classify a failed build by its error text
 * and pick a smaller prefill chunk.
 */
#include "gpu_model/memory_plan.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace torvex {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Value counts at or past this make the cache word counts (up to 17 words
// per 32 values, times 2 bytes) leave 64 bits; such a state saturates.
constexpr std::uint64_t kWordsLimit = kMax / 34;

// Compares against kMax - b, which cannot wrap, instead of testing a sum that already has.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // Also keeps the division below from dividing by zero.
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

}  // namespace

CacheWords cache_words_of(const Backend& backend) {
  // The lambdas hold the back end by reference, so it must outlive this object and every shape the
  // words are moved into. The overload for modes copies its arguments and has no such tie.
  return {[&backend](std::uint64_t n) { return backend.k_row_words(n); },
          [&backend](std::uint64_t n) { return backend.v_row_words(n); }};
}

CacheWords cache_words_of(KvMode k, KvMode v) {
  return {[k](std::uint64_t n) { return kv_mode_words(k, n); }, [v](std::uint64_t n) { return kv_mode_words(v, n); }};
}

SlotStateShape slot_state_shape(const ModelConfig& c, std::uint64_t first, std::uint64_t end, CacheWords words) {
  SlotStateShape s;
  // A first at or past the clamped end leaves kinds empty, which later counts as a shard without
  // state.
  const std::uint64_t stop = std::min<std::uint64_t>(end, c.layers.size());
  for (std::uint64_t l = first; l < stop; ++l) s.kinds.push_back(c.layers[l]);
  s.kv_width = sat_mul(c.n_head_kv, c.head_dim);
  const std::uint64_t conv_channels = sat_add(c.ssm_d_inner, sat_mul(2, sat_mul(c.ssm_n_group, c.ssm_d_state)));
  // The max only avoids a division by zero: with a rank of 0 the scan product below is 0 anyway.
  const std::uint64_t value_head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
  s.recurrent_floats = sat_add(sat_mul(sat_sub(c.ssm_conv, 1), conv_channels),
                               sat_mul(c.ssm_dt_rank, sat_mul(value_head, c.ssm_d_state)));
  s.words = std::move(words);
  return s;
}

std::uint64_t SpecSeriesShape::bytes() const {
  // Four bytes per float, with gate_floats counted twice.
  return sat_mul(4, sat_add(sat_add(y_floats, sat_mul(2, gate_floats)), sat_add(conv_floats, scan_floats)));
}

SpecSeriesShape spec_series_shape(const ModelConfig& c, std::uint64_t depth, std::uint64_t stride,
                                  std::uint64_t step_rows) {
  SpecSeriesShape s;
  // Must come before the scan count, where depth - 1 would wrap for 0.
  if (depth == 0) return s;
  const std::uint64_t channels = sat_add(c.ssm_d_inner, sat_mul(2, sat_mul(c.ssm_n_group, c.ssm_d_state)));
  const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
  s.conv_count = depth;
  // One entry for every started group of stride rows: depth 4 at stride 4 gives 3 / 4 + 1 = 1,
  // depth 5 gives 4 / 4 + 1 = 2. A stride of 0 counts as 1.
  s.scan_count = (depth - 1) / std::max<std::uint64_t>(stride, 1) + 1;
  s.y_floats = sat_mul(step_rows, channels);
  s.gate_floats = sat_mul(step_rows, c.ssm_dt_rank);
  s.conv_floats = sat_mul(s.conv_count, sat_mul(sat_sub(c.ssm_conv, 1), channels));
  s.scan_floats = sat_mul(s.scan_count, sat_mul(c.ssm_dt_rank, sat_mul(head, c.ssm_d_state)));
  return s;
}

std::uint64_t spec_series_bytes(const SlotStateShape& shape, const SpecSeriesShape& series, std::uint64_t depth) {
  if (depth == 0) return 0;
  const auto delta = static_cast<std::uint64_t>(std::count(shape.kinds.begin(), shape.kinds.end(), LayerKind::Delta));
  return sat_mul(delta, series.bytes());
}

std::uint64_t kv_layer_bytes(const SlotStateShape& shape, std::uint64_t capacity) {
  const std::uint64_t n = sat_mul(capacity, shape.kv_width);
  if (n >= kWordsLimit) return kMax;
  return sat_add(sat_mul(2, shape.words.k(n)), sat_mul(2, shape.words.v(n)));
}

std::uint64_t kv_slot_bytes(const SlotStateShape& shape, std::uint64_t capacity) {
  const auto attn = static_cast<std::uint64_t>(std::count(shape.kinds.begin(), shape.kinds.end(), LayerKind::Attn));
  // Without Attn layers the word functions are not called, so a shape may then leave them empty;
  // calling an empty std::function throws.
  return attn == 0 ? 0 : sat_mul(kv_layer_bytes(shape, capacity), attn);
}

std::uint64_t state_bytes_per_slot(const SlotStateShape& shape, std::uint64_t capacity) {
  const auto attn = static_cast<std::uint64_t>(std::count(shape.kinds.begin(), shape.kinds.end(), LayerKind::Attn));
  // Every kind other than Attn is charged the recurrent state here.
  const std::uint64_t delta = shape.kinds.size() - attn;
  std::uint64_t total = kv_slot_bytes(shape, capacity);
  const std::uint64_t copies = shape.snapshot_copy ? 2 : 1;
  if (delta > 0) total = sat_add(total, sat_mul(delta, sat_mul(4 * copies, shape.recurrent_floats)));
  // fit_slots divides by this result, so it must not be 0.
  return std::max<std::uint64_t>(total, 1);
}

Result<void> check_parallel(std::uint64_t parallel) {
  if (parallel < 1 || parallel > 255) return fail("--parallel {}: 1 to 255 slots", parallel);
  return {};
}

Result<SlotFit> fit_slots(const SlotFitInput& in) {
  TRY(check_parallel(in.parallel));
  SlotFit fit;
  // A single slot gets the full context with no look at free memory, and its cache does not grow.
  if (in.parallel == 1) {
    fit.kv_capacity = in.ctx;
    return fit;
  }
  // Growth needs a context above the 512-token start; at 512 or less the cache would already begin
  // at full size.
  fit.kv_grows = !in.has_experts && in.ctx >= kGrowStart + 1 && !in.any_host_kv;
  std::uint64_t capacity = fit.kv_grows ? kGrowStart : in.ctx;
  std::uint64_t available = sat_sub(
      in.free0, sat_add(sat_add(in.margin, in.shard_fixed_bytes), sat_add(in.weights_bytes, kPlanReserve)));
  if (in.has_experts) available >>= 1;  // the other half is for the experts
  // Example: with 1000 MB available and 300 MB per slot at 512 tokens, 3 slots fit. If 4 were
  // requested, the capacity drops to 256; at 160 MB per slot 6 would then fit, and the count is
  // capped at 4.
  if (fit.kv_grows && !in.shard.kinds.empty() &&
      available / state_bytes_per_slot(in.shard, kGrowStart) < in.parallel)
    capacity = kGrowStartSmall;
  const std::uint64_t s = state_bytes_per_slot(in.shard, capacity);
  // One slot is planned even when its state does not fit.
  fit.slot_count = available < s ? 1 : std::min(available / s, in.parallel);
  fit.kv_capacity = capacity;
  if (fit.slot_count < in.parallel)
    fit.warning = fmt::format(
        "--parallel {}: the state of {} slots fits in VRAM; the other requests wait for a free slot", in.parallel,
        fit.slot_count);
  if (fit.kv_grows) fit.slot_kv_capacity.assign(fit.slot_count, fit.kv_capacity);
  return fit;
}

std::optional<std::uint64_t> host_kv_staging_bytes(std::span<const std::uint64_t> host_k_buffer_bytes,
                                                   bool staging_off) {
  if (staging_off || host_k_buffer_bytes.empty()) return std::nullopt;
  return *std::max_element(host_k_buffer_bytes.begin(), host_k_buffer_bytes.end());
}

std::string host_kv_staging_line(std::uint64_t staging_bytes) {
  // Doubled because the staging is a pair of buffers of this size.
  return fmt::format("host KV: no VRAM for the {} MB prefill staging, prefill reads the cache over PCIe",
                     sat_mul(2, staging_bytes) / kMiB);
}

Result<void> check_margin(std::uint64_t free1, std::uint64_t margin) {
  // A margin of 2048 MB still asks for only 512 MB here, and a margin of 0 can never fail.
  // memory_ran_out looks for part of the message below, so rewording it would stop the retry with
  // a smaller chunk.
  const std::uint64_t t = std::min(margin, kPlanReserve);
  if (free1 < t)
    return fail(
        "the model, KV cache and prefill scratch leave {} MB of VRAM free, under the {} MB margin: lower --ctx or "
        "--parallel, use --kv q8 or a smaller --chunk (--vram-margin 0 skips this check)",
        free1 / kMiB, t / kMiB);
  return {};
}

ExpertBudget expert_budget(std::uint64_t free1, std::uint64_t margin, std::optional<std::string_view> expert_mb) {
  ExpertBudget b;
  // A value past 64 bits is no number.
  const std::optional<std::uint64_t> mb = expert_mb ? parse_plus_decimal(*expert_mb) : std::nullopt;
  // An override replaces the budget outright: neither the margin nor the free memory limits it.
  // Text that gives no number falls back to the free bytes less the margin.
  if (mb) {
    b.bytes = sat_mul(*mb, kMiB);
    b.note = fmt::format("note: TORVEX_EXPERT_MB={} override active (reported free device heap: {} MB)", *mb,
                         free1 / kMiB);
  } else {
    b.bytes = sat_sub(free1, margin);
  }
  return b;
}

std::uint64_t plan_weights_bytes(std::span<const TensorBytes> tensors) {
  // The match is on "_exps." anywhere in the name, so "ffn_down_exps.weight" is left out while
  // "ffn_down_shexp.weight" is counted.
  std::uint64_t sum = 0;
  for (const TensorBytes& t : tensors)
    if (t.name.find("_exps.") == std::string_view::npos && t.name != "per_layer_token_embd.weight")
      sum = sat_add(sum, t.bytes);
  return sum;
}

std::uint64_t expert_cache_end(std::uint64_t end, bool carries_mtp_head) { return carries_mtp_head ? end + 1 : end; }

std::string plan_line(const PlanFigures& f) {
  const std::string slots = f.slot_count >= 2 ? fmt::format(" in each of {} slots", f.slot_count) : std::string();
  const std::string grows = f.kv_grows ? fmt::format(", growing to {} on demand", f.ctx) : std::string();
  std::uint64_t pool_bytes = 0, resident = 0, total = 0;
  if (f.experts) {
    pool_bytes = f.experts->pool_bytes;
    resident = f.experts->resident;
    total = sat_mul(f.experts->slot_bytes.size(), f.experts->experts_per_layer);
  }
  // The first figure is the drop in free memory, 0 if it rose, while the KV figure is for one
  // slot, not the sum over slots.
  return fmt::format(
      "plan: weights+state+scratch {:.0f} MB (KV {:.0f} MB for {} tokens{}{}, prefill {:.0f} MB), expert slots "
      "{:.0f} MB, resident experts {}/{}",
      mib(sat_sub(f.free0, f.free1)), mib(f.kv_slot_bytes), f.kv_capacity, slots, grows, mib(f.prefill_bytes),
      mib(pool_bytes), resident, total);
}

std::optional<std::string> expert_traffic_line(const std::optional<ExpertCacheFigures>& experts,
                                               std::uint64_t n_expert, std::uint64_t n_expert_used,
                                               bool prefetch_on) {
  if (!experts) return std::nullopt;
  std::uint64_t largest = 0, sum = 0;
  for (std::uint64_t slot : experts->slot_bytes) {
    // The bytes one token touches in a layer: 8 experts used at 10 MB each make 80 MB, and 40 such
    // layers add up to 3200 MB per token.
    const std::uint64_t active = sat_mul(n_expert_used, slot);
    largest = std::max(largest, active);
    sum = sat_add(sum, active);
  }
  const std::uint64_t total = sat_mul(experts->slot_bytes.size(), experts->experts_per_layer);
  return fmt::format("expert traffic: {:.1f} MB per layer active set (top-{}), {:.1f} MB per token over {} MoE layers{}",
                     mib(largest), n_expert_used, mib(sum), total / std::max<std::uint64_t>(n_expert, 1),
                     prefetch_on ? ", next-layer L2 prefetch on (TORVEX_MOE_PREFETCH)" : "");
}

bool memory_ran_out(const Error& e) {
  // Lowered by hand for ASCII letters, so the marks below must be written in lower case.
  std::string text = e.full();
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (std::string_view mark :
       {"out_of_memory", "out of memory", "outofmemory", "out_of_device_memory", "of vram free, under the"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

std::optional<std::uint64_t> retry_chunk_after(const Error& build_error, bool chunk_given, std::uint64_t chunk) {
  // Feeding the result back in takes 2048 to 1024 to 512 and then stops, while 513 still halves to
  // 256.
  if (chunk_given || chunk <= 512 || !memory_ran_out(build_error)) return std::nullopt;
  return chunk / 2;
}

std::string retry_chunk_line(std::uint64_t chunk, std::uint64_t halved) {
  return fmt::format("prefill chunk {} leaves too little VRAM, loading again with {} (--chunk sets it)", chunk, halved);
}

}  // namespace torvex
