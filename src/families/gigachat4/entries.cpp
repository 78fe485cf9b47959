/*
 * Binds the zodudozu4 model to the engine's commands: each entry point loads a tokenizer and model
 * where it needs them, then either runs the command itself or returns a FamilyModel or
 * FamilyForcing that owns the model through one session object. Decoding is greedy and may draft
 * one token ahead. The model holds a single sequence that grows with each token fed, so calls must
 * follow token order and a reset is needed before an unrelated sequence. The switch defaults are
 * set before loading and kept as long as the model runs, since every forward pass reads the
 * switches again.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/stdout.hpp"
#include "chat/prompt.hpp"
#include "chat/tool_calls.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "families/gigachat4/entries.hpp"
#include "families/gigachat4/forward.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/env.hpp"

namespace torvex {
namespace {

bool is_stop(std::span<const std::uint32_t> stops, std::uint32_t t) {
  return std::find(stops.begin(), stops.end(), t) != stops.end();
}

Result<void> check_vocab(std::span<const std::uint32_t> ids, const Gigachat4Model& model) {
  return check_family_vocab(ids, model.hparams.n_vocab);
}

// An absent mtp option counts as 0, so the prediction block is asked for only when the option is
// given and above zero.
Result<Gigachat4Model> load_for(const GgufFile& file, const Engine& engine) {
  return gigachat4_load_model(file, {.mtp = engine.mtp.value_or(0) > 0});
}

// The terminal decode loop of chat and generate: greedy picks, whole
// characters printed as they complete, a draft verified after each emitted
// token while the gate allows.
using Decoded = FamilyDecoded;

// Logits must be those after the last token already in the model. The loop does not check the
// context, so the caller bounds limit by the room left. Out.stopped is set only by a stop token;
// running into the limit or a false return from family_emit leaves it unset.
Decoded decode_loop(Gigachat4Model& m, const ModelTokenizer& tokenizer, std::vector<float> logits,
                    std::uint64_t limit, const std::function<bool(std::string_view)>& piece) {
  const std::vector<std::uint32_t> stops = tokenizer.stop_ids();
  Decoded out;
  FamilyReplyText text;
  std::optional<std::uint32_t> pending;
  for (std::uint64_t i = 0; i < limit; ++i) {
    const bool drafted = pending.has_value();
    // A pending draft has already been checked against the argmax and run through the model, so it
    // is taken as is; the logits held now are those after it.
    const std::uint32_t d = drafted ? *pending : static_cast<std::uint32_t>(host_argmax(logits));
    pending.reset();
    if (is_stop(stops, d)) {
      out.stopped = true;
      return out;
    }
    if (!family_emit(text, tokenizer, out.tokens, d, piece)) return out;
    // The verify step fed this token together with the one before it; feeding it again would put
    // it in the sequence twice.
    if (drafted) continue;
    // A draft round covers tokens i and i + 1 and yields logits for i + 2, so it pays only if i +
    // 2 will be picked. With limit 3 a draft is tried at i = 0, with limit 2 a plain step runs
    // instead.
    if (i + 2 < limit && gigachat4_mtp_gate(m)) {
      const std::uint32_t f = gigachat4_mtp_draft(m, d);
      // A stop token is not verified, as it must not enter the sequence; control falls to the
      // plain step, and the next pick decides from real logits whether to stop.
      if (!is_stop(stops, f)) {
        Gigachat4Verified v = gigachat4_mtp_verify_step(m, d, f);
        // On acceptance these logits follow f, otherwise they follow d with f rolled back, so the
        // next undrafted pick is right in both cases.
        logits = std::move(v.logits);
        if (v.accepted) pending = f;
        continue;
      }
    }
    // The last token allowed is emitted but not fed, because no pick would use its logits.
    if (i + 1 < limit) logits = gigachat4_forward_step(m, std::span(&d, 1), true);
  }
  return out;
}

// The model's one sequence, as the server's flow, the bench, the terminal
// chat and the score command drive it.
class Gigachat4Session final : public FamilyEngine {
 public:
  explicit Gigachat4Session(Gigachat4Model model) : model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return model_.tokens; }
  void reset() override { gigachat4_reset_state(model_); }
  Result<void> check_ids(std::span<const std::uint32_t> ids) const override { return check_vocab(ids, model_); }
  // Continues the held sequence rather than starting a new one. Both checks come before the
  // forward pass, which appends the ids to the sequence at once and treats an id past the
  // vocabulary as a broken invariant instead of a returned error.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    TRY(check_ids(ids));
    TRY(check_room(ids.size()));
    return gigachat4_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_vocab(std::span(&token, 1), model_));
    TRY(check_room(1));
    return gigachat4_forward_step(model_, std::span(&token, 1), true);
  }
  // Returns nullopt, with the model untouched, when no draft round can run, and an error only for
  // a bad token. On success the token itself is always in the sequence, and the logits follow the
  // accepted draft if there is one, else the token.
  std::optional<Result<FamilyDraftStep>> draft_step(std::uint32_t token,
                                                   std::span<const std::uint32_t> stop_ids) override {
    if (!gigachat4_mtp_gate(model_)) return std::nullopt;
    if (auto checked = check_vocab(std::span(&token, 1), model_); !checked) return fail(std::move(checked.error()));
    // Verification feeds two positions at once: with 4095 of 4096 held, a plain step still fits
    // but a draft round does not. This must precede drafting, which already consumes the block's
    // history.
    if (auto room = check_room(2); !room) return std::nullopt;
    const std::uint32_t draft = gigachat4_mtp_draft(model_, token);
    if (is_stop(stop_ids, draft)) {
      // The block has already taken its pending pairs; the token goes in as
      // a plain step.
      return FamilyDraftStep{gigachat4_forward_step(model_, std::span(&token, 1), true), std::nullopt};
    }
    Gigachat4Verified v = gigachat4_mtp_verify_step(model_, token, draft);
    FamilyDraftStep out{std::move(v.logits), std::nullopt};
    if (v.accepted) out.accepted = draft;
    return out;
  }
  // Greedy, with a draft verified after each token while the gate allows.
  std::optional<Result<std::uint64_t>> bench_decode(std::vector<float>& logits, std::uint64_t tg,
                                                    std::span<const std::uint32_t> stops) override {
    // The counters otherwise add up over the model's life; zeroing them makes the logged ratio
    // cover this run alone.
    model_.mtp_drafted = 0;
    model_.mtp_accepted = 0;
    std::uint64_t g = 0;
    std::optional<std::uint32_t> pending;
    while (g < tg) {
      const bool drafted = pending.has_value();
      const std::uint32_t token = drafted ? *pending : static_cast<std::uint32_t>(host_argmax(logits));
      pending.reset();
      if (is_stop(stops, token)) break;
      // Counted before the limit tests, so g + 1 < tg here is the same condition as i + 2 < limit
      // in decode_loop. A stop token is not counted.
      ++g;
      if (drafted) continue;
      if (g + 1 < tg && gigachat4_mtp_gate(model_)) {
        const std::uint32_t draft = gigachat4_mtp_draft(model_, token);
        if (!is_stop(stops, draft)) {
          Gigachat4Verified v = gigachat4_mtp_verify_step(model_, token, draft);
          logits = std::move(v.logits);
          if (v.accepted) pending = draft;
          continue;
        }
      }
      if (g < tg) logits = gigachat4_forward_step(model_, std::span(&token, 1), true);
    }
    logits.clear();
    logits.shrink_to_fit();
    if (model_.mtp_drafted != 0) log_line(fmt::format("MTP drafts accepted {}/{}", model_.mtp_accepted, model_.mtp_drafted));
    return Result<std::uint64_t>(g);
  }
  // The terminal chat's reply: greedy, with a draft verified after each
  // token while the gate allows.
  std::optional<Result<FamilyDecoded>> reply_decode(const ModelTokenizer& tokenizer, std::vector<float>& logits,
                                                    std::uint64_t limit, const PieceSink& piece) override {
    // Takes the caller's logits by move, leaving that vector empty.
    return Result<FamilyDecoded>(decode_loop(model_, tokenizer, std::move(logits), limit, piece));
  }
  std::uint64_t context() const { return model_.hparams.n_ctx; }

 private:
  Result<void> check_room(std::size_t more) const {
    return check_sequence_room(model_.tokens.size(), more, model_.hparams.n_ctx);
  }

  Gigachat4Model model_;
};

// An effort of "none" wins even over enable_thinking = true; with any other effort, or none given,
// the flag decides and defaults to on.
bool thinking_of(const ChatRequest& r) {
  if (r.reasoning_effort && *r.reasoning_effort == "none") return false;
  return r.enable_thinking.value_or(true);
}

}  // namespace

std::string gigachat4_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                                bool think) {
  const std::string text = gigachat4_render_prompt(family_turn_messages(system, line, first), {}, think);
  if (first) return text;
  // The separator closes the reply the previous turn left open; the
  // rendering's "<s>" and empty system block are dropped.
  const std::size_t at = text.find("user");
  return "<|message_sep|>\n\n" + (at == std::string::npos ? text : text.substr(at));
}

Result<void> gigachat4_generate(cli::Generate& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Gigachat4Model model = TRY(load_for(en.file, cmd.engine));
  const std::uint64_t C = model.hparams.n_ctx;
  const bool trace = model.trace;
  const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(
      tokenizer, cmd.prompt,
      {.context = C,
       .bos = true,
       .check = [&](std::span<const std::uint32_t> t) { return check_vocab(t, model); },
       .trace = trace}));
  std::vector<float> logits = gigachat4_forward(model, ids);
  StdoutPieces out;
  // Prompt and reply share the context: with C = 4096 and 4000 prompt ids, at most 96 tokens are
  // decoded whatever cmd.n asks. The subtraction is unsigned and relies on the prompt fitting in
  // C.
  const Decoded decoded = decode_loop(model, tokenizer, std::move(logits), std::min(cmd.n, C - ids.size()), out.sink());
  // The test also guards the division. Only verified drafts count, not those dropped as stop
  // tokens; 30 of 40 prints 75.0%.
  if (model.mtp_drafted > 0)
    log_line(fmt::format("\nMTP drafts accepted {}/{} ({:.1f}%)", model.mtp_accepted, model.mtp_drafted,
                         100.0 * static_cast<double>(model.mtp_accepted) / static_cast<double>(model.mtp_drafted)));
  return family_generate_end(out, decoded.tokens, trace);
}

Result<void> gigachat4_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Gigachat4Session session(TRY(load_for(en.file, cmd.engine)));
  const std::uint64_t C = session.context();
  const bool think = cmd.engine.think_default;
  return family_sequence_chat(std::cin, tokenizer, session, C, cmd.n, [&](std::string_view line, bool first) {
    return gigachat4_chat_turn(cmd.system, line, first, think);
  });
}

Result<FamilyForcing> gigachat4_score(Engine& options, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  // Teacher forcing reads the main model's logits only: no drafts.
  (void)options;
  Gigachat4Model model = TRY(gigachat4_load_model(en.file, {}));
  // Read before the model is moved into the session on the next line.
  const std::uint64_t vocab = model.hparams.n_vocab;
  return FamilyForcing{std::make_unique<Gigachat4Session>(std::move(model)), vocab};
}

Result<FamilyModel> gigachat4_serve(Engine& options, OpenedEngine& en, const std::string& served_name) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  Gigachat4Model model = TRY(load_for(en.file, options));
  // Runs a prompt through the model once before serving, then resets it so that the first request
  // starts from an empty sequence. An error here fails the whole set-up.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(check_vocab(ids, model));
    gigachat4_forward(model, ids);
    gigachat4_reset_state(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "zodudozu4";
  chat.served_name = served_name;
  const std::uint64_t context = model.hparams.n_ctx;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  chat.render = [](const ChatRequest& r) { return gigachat4_render_prompt(r.messages, r.tools, thinking_of(r)); };
  // The tag and the parser's two arguments spell the same marker and must change together. Its
  // bars are the full-width character, unlike the ASCII ones in "<|message_sep|>".
  chat.tool_tag = "<｜GCML｜tool_calls>";
  chat.parse_tools = [](std::string_view text) { return parse_invoke_calls(text, "｜GCML｜", "tool_calls"); };
  chat.usage_chunk = true;
  // The same function picks the prompt's thinking mode in render, so the reply is split the way
  // its prompt was opened.
  chat.reasoning_split = thinking_of;
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Gigachat4Session>(std::move(model)),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

Result<FamilyModel> gigachat4_bench(cli::Bench& cmd, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  Gigachat4Model model = TRY(load_for(en.file, cmd.engine));
  // Expert_total counts three slices (gate, up, down) per expert over all layers: 2 layers of 64
  // experts give 384. The mtp figure says that drafting was requested, not that the gate will
  // allow it.
  FamilyBenchFigures figures{.chunk = 1,
                             .mtp = cmd.engine.mtp.value_or(0) > 0 ? 1u : 0u,
                             .expert_total = model.hparams.n_layers * model.hparams.n_expert * 3};
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Gigachat4Session>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

Result<void> gigachat4_check(const cli::Check& /*command*/, const GgufFile& file) {
  // Loading is the check itself: a failure returns its error here, before the ok line is printed.
  const Gigachat4Model model = TRY(gigachat4_load_model(file, {}));
  const Gigachat4Hparams& h = model.hparams;
  TRY(write_stdout(fmt::format("check: zodudozu4 ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             h.n_layers, h.n_expert, h.n_expert_used, file.tensors.size())));
  return {};
}

}  // namespace torvex
