// The hy_v4_flash commands: the terminal chat, generate on a raw prompt, the
// serve set-up (warm-up, then the family chat answerer), the bench body and
// the greedy decode loop they share. Each entry holds the family's GPU
// default (TORVEX_DS_GPU=1 unless set) for its run as a run switch default.
#include "base/stdout.hpp"
#include "families/hy4/entries.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "families/hy4/hy4.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/env.hpp"
#include "families/hy4/forward.hpp"

namespace torvex {
namespace {

constexpr std::string_view kTurnEnd = "<｜hy_end:opensource｜>";

// The model's one sequence, as the server's flow, the bench and the terminal
// chat drive it.
class Hy4Session final : public FamilyEngine {
 public:
  explicit Hy4Session(Hy4Model model) : model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return model_.tokens; }
  void reset() override { hy4_reset_state(model_); }
  Result<void> check_ids(std::span<const std::uint32_t> ids) const override { return hy4_check_tokens(model_, ids); }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    TRY(check_ids(ids));
    TRY(check_sequence_room(model_.tokens.size(), ids.size(), model_.hparams.context_length));
    return hy4_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_ids(std::span(&token, 1)));
    TRY(check_sequence_room(model_.tokens.size(), 1, model_.hparams.context_length));
    return hy4_forward_step(model_, token, true);
  }
  bool keep_first(std::size_t n) override { return hy4_keep_positions(model_, n); }
  // The terminal chat's reply ends at an id the embedding table lacks.
  std::optional<Result<FamilyDecoded>> reply_decode(const ModelTokenizer& tokenizer, std::vector<float>& logits,
                                                    std::uint64_t limit, const PieceSink& piece) override {
    return Result<FamilyDecoded>(hy4_decode_loop(model_, tokenizer, std::move(logits), limit, piece));
  }
  std::uint64_t context() const { return model_.hparams.context_length; }

 private:
  Hy4Model model_;
};

}  // namespace

Hy4Decoded hy4_decode_loop(Hy4Model& model, const ModelTokenizer& tokenizer, std::vector<float> logits,
                           std::uint64_t limit, const std::function<bool(std::string_view)>& piece) {
  // An id the embedding table lacks cannot be fed back: the reply ends.
  return *family_greedy_decode(tokenizer, std::move(logits), limit, piece,
                               [&](std::uint32_t t) -> Result<std::vector<float>> {
                                 if (!hy4_check_tokens(model, std::span(&t, 1))) return std::vector<float>{};
                                 return hy4_forward_step(model, t, true);
                               });
}

std::string hy4_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first, bool think) {
  const std::string text = hy4_render_prompt(family_turn_messages(system, line, first), {}, think, std::nullopt);
  // The marker closes the reply the previous turn left open; the leading
  // block of the rendering, which ends in the first marker, is dropped.
  return first ? text : family_later_turn(text, kTurnEnd);
}

Result<void> hy4_generate(cli::Generate& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Hy4Model model = TRY(hy4_load_model(en.file));
  const std::uint64_t C = model.hparams.context_length;
  const bool trace = run_switch("TORVEX_DS_TRACE").has_value();
  const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(
      tokenizer, cmd.prompt,
      {.context = C, .check = [&](std::span<const std::uint32_t> t) { return hy4_check_tokens(model, t); },
       .trace = trace}));
  std::vector<float> logits = hy4_forward(model, ids);
  StdoutPieces out;
  const Hy4Decoded decoded =
      hy4_decode_loop(model, tokenizer, std::move(logits), std::min(cmd.n, C - ids.size()), out.sink());
  return family_generate_end(out, decoded.tokens, trace);
}

Result<void> hy4_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = set_default_ds_gpu();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Hy4Session session(TRY(hy4_load_model(en.file)));
  const std::uint64_t C = session.context();
  const bool think = cmd.engine.think_default;
  return family_sequence_chat(std::cin, tokenizer, session, C, cmd.n, [&](std::string_view line, bool first) {
    return hy4_chat_turn(cmd.system, line, first, think);
  });
}

Result<FamilyModel> hy4_serve(Engine& /*options*/, OpenedEngine& en, const std::string& served_name) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  Hy4Model model = TRY(hy4_load_model(en.file));
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(hy4_check_tokens(model, ids));
    hy4_forward(model, ids);
    hy4_reset_state(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "hy_v4_flash";
  chat.served_name = served_name;
  const std::uint64_t context = model.hparams.context_length;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  // Thinking only when the request turns it on.
  chat.render = [](const ChatRequest& r) {
    return hy4_render_prompt(r.messages, r.tools, r.enable_thinking.value_or(false), r.preserve_thinking);
  };
  chat.tool_tag = "<tool_calls:opensource>";
  chat.parse_tools = hy4_parse_tool_calls;
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Hy4Session>(std::move(model)),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

Result<FamilyModel> hy4_bench(cli::Bench& /*cmd*/, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(set_default_ds_gpu());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  Hy4Model model = TRY(hy4_load_model(en.file));
  const Hy4Hparams& hp = model.hparams;
  const std::uint64_t routed =
      hp.layer_count > hp.leading_dense_block_count ? hp.layer_count - hp.leading_dense_block_count : 0;
  FamilyBenchFigures figures{.chunk = 1, .expert_total = routed * hp.expert_count * 3};
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Hy4Session>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

// The layer count is the blocks this engine runs and checked (a file's
// prediction blocks at the end are not among them).
Result<void> hy4_check(const cli::Check& /*command*/, const GgufFile& file) {
  const Hy4Model model = TRY(hy4_load_model(file));
  TRY(write_stdout(fmt::format("check: hy_v4_flash ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             model.hparams.layer_count, model.hparams.expert_count, model.hparams.expert_used_count,
             file.tensors.size())));
  return {};
}

}  // namespace torvex
