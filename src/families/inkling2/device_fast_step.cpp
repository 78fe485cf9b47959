// The pool fast step: a decode token through recorded device graphs, the
// whole token as one graph on one GPU or the looped core alone on two, with
// the expert pool's step posted first and its uses counted after.
#include <algorithm>
#include <chrono>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/siphash.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::int32_t i32(std::uint64_t v) { return static_cast<std::int32_t>(v); }

// The two addresses are absolute device addresses and both ranges must lie inside decode_buf,
// because the copy itself works on offsets from the start of that buffer.
Result<void> copy_part(Inkling2DeviceState& st, Backend& b, DevAddr from, DevAddr to, std::uint64_t bytes) {
  return b.copy(st.decode_buf, from - st.decode_buf.addr, st.decode_buf, to - st.decode_buf.addr, bytes);
}

// One layer run of a graph body: both halves on GPU 0.
Result<void> device_run(Inkling2DeviceState& st, Backend& b, HybridGpuContext& ctx, const Inkling2Model& model,
                        std::uint64_t run, std::uint64_t layer, bool looped, std::uint64_t p, std::uint64_t& blocks) {
  TRY(inkling2_device_attention(st, b, ctx, model, run, layer, looped, p, blocks, true));
  // A false answer means the layer's experts cannot run on the device. There is no host path
  // inside a graph body, so the step ends with an error.
  if (!TRY(inkling2_device_moe(st, b, model, run, layer)))
    return fail("inkling2 fast step: layer {} keeps its experts off the device", layer);
  return {};
}

// The core passes from the core entry (hidden copied there) with K block
// states at the entry; the count after them.
Result<std::uint64_t> core_passes(Inkling2DeviceState& st, Backend& b, HybridGpuContext& ctx,
                                  const Inkling2Model& model, std::uint64_t p, std::uint64_t K) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t n = hp.n_embd, C = hp.core_end - hp.core_start;
  // Each pass restarts the count at K, so the expected total covers one pass, whatever n_loops is.
  // With K = 2, a core of layers 4 to 11 and attn_res_block = 4, layers 4 and 8 each add one,
  // which gives 4.
  std::uint64_t expected = K;
  for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) expected += j % hp.attn_res_block == 0 ? 1 : 0;
  std::uint64_t count = K;
  for (std::uint64_t t = 0; t < hp.n_loops; ++t) {
    std::uint64_t c = 0;
    // Every pass after the first saves the result of the one before, then starts again from the
    // core entry. The hidden state must reach kInkLoopPrev before kInkCoreEntry is copied over it.
    if (t > 0) {
      const auto& at = st.decode.at;
      // Block states 0 to K are left out of the saved copy. With K = 2 and count = 5, c is 2 and
      // the states at index 3 and 4 are saved; with count at K + 1 or below nothing is copied and
      // the mix gets c = 0.
      c = count > K + 1 ? count - (K + 1) : 0;
      if (c > 0) TRY(copy_part(st, b, at[kInkBlocks] + 4 * n * (K + 1), at[kInkLoopPrevBlocks], 4 * n * c));
      TRY(copy_part(st, b, at[kInkHidden], at[kInkLoopPrev], 4 * n));
      TRY(copy_part(st, b, at[kInkCoreEntry], at[kInkHidden], 4 * n));
      count = K;
    }
    for (std::uint64_t j = hp.core_start; j < hp.core_end; ++j) {
      const auto& at = st.decode.at;
      if (t > 0)
        TRY(b.ink_mix(at[kInkLoopPrevBlocks], i32(c), at[kInkLoopPrev],
                      st.loop_blocks[j - hp.core_start].msg_query.addr, 4, at[kInkLoopMsg], i32(n)));
      // The first pass uses the layer number as its run number, and later passes take fresh
      // numbers after n_layer, so each run of a looped layer is distinct. With n_layer = 40 and a
      // core of 10 to 19, layer 13 in pass t = 2 is run 40 + 10 + 3 = 53.
      const std::uint64_t run = t == 0 ? j : hp.n_layer + (t - 1) * C + (j - hp.core_start);
      TRY(device_run(st, b, ctx, model, run, j, t > 0, p, count));
    }
  }
  if (count != expected) return fail("inkling2 core graph: {} blocks, expected {}", count, expected);
  return count;
}

// Writes the token's inputs, runs or replays the device work, then reads back either the token id
// or the logits. With seg_graph_ok unset the whole token is one graph; with it set only the core
// is a graph, and the layers around it are issued directly on each call.
Result<Inkling2FastResult> fast_step(Inkling2DeviceState& st, Inkling2Model& model, std::uint32_t token,
                                     bool argmax) {
  const Inkling2Hparams& hp = model.hparams;
  const std::uint64_t n = hp.n_embd, p = model.tokens.size();
  if (!st.core_graph_ok && !st.seg_graph_ok) return fail("the state allows no graph");
  std::vector<float> x(n);
  TRY(inkling2_embed_token_normed(model, token, x));
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (ctx == nullptr || ctx->devices.empty()) return fail("the GPU context is gone");
  // The lock is held until the function returns, so the uploads, the graph, the downloads and the
  // pool's accounting form one unit for other users of the context.
  HybridLock lock(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  if (!st.kv_live) TRY(inkling2_kv_to_device(st, model, b, p));
  const auto& at = st.decode.at;
  // The embedding, the position and the pool step are uploaded outside the graph, at addresses it
  // reads. That is how a replay of recorded work sees a new token.
  TRY(b.upload(x.data(), n * 4, st.decode_buf, at[kInkHidden] - st.decode_buf.addr));
  const std::uint32_t pos = static_cast<std::uint32_t>(p);
  TRY(b.upload(&pos, 4, st.decode_buf, at[kInkPosWord] - st.decode_buf.addr));
  // The worker answers this token's misses under its sequence number.
  const std::uint32_t step[2] = {pos, st.pool ? inkling2_post_step(*st.pool->worker) : 0u};
  TRY(b.upload(step, sizeof step, st.decode_buf, at[kInkPoolStep] - st.decode_buf.addr));
  const GraphKey key = inkling2_fast_graph_key(st, argmax, p);
  // One key is remembered for each argmax mode, with 0 meaning none yet. When the key changes, the
  // graph recorded under the old one is dropped, so each mode keeps at most one.
  const GraphKey previous = st.fast_graph_keys[argmax ? 1 : 0];
  st.fast_graph_keys[argmax ? 1 : 0] = key;
  if (previous != 0 && previous != key) b.drop_graph(previous);
  if (!st.seg_graph_ok) {
    // The body exchanges the stream parts once per run while it records; a
    // replay leaves the table as it was, so the exchanges are made here.
    const Inkling2DecodeLayout snapshot = st.decode;
    // The flag tells a recording from a replay: it is set only if the backend actually called the
    // body.
    bool ran = false;
    TRY(b.graph(key, [&]() -> Result<void> {
      ran = true;
      st.decode = snapshot;
      return inkling2_token_graph_body(st, b, *ctx, model, p, argmax);
    }));
    if (!ran) {
      st.decode = snapshot;
      // Two exchanges cancel out, so only the parity of the run count matters: 61 runs leave the
      // parts exchanged once, 60 leave them as they were. Without this, the next reader of
      // kInkHidden would use the wrong part after a replay.
      if (hp.runs() % 2 == 1) std::swap(st.decode.at[kInkHidden], st.decode.at[kInkHiddenNext]);
    }
  } else {
    const bool prof = run_switch("TORVEX_DS_PROF").has_value();
    Clock::time_point t0 = Clock::now();
    // The sync makes queued device work finish before the clock is read, so each lap covers its
    // own section. Without profiling the lap returns at once and adds no sync.
    const auto lap = [&](std::size_t timer) -> Result<void> {
      if (!prof) return {};
      TRY(b.sync());
      model.timers[timer] += seconds_since(t0);
      t0 = Clock::now();
      return {};
    };
    std::uint64_t blocks = 0;
    // For these layers the remote expert path is tried first, and the one on this device runs only
    // if the remote path answers false. Both refusing is an error.
    for (std::uint64_t l = 0; l < hp.core_start; ++l) {
      TRY(inkling2_device_attention(st, b, *ctx, model, l, l, false, p, blocks, true));
      if (!TRY(inkling2_device_moe_remote(st, *ctx, model, l, l)) && !TRY(inkling2_device_moe(st, b, model, l, l)))
        return fail("inkling2 fast step: layer {} keeps its experts off the device", l);
    }
    TRY(lap(1));
    // The snapshot is taken after the leading layers, since their runs may already have exchanged
    // the stream parts.
    const Inkling2DecodeLayout snapshot = st.decode;
    bool ran = false;
    TRY(b.graph(key, [&]() -> Result<void> {
      ran = true;
      st.decode = snapshot;
      return inkling2_core_segment_body(st, b, *ctx, model, p, blocks);
    }));
    if (!ran) {
      st.decode = snapshot;
      // Here only the core's runs were recorded, so the parity is that of core layers times loops:
      // 9 layers in 3 loops make 27 runs and need one exchange.
      if (((hp.core_end - hp.core_start) * hp.n_loops) % 2 == 1)
        std::swap(st.decode.at[kInkHidden], st.decode.at[kInkHiddenNext]);
    }
    TRY(lap(2));
    // A replay does not execute the body, so the block count comes from the state, where the
    // recording left it.
    blocks = st.core_graph_blocks;
    for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l) {
      TRY(inkling2_device_attention(st, b, *ctx, model, l, l, false, p, blocks, true));
      if (!TRY(inkling2_device_moe_remote(st, *ctx, model, l, l)) && !TRY(inkling2_device_moe(st, b, model, l, l)))
        return fail("inkling2 fast step: layer {} keeps its experts off the device", l);
    }
    TRY(lap(3));
    TRY(inkling2_device_output_logits(st, b, model, blocks));
    if (argmax) TRY(b.argmax(st.decode.at[kInkLogits], i32(hp.n_vocab), 1, st.decode.at[kInkArgmaxOut]));
  }
  Inkling2FastResult out;
  if (argmax) {
    std::int32_t id = 0;
    TRY(b.download(st.decode_buf, st.decode.at[kInkArgmaxOut] - st.decode_buf.addr, &id, 4));
    out.token = static_cast<std::uint32_t>(id);
  } else {
    out.logits.resize(hp.n_vocab);
    TRY(b.download(st.decode_buf, st.decode.at[kInkLogits] - st.decode_buf.addr, out.logits.data(),
                   out.logits.size() * 4));
  }
  // The downloads waited for the step: the mailbox holds its routing.
  if (st.pool) TRY(inkling2_pool_account_step(*st.pool, *ctx, p));
  return out;
}

}  // namespace

// The key changes with whatever a recorded graph depends on, which forces a new recording instead
// of a replay with old addresses. Anything new that a graph body bakes in must be hashed here too.
GraphKey inkling2_fast_graph_key(const Inkling2DeviceState& st, bool argmax, std::uint64_t p) {
  SipHasher13 h = siphash13_begin();
  const std::uint8_t flag = argmax ? 1 : 0;
  siphash13_write(h, std::span(&flag, 1));
  // Positions share a key in spans of 64: 0 to 63 hash as 0, and 64 starts a new key and so a new
  // recording.
  siphash13_write_u64(h, p / 64);
  siphash13_write_u64(h, st.attn_partials.addr);
  siphash13_write_u64(h, st.decode.at[kInkHidden]);
  for (const Inkling2KvRun& r : st.kv_runs) siphash13_write_u64(h, r.k.addr);
  // A graph replays the addresses it was recorded with: the state and its
  // pool name their buffers, so a later state at the same addresses (or a
  // rebuilt pool) never replays a graph of one that is gone.
  siphash13_write_u64(h, st.id);
  if (st.pool && st.pool->worker) {
    siphash13_write_u64(h, st.pool->worker->mailbox_dev);
    // A missing buffer is hashed as 0 rather than skipped, so the later groups keep their place in
    // the hash.
    for (const Inkling2PoolGroup& g : st.pool->groups) siphash13_write_u64(h, g.buffer ? g.buffer->buffer.addr : 0);
    for (const auto& pl : st.pool->layers) siphash13_write_u64(h, pl ? pl->slot_map_dev.addr : 0);
  }
  // The constant that is OR-ed in keeps the key from ever being 0, the value fast_step reads as
  // "no previous graph".
  return (siphash13_finish(h) & 0x0000B4CDFFFFFFFFull) | 0x494E4B3200000000ull;
}

Result<void> inkling2_token_graph_body(Inkling2DeviceState& st, Backend& b, HybridGpuContext& ctx,
                                       const Inkling2Model& model, std::uint64_t p, bool argmax) {
  const Inkling2Hparams& hp = model.hparams;
  std::uint64_t blocks = 0;
  for (std::uint64_t l = 0; l < hp.core_start; ++l) TRY(device_run(st, b, ctx, model, l, l, false, p, blocks));
  // The copy must come before the core runs, because every pass after the first restarts from
  // kInkCoreEntry.
  TRY(copy_part(st, b, st.decode.at[kInkHidden], st.decode.at[kInkCoreEntry], 4 * hp.n_embd));
  blocks = TRY(core_passes(st, b, ctx, model, p, blocks));
  for (std::uint64_t l = hp.core_end; l < hp.n_layer; ++l) TRY(device_run(st, b, ctx, model, l, l, false, p, blocks));
  TRY(inkling2_device_output_logits(st, b, model, blocks));
  // The argmax is recorded as part of the graph, which is why the flag belongs to the graph key.
  if (argmax) TRY(b.argmax(st.decode.at[kInkLogits], i32(hp.n_vocab), 1, st.decode.at[kInkArgmaxOut]));
  return {};
}

Result<void> inkling2_core_segment_body(Inkling2DeviceState& st, Backend& b, HybridGpuContext& ctx,
                                        const Inkling2Model& model, std::uint64_t p, std::uint64_t blocks) {
  TRY(copy_part(st, b, st.decode.at[kInkHidden], st.decode.at[kInkCoreEntry], 4 * model.hparams.n_embd));
  // The count is kept in the state because fast_step needs it for the trailing layers on replays
  // as well, when this body does not run.
  st.core_graph_blocks = TRY(core_passes(st, b, ctx, model, p, blocks));
  return {};
}

Result<Inkling2FastResult> inkling2_fast_step(Inkling2DeviceState& st, Inkling2Model& model, std::uint32_t token,
                                              bool argmax) {
  return TRY_CTX(fast_step(st, model, token, argmax), "inkling2 device fast step");
}

}  // namespace torvex
