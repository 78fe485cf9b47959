/*
 * Puts five kinds of engine behind one set of calls for prefill, steps, reset and statistics, each
 * call choosing its path by the alternative held in the runner's engine. The larger part serves
 * the CPU: a chat prefill stores the finished sequence, goes back to the longest start it can
 * reuse, reads the remaining ids and stores the prompt, and the steps then extend it. The live
 * state, the slot's token list and the prompt cache have to agree: a slot counts as known only
 * while its list is as long as the state's n_past, and failed steps forget it. Recurrent state
 * cannot be cut back to an earlier position, so copies called points are taken along a reply to
 * start from later.
 */
#include "model/runner.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "model/cpu_prompts.hpp"
#include "model/vision_forward.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

namespace {

// Joins several lambdas into one visitor for std::visit. The call does not compile unless each
// engine alternative has a lambda that takes it, so a new engine kind shows up at each visit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

Error outside_prefill() { return Error("prefill on a slot or a model outside the main engine"); }

// An empty prefix fits any sequence; the callers then get a length of 0 from it, the same as for
// no match.
bool is_prefix(std::span<const std::uint32_t> prefix, std::span<const std::uint32_t> of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

// Reads ids on top of what the state holds and returns the logits. reach.held grows as the read
// goes on, so it also tells how far a read got that ended early.
Result<std::vector<float>> cpu_prefill(CpuRun& cpu, std::span<const std::uint32_t> ids) {
  const auto progress = [&cpu](std::uint64_t n) {
    add_prefill_progress(n);
    cpu.reach.held += n;
  };
  return forward_batch(*cpu.model, cpu.state, ids, progress, cpu.stop);
}

// Attention caches keep separate rows per position and can be shortened. A recurrent layer or the
// embedding convolution folds the past into a fixed size, so one of either makes the whole state
// impossible to cut back.
bool rewindable_state(const SequenceState& state) {
  if (!state.ple_conv_state.empty()) return false;
  return std::all_of(state.layers.begin(), state.layers.end(),
                     [](const LayerCache& l) { return std::holds_alternative<AttnCache>(l); });
}

std::uint64_t point_bytes(const RecurrentPoint& p) {
  std::uint64_t n = p.ple_conv_state.size();
  for (const DeltaCache& d : p.layers) n += d.conv.size() + d.state.size();
  return n * sizeof(float);
}

// Counts the float data of the layers and points, which is what the budget is measured against;
// token ids and the containers themselves are left out.
std::uint64_t cache_bytes(const CpuCachedPrompt& e) {
  std::uint64_t n = e.ple_conv_state.size();
  for (const LayerCache& l : e.layers) {
    if (const auto* a = std::get_if<AttnCache>(&l)) n += a->k.size() + a->v.size() + a->idx_k.size();
    else n += std::get<DeltaCache>(l).conv.size() + std::get<DeltaCache>(l).state.size();
  }
  std::uint64_t bytes = n * sizeof(float);
  for (const RecurrentPoint& p : e.points) bytes += point_bytes(p);
  return bytes;
}

// The recurrent part of the state as it stands, into `p` (its rooms reused).
void copy_point(const SequenceState& state, RecurrentPoint& p) {
  p.n = state.n_past;
  std::size_t j = 0;
  // j counts recurrent layers only, so a point's list is dense and has no gaps for attention
  // layers. restore_prompt walks it in the same way.
  for (const LayerCache& l : state.layers)
    if (const auto* d = std::get_if<DeltaCache>(&l)) {
      if (p.layers.size() <= j) p.layers.emplace_back();
      p.layers[j].conv.assign(d->conv.begin(), d->conv.end());
      p.layers[j].state.assign(d->state.begin(), d->state.end());
      ++j;
    }
  // A reused point may come with more layers than the state has; the surplus is dropped here.
  p.layers.resize(j);
  p.ple_conv_state.assign(state.ple_conv_state.begin(), state.ple_conv_state.end());
  p.ple_history = state.ple_history;
}

// How many leading ids of `ids` a kept sequence gives, and the point it
// starts from (none: the sequence's end, or any position of a state that
// can be rewound).
std::pair<std::uint64_t, const RecurrentPoint*> entry_reuse(const CpuCachedPrompt& e,
                                                            std::span<const std::uint32_t> ids, bool rewindable) {
  const std::uint64_t whole = cpu_reusable_tokens(e.tokens, ids, rewindable);
  // A whole match beats any point, since the points of an entry lie before its end. A state that
  // can be cut back needs none either.
  if (rewindable || whole > 0 || e.points.empty() || ids.empty()) return {whole, nullptr};
  // The comparison stops before the last id of the prompt, because at least one id must be read
  // anew to get logits.
  const auto end = e.tokens.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(e.tokens.size(), ids.size() - 1));
  const auto same = static_cast<std::uint64_t>(std::mismatch(e.tokens.begin(), end, ids.begin()).first - e.tokens.begin());
  // Takes the latest point inside the shared part: with points at 32, 64 and 90 and 70 shared ids,
  // reading goes on from 64.
  const RecurrentPoint* best = nullptr;
  for (const RecurrentPoint& p : e.points)
    if (p.n > 0 && p.n <= same && (!best || p.n > best->n)) best = &p;
  return {best ? best->n : 0, best};
}

// The per-layer-embedding context after the first `n` (at least one) of
// `ids`: the last id, then the one before (-1: none).
std::array<std::int64_t, 2> history_after(std::span<const std::uint32_t> ids, std::uint64_t n) {
  // For ids 4, 9, 6 and n = 2 this is {9, 4}; for n = 1 it is {4, -1}. That is the form
  // ple_ngram_rows_into reads.
  return {static_cast<std::int64_t>(ids[n - 1]), n >= 2 ? static_cast<std::int64_t>(ids[n - 2]) : -1};
}

// The first `n` rows of a kept row list of `total` rows into `to`, in the
// room it has.
void restore_rows(CacheRows& to, const CacheRows& from, std::uint64_t n, std::uint64_t total) {
  // The width of one position comes from the list itself, so the same code serves the three lists
  // whatever their widths. An empty list gives width 0 and stays empty.
  const std::size_t width = total ? from.size() / total : 0;
  to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n * width));
}

// The state as it was after the first `n` ids of the kept prompt: the
// recurrent part from `point` (made after those ids) where one is given.
void restore_prompt(SequenceState& state, const CpuCachedPrompt& kept, std::uint64_t n,
                    const RecurrentPoint* point = nullptr) {
  const std::uint64_t total = kept.tokens.size();
  // Moves on only at recurrent layers, to match the dense layer list of a point.
  std::size_t j = 0;
  for (std::size_t i = 0; i < state.layers.size(); ++i) {
    if (auto* a = std::get_if<AttnCache>(&state.layers[i])) {
      const auto& from = std::get<AttnCache>(kept.layers[i]);
      restore_rows(a->k, from.k, n, total);
      restore_rows(a->v, from.v, n, total);
      restore_rows(a->idx_k, from.idx_k, n, total);
    } else {
      auto& d = std::get<DeltaCache>(state.layers[i]);
      const auto& from = point ? point->layers[j++] : std::get<DeltaCache>(kept.layers[i]);
      // Copies into the buffers the state already has, so the kept data must have the same sizes
      // as the live state's.
      std::copy(from.conv.begin(), from.conv.end(), d.conv.begin());
      std::copy(from.state.begin(), from.state.end(), d.state.begin());
    }
  }
  const std::vector<float>& ple = point ? point->ple_conv_state : kept.ple_conv_state;
  std::copy(ple.begin(), ple.end(), state.ple_conv_state.begin());
  // The stored history belongs to the end of the kept sequence. For a shorter start it is worked
  // out from the ids, unless the point brought its own.
  if (point) state.ple_history = point->ple_history;
  else state.ple_history = n == total ? kept.ple_history : history_after(kept.tokens, n);
  state.n_past = n;
  // Kept sequences are plain text, so the next position equals the number of ids.
  state.next_pos = RopePosition::text(static_cast<std::int64_t>(n));
}

// The live state cut back to its first `n` positions (the state can be
// rewound, or `n` is all of it); `ids` are the ids it holds.
void rewind_live(SequenceState& state, std::span<const std::uint32_t> ids, std::uint64_t n) {
  const std::uint64_t total = state.n_past;
  // This return also covers states with recurrent layers: for them cpu_reusable_tokens gives the
  // full length or nothing, so the attention-only loop below is not reached.
  if (n == total) return;
  for (LayerCache& l : state.layers) {
    auto& a = std::get<AttnCache>(l);
    // Divides before multiplying to get the width of one position: 300 values at 100 positions,
    // cut to 60, leave 180.
    for (CacheRows* rows : {&a.k, &a.v, &a.idx_k}) rows->resize(rows->size() / total * n);
  }
  state.ple_history = history_after(ids, n);
  state.n_past = n;
  state.next_pos = RopePosition::text(static_cast<std::int64_t>(n));
}

// Whether the slot's ids are the sequence the state holds.
bool live_known(const CpuRun& cpu) { return cpu.slot.tokens.size() == cpu.state.n_past; }


// Whether the decode steps of the sequence the state holds leave points:
// a chat prompt's, with recurrent state and room to keep it.
bool steps_leave_points(const CpuRun& cpu) {
  // kept is above zero only after a chat prefill has finished, so sequences read by prefill_tokens
  // leave no points.
  return cpu.cache.budget != 0 && cpu.slot.kept > 0 && live_known(cpu) && !rewindable_state(cpu.state);
}

// Before a step: the point it leaves (the ring's oldest room when it is
// full), with the convolution and per-layer-embedding parts copied and the
// recurrent layers' state rooms lent to the step, which writes the old
// state into them.
RecurrentPoint lend_step_point(CpuRun& cpu) {
  RecurrentPoint p;
  // New points go in at the front, so the back is the oldest. Its buffers are taken over, which
  // spares new allocations once the ring is full.
  if (cpu.slot.recent.size() >= kRecentPoints) {
    p = std::move(cpu.slot.recent.back());
    cpu.slot.recent.pop_back();
  }
  SequenceState& state = cpu.state;
  p.n = state.n_past;
  std::vector<std::vector<float>>& rooms = state.scratch.delta_before;
  // The rooms are indexed by model layer, with empty places for attention layers, while the
  // point's own list counts recurrent layers only.
  rooms.resize(state.layers.size());
  std::size_t j = 0;
  for (std::size_t i = 0; i < state.layers.size(); ++i)
    if (const auto* d = std::get_if<DeltaCache>(&state.layers[i])) {
      if (p.layers.size() <= j) p.layers.emplace_back();
      DeltaCache& to = p.layers[j++];
      to.conv.assign(d->conv.begin(), d->conv.end());
      to.state.resize(d->state.size());
      // The point has no state data for this layer until take_step_point moves the room back, so
      // the two calls must come in pairs, also when the step fails.
      rooms[i] = std::move(to.state);
    }
  p.layers.resize(j);
  p.ple_conv_state.assign(state.ple_conv_state.begin(), state.ple_conv_state.end());
  p.ple_history = state.ple_history;
  return p;
}

// After a step: the lent rooms back into its point, which joins the ring
// when the step was made; a reply's lasting point where its interval falls.
void take_step_point(CpuRun& cpu, RecurrentPoint p, bool made) {
  SequenceState& state = cpu.state;
  std::vector<std::vector<float>>& rooms = state.scratch.delta_before;
  // Walks the layers in the same order as lend_step_point, so each room returns to the entry it
  // came from. This happens before the test of made, so that no room stays lent after a failed
  // step.
  std::size_t j = 0;
  for (std::size_t i = 0; i < state.layers.size(); ++i)
    if (std::holds_alternative<DeltaCache>(state.layers[i])) p.layers[j++].state = std::exchange(rooms[i], {});
  if (!made) return;
  CpuSlot& live = cpu.slot;
  live.recent.insert(live.recent.begin(), std::move(p));
  // Steps since the last kept length. The caller must have added the new token to the slot's list
  // already, or the count would be one short.
  const std::uint64_t steps = live.tokens.size() - live.kept;
  if (steps == 0 || steps % live.point_every != 0) return;
  // The lasting point is the state after this step, whereas the ring's point is the state before
  // it.
  copy_point(state, live.points.emplace_back());
  if (live.points.size() < kMaxReplyPoints) return;
  // Every other one goes and the interval doubles: those left fall on it.
  std::vector<RecurrentPoint> left;
  // Keeps the second, fourth and so on. With an interval of 32 and a limit of 4, the points 32,
  // 64, 96, 128 become 64 and 128, and the next falls on 192. A long reply thus keeps a bounded
  // number of points spread over its length.
  for (std::size_t k = 1; k < live.points.size(); k += 2) left.push_back(std::move(live.points[k]));
  live.points = std::move(left);
  live.point_every *= 2;
}

}  // namespace

// Drops the record of what the state holds, not the state or the cached prompts. Afterwards
// nothing is reused in place or stored from it until a chat prefill fills the slot again.
void cpu_forget_sequence(CpuRun& cpu) {
  cpu.slot.tokens.clear();
  cpu.slot.kept = 0;
  cpu.slot.recent.clear();
  cpu.slot.points.clear();
  cpu.slot.point_every = kPointEvery;
}

// Stores a copy of the live state under ids, so the state must stand exactly at their end when
// this is called. Points are only of use to states that cannot be cut back.
void cpu_keep_prompt(CpuRun& cpu, std::uint64_t owner_tag, std::span<const std::uint32_t> ids, std::uint64_t spared,
                     std::vector<RecurrentPoint> points) {
  CpuPromptCache& cache = cpu.cache;
  // A longer sequence of the same owner makes its own beginnings redundant, so they go, except
  // those of at most spared ids. With spared = 20, a kept start of 20 ids stays and one of 50
  // goes.
  std::erase_if(cache.entries, [&](const CpuCachedPrompt& e) {
    return e.owner_tag == owner_tag && e.tokens.size() > spared && is_prefix(e.tokens, ids);
  });
  if (cache.budget == 0 || ids.empty()) return;
  // A point at the very end would repeat the entry's own state, and one at zero saves no reading.
  std::erase_if(points, [&](const RecurrentPoint& p) { return p.n == 0 || p.n >= ids.size(); });
  CpuCachedPrompt kept{owner_tag,          {ids.begin(), ids.end()}, cpu.state.layers, cpu.state.ple_conv_state,
                       cpu.state.ple_history, std::move(points),       0};
  kept.bytes = cache_bytes(kept);
  // A sequence that does not fit with its points keeps those nearest its
  // end that do.
  std::sort(kept.points.begin(), kept.points.end(),
            [](const RecurrentPoint& a, const RecurrentPoint& b) { return a.n > b.n; });
  // The sort put the latest points first, so the ones dropped from the back are the earliest.
  while (kept.bytes > cache.budget && !kept.points.empty()) {
    kept.bytes -= point_bytes(kept.points.back());
    kept.points.pop_back();
  }
  // A sequence too big even without points is not stored, and no other entry has to make room for
  // it.
  if (kept.bytes > cache.budget) return;
  // The newest entry is at the front and eviction works from the back, so the order is that of
  // storing, not of last use. With a budget of 100 and entries of 60, 30 and 25, the 25 goes. The
  // new entry fits by itself, so the loop ends before reaching it.
  cache.entries.insert(cache.entries.begin(), std::move(kept));
  std::uint64_t total = 0;
  for (const CpuCachedPrompt& e : cache.entries) total += e.bytes;
  while (total > cache.budget) {
    total -= cache.entries.back().bytes;
    cache.entries.pop_back();
  }
}

// Stores the live sequence, prompt and reply together, once it has grown past what was last
// stored. Setting kept at the end makes a second call without new tokens do nothing.
void cpu_keep_sequence(CpuRun& cpu) {
  CpuSlot& live = cpu.slot;
  if (!live_known(cpu) || live.tokens.size() <= live.kept) return;
  // With recurrent state the prompt without its reply stays kept as well,
  // and the reply keeps its points: the next prompt may bring the reply
  // back rewritten.
  std::vector<RecurrentPoint> points = std::move(live.points);
  for (RecurrentPoint& p : live.recent) points.push_back(std::move(p));
  // Moving from a vector leaves its content unspecified, so the lists are cleared explicitly
  // before the slot uses them again.
  live.points.clear();
  live.recent.clear();
  live.point_every = kPointEvery;
  // A state that can be cut back serves the bare prompt out of the longer entry, so nothing is
  // spared. Otherwise the prompt's entry, live.kept ids long, has to survive.
  cpu_keep_prompt(cpu, live.owner_tag, live.tokens, rewindable_state(cpu.state) ? 0 : live.kept, std::move(points));
  live.kept = live.tokens.size();
}

// With recurrent state the system part is kept on its own so that a
// conversation that keeps only it (a compacted one) starts after it.
Result<std::pair<std::vector<float>, std::uint64_t>> cpu_prefill_chat(CpuRun& cpu, std::span<const std::uint32_t> ids,
                                                                      std::uint64_t sys) {
  const bool rewindable = rewindable_state(cpu.state);
  // Must come first: the steps below overwrite the state that holds the last reply, and this also
  // puts that reply among the entries searched.
  cpu_keep_sequence(cpu);
  CpuSlot& live = cpu.slot;
  // The sequence the state holds goes on in place when it gives the most:
  // nothing to copy back.
  std::uint64_t reused = 0;
  // Sequences are shared within one owner tag only, here and in the search of the entries.
  if (live_known(cpu) && live.owner_tag == cpu.owner_tag) reused = cpu_reusable_tokens(live.tokens, ids, rewindable);
  const bool in_place = reused > 0;
  const CpuCachedPrompt* best = nullptr;
  const RecurrentPoint* from = nullptr;
  for (const CpuCachedPrompt& e : cpu.cache.entries) {
    if (e.owner_tag != cpu.owner_tag) continue;
    // Strictly more is asked for, so that on a tie the live state wins and nothing is copied.
    if (const auto [n, point] = entry_reuse(e, ids, rewindable); n > reused) {
      reused = n;
      best = &e;
      from = point;
    }
  }
  // best and from point into the cache's entries, so they are used here, before cpu_keep_prompt
  // below changes that list.
  if (best) restore_prompt(cpu.state, *best, reused, from);
  else if (in_place) rewind_live(cpu.state, live.tokens, reused);
  else reset_layer_caches(cpu.state);
  cpu.reach = PrefillReach{reused, reused};
  // Until the prompt is read the state holds no sequence to go on from.
  cpu_forget_sequence(cpu);
  std::uint64_t read = reused;
  // Reads the system part on its own when the reused start does not reach its end. With 200 ids,
  // 50 of them system and nothing reused, it reads 50, stores that state and then reads the other
  // 150. A state that can be cut back gets the same from the full entry and skips this.
  if (!rewindable && sys > read && sys < ids.size() && cpu.cache.budget != 0) {
    TRY(cpu_prefill(cpu, ids.subspan(read, sys - read)));
    cpu_keep_prompt(cpu, cpu.owner_tag, ids.first(sys));
    read = sys;
  }
  std::vector<float> logits = TRY(cpu_prefill(cpu, ids.subspan(read)));
  // Sparing sys ids keeps the system entry just stored, which is a beginning of this prompt and
  // would otherwise be removed.
  cpu_keep_prompt(cpu, cpu.owner_tag, ids, rewindable ? 0 : sys);
  // Room for the reply's ids as the state has for its positions: a warm
  // step allocates nothing.
  live.tokens.reserve(std::max<std::uint64_t>(cpu.n_ctx, ids.size()));
  // The slot is filled only once the whole prompt has been read. If a read above returns an error,
  // the slot stays forgotten and the half-read state is not reused.
  live.tokens.assign(ids.begin(), ids.end());
  live.owner_tag = cpu.owner_tag;
  live.sys = sys;
  live.kept = ids.size();
  return std::pair(std::move(logits), reused);
}

// Makes one decode step on the live state, writes the logits, and keeps the slot's tokens and
// points in line with it. The order is lend, step, record the token, take back.
Result<void> cpu_step_into(CpuRun& cpu, std::uint32_t token, std::vector<float>& logits,
                           std::optional<RowSummary>* summary) {
  if (summary) summary->reset();
  const Model& m = *cpu.model;
  std::vector<float>& hidden = cpu.state.scratch.embedding;
  hidden.resize(m.config.n_embd);
  logits.resize(m.output.ne1);
  // Asked before the step, because the step moves n_past on while the token list is still one
  // behind.
  const bool known = live_known(cpu);
  const bool points = steps_leave_points(cpu);
  RecurrentPoint before;
  if (points) before = lend_step_point(cpu);
  // The lambda catches the early returns of TRY, so that a failure passes through the clean-up
  // below instead of leaving the function with rooms still lent.
  auto done = [&]() -> Result<void> {
    TRY(embed_token_into(m, token, hidden));
    return forward_step_into(m, cpu.state, hidden, cpu.state.next_pos, logits, token, summary);
  }();
  if (!done) {
    if (points) take_step_point(cpu, std::move(before), false);
    // A failed step may have changed some layers and not others, so the state no longer counts as
    // a known sequence.
    cpu_forget_sequence(cpu);
    return done;
  }
  if (known) cpu.slot.tokens.push_back(token);
  if (points) take_step_point(cpu, std::move(before), true);
  return {};
}

// How many ids of a new prompt the kept sequence can supply. Without cutting back it must be used
// whole or not at all; otherwise the common start counts.
std::uint64_t cpu_reusable_tokens(std::span<const std::uint32_t> kept, std::span<const std::uint32_t> ids,
                                  bool rewindable) {
  if (ids.empty()) return 0;
  // One id is held back because logits come from reading at least one. For two identical sequences
  // of 10 ids the answer is 9 when the state can be cut back and 0 when it cannot.
  const std::uint64_t most = ids.size() - 1;
  if (!rewindable) return kept.size() <= most && is_prefix(kept, ids) ? kept.size() : 0;
  const auto end = kept.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(kept.size(), most));
  return static_cast<std::uint64_t>(std::mismatch(kept.begin(), end, ids.begin()).first - kept.begin());
}

Runner cpu_runner(std::shared_ptr<const Model> model, std::uint64_t n_ctx) {
  // The state is built while model is still owned here; the last line moves the pointer away.
  SequenceState state = alloc_layer_caches(*model, n_ctx);
  state.scratch.embedding.resize(model->config.n_embd);
  return Runner{CpuRun{std::move(model), std::move(state), n_ctx, {}, 0, {}, {}, {}}};
}
Runner gpu_runner(std::unique_ptr<GpuEngine> gpu) { return Runner{std::move(gpu)}; }
Runner slot_runner(SlotLink link) { return Runner{std::move(link)}; }
Runner own_runner(OwnRun own) { return Runner{std::move(own)}; }
Runner script_runner(std::unique_ptr<RunnerScript> script) { return Runner{std::move(script)}; }

// The cast holds only as long as RunnerKind lists its values in the order of the engine's
// alternatives.
RunnerKind runner_kind_of(const Runner& r) { return static_cast<RunnerKind>(r.engine.index()); }

void set_prefill_protect(Runner& r, bool flag) {
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) (*gpu)->set_prefill_protect(flag);
}

// On the CPU the ids go on top of what the state holds, without a reset, and the slot is
// forgotten, so the sequence is neither stored nor reused.
Result<std::vector<float>> prefill_tokens(Runner& r, std::span<const std::uint32_t> ids) {
  return std::visit(Overload{
                        [&](CpuRun& cpu) {
                          cpu_forget_sequence(cpu);
                          return cpu_prefill(cpu, ids);
                        },
                        [&](std::unique_ptr<GpuEngine>& gpu) { return gpu->prefill_and_report(ids); },
                        [&](SlotLink&) -> Result<std::vector<float>> { return std::unexpected(outside_prefill()); },
                        [&](OwnRun&) -> Result<std::vector<float>> { return std::unexpected(outside_prefill()); },
                        [&](std::unique_ptr<RunnerScript>& script) { return script->prefill(ids); },
                    },
                    r.engine);
}

Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
    Runner& r, const VisionPrompt& prompt, std::span<const std::vector<std::vector<float>>> images,
    std::span<const std::uint64_t>, std::uint64_t reuse_hint) {
  if (auto* cpu = std::get_if<CpuRun>(&r.engine)) {
    // An image prompt is read from the start on the CPU, hence the reused count of 0. Its ids
    // alone do not describe the state, so the slot is left empty and the result is not cached.
    reset_layer_caches(cpu->state);
    cpu_forget_sequence(*cpu);
    std::vector<float> logits = TRY(forward_vision_prompt_cpu(*cpu->model, cpu->state, prompt, images, cpu->stop));
    return std::pair{std::move(logits), std::uint64_t{0}};
  }
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) return (*gpu)->prefill_with_images(prompt, images, reuse_hint);
  if (auto* link = std::get_if<SlotLink>(&r.engine)) {
    // The job owns copies of the prompt and the images, as the spans passed in belong to the
    // caller.
    auto job = std::make_shared<PrefillImages>(PrefillImages{prompt, {images.begin(), images.end()}});
    PrefillAnswer a = TRY(slot_prefill_chat(*link, prompt.tokens, 0, reuse_hint, std::move(job)));
    return std::pair{std::move(a.logits), a.reused};
  }
  return fail("image input on a model outside the main engine");
}

// Encodes the three texts separately. Tokens may join differently at the cut, so the other
// overload checks that the shorter lists really are beginnings of the full one.
Result<ChatPrefill> prefill_chat(Runner& r, const ModelTokenizer& tokenizer, std::string_view full,
                                 std::string_view earlier, std::string_view system) {
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(full));
  const std::vector<std::uint32_t> before = TRY(tokenizer.encode(earlier));
  std::vector<std::uint32_t> sys_ids;
  if (!system.empty()) sys_ids = TRY(tokenizer.encode(system));
  return prefill_chat(r, std::move(ids), before, sys_ids);
}

Result<ChatPrefill> prefill_chat(Runner& r, std::vector<std::uint32_t> ids, std::span<const std::uint32_t> before,
                                 std::span<const std::uint32_t> sys_ids) {
  ChatPrefill out;
  out.ids = std::move(ids);
  // A list that is not a true beginning counts as 0. With before at 120 ids and a system part of
  // 40, both matching, keep is 120 and sys 40; if before does not match, both are 0.
  const std::uint64_t keep = is_prefix(before, out.ids) ? before.size() : 0;
  const std::uint64_t sys = is_prefix(sys_ids, out.ids) && keep >= sys_ids.size() ? sys_ids.size() : 0;
  if (std::holds_alternative<OwnRun>(r.engine)) return std::unexpected(outside_prefill());

  if (auto* cpu = std::get_if<CpuRun>(&r.engine)) {
    // The CPU path judges the system part by itself, so it counts even when the earlier
    // conversation was rewritten.
    const std::uint64_t system = is_prefix(sys_ids, out.ids) ? sys_ids.size() : 0;
    auto [logits, reused] = TRY(cpu_prefill_chat(*cpu, out.ids, system));
    out.logits = std::move(logits);
    out.reused = reused;
  } else if (auto* script = std::get_if<std::unique_ptr<RunnerScript>>(&r.engine)) {
    TRY((*script)->reset());
    out.logits = TRY((*script)->prefill(out.ids));
  } else if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) {
    auto [logits, reused] = TRY((*gpu)->prefill_cached(out.ids, sys, keep));
    out.logits = std::move(logits);
    out.reused = reused;
  } else {
    auto& link = std::get<SlotLink>(r.engine);
    PrefillAnswer a = TRY(slot_prefill_chat(link, out.ids, sys, keep));
    out.logits = std::move(a.logits);
    out.reused = a.reused;
  }
  return out;
}

// Leads into step for the engines other than the CPU, while the CPU case of step leads back here.
// The direct call to cpu_step_into ends that circle and must stay ahead of the call to step. The
// summary stays empty for the other engines.
Result<void> step_into(Runner& r, std::uint32_t token, std::vector<float>& logits,
                       std::optional<RowSummary>* summary) {
  if (summary) summary->reset();
  if (auto* cpu = std::get_if<CpuRun>(&r.engine)) return cpu_step_into(*cpu, token, logits, summary);
  logits = TRY(step(r, token));
  return {};
}

Result<std::vector<float>> step(Runner& r, std::uint32_t token) {
  return std::visit(Overload{
                        [&](CpuRun&) -> Result<std::vector<float>> {
                          std::vector<float> logits;
                          TRY(step_into(r, token, logits));
                          return logits;
                        },
                        [&](std::unique_ptr<GpuEngine>& gpu) { return gpu->step_logits(token); },
                        [&](SlotLink& link) -> Result<std::vector<float>> {
                          StepAnswer a = TRY(slot_step(link, token, true));
                          if (!a.logits) return fail("the engine thread sent no logits");
                          return std::move(*a.logits);
                        },
                        [&](OwnRun&) -> Result<std::vector<float>> {
                          return fail("step on a model outside the main engine");
                        },
                        [&](std::unique_ptr<RunnerScript>& script) { return script->step(token); },
                    },
                    r.engine);
}

// Slot and own runners have nothing done here and report success.
Result<void> reset_state(Runner& r) {
  if (auto* cpu = std::get_if<CpuRun>(&r.engine)) {
    reset_layer_caches(cpu->state);
    cpu_forget_sequence(*cpu);
    return {};
  }
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) return (*gpu)->reset_sequence();
  if (auto* script = std::get_if<std::unique_ptr<RunnerScript>>(&r.engine)) return (*script)->reset();
  return {};
}

RunnerStatus runner_status(Runner& r) {
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) return (*gpu)->status();
  if (auto* own = std::get_if<OwnRun>(&r.engine)) {
    RunnerStatus s;
    // The callback may be unset, and then the status keeps its default.
    if (own->hybrid_vram) s.vram = own->hybrid_vram();
    return s;
  }
  return {};
}

std::vector<std::pair<double, double>> device_timings(Runner& r) {
  if (auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine)) return (*gpu)->device_timings();
  return {};
}

std::string runner_kind(const Runner& r) {
  switch (runner_kind_of(r)) {
    case RunnerKind::Cpu:
      return "cpu";
    case RunnerKind::Gpu:
      // A GPU runner answers with the name of its backend, not with a fixed word like the others.
      return std::get<std::unique_ptr<GpuEngine>>(r.engine)->backend_name();
    case RunnerKind::Slot:
      return "slot";
    case RunnerKind::Own:
      return "own";
    case RunnerKind::Script:
      return "script";
  }
  return "own";
}

std::vector<std::string> run_stats_lines(const GpuRunStats& s) {
  std::vector<std::string> lines;
  // Without drafts the line is left out, which also keeps the division below from having a zero
  // divisor. The combined modes are tested before the single ones, as their flags would match
  // those too.
  if (s.drafted > 0) {
    const char* mode = "speculative ngram";
    if (s.dflash_on_last && s.ngram_on_first)
      mode = "FlashCascade (DFlash + suffix/ngram)";
    else if (s.dflash_on_last)
      mode = "DFlash";
    else if (s.external_draft_on_last && s.ngram_on_first)
      mode = "FlashCascade (external draft + suffix/ngram)";
    else if (s.external_draft_on_last)
      mode = "external draft";
    else if (!s.ngram_on_first)
      mode = "MTP";
    lines.push_back(fmt::format("{} drafts accepted {}/{} ({:.1f}%)", mode, s.accepted, s.drafted,
                                100.0 * static_cast<double>(s.accepted) / static_cast<double>(s.drafted)));
  }
  // At least 1, so that a run without routed experts shows 0.0% and does not divide by zero; 90
  // hits and 10 misses show 90.0%.
  const std::uint64_t routed = std::max<std::uint64_t>(s.expert_hits + s.expert_misses, 1);
  lines.push_back(fmt::format("expert hit rate {:.1f}% ({} misses), cache swaps {}",
                              100.0 * static_cast<double>(s.expert_hits) / static_cast<double>(routed),
                              s.expert_misses, s.cache_swaps));
  // Seconds become microseconds per token: 0.5 s over 1000 tokens is 500. No tokens give 0.
  const double busy_us =
      s.worker_tokens ? s.worker_busy_seconds * 1e6 / static_cast<double>(s.worker_tokens) : 0.0;
  lines.push_back(fmt::format("worker busy {:.1f} \u00b5s/token, worker stalls {}", busy_us, s.worker_stalls));
  const std::string cache =
      s.has_expert_cache ? fmt::format("fast path {}, {}/{} experts resident", s.fast_path_on ? "on" : "off",
                                       s.expert_slots, s.experts_total)
                         : std::string("no expert cache");
  lines.push_back(fmt::format("mailbox traffic: {} GPU writes, {} host routing reads ({})", s.mailbox_gpu_writes,
                              s.mailbox_host_reads, cache));
  return lines;
}

// A script reports for itself, and runners without a GPU engine print nothing and succeed. The
// expert profiles are saved after the lines are logged, and a failure to save is what the caller
// gets back.
Result<void> print_run_stats(Runner& r) {
  if (auto* script = std::get_if<std::unique_ptr<RunnerScript>>(&r.engine)) return (*script)->report();
  auto* gpu = std::get_if<std::unique_ptr<GpuEngine>>(&r.engine);
  if (!gpu) return {};
  for (const std::string& line : run_stats_lines((*gpu)->run_stats())) log_line(line);
  return (*gpu)->save_expert_profiles();
}

std::string warm_up_text() {
  static constexpr std::string_view kParagraph =
      "The river town woke before dawn. Fishermen checked their nets, bakers lit ovens, and a clockmaker argued "
      "with his apprentice about gears, tides and the price of brass. ";
  std::string text;
  for (int i = 0; i < 16; ++i) text += kParagraph;
  return text;
}

// Runs a short prefill and then clears the state, so that the first real prompt does not follow
// the warm-up text. A failed prefill or reset is logged and start-up goes on; a failure to encode
// the text is returned.
Result<void> warm_up(const ModelTokenizer& tokenizer, Runner& r) {
  if (run_switch("TORVEX_WARMUP") == "0") return {};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(warm_up_text()));
  // Caps the work at 512 ids however finely the tokenizer splits the text.
  if (ids.size() > 512) ids.resize(512);
  Result<void> done = [&]() -> Result<void> {
    TRY(prefill_tokens(r, ids));
    return reset_state(r);
  }();
  if (!done) logf("warm-up: {:#}", done.error());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logf("warm-up: {} tokens in {:.1f} s", ids.size(), secs);
  return {};
}

}  // namespace torvex
