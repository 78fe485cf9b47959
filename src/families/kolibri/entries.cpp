/*
 * Sets up a loaded model for each command and hands it to the shared family routines, which own
 * the terminal loop, the greedy decoding and the service. KolibriSession wraps the one model and
 * its sequence state, and refuses bad ids or an overlong sequence before anything is fed. Chat,
 * score, serve and bench go through that session, while generate drives the model directly. In
 * every command that runs the model, the switch defaults are set before it is loaded and stay
 * held, by a local, by the session or by the returned FamilyModel.
 */
#include "families/kolibri/entries.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/env.hpp"
#include "families/kolibri/forward.hpp"
#include "mat/context.hpp"

namespace torvex {
namespace {

// Narrows the shared check to this model's vocabulary size, so the session, the generate prompt
// and the warm-up all refuse ids by the same rule.
Result<void> check_vocab(std::span<const std::uint32_t> ids, const KolibriModel& model) {
  return check_family_vocab(ids, model.hparams.vocab_size);
}

// The model's one sequence, as the server's flow, the bench, the terminal
// chat and the score command drive it; it may hold the run's switch
// defaults for as long as it lives.
class KolibriSession final : public FamilyEngine {
 public:
  // The defaults come first among the members, so they are destroyed after the model. Only the
  // score command passes them in; chat holds them in a local, and serve and bench in the
  // FamilyModel they return.
  explicit KolibriSession(KolibriModel model, RunSwitchDefaults defaults = {})
      : defaults_(std::move(defaults)), model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return model_.token_history; }
  void reset() override { kolibri_reset_state(model_); }
  Result<void> check_ids(std::span<const std::uint32_t> ids) const override { return check_vocab(ids, model_); }
  // The flow gives this family no image rows.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    // Ids and room are checked before the forward, because it appends to token_history before it
    // computes anything; a refusal leaves the sequence unchanged.
    TRY(check_ids(ids));
    TRY(check_room(ids.size()));
    return kolibri_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_ids(std::span(&token, 1)));
    TRY(check_room(1));
    return kolibri_forward_step(model_, std::span(&token, 1), true);
  }
  bool keep_first(std::size_t n) override { return kolibri_keep_positions(model_, n); }
  // Lets a caller read the context after the model has been moved into the session.
  std::uint64_t context() const { return model_.hparams.context_length; }

 private:
  // The history length is the number of positions fed so far, whatever the sliding layers have
  // since dropped from their caches.
  Result<void> check_room(std::size_t more) const {
    return check_sequence_room(model_.token_history.size(), more, model_.hparams.context_length);
  }

  RunSwitchDefaults defaults_;
  KolibriModel model_;
};

// reasoning_effort is taken as given when present; otherwise only an explicit enable_thinking of
// false gives "none".
std::string effort_of(const ChatRequest& r) {
  if (r.reasoning_effort) return *r.reasoning_effort;
  return r.enable_thinking.value_or(true) ? "high" : "none";
}

}  // namespace

// The shared loop does the picking and the text, and calls back here to feed a token and get its
// logits. The callback wraps plain logits, so it never answers with an error. The model must
// already hold the tokens that `logits` came from.
KolibriDecoded kolibri_decode_loop(KolibriModel& model, const ModelTokenizer& tokenizer, std::vector<float> logits,
                                   std::uint64_t limit, const std::function<bool(std::string_view)>& piece) {
  return *family_greedy_decode(tokenizer, std::move(logits), limit, piece,
                               [&](std::uint32_t t) -> Result<std::vector<float>> {
                                 return kolibri_forward_step(model, std::span(&t, 1), true);
                               });
}

// Renders the turn's messages with no tools and with earlier thinking not preserved. Only the
// first turn is used as rendered; for a later one the caches already hold the system prompt, so
// feeding it again would repeat it.
std::string kolibri_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                              bool think) {
  const std::string text =
      kolibri_render_prompt(family_turn_messages(system, line, first), {}, think ? "high" : "none", false);
  // The system turn the renderer always puts first is dropped; the
  // "<|im_end|>\n" in front closes the previous reply, whose end token was
  // never fed.
  return first ? text : family_later_turn(text, "<|im_end|>\n");
}

Result<void> kolibri_generate(cli::Generate& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  const std::uint64_t C = model.hparams.context_length;
  const bool trace = model.trace;
  // The vocabulary check is handed in as a callback, so that the prompt helper can apply it to the
  // ids it encodes; an error from the helper ends the command before the model is fed.
  const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(
      tokenizer, cmd.prompt,
      {.context = C, .check = [&](std::span<const std::uint32_t> t) { return check_vocab(t, model); }, .trace = trace}));
  std::vector<float> logits = kolibri_forward(model, ids);
  StdoutPieces out;
  // Prompt and reply share the context: with C = 4096 and 4000 prompt tokens, at most 96 are
  // generated even when cmd.n is larger.
  const KolibriDecoded decoded =
      kolibri_decode_loop(model, tokenizer, std::move(logits), std::min(cmd.n, C - ids.size()), out.sink());
  return family_generate_end(out, decoded.tokens, trace);
}

Result<FamilyForcing> kolibri_score(Engine& /*options*/, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  KolibriModel model = TRY(kolibri_load_model(en.file));
  // Read before the model is moved into the session.
  const std::uint64_t vocab = model.hparams.vocab_size;
  return FamilyForcing{std::make_unique<KolibriSession>(std::move(model), std::move(defaults)), vocab};
}

// The session lives for the whole chat, so each turn continues the caches of the last. The lambda
// only builds the turn's text; encoding, feeding and decoding are left to family_sequence_chat.
Result<void> kolibri_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  KolibriSession session(TRY(kolibri_load_model(en.file)));
  const std::uint64_t C = session.context();
  const bool think = cmd.engine.think_default;
  // A reply stopped by Ctrl-C leaves the state at what was shown; the next
  // turn closes it.
  return family_sequence_chat(std::cin, tokenizer, session, C, cmd.n, [&](std::string_view line, bool first) {
    return kolibri_chat_turn(cmd.system, line, first, think);
  });
}

Result<FamilyModel> kolibri_serve(Engine& /*options*/, OpenedEngine& en,
                                           const std::string& served_name) {
  // Shared pointers are used because the defaults and the tokenizer must live on in the returned
  // FamilyModel after this function ends.
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  // Each warm-up run ends with a reset, so the first request meets an empty sequence. The lambda
  // refers to the local model, which is why this comes before the move into the session.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(check_vocab(ids, model));
    kolibri_forward(model, ids);
    kolibri_reset_state(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "zuzuzur1";
  chat.served_name = served_name;
  // Copied here since the model is gone from this scope once the session takes it.
  const std::uint64_t context = model.hparams.context_length;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  chat.render = [](const ChatRequest& r) {
    return kolibri_render_prompt(r.messages, r.tools, effort_of(r), r.preserve_thinking.value_or(false));
  };
  chat.tool_tag = "<tool_call>";
  chat.parse_tools = kolibri_parse_tool_calls;
  chat.usage_chunk = true;
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<KolibriSession>(std::move(model)),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

// Returns the same kind of session the server uses, with the bench figures in place of a chat.
Result<FamilyModel> kolibri_bench(cli::Bench& /*cmd*/, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  // Expert slices of the layers with routed experts.
  const KolibriHparams& hp = model.hparams;
  // Guards the unsigned subtraction: if every layer is dense the count is 0 instead of wrapping.
  const std::uint64_t routed = hp.block_count > hp.leading_dense_block_count ? hp.block_count - hp.leading_dense_block_count : 0;
  // Three slices, gate, up and down, count for each expert: for example 47 routed layers of 128
  // experts give 47 x 128 x 3 = 18048.
  FamilyBenchFigures figures{.chunk = 1, .expert_total = routed * hp.expert_count * 3};
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<KolibriSession>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

// The load does the checking; its error is returned as it is, and a failed write of the line fails
// the command too.
Result<void> kolibri_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  const KolibriModel model = TRY(kolibri_load_model(file));
  TRY(write_stdout(fmt::format("check: zuzuzur1 ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             model.hparams.block_count, model.hparams.expert_count, model.hparams.expert_used_count,
             file.tensors.size())));
  return {};
}

}  // namespace torvex
