/*
 * Lets the model accept several drafted tokens per forward while its caches, token list and
 * drafter contexts stay in step. A step copies the model's counters, builds callbacks over the
 * model, hands them to the shared speculative loop and stores the counters back. Within it, the
 * verification feeds the pending token and its drafts as one batch, and the commit then keeps a
 * prefix and undoes the rest, so each verification must be followed by its commit before other
 * work on the sequence. Prefill and plain steps append their features to the drafter too, as its
 * context must cover the same positions as model.tokens. Device roads are tried first, and where
 * one declines, most paths fall back to the host.
 */
#include "families/inkling2/speculative.hpp"

#include <algorithm>
#include <charconv>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "mat/context.hpp"
#include "mat/products.hpp"

namespace torvex {

namespace {

// The capture runs the model has, and the feature block of each.
struct Captures {
  // Parallel to slots: runs[i] is recorded by the forward and its rows go to feature block
  // slots[i].
  std::vector<std::uint64_t> runs;
  std::vector<std::size_t> slots;
};

Captures captures(const Inkling2Model& model) {
  Captures c;
  // A capture point past the model's runs is skipped but keeps its block number. If only the third
  // is missing, slots is {0, 1} and block 2 has no source.
  for (std::size_t j = 0; j < 3; ++j) {
    if (kDSparkCaptureRuns[j] < model.hparams.runs()) {
      c.runs.push_back(kDSparkCaptureRuns[j]);
      c.slots.push_back(j);
    }
  }
  return c;
}

// Four blocks of n x E: the captured runs' rows, then the output-normed rows.
std::vector<float> feature_blocks(const Inkling2Model& model, const Captures& c, const Inkling2RunOutput& out,
                                  std::size_t n) {
  const std::size_t E = model.hparams.n_embd;
  // Row t of block b starts at (b * n + t) * E. With n = 2 and E = 4, row 1 of block 1 starts at
  // 12 and the normed block at 24, of 32 values. The zero fill is what a missing capture run
  // leaves in its block.
  std::vector<float> f(4 * n * E, 0.0f);
  for (std::size_t i = 0; i < c.slots.size(); ++i) {
    for (std::size_t t = 0; t < n; ++t)
      std::copy_n(out.features[i][t].begin(), E, f.begin() + (c.slots[i] * n + t) * E);
  }
  // Bounded by the normed rows actually returned; positions without one keep zeros.
  for (std::size_t t = 0; t < n && t < out.normed.size(); ++t)
    std::copy_n(out.normed[t].begin(), E, f.begin() + (3 * n + t) * E);
  return f;
}

// A forward over items that also gives their features.
Result<std::pair<Inkling2RunOutput, std::vector<float>>> forward_with_features(
    Inkling2Model& model, std::span<const Inkling2Input> items, bool all_logits) {
  // One Captures value both names the runs to record and places their rows afterwards, so
  // out.features[i] and slots[i] cannot drift apart.
  const Captures c = captures(model);
  Inkling2RunOutput out = TRY(inkling2_forward_run(
      model, items, {.want_logits = true, .all_logits = all_logits, .feature_runs = c.runs, .want_normed = true}));
  std::vector<float> f = feature_blocks(model, c, out, items.size());
  return std::pair{std::move(out), std::move(f)};
}

SpecCounters counters_of(const Inkling2Model& m) {
  return SpecCounters{m.draft_max, m.dspark_len, m.dspark_cooldown, m.spec_offered, m.spec_accepted};
}

// draft_max is read into the copy but not written back, so a change to it inside a step would not
// outlast the step.
void store_counters(Inkling2Model& m, const SpecCounters& c) {
  m.dspark_len = c.dspark_len;
  m.dspark_cooldown = c.dspark_cooldown;
  m.spec_offered = c.spec_offered;
  m.spec_accepted = c.spec_accepted;
}

// The ops of one step over the model; `counters` is the step's copy.
SpecOps step_ops(Inkling2Model& model, SpecCounters& counters, std::optional<Inkling2Verify>& pending) {
  // The callbacks hold references to the model, the counters and pending, so all three must
  // outlive the returned ops.
  SpecOps ops;
  ops.want_features = model.dspark.has_value();
  ops.propose = [&model, &counters](std::uint32_t last, std::uint64_t max, std::span<const std::uint32_t> stops) {
    // Room for the batch inside the context.
    const std::uint64_t room = model.n_ctx_limit > model.tokens.size() + 1
                                   ? model.n_ctx_limit - model.tokens.size() - 1
                                   : 0;
    // The batch is `last` plus the drafts, hence the extra 1 in room. With a limit of 100 and 95
    // tokens held, room is 4 and the batch of 5 ends exactly at 100. At 99 tokens the comparison
    // fails and room is 0, which also keeps the unsigned subtraction from wrapping.
    max = std::min(max, room);
    // A function left empty stands for a drafter that is absent or switched off.
    std::function<std::vector<std::uint32_t>(std::uint64_t)> ngram, dspark;
    if (model.ngram && !model.ngram->options.types.empty() && model.ngram->options.draft_n_max != 0)
      ngram = [&model, last](std::uint64_t want) { return drafter_draft(*model.ngram, last, want); };
    if (model.dspark) {
      // The target is built anew for each draft, so whether the device road is offered follows the
      // decode state at that moment. `last` is not yet in model.tokens, so the size passed is the
      // position it will take.
      dspark = [&model, last](std::uint64_t want) {
        return dspark_draft(*model.dspark, inkling2_dspark_target(model), last, model.tokens.size(), want);
      };
    }
    return dspark_propose(counters, max, stops, ngram, dspark);
  };
  // The whole verification stays in pending for the commit, and the loop gets a copy of its
  // result.
  ops.verify = [&model, &pending](std::span<const std::uint32_t> batch, bool want) -> Result<SpecVerify> {
    pending = TRY(inkling2_verify_forward(model, batch, want));
    return pending->result;
  };
  // Dereferences pending, so a successful verify must come first. The position, batch length and
  // features the loop passes are ignored, because pending and the batch span already carry them.
  ops.commit = [&model, &pending](std::uint64_t, std::uint64_t keep, std::uint64_t,
                                  std::span<const std::uint32_t> batch, std::span<const float>) -> Result<void> {
    return inkling2_commit_verify(model, *pending, keep, batch);
  };
  // Goes through the feature step, so a token fed without drafts still reaches the DSpark context.
  ops.decode_step = [&model](std::uint32_t t) { return inkling2_feature_step(model, t); };
  ops.position = [&model] { return static_cast<std::uint64_t>(model.tokens.size()); };
  return ops;
}

}  // namespace

namespace {

// The drafter's rows, logits and scratch in the decode state's workspaces.
Result<DSparkDeviceBuffers> dspark_device_buffers(Inkling2DeviceState& st, Backend& b, const Inkling2Model& model,
                                                  std::uint64_t n) {
  // The draft rows' logits share logits16 with the verify batches.
  if (n > 16) return fail("inkling2 drafter logits: {} rows in a room of 16", n);
  // Must precede the read of st.batch, which this call makes ready for n rows.
  TRY(inkling2_ensure_batch_workspace(st, b, model, n));
  const Inkling2BatchWorkspace& ws = *st.batch;
  const auto& dec = st.decode.at;
  const std::uint64_t E = model.hparams.n_embd, V = st.output.rows;
  // Names a byte range inside an existing buffer under the same owner; nothing is allocated or
  // copied.
  const auto view = [](const GpuBuffer& in, DevAddr at, std::uint64_t len) { return GpuBuffer{in.owner, at, len}; };
  DSparkDeviceBuffers d;
  // Lengths are in bytes, 4 per float: 3 rows of width 1000 take 12000.
  d.batch_input = view(ws.scratch, ws.layout.at[kInbHidden], n * E * 4);
  d.logits = view(ws.logits16, ws.logits16.addr, n * V * 4);
  // The decode workspace's normed row (E >= the drafter's rank, which the
  // drafter checks), logits row and arg-max word.
  d.scratch_input = view(st.decode_buf, dec[kInkFfnNormed], E * 4);
  d.scratch_logits = view(st.decode_buf, dec[kInkLogits], V * 4);
  d.result = view(st.decode_buf, dec[kInkArgmaxOut], 4);
  return d;
}

}  // namespace

// The callbacks and the output pointer refer to this very model object, so the target must not be
// used after the model is moved or destroyed.
DSparkTarget inkling2_dspark_target(const Inkling2Model& model) {
  DSparkTarget t;
  t.n_embd = model.hparams.n_embd;
  // The smaller count keeps picks inside the vocabulary and inside the head: n_vocab 1000 with
  // 1024 head rows gives 1000.
  t.vocab = std::min<std::uint64_t>(model.hparams.n_vocab, model.output.rows);
  t.output = &model.output;
  t.embed_token = [&model](std::uint32_t tok, std::span<float> row) { return inkling2_embed_token(model, tok, row); };
  t.embed_token_normed = [&model](std::uint32_t tok, std::span<float> row) {
    return inkling2_embed_token_normed(model, tok, row);
  };
  t.head_argmax = [&model](std::span<const float> h) { return inkling2_head_argmax(model, h); };
  // The vocabulary head's device road borrows the decode state in place
  // (the drafter holds the context lock while it calls this).
  if (model.device && model.device->kv_live && !model.device->unknown) {
    t.ensure_batch_workspace = [&model](Backend& b, std::uint64_t n) -> Result<DSparkDeviceBuffers> {
      // Tested again because this runs later than the check that installed it.
      if (!model.device) return fail("lm_head_batch_gpu not called");
      return dspark_device_buffers(*model.device, b, model, n);
    };
  }
  return t;
}

std::uint32_t inkling2_head_argmax(const Inkling2Model& model, std::span<const float> hidden) {
  if (auto device = inkling2_device_head_argmax(model, hidden)) return *device;
  // A local copy, so that dropping its handle below leaves the model's own head on the device
  // road.
  Mat head = model.output;
  // A holder of the context lock cannot enter the matrix layer's device
  // road: the product runs on the CPU then.
  if (head.handle) {
    HybridGpuContext* ctx = hybrid_gpu_context();
    if (ctx != nullptr && hybrid_lock_held_by_me(*ctx)) head.handle.reset();
  }
  // The product fills every head row; the cut to the vocabulary comes after it and before the
  // arg-max, so a row beyond n_vocab cannot win.
  std::vector<float> y(head.rows);
  mat_vec(head, hidden, y);
  y.resize(std::min<std::uint64_t>(model.hparams.n_vocab, head.rows));
  if (y.size() < 2) return 0;
  return static_cast<std::uint32_t>(host_argmax(y));
}

Result<DSparkDrafter> inkling2_load_dspark(const std::string& path, const Inkling2Model& model) {
  DSparkDrafter d = TRY(load_dspark_draft(path));
  // A width or vocabulary mismatch fails the load with the path in the message. Missing capture
  // runs are only logged, since their feature blocks are simply zeros.
  TRY_CTX(dspark_check_target(d, model.hparams.n_embd,
                              std::min<std::uint64_t>(model.hparams.n_vocab, model.output.rows)),
          fmt::format("draft model {}", path));
  if (auto note = dspark_capture_note(d, model.hparams.runs())) log_line(*note);
  return d;
}

bool inkling2_drafting(const Inkling2Model& model) {
  // An n-gram drafter without types counts as no drafter.
  return model.dspark.has_value() || (model.ngram && !model.ngram->options.types.empty());
}

Result<std::vector<float>> inkling2_prefill_features(Inkling2Model& model, std::span<const Inkling2Input> items) {
  if (!model.dspark) return inkling2_prefill_items(model, items);
  // An empty prompt gives empty logits and leaves both drafters' contexts untouched.
  if (items.empty()) return std::vector<float>();
  // The length and every token are checked before the first forward, so a rejected prompt leaves
  // the sequence as it was. Items that bring their own row skip the token check.
  if (model.tokens.size() + items.size() > model.n_ctx_limit)
    return fail("context is limited to {} tokens", model.n_ctx_limit);
  for (const Inkling2Input& it : items)
    if (it.row.empty() && it.token >= model.token_embd.rows)
      return fail("token {} is outside the vocabulary", it.token);
  // Serves as the whole prefill when the device declines, and is also lent to the device prefill
  // for items it leaves to the host.
  const auto on_host = [&model](std::span<const Inkling2Input> rest) -> Result<std::vector<float>> {
    // The prefill takes the plain prefill's chunk.
    const std::size_t chunk = inkling2_host_chunk(model);
    std::vector<float> logits;
    for (std::size_t at = 0; at < rest.size(); at += chunk) {
      const std::size_t n = std::min(chunk, rest.size() - at);
      // Read anew for each chunk because the forward extends model.tokens. With a chunk of 512,
      // 1200 items run as 512, 512 and 176, at offsets 0, 512 and 1024 from the start.
      const std::uint64_t p = model.tokens.size();
      auto [out, f] = TRY(forward_with_features(model, rest.subspan(at, n), false));
      TRY(dspark_append_target_features(*model.dspark, p, n, n, f));
      // Each chunk overwrites the last, so the final chunk's last row is what comes back.
      if (!out.logits.empty()) logits = std::move(out.logits.back());
    }
    return logits;
  };
  // The device captures the features as its chunks run.
  std::vector<float> logits;
  // Two levels of outcome: no value means the device did not take the prompt and the host runs it,
  // while an error inside the value is returned without a host retry.
  if (auto device = inkling2_device_prefill_items(model, items, on_host))
    logits = TRY(std::move(*device));
  else
    logits = TRY(on_host(items));
  // Replaces the n-gram context with the full token list instead of appending to it.
  if (model.ngram) drafter_set_context(*model.ngram, model.tokens);
  return logits;
}

Result<std::vector<float>> inkling2_feature_step(Inkling2Model& model, std::uint32_t token) {
  if (!model.dspark) return inkling2_decode_step(model, token);
  // Taken before the token is fed: its features belong to this position.
  const std::uint64_t p = model.tokens.size();
  if (p >= model.n_ctx_limit) return fail("context is limited to {} tokens", model.n_ctx_limit);
  if (token >= model.token_embd.rows) return fail("token {} is outside the vocabulary", token);
  // On the device: a verify batch of the one token, its features captured.
  const std::uint32_t one[1] = {token};
  if (auto device = inkling2_device_verify(model, one, true)) {
    Inkling2DeviceVerify got = TRY(std::move(*device));
    // The one-token batch is kept whole, so there is no commit and the token is appended here. On
    // the host road below the forward appends it.
    model.tokens.push_back(token);
    if (model.ngram) drafter_accept(*model.ngram, std::span(&token, 1));
    TRY(dspark_append_target_features(*model.dspark, p, 1, 1, got.features));
    if (got.rows.empty()) return std::vector<float>();
    return std::move(got.rows.back());
  }
  const Inkling2Input item{token, {}};
  auto [out, f] = TRY(forward_with_features(model, std::span(&item, 1), false));
  if (model.ngram) drafter_accept(*model.ngram, std::span(&token, 1));
  TRY(dspark_append_target_features(*model.dspark, p, 1, 1, f));
  if (out.logits.empty()) return std::vector<float>();
  return std::move(out.logits.back());
}

Result<Inkling2Verify> inkling2_verify_forward(Inkling2Model& model, std::span<const std::uint32_t> batch,
                                               bool want_features) {
  {
    const std::uint64_t p0 = model.tokens.size();
    const bool features = want_features && model.dspark;
    // The snapshot fields stay empty on this road; on_device tells the commit not to look at them.
    if (auto device = inkling2_device_verify(model, batch, features)) {
      Inkling2DeviceVerify got = TRY(std::move(*device));
      Inkling2Verify v;
      v.p0 = p0;
      v.position = p0;
      v.on_device = true;
      v.result.rows = std::move(got.rows);
      v.result.features = std::move(got.features);
      return v;
    }
  }
  // Comes before the snapshot, which copies the host caches and would otherwise miss what the
  // device holds.
  TRY(inkling2_device_to_host(model));
  Inkling2Verify v;
  v.p0 = model.tokens.size();
  v.position = model.tokens.size();
  const std::vector<Inkling2Run> map = inkling2_layer_run_map(model.hparams);
  const std::size_t hd = model.hparams.head_dim;
  v.k_rows.resize(model.run_caches.size());
  v.v_rows.resize(model.run_caches.size());
  for (std::size_t r = 0; r < model.run_caches.size(); ++r) {
    const Inkling2RunCache& c = model.run_caches[r];
    // The heads of a run hold equally many rows, so the first one gives the count: 640 values at
    // head_dim 64 are 10 rows.
    v.rows.push_back(c.k_rows.empty() ? 0 : c.k_rows[0].size() / hd);
    // Histories are overwritten as tokens pass, so every run needs copies. The order here is the
    // one the commit indexes as 0 to 3.
    v.hist.push_back({c.k_conv_hist, c.v_conv_hist, c.attn_post_hist, c.ffn_post_hist});
  }
  // A sliding run drops its oldest rows as the batch goes in: those runs are
  // kept whole; the others only grow and are cut back.
  for (const Inkling2Run& run : map) {
    // A length could not undo the drop. With a window of 4 and 8 rows held, a one-token step first
    // drops 4 rows and then adds one, leaving 5 of which 4 are old.
    if (run.slot < model.run_caches.size() && model.layers[run.layer].sliding) {
      v.k_rows[run.slot] = model.run_caches[run.slot].k_rows;
      v.v_rows[run.slot] = model.run_caches[run.slot].v_rows;
    }
  }
  std::vector<Inkling2Input> items;
  for (std::uint32_t t : batch) items.push_back({t, {}});
  if (want_features && model.dspark) {
    // Logits of all rows are needed, since each row judges the draft after it and the last one
    // supplies the token after the full batch.
    auto [out, f] = TRY(forward_with_features(model, items, true));
    v.result.rows = std::move(out.logits);
    v.result.features = std::move(f);
  } else {
    Inkling2RunOutput out =
        TRY(inkling2_forward_run(model, items, {.want_logits = true, .all_logits = true, .feature_runs = {}}));
    v.result.rows = std::move(out.logits);
  }
  return v;
}

Result<void> inkling2_commit_verify(Inkling2Model& model, const Inkling2Verify& v, std::uint64_t keep,
                                    std::span<const std::uint32_t> batch) {
  // keep must not exceed this. On the host, keep equal to n needs no rollback, as the verification
  // already left the whole batch in the caches.
  const std::uint64_t n = batch.size();
  if (v.on_device) {
    if (auto device = inkling2_device_commit(model, v.p0, keep, batch)) {
      TRY(std::move(*device));
    } else {
      // The state went since: the batch lives only in its rows, which did
      // not move down with it.
      return fail("inkling2 commit_verify: the decode state of the batch is gone; reset the sequence");
    }
  } else if (keep < n) {
    // Back to the sequence before the batch, then the kept tokens again.
    const std::size_t hd = model.hparams.head_dim;
    for (std::size_t r = 0; r < model.run_caches.size() && r < v.rows.size(); ++r) {
      Inkling2RunCache& c = model.run_caches[r];
      // A sliding run that was still empty has empty copies as well and takes the other branch,
      // where cutting to 0 rows gives the same state.
      if (!v.k_rows[r].empty() || !v.v_rows[r].empty()) {
        c.k_rows = v.k_rows[r];
        c.v_rows = v.v_rows[r];
      } else {
        // 10 rows before a batch of 5 became 15; resizing to 10 * hd removes just the batch.
        for (auto* rows : {&c.k_rows, &c.v_rows})
          for (auto& x : *rows) x.resize(v.rows[r] * hd);
      }
      c.k_conv_hist = v.hist[r][0];
      c.v_conv_hist = v.hist[r][1];
      c.attn_post_hist = v.hist[r][2];
      c.ffn_post_hist = v.hist[r][3];
    }
    // Must precede the replay, which continues from the length of model.tokens.
    model.tokens.resize(v.position);
    // With 5 tokens in the batch and keep 2, the first two run again from the restored state,
    // rebuilding rows and histories. No logits or features are asked for, as the verification has
    // them already.
    if (keep > 0) {
      std::vector<Inkling2Input> items;
      for (std::uint64_t i = 0; i < keep; ++i) items.push_back({batch[i], {}});
      TRY_CTX(inkling2_forward_run(model, items, {.want_logits = false, .all_logits = false, .feature_runs = {}}),
              std::string("inkling2 commit_verify"));
    }
  }
  // Reached only once the rollback or device commit succeeded, so the drafters never take in
  // tokens the model failed to keep.
  if (model.ngram) drafter_accept(*model.ngram, batch.first(keep));
  // Takes the first keep rows of each block; n is passed too because the blocks were laid out n
  // rows apart.
  if (model.dspark && !v.result.features.empty())
    TRY(dspark_append_target_features(*model.dspark, v.p0, keep, n, v.result.features));
  return {};
}

SpecProposal inkling2_propose_drafts(Inkling2Model& model, std::uint32_t last, std::uint64_t max,
                                     std::span<const std::uint32_t> stops) {
  // Only propose is called, so pending stays empty and the sequence does not move; just the
  // counters change.
  SpecCounters c = counters_of(model);
  std::optional<Inkling2Verify> pending;
  const SpecProposal p = step_ops(model, c, pending).propose(last, max, stops);
  store_counters(model, c);
  return p;
}

Result<std::vector<std::uint32_t>> inkling2_speculative_step_greedy(Inkling2Model& model, std::uint32_t last,
                                                                    std::uint64_t max,
                                                                    std::span<const std::uint32_t> stops) {
  // The ops and the loop share this one copy, so both see the same counts. It is stored back even
  // when the step returns an error.
  SpecCounters c = counters_of(model);
  std::optional<Inkling2Verify> pending;
  auto out = spec_step_greedy(step_ops(model, c, pending), c, last, max, stops);
  store_counters(model, c);
  return out;
}

Result<std::vector<std::uint32_t>> inkling2_speculative_step(Inkling2Model& model, std::uint32_t last,
                                                             std::uint64_t max, std::span<const std::uint32_t> stops,
                                                             Sampler& sampler) {
  // Same frame as the greedy step, with the sampler passed by reference to the loop.
  SpecCounters c = counters_of(model);
  std::optional<Inkling2Verify> pending;
  auto out = spec_step_sampled(step_ops(model, c, pending), c, last, max, stops, sampler);
  store_counters(model, c);
  return out;
}

}  // namespace torvex
