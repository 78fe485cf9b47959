/*
 * Decodes greedily: each cycle picks the argmax of the current logits, emits it and feeds it to
 * the model, together with drafts when there are some. At the top of a cycle the logits belong to
 * the last position the model holds, and the new pick is not fed yet. A block source first takes
 * over the rows captured since the previous hand-over, then drafts from the pick; verification
 * returns the logits for the next cycle.
 */
#include "families/raon/speculative.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "engine/chat_terminal.hpp"
#include "families/raon/entries.hpp"
#include "gguf/model_file.hpp"

namespace torvex {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool is_stop(std::span<const std::uint32_t> stops, std::uint32_t t) {
  return std::find(stops.begin(), stops.end(), t) != stops.end();
}

}  // namespace

// File and drafter share one heap object because the drafter borrows the file's mapping, so keep
// it for as long as the drafter is used. The model changes only after the checks pass: a failed
// attach leaves its capture settings alone.
Result<std::unique_ptr<RaonDrafterFile>> raon_attach_drafter(RaonModel& model, const std::string& path) {
  auto df = std::make_unique<RaonDrafterFile>();
  const std::string where = fmt::format("--draft-model {}", path);
  df->file = TRY_CTX(open_model_gguf(path), where);
  df->drafter = TRY_CTX(load_dflash_draft(df->file), where);
  const RaonHparams& hp = model.hparams;
  TRY_CTX(dflash_check_target(df->drafter, {hp.n_layer, hp.n_embd, hp.hc_n, hp.n_vocab}), where);
  model.capture_layers = df->drafter.target_layers;
  // Rows captured for an earlier layer list would not fit this drafter.
  model.captured.clear();
  return df;
}

// The lambdas hold references, so the drafter and the model must outlive the returned source.
RaonBlockSource raon_dflash_source(DFlashDrafter& drafter, const RaonModel& model) {
  RaonBlockSource s;
  s.block_size = drafter.block_size;
  s.append = [&drafter](std::span<const std::vector<float>> rows) {
    std::vector<std::span<const float>> spans(rows.begin(), rows.end());
    Result<void> r = dflash_append_context(drafter, spans);
    if (!r) logf("dflash: context not extended: {:#}", r.error());
  };
  s.draft = [&drafter, &model](std::uint32_t t, std::uint64_t count) {
    Result<std::vector<std::uint32_t>> ids = dflash_draft_block(drafter, t, {&model.token_embd, &model.output}, count);
    if (!ids) {
      logf("dflash: no drafts: {:#}", ids.error());
      return std::vector<std::uint32_t>{};
    }
    return std::move(*ids);
  };
  return s;
}

RaonDecoded raon_speculative_decode(RaonModel& model, RaonBlockSource* blocks, const ModelTokenizer& tokenizer,
                                    std::vector<float> logits, std::uint64_t limit,
                                    const std::function<bool(std::string_view)>& piece) {
  const std::vector<std::uint32_t> stops = tokenizer.stop_ids();
  const bool history = blocks == nullptr && raon_spec_enabled();
  RaonDecoded out;
  FamilyReplyText text;
  // Adds a token and hands on the new text; false ends the loop (the printer
  // refused it or the limit is reached).
  auto emit = [&](std::uint32_t t) {
    return family_emit(text, tokenizer, out.tokens, t, piece) && out.tokens.size() < limit;
  };
  while (out.tokens.size() < limit) {
    const std::uint32_t t = static_cast<std::uint32_t>(host_argmax(logits));
    if (is_stop(stops, t)) {
      out.stopped = true;
      return out;
    }
    if (!emit(t)) return out;
    const std::uint64_t r = limit - out.tokens.size();
    // With room for one token a plain step is enough: at limit 8 with 7 emitted, it gives the
    // logits of the eighth pick, which ends the loop unfed.
    if (blocks != nullptr && r > 1) {
      const Clock::time_point t0 = Clock::now();
      std::vector<std::vector<float>> rows = std::move(model.captured);
      // A moved-from vector has no guaranteed contents, so empty it before the next pass captures
      // rows.
      model.captured.clear();
      blocks->append(rows);
      const Clock::time_point t1 = Clock::now();
      const std::optional<std::string> env = run_switch("TORVEX_DFLASH_BLOCK");
      const std::uint64_t f =
          dflash_block_length(env ? std::optional<std::string_view>(*env) : std::nullopt, blocks->block_size);
      const std::vector<std::uint32_t> drafts = blocks->draft(t, std::min(r, f - 1));
      const Clock::time_point t2 = Clock::now();
      // Without drafts control falls to the plain step below, which still has to feed t.
      if (!drafts.empty()) {
        RaonVerified v = raon_verify_draft(model, t, drafts, stops);
        ++out.verifications;
        out.drafted += drafts.size();
        out.accepted += v.accepted;
        if (run_switch("TORVEX_RAON_PROF"))
          std::fprintf(stderr, "dflash: acc=%zu/%zu commit=%.1fms draft=%.1fms verify=%.1fms\n", v.accepted,
                       drafts.size(), ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, Clock::now()));
        logits = std::move(v.logits);
        // Verification never keeps a stop id, so no check is needed here. With 5 drafts and 3
        // accepted, the model holds t and 3 drafts, and the next argmax replaces the fourth.
        for (std::size_t i = 0; i < v.accepted; ++i)
          if (!emit(drafts[i])) return out;
        continue;
      }
    } else if (history && r > 1) {
      if (std::optional<FamilyDraftRun> run = raon_history_draft_run(model, t, stops, r)) {
        logits = std::move(run->logits);
        bool go_on = true;
        for (std::size_t i = 0; i < run->accepted.size() && go_on; ++i) go_on = emit(run->accepted[i]);
        if (!go_on) return out;
        continue;
      }
    }
    logits = raon_forward_step(model, t, true);
  }
  return out;
}

}  // namespace torvex
