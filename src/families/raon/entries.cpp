/*
 * Runs the raon1 model for the terminal, the server, the bench and the load check. Generate and
 * chat go through with_raon_terminal, which owns the model while they run and may add a block
 * drafter; the server and the bench hand the model to a RaonSession instead. In both cases the
 * model's token list is the shared state: a forward continues the sequence it records, and a reset
 * starts a new one. Ids are checked against the vocabulary before they reach a forward.
 */
#include "families/raon/entries.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/env.hpp"
#include "ngram/methods.hpp"

namespace torvex {
namespace {

// The model's one sequence, as the server's flow and the bench drive it.
class RaonSession final : public FamilyEngine {
 public:
  explicit RaonSession(RaonModel model) : model_(std::move(model)) {}
  // A view of the model's own list, not a copy: don't hold it across a call that feeds tokens or
  // resets.
  std::span<const std::uint32_t> token_history() const override { return model_.tokens; }
  void reset() override { raon_reset_state(model_); }
  // Both checks come before the forward, so a refused prompt leaves the sequence as it was. The
  // ids continue the current sequence; a caller that wants a new one resets first.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    TRY(raon_check_ids(ids, model_));
    TRY(check_room(ids.size()));
    return raon_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(raon_check_ids(std::span(&token, 1), model_));
    TRY(check_room(1));
    return raon_forward_step(model_, token, true);
  }
  // An empty result means that nothing was fed and the caller can take a plain step; an error is
  // returned only for a token outside the vocabulary.
  std::optional<Result<FamilyDraftRun>> draft_run(std::uint32_t token, std::span<const std::uint32_t> stop_ids,
                                                 std::uint64_t room) override {
    // With room for fewer than 2 tokens the draft could not reach the two that
    // raon_history_draft_run asks for.
    if (!raon_spec_enabled() || room < 2) return std::nullopt;
    if (auto checked = raon_check_ids(std::span(&token, 1), model_); !checked) return fail(std::move(checked.error()));
    // Four positions are the most a run can feed: the token itself and up to three drafts. Lack of
    // room is no error here, since a single step may still fit.
    if (!check_room(4)) return std::nullopt;
    std::optional<FamilyDraftRun> run = raon_history_draft_run(model_, token, stop_ids, room);
    if (!run) return std::nullopt;
    return Result<FamilyDraftRun>(std::move(*run));
  }
  // The steering strength of a request; a change drops the sequence, whose
  // state was computed under the old one.
  void set_effort(float alpha) {
    // The small tolerance keeps the sequence, and with it the reuse of its prefix, when the
    // strength is the same but for rounding.
    if (std::abs(alpha - model_.effort_alpha) > 1e-6f && !model_.tokens.empty()) raon_reset_state(model_);
    model_.effort_alpha = alpha;
  }
  const RaonHparams& hparams() const { return model_.hparams; }

 private:
  Result<void> check_room(std::size_t more) const {
    return check_sequence_room(model_.tokens.size(), more, model_.hparams.n_ctx);
  }

  RaonModel model_;
};

}  // namespace

std::optional<FamilyDraftRun> raon_history_draft_run(RaonModel& model, std::uint32_t token,
                                                    std::span<const std::uint32_t> stop_ids, std::uint64_t room) {
  const auto [drafts, match] = draft_suffix(model.tokens, token, std::min<std::uint64_t>(room, 3), stop_ids);
  // Two drafts alone are not enough: the match that draft_suffix reports must also be above 2, or
  // the chunk pass is not run.
  if (drafts.size() < 2 || match <= 2) return std::nullopt;
  // The drafts are copied from the processed history, so they are in the
  // vocabulary; the chunk pass rejects a stop id among them.
  RaonVerified v = raon_verify_draft(model, token, drafts, stop_ids);
  FamilyDraftRun run{std::move(v.logits), {}};
  // Only the accepted front of the drafts is passed on: of three drafts with v.accepted at 2, the
  // first two. Moving v.logits out above leaves v.accepted readable.
  run.accepted.assign(drafts.begin(), drafts.begin() + static_cast<std::ptrdiff_t>(v.accepted));
  return run;
}

bool raon_spec_enabled() {
  const std::optional<std::string> v = run_switch("TORVEX_RAON_SPEC");
  return !v || *v != "0";
}

Result<void> raon_check_ids(std::span<const std::uint32_t> ids, const RaonModel& model) {
  return check_family_vocab(ids, model.hparams.n_vocab);
}

namespace {

// What generate and chat run with: the tokenizer, the model and, with
// --draft-model, the block drafter over it.
struct RaonTerminal {
  // The members borrow from the locals of with_raon_terminal, so a copy of this struct must not
  // outlive the body call. Both pointers are null without --draft-model.
  const ModelTokenizer& tokenizer;
  RaonModel& model;
  RaonDrafterFile* draft = nullptr;
  RaonBlockSource* blocks = nullptr;
};

// The opening generate and chat share: the run's switch defaults, then the
// tokenizer, the model and the drafter, held while `body` runs.
Result<void> with_raon_terminal(const Engine& engine, OpenedEngine& en,
                                const std::function<Result<void>(const RaonTerminal&)>& body) {
  // Declared first and so destroyed last: the defaults are in place for the load and outlast the
  // model and the drafter.
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  RaonModel model = TRY(raon_load_model(en.file));
  std::unique_ptr<RaonDrafterFile> draft;
  if (engine.draft_model) draft = TRY(raon_attach_drafter(model, *engine.draft_model));
  std::optional<RaonBlockSource> blocks;
  // The source is built over the drafter and the model, so it is declared after both and is
  // destroyed before them.
  if (draft) blocks = raon_dflash_source(draft->drafter, model);
  return body(RaonTerminal{tokenizer, model, draft.get(), blocks ? &*blocks : nullptr});
}

}  // namespace

Result<void> raon_generate(cli::Generate& cmd, OpenedEngine& en) {
  return with_raon_terminal(cmd.engine, en, [&](const RaonTerminal& run) -> Result<void> {
    const ModelTokenizer& tokenizer = run.tokenizer;
    RaonModel& model = run.model;
    const std::uint64_t C = model.hparams.n_ctx;
    // Under TORVEX_DS_TRACE the ids of the prompt and the reply go to
    // standard error.
    const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(
        tokenizer, cmd.prompt,
        {.context = C,
         .check = [&](std::span<const std::uint32_t> t) { return raon_check_ids(t, model); },
         .trace = model.trace}));
    std::vector<float> logits = raon_forward(model, ids);
    StdoutPieces out;
    // The reply gets what the prompt leaves of the context: with C = 4096, 4000 prompt ids and n =
    // 200, at most 96 tokens. The subtraction is unsigned and relies on a prompt no longer than C.
    const RaonDecoded decoded = raon_speculative_decode(model, run.blocks, tokenizer, std::move(logits),
                                                        std::min(cmd.n, C - ids.size()), out.sink());
    return family_generate_end(out, decoded.tokens, model.trace);
  });
}

Result<void> raon_chat(cli::Chat& cmd, OpenedEngine& en) {
  return with_raon_terminal(cmd.engine, en, [&](const RaonTerminal& run) -> Result<void> {
    const ModelTokenizer& tokenizer = run.tokenizer;
    RaonModel& model = run.model;
    const std::uint64_t C = model.hparams.n_ctx;
    const bool think = cmd.engine.think_default;
    // Set once, before the first turn: thinking stays the same for the whole chat, so no later
    // turn has to drop the sequence over it.
    model.effort_alpha = raon_effort_alpha(model.hparams, std::nullopt, think);
    std::vector<ChatMessage> conversation;
    if (cmd.system) conversation.push_back(chat_message("system", *cmd.system));
    const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
      conversation.push_back(chat_message("user", std::string(line)));
      // Each turn renders and encodes the whole conversation again; the comparison further down
      // finds how much of it the model already holds.
      const std::string text = raon_render_prompt(conversation, {}, think, true);
      const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
      TRY(raon_check_ids(ids, model));
      const std::uint64_t n = ids.size();
      // Leaving here when the context is full also protects the unsigned C - n below.
      if (auto full = family_context_full(0, n, C)) return *full;
      std::size_t p = model.tokens.size();
      // The held tokens must be a true prefix of the new ids. p < n keeps std::equal inside ids
      // and leaves at least one id to feed for logits. With 120 held and 150 new ids that agree on
      // the first 120, only 30 are fed; a difference at id 80 means a reset and all 150.
      if (!(p < n && std::equal(model.tokens.begin(), model.tokens.end(), ids.begin()))) {
        raon_reset_state(model);
        // The drafter keeps context of its own for the same sequence, so it has to start over
        // together with the model.
        if (run.draft) dflash_reset_context(run.draft->drafter);
        p = 0;
      }
      std::vector<float> logits = raon_forward(model, std::span(ids).subspan(p));
      const RaonDecoded reply =
          raon_speculative_decode(model, run.blocks, tokenizer, std::move(logits), std::min(cmd.n, C - n), piece);
      std::string content = tokenizer.decode(reply.tokens);
      // The reply is kept as text and encoded again next turn. If that gives other ids than the
      // model holds, the prefix test fails and the sequence is rebuilt.
      conversation.push_back(chat_message("assistant", think ? "<think>\n" + content : content));
      return FamilyTurnReply{.tokens = reply.tokens.size(), .end_chat = false};
    };
    return family_terminal_chat(std::cin, turn, true);
  });
}

Result<FamilyModel> raon_serve(Engine& options, OpenedEngine& en, const std::string& served_name) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  // The server's answerer verifies history drafts only (the engine's
  // opening warned of an ignored --draft-model).
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  RaonModel model = TRY(raon_load_model(en.file));
  // The warm-up runs on the model before the session takes it, and its reset makes sure that the
  // first request meets an empty sequence.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(raon_check_ids(ids, model));
    raon_forward(model, ids);
    raon_reset_state(model);
    return {};
  }));
  const std::uint64_t context = model.hparams.n_ctx;
  // Shared because the render function and the returned engine both need it. They act on the same
  // model, which is how a request's effort reaches the forward.
  auto session = std::make_shared<RaonSession>(std::move(model));
  FamilyChat chat;
  chat.family = "raon1";
  chat.served_name = served_name;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  // A request without enable_thinking follows --think (on unless turned
  // off), as the option's help tells.
  chat.render = [session, think_default = options.think_default](const ChatRequest& r) {
    const bool thinking = r.enable_thinking.value_or(think_default);
    const std::optional<std::string_view> effort =
        r.reasoning_effort ? std::optional<std::string_view>(*r.reasoning_effort) : std::nullopt;
    // Rendering has a side effect: a changed effort drops the sequence. It must therefore come
    // before the prompt is compared with the token history or fed.
    session->set_effort(raon_effort_alpha(session->hparams(), effort, thinking));
    return raon_render_prompt(r.messages, r.tools, thinking, r.preserve_thinking);
  };
  chat.tool_tag = "<tool_call>";
  chat.parse_tools = raon_parse_tool_calls;
  chat.constraints_after_length = true;
  // The move gives up only the local pointer; the render function holds its own copy, so the
  // session lives as long as either of them.
  return FamilyModel{.switches = defaults,
                     .engine = std::move(session),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

Result<FamilyModel> raon_bench(cli::Bench& /*cmd*/, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  RaonModel model = TRY(raon_load_model(en.file));
  const RaonHparams& hp = model.hparams;
  // hp refers into model, so the figures are worked out before the move below. With 48 layers, 1
  // of them dense, and 64 experts, the total is 47 * 64 * 3 = 9024.
  FamilyBenchFigures figures{.chunk = 1, .expert_total = (hp.n_layer - hp.n_dense) * hp.n_expert * 3};
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<RaonSession>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

Result<void> raon_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  // The load is the check itself: an error ends the command here, so the ok line is printed only
  // for a model that loaded. No forward is run.
  const RaonModel model = TRY(raon_load_model(file));
  TRY(write_stdout(fmt::format("check: raon1 ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             model.hparams.n_layer, model.hparams.n_expert, model.hparams.n_expert_used, file.tensors.size())));
  return {};
}

}  // namespace torvex
