/*
 * Runs a loaded model for the command line and the server: raw prompt generation, terminal chat,
 * scoring, benchmarking, a load check and the set-up of a chat service. Each path encodes text to
 * ids, checks them against the vocabulary, feeds them with kolibri_forward and then picks and
 * feeds one token at a time. The state they share is the model itself, whose token_history and
 * caches grow with each forward call, so checks of ids and room come before the call that feeds
 * them. The switch defaults are set before the model is loaded and are held for the whole run or
 * handed to whoever owns the session.
 */
#include "families/kolibri/chat.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/argmax.hpp"
#include "calib/family_bench.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/open_engine.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/env.hpp"
#include "families/kolibri/forward.hpp"
#include "mat/context.hpp"
#include "serve/family_flow.hpp"

namespace torvex {
namespace {

// Token ids from the tokenizer are checked once against the model's
// vocabulary: the forward pass reads the embedding row of every id.
Result<void> check_vocab(std::span<const std::uint32_t> ids, const KolibriModel& model) {
  // An id equal to vocab_size is already refused, as the rows run from 0 to vocab_size - 1; an
  // empty span passes.
  for (std::uint32_t id : ids)
    if (id >= model.hparams.vocab_size)
      return fail("token id {} is outside the vocabulary of {} tokens; the tokenizer does not fit the model", id,
                  model.hparams.vocab_size);
  return {};
}

// The sequence state the server's family flow and the score command drive;
// it holds the run's switch defaults for as long as it lives.
class KolibriSession final : public FamilyEngine {
 public:
  // defaults_ is declared before model_, so it is set first and destroyed last: the model never
  // outlives the switch defaults it runs under. The server passes none here and keeps its own
  // shared copy.
  explicit KolibriSession(KolibriModel model, RunSwitchDefaults defaults = {})
      : defaults_(std::move(defaults)), model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return model_.token_history; }
  void reset() override { kolibri_reset_state(model_); }
  // The flow gives this family no image rows.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    TRY(check_vocab(ids, model_));
    // Both checks must come before the forward, which appends the ids to token_history at its
    // start; a refused call therefore leaves the sequence as it was.
    TRY(check_room(ids.size()));
    return kolibri_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_vocab(std::span(&token, 1), model_));
    TRY(check_room(1));
    return kolibri_forward_step(model_, std::span(&token, 1), true);
  }
  bool keep_first(std::size_t n) override { return kolibri_keep_positions(model_, n); }

 private:
  // The caches hold at most the context's positions.
  Result<void> check_room(std::size_t more) const {
    const std::uint64_t C = model_.hparams.context_length, held = model_.token_history.size();
    // A sequence of exactly C tokens is allowed: with C = 4096 and 4000 held, 96 more pass and 97
    // are refused.
    if (held + more > C)
      return fail("the sequence would hold {} tokens, more than the context of {}; raise --ctx", held + more, C);
    return {};
  }

  RunSwitchDefaults defaults_;
  KolibriModel model_;
};

// An explicit reasoning_effort wins over enable_thinking; with neither given the effort is "high".
std::string effort_of(const ChatRequest& r) {
  if (r.reasoning_effort) return *r.reasoning_effort;
  return r.enable_thinking.value_or(true) ? "high" : "none";
}

}  // namespace

// Each round picks the best token of the current logits, hands out the new text and feeds the pick
// to get the next logits. The model must already hold the prompt that `logits` came from. A limit
// of 0 returns at once with no tokens and `stopped` unset.
KolibriDecoded kolibri_decode_loop(KolibriModel& model, const ModelTokenizer& tokenizer, std::vector<float> logits,
                                   std::uint64_t limit, const std::function<bool(std::string_view)>& piece) {
  const std::vector<std::uint32_t> stops = tokenizer.stop_ids();
  KolibriDecoded out;
  std::size_t printed = 0;
  for (std::uint64_t s = 0; s < limit; ++s) {
    const std::uint32_t t = static_cast<std::uint32_t>(host_argmax(logits));
    // A stop token ends the loop before it is stored or fed, so it is neither in out.tokens nor in
    // the model's history.
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) {
      out.stopped = true;
      return out;
    }
    out.tokens.push_back(t);
    add_decode_progress(1);
    // The whole reply is decoded again each round, since one character's bytes may be spread over
    // several tokens; `printed` is the byte length of the text already handed out.
    const std::string text = tokenizer.decode(out.tokens);
    if (auto fresh = utf8_fresh_text(text, printed)) {
      // When the sink answers false, the token just picked is in out.tokens but has not been fed
      // to the model.
      if (!piece(*fresh)) return out;
      printed = text.size();
    }
    // The last allowed pick is not fed, as nobody would read its logits: a limit of 3 gives up to
    // three picks but only two steps, so a reply adds at most limit - 1 positions to the caches.
    if (s + 1 < limit) logits = kolibri_forward_step(model, std::span(&t, 1), true);
  }
  return out;
}

// Builds the text to feed for one user line. On a later turn the model's caches already hold the
// system turn and the earlier exchange, so only what follows them is returned.
std::string kolibri_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                              bool think) {
  std::vector<ChatMessage> messages;
  if (first && system) messages.push_back(chat_message("system", *system));
  messages.push_back(chat_message("user", std::string(line)));
  const std::string text = kolibri_render_prompt(messages, {}, think ? "high" : "none", false);
  if (first) return text;
  // The system turn the renderer always puts first is dropped; the
  // "<|im_end|>\n" in front closes the previous reply, whose end token was
  // never fed.
  const std::size_t at = text.find("<|im_end|>\n");
  // The first "<|im_end|>\n" ends the system turn, and 11 is its length: 10 characters for the tag
  // and one for the line break. If the tag is not found, the whole text is kept behind the closing
  // tag.
  return "<|im_end|>\n" + (at == std::string::npos ? text : text.substr(at + 11));
}

Result<void> kolibri_generate(cli::Generate& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  const std::uint64_t C = model.hparams.context_length;
  const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(cmd.prompt));
  // An empty prompt has to stop here, because kolibri_forward gives no logits for no ids and the
  // decode loop would have nothing to pick from.
  if (ids.empty()) return fail("the prompt encodes to no tokens; give a prompt with some text");
  TRY(check_prompt_fits(ids.size(), C));
  TRY(check_vocab(ids, model));
  const bool trace = run_switch("TORVEX_DS_TRACE").has_value();
  if (trace) log_line(fmt::format("prompt tokens: [{}]", fmt::join(ids, ", ")));
  std::vector<float> logits = kolibri_forward(model, ids);
  // The reply may use only the positions the prompt leaves: a context of 4096 and a prompt of 4000
  // tokens cap cmd.n at 96. The subtraction relies on the fit check above. A short write or a
  // failed flush makes the sink answer false, which ends decoding.
  const KolibriDecoded out =
      kolibri_decode_loop(model, tokenizer, std::move(logits), std::min(cmd.n, C - ids.size()), [](std::string_view p) {
        return std::fwrite(p.data(), 1, p.size(), stdout) == p.size() && std::fflush(stdout) == 0;
      });
  if (trace) log_line(fmt::format("\noutput tokens: [{}]", fmt::join(out.tokens, ", ")));
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return {};
}

Result<FamilyForcing> kolibri_score(Engine& /*options*/, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  KolibriModel model = TRY(kolibri_load_model(en.file));
  // The size is read before the model is moved into the session.
  const std::uint64_t vocab = model.hparams.vocab_size;
  return FamilyForcing{std::make_unique<KolibriSession>(std::move(model), std::move(defaults)), vocab};
}

Result<void> kolibri_run_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  const std::uint64_t C = model.hparams.context_length;
  const bool think = cmd.engine.think_default;
  // One turn encodes the line, checks it, feeds it and decodes the reply. The lambda holds the
  // tokenizer and model by reference and the model keeps its state between calls, which is how a
  // turn sees the ones before it.
  const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
    const std::string text = kolibri_chat_turn(cmd.system, line, model.token_history.empty(), think);
    const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
    TRY(check_vocab(ids, model));
    // Asked before the forward, so a turn that does not fit leaves the history untouched.
    if (auto full = family_context_full(model.token_history.size(), ids.size(), C)) return *full;
    std::vector<float> logits = kolibri_forward(model, ids);
    // Counted after the forward, when token_history already includes this turn's ids; what is left
    // is the reply's share.
    const std::uint64_t room = C - model.token_history.size();
    // A reply stopped by Ctrl-C leaves the state at what was shown; the
    // next turn closes it.
    const KolibriDecoded reply = kolibri_decode_loop(model, tokenizer, std::move(logits), std::min(cmd.n, room), piece);
    return FamilyTurnReply{.tokens = reply.tokens.size(), .end_chat = false};
  };
  return family_terminal_chat(std::cin, turn, true);
}

Result<FamilyService> kolibri_serve_engine(Engine& /*options*/, OpenedEngine& en,
                                           const std::string& served_name) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  // The warm-up feeds real tokens through the model that will serve, so the state is reset after
  // each run; otherwise the first request would continue the warm-up text. It must also finish
  // before the model is moved into the session.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(check_vocab(ids, model));
    kolibri_forward(model, ids);
    kolibri_reset_state(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "zuzuzur1";
  chat.served_name = served_name;
  // Copied out now because the model is moved away before the service is made.
  const std::uint64_t context = model.hparams.context_length;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  chat.render = [](const ChatRequest& r) {
    return kolibri_render_prompt(r.messages, r.tools, effort_of(r), r.preserve_thinking.value_or(false));
  };
  chat.tool_tag = "<tool_call>";
  chat.parse_tools = kolibri_parse_tool_calls;
  chat.usage_chunk = true;
  auto session = std::make_shared<KolibriSession>(std::move(model));
  return make_family_service(session, tokenizer, std::move(chat), context, defaults);
}

namespace {

// Drives a model it does not own, so the model must outlive it. It checks ids against the
// vocabulary but, unlike the session, not the room left in the context.
class KolibriBench final : public FamilyBenchEngine {
 public:
  explicit KolibriBench(KolibriModel& model) : model_(model) {}
  Result<void> reset() override {
    kolibri_reset_state(model_);
    return {};
  }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) override {
    TRY(check_vocab(ids, model_));
    return kolibri_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_vocab(std::span(&token, 1), model_));
    return kolibri_forward_step(model_, std::span(&token, 1), true);
  }

 private:
  KolibriModel& model_;
};

}  // namespace

Result<void> kolibri_bench(cli::Bench& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  KolibriModel model = TRY(kolibri_load_model(en.file));
  FamilyBenchRun run = family_bench_run(cmd);
  run.header.chunk = 1;
  // Expert slices of the layers with routed experts.
  const KolibriHparams& hp = model.hparams;
  // The comparison keeps the unsigned subtraction from wrapping when no layer is routed. For
  // example, 48 layers with 1 dense leave 47; with 128 experts and the gate, up and down slice of
  // each, the total is 47 x 128 x 3 = 18048.
  const std::uint64_t routed = hp.block_count > hp.leading_dense_block_count ? hp.block_count - hp.leading_dense_block_count : 0;
  run.expert_total = routed * hp.expert_count * 3;
  KolibriBench engine(model);
  return bench_family(engine, tokenizer, run);
}

// Loading the model is the check itself: a failed load returns its error and the line is printed
// only after success.
Result<void> kolibri_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  const KolibriModel model = TRY(kolibri_load_model(file));
  fmt::print("check: zuzuzur1 ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             model.hparams.block_count, model.hparams.expert_count, model.hparams.expert_used_count,
             file.tensors.size());
  return {};
}

}  // namespace torvex
