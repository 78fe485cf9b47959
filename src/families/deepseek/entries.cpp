/*
 * Drives a loaded deepseek41 model for the terminal chat, raw generation, the server and the
 * bench, and prints the check line from the file alone. The four that run the model set the GPU
 * switch defaults first, then load the tokenizer and the model, and keep the defaults alive as
 * long as the model is in use. Prompt ids pass the vocabulary check before a forward call. Because
 * forward calls append to the model's one sequence, a caller that wants a fresh start has to empty
 * it first.
 */
#include "families/deepseek/entries.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "chat/prompt.hpp"
#include "chat/tool_calls.hpp"
#include "backend_factory/factory.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "families/deepseek/forward.hpp"
#include "family_chat/family_chat.hpp"
#include "family_ops/load.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

// The model's one sequence, as the server's flow, the bench and the terminal
// chat drive it.
class DeepseekSession final : public FamilyEngine {
 public:
  // Takes the model over by move, so the history, the rows and the weights have a single owner
  // from here on.
  explicit DeepseekSession(DeepseekModel model) : model_(std::move(model)) {}
  // The span views the model's own history vector; take it again after a prefill, step or reset,
  // which may move or empty that storage.
  std::span<const std::uint32_t> token_history() const override { return model_.history; }
  void reset() override { deepseek_new_sequence(model_); }
  Result<void> check_ids(std::span<const std::uint32_t> ids) const override {
    return deepseek_check_vocab(ids, model_);
  }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    // A bad id returns its error here, before the forward call, so the sequence is left as it was.
    // The ids are appended to what the sequence already holds; the rows argument is ignored.
    TRY(check_ids(ids));
    return deepseek_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    TRY(check_ids(std::span(&token, 1)));
    return deepseek_forward_step(model_, std::span(&token, 1), true);
  }
  bool keep_first(std::size_t n) override { return deepseek_keep_positions(model_, n); }

 private:
  DeepseekModel model_;
};

}  // namespace

RunSwitchDefaults deepseek_gpu_defaults(std::size_t cuda_devices) {
  std::vector<SwitchDefault> defaults{{"TORVEX_DS_GPU", "1"}, {"TORVEX_DS_GPU_FRACTION", "0.8,0.95"}};
  std::string devices;
  const std::optional<std::string> backend = run_switch("TORVEX_DS_BACKEND");
  if ((!backend || *backend == "cuda") && !run_switch("TORVEX_DS_DEVICES") && cuda_devices >= 2) {
    // The comma goes before each index but the first, so 3 devices give "0,1,2". With fewer than
    // two the switch gets no default at all.
    for (std::size_t i = 0; i < cuda_devices; ++i) devices += fmt::format("{}{}", i ? "," : "", i);
    defaults.push_back({"TORVEX_DS_DEVICES", devices});
  }
  return RunSwitchDefaults(defaults);
}

RunSwitchDefaults deepseek_set_gpu_defaults() {
  // The devices are counted only when the count can matter.
  const std::optional<std::string> backend = run_switch("TORVEX_DS_BACKEND");
  // This repeats the condition deepseek_gpu_defaults tests, so passing 0 when it fails cannot
  // change the outcome. A change to one condition has to be made in the other too, or devices
  // would go uncounted.
  const bool may_count = (!backend || *backend == "cuda") && !run_switch("TORVEX_DS_DEVICES");
  return deepseek_gpu_defaults(may_count ? cuda_device_count() : 0);
}

Result<void> deepseek_check_vocab(std::span<const std::uint32_t> ids, const DeepseekModel& model) {
  return check_family_vocab(ids, model.hparams.n_vocab);
}

Result<DeepseekDecoded> deepseek_decode_loop(DeepseekModel& model, const ModelTokenizer& tokenizer,
                                             std::vector<float> logits, std::uint64_t limit,
                                             const std::function<bool(std::string_view)>& piece) {
  // The shared loop picks the tokens and calls back with each one to feed; the callback appends it
  // to the model's sequence and returns the logits for the next pick. The model must therefore
  // already hold the prompt that gave the first logits.
  return family_greedy_decode(tokenizer, std::move(logits), limit, piece, [&](std::uint32_t t) {
    return deepseek_forward_step(model, std::span(&t, 1), true);
  });
}

std::string deepseek_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                               bool think) {
  // A later turn leaves out the system prompt, since the first turn put it into the sequence; the
  // text continues that sequence and starts by closing the last reply.
  if (!first)
    return fmt::format("<｜end▁of▁sentence｜><｜User｜>{}<｜Assistant｜>{}", line, think ? "<think>" : "</think>");
  return render_chat_prompt(ToolCallFormat::ds(), family_turn_messages(system, line, true), {}, think, false, true);
}

std::uint64_t deepseek_context_limit(const GgufFile& file) {
  // A 0 here means no explicit context, and the next source is tried.
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) return ctx;
  // Text that does not parse is passed over without an error, and the model's metadata decides
  // instead.
  if (auto v = run_switch("TORVEX_DS_CTX"))
    if (auto n = parse_plus_decimal(*v)) return *n;
  const std::string arch(gguf_architecture(file).value_or(""));
  if (const GgufValue* v = optional_meta(file, family_key(arch, "context_length")))
    if (auto n = gguf_value_as_u64(*v)) return *n;
  return std::numeric_limits<std::uint64_t>::max();
}

Result<void> deepseek_generate(cli::Generate& cmd, OpenedEngine& en) {
  // Held in a local until the function returns, so the defaults cover the load and each forward
  // call after it.
  RunSwitchDefaults defaults = deepseek_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  DeepseekModel model = TRY(deepseek_load_model(en.file));
  // No context limit: the prompt is refused only when it has no tokens.
  const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(
      tokenizer, cmd.prompt,
      {.context = std::nullopt,
       .check = [&](std::span<const std::uint32_t> t) { return deepseek_check_vocab(t, model); },
       .trace = model.trace}));
  // Feeds the whole prompt in one call; the logits of its last token give the decode loop its
  // first pick.
  std::vector<float> logits = TRY(deepseek_forward(model, ids));
  StdoutPieces out;
  const DeepseekDecoded decoded = TRY(deepseek_decode_loop(model, tokenizer, std::move(logits), cmd.n, out.sink()));
  return family_generate_end(out, decoded.tokens, model.trace);
}

Result<void> deepseek_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = deepseek_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  DeepseekSession session(TRY(deepseek_load_model(en.file)));
  const bool think = cmd.engine.think_default;
  // The terminal chat sets no context limit: every reply takes up to --n tokens.
  return family_sequence_chat(std::cin, tokenizer, session, std::numeric_limits<std::uint64_t>::max(), cmd.n,
                              [&](std::string_view line, bool first) {
                                return deepseek_chat_turn(cmd.system, line, first, think);
                              });
}

Result<FamilyModel> deepseek_serve(Engine& /*options*/, OpenedEngine& en, const std::string& served_name) {
  // Shared rather than local, because the returned FamilyModel goes on running the model after
  // this function ends and carries the defaults with it.
  auto defaults = std::make_shared<RunSwitchDefaults>(deepseek_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  DeepseekModel model = TRY(deepseek_load_model(en.file));
  // The warm-up goes through the same check and forward call as a real prompt and discards the
  // logits. Emptying the sequence afterwards matters: its ids would otherwise stand in the history
  // ahead of the first request.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(deepseek_check_vocab(ids, model));
    TRY(deepseek_forward(model, ids));
    deepseek_new_sequence(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "deepseek41";
  chat.served_name = served_name;
  // Worked out once and given to both the chat settings and the FamilyModel, so the two limits
  // agree.
  const std::uint64_t context = deepseek_context_limit(en.file);
  chat.context_limit = context;
  chat.prompt_margin = 0;  // a prompt of exactly the context is admitted (with no room to answer)
  chat.stop_ids = tokenizer->stop_ids();
  // A request that leaves the choices unset gets thinking off and preserve_thinking on, whereas
  // the terminal chat's first turn passes false for the latter.
  chat.render = [](const ChatRequest& r) {
    return render_chat_prompt(ToolCallFormat::ds(), r.messages, r.tools, r.enable_thinking.value_or(false),
                              r.preserve_thinking.value_or(true), true);
  };
  chat.tool_tag = "<｜DSML｜ calls>";
  chat.flush_incomplete_tail = true;
  chat.parse_tools = [](std::string_view reply) { return parse_tool_calls(ToolCallFormat::ds(), reply, {}); };
  // The model is moved into the session here, so nothing in this function may use it afterwards.
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<DeepseekSession>(std::move(model)),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

Result<FamilyModel> deepseek_bench(cli::Bench& /*cmd*/, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(deepseek_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  DeepseekModel model = TRY(deepseek_load_model(en.file));
  // This engine's bench record gives a chunk of 1, whatever its prefill takes.
  FamilyBenchFigures figures{.chunk = 1, .expert_total = model.hparams.n_layer * model.hparams.n_expert * 3};
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<DeepseekSession>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

// Needs no tokenizer, loaded model or GPU defaults. The configuration is read first because the
// tensor check and the line both depend on it; if either step fails, its error is returned and no
// line is printed.
Result<void> deepseek_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  const DeepseekHparams h = TRY(deepseek_read_hparams(file));
  TRY(deepseek_check_tensors(h, file));
  TRY(write_stdout(fmt::format("{}\n", deepseek_check_line(h, file))));
  return {};
}

}  // namespace torvex
