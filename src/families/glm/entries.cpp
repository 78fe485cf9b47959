// The glm5-next runs: the GPU defaults, stop ids, the decode loop, the
// terminal chat, generate, the serve set-up, bench and check.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/open_engine.hpp"
#include "family_chat/family_chat.hpp"
#include "families/glm/entries.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/load.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Tests the six ASCII blanks directly, so the answer depends on no locale and a negative char is
// harmless, which std::isspace would not accept.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The table glm_set_gpu_defaults turns into a RunSwitchDefaults object for the length of a run.
constexpr SwitchDefault kGpuDefaults[] = {
    {"TORVEX_DS_GPU", "1"}, {"TORVEX_DS_GPU_FRACTION", "0.9"}, {"TORVEX_GLM_PREFETCH", "2"}};

// The index of the largest logit, the highest index among equal ones; a
// logit that is not a number is never the largest unless all are.
std::uint32_t argmax_high(std::span<const float> logits) {
  // Taking >= moves the pick to the later of two equal logits, and the isnan test lets go of a NaN
  // that was picked at index 0. For {NaN, 2, 5, 5} best goes 0, 1, 2, 3. A NaN further along loses
  // because comparing with it is false. Empty logits give 0.
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (std::isnan(logits[best]) || logits[i] >= logits[best]) best = i;
  return static_cast<std::uint32_t>(best);
}

// The model's one sequence, as the server's flow and the bench drive it; it
// holds the run's switch defaults for as long as it lives.
class GlmSession final : public FamilyEngine {
 public:
  // Takes over both arguments. Members are destroyed in reverse order of declaration, so the model
  // goes first and the switch defaults outlast it; keep defaults_ declared above model_.
  GlmSession(GlmModel model, RunSwitchDefaults defaults) : defaults_(std::move(defaults)), model_(std::move(model)) {}
  // A view into the model's own tokens, not a copy, so a caller should not hold it across a
  // prefill, step or reset.
  std::span<const std::uint32_t> token_history() const override { return model_.tokens; }
  void reset() override { glm_reset_state(model_); }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    // Only token ids reach the model; the embedding rows are ignored.
    return glm_forward(model_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override { return glm_forward_step(model_, token, true); }

 private:
  RunSwitchDefaults defaults_;
  GlmModel model_;
};

}  // namespace

// The caller must keep the returned object alive for the whole run and take it before
// glm_load_model, as the entries below do. With TORVEX_GLM_CPU set it is empty and no GPU default
// applies.
RunSwitchDefaults glm_set_gpu_defaults() {
  if (run_switch("TORVEX_GLM_CPU")) return {};
  return RunSwitchDefaults(kGpuDefaults);
}

// The tokenizer's stops come first, in their order, followed by the file's end-of-turn and
// end-of-message ids. A key that is absent, not readable as an unsigned integer or wider than 32
// bits is skipped without an error, and an id already listed is not added twice.
std::vector<std::uint32_t> glm_stop_ids(const GgufFile& file, std::span<const std::uint32_t> tokenizer_stops) {
  std::vector<std::uint32_t> out(tokenizer_stops.begin(), tokenizer_stops.end());
  for (const char* key : {"tokenizer.ggml.eot_token_id", "tokenizer.ggml.eom_token_id"}) {
    const GgufValue* value = optional_meta(file, key);
    if (value == nullptr) continue;
    const auto v = gguf_value_as_u64(*value);
    if (!v || *v > 0xFFFFFFFFull) continue;
    const auto id = static_cast<std::uint32_t>(*v);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string glm_conversation_prompt(std::span<const std::pair<std::string, std::string>> turns) {
  std::vector<ChatMessage> messages;
  for (const auto& [role, text] : turns) messages.push_back(chat_message(role, text));
  return glm_render_prompt(messages, {});
}

// Picks greedily from `logits`, which must belong to the last token already run. A stop id sets
// finish to "stop" and is neither kept nor printed; reaching the limit or a false from `piece`
// leaves finish at its default. A failed step keeps the tokens decoded so far beside the error.
GlmDecoded glm_decode_loop(GlmModel& model, const ModelTokenizer& tokenizer, std::span<const std::uint32_t> stops,
                           std::vector<float> logits, std::uint64_t limit,
                           const std::function<bool(std::string_view)>& piece) {
  GlmDecoded out;
  std::size_t handed = 0;
  for (std::uint64_t d = 0;; ) {
    if (d >= limit) return out;
    const std::uint32_t t = argmax_high(logits);
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) {
      out.finish = "stop";
      return out;
    }
    out.tokens.push_back(t);
    add_decode_progress(1);
    // The whole reply is decoded again each time, because one character's bytes may be spread over
    // several tokens. `handed` counts the bytes already given out and moves only when a piece was,
    // so held-back bytes come up again with the next token.
    const std::string text = tokenizer.decode(out.tokens);
    if (const auto fresh = utf8_fresh_text(text, handed)) {
      if (!piece(*fresh)) return out;
      handed = text.size();
    }
    d += 1;
    // The last token allowed is not run, since its logits would go unused: a limit of 3 picks
    // three tokens with two steps.
    if (d < limit) {
      auto next = glm_forward_step(model, t, true);
      if (!next) {
        out.error = next.error();
        return out;
      }
      logits = std::move(*next);
    }
  }
}

Result<void> glm_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = glm_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  GlmModel model = TRY(glm_load_model(en.file));
  const std::vector<std::uint32_t> stops = glm_stop_ids(en.file, tokenizer.stop_ids());
  const std::uint64_t limit = glm_context_limit(model);
  std::vector<std::pair<std::string, std::string>> conversation;
  if (cmd.system) conversation.emplace_back("system", *cmd.system);
  // Each turn renders and encodes the whole conversation anew, then runs only the part the model
  // does not hold yet. The lambda borrows the locals above, which live until family_terminal_chat
  // returns.
  const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
    conversation.emplace_back("user", std::string(line));
    const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(glm_conversation_prompt(conversation)));
    // Leaving here keeps limit - ids.size() below at 1 or more, so the unsigned subtraction cannot
    // wrap.
    if (ids.size() >= limit) {
      log_line(fmt::format("context full ({} tokens)", ids.size()));
      return FamilyTurnReply{.tokens = 0, .end_chat = true};
    }
    std::size_t c = model.tokens.size();
    // The state is reused only if its tokens are a strict prefix of the new ids: with 120 held and
    // 150 wanted, 30 are run. Encoding the decoded reply may give other tokens, hence the
    // comparison. An equal length also resets, as at least one token must run to yield logits, and
    // the size test keeps std::equal within ids.
    if (c >= ids.size() || !std::equal(model.tokens.begin(), model.tokens.end(), ids.begin())) {
      glm_reset_state(model);
      c = 0;
    }
    std::vector<float> logits = TRY(glm_forward(model, std::span(ids).subspan(c)));
    GlmDecoded reply = glm_decode_loop(model, tokenizer, stops, std::move(logits),
                                       std::min<std::uint64_t>(cmd.n, limit - ids.size()), piece);
    if (reply.error) return std::unexpected(std::move(*reply.error));
    conversation.emplace_back("assistant", tokenizer.decode(reply.tokens));
    return FamilyTurnReply{.tokens = reply.tokens.size(), .end_chat = false};
  };
  return family_terminal_chat(std::cin, turn, true);
}

// Encodes the prompt as given, without the chat rendering, and writes text as it is decoded; a
// step that fails midway leaves the earlier text on stdout.
Result<void> glm_generate(cli::Generate& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = glm_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  GlmModel model = TRY(glm_load_model(en.file));
  const std::vector<std::uint32_t>& stops = tokenizer.stop_ids();
  const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(cmd.prompt));
  TRY(check_generate_prompt(ids.size(), std::nullopt));
  TRY(glm_check_room(model, ids.size()));
  if (model.trace) log_line(fmt::format("prompt ids [{}]", fmt::join(ids, ", ")));
  std::vector<float> logits = TRY(glm_forward(model, ids));
  std::vector<std::uint32_t> forced;
  if (const auto force = run_switch("TORVEX_GLM_FORCE")) {
    std::string_view rest = *force;
    while (const auto id = split_next_piece(rest)) forced.push_back(*id);
  }
  const bool top5 = run_switch("TORVEX_GLM_TOP5").has_value();
  std::vector<std::uint32_t> generated;
  std::size_t handed = 0;
  for (std::uint64_t i = 0; i < cmd.n; ++i) {
    std::uint32_t t = argmax_high(logits);
    if (top5) log_line(family_top5_line(i, logits));
    // A forced id replaces the pick at its position, after the top-5 line has shown the model's
    // own logits. It still passes the stop test, so a forced stop id ends the run.
    if (i < forced.size()) t = forced[i];
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) break;
    generated.push_back(t);
    add_decode_progress(1);
    const std::string text = tokenizer.decode(generated);
    if (const auto fresh = utf8_fresh_text(text, handed)) {
      TRY(write_stdout(*fresh));
      handed = text.size();
    }
    if (i + 1 < cmd.n) logits = TRY(glm_forward_step(model, t, true));
  }
  TRY(write_stdout("\n"));
  return {};
}

// Consumes `rest` up to and including the piece it returns, skipping pieces that do not parse or
// exceed 32 bits, so nullopt means the list is spent. "12, 4294967296,7" gives 12, then 7.
std::optional<std::uint32_t> split_next_piece(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // Without the npos case, comma + 1 would wrap to 0 and the last piece would be read forever.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!piece.empty() && is_space_byte(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space_byte(piece.back())) piece.remove_suffix(1);
    const auto v = parse_plus_decimal(piece);
    if (v && *v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*v);
  }
  return std::nullopt;
}

Result<FamilyModel> glm_serve(Engine& /*options*/, OpenedEngine& en, const std::string& served_name) {
  RunSwitchDefaults defaults = glm_set_gpu_defaults();
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  GlmModel model = TRY(glm_load_model(en.file));
  const std::uint64_t limit = glm_context_limit(model);
  // A small context takes a shorter warm-up instead of refusing the server.
  TRY(family_warm_up(*tokenizer, limit, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(glm_forward(model, ids));
    // Clears the warm-up tokens so that the first request starts from an empty sequence.
    glm_reset_state(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = std::string(kGlmArch);
  chat.served_name = served_name;
  chat.context_limit = limit;
  chat.stop_ids = glm_stop_ids(en.file, tokenizer->stop_ids());
  chat.stop_ids_in_constraints = true;
  chat.render = [](const ChatRequest& r) { return glm_render_prompt(r.messages, r.tools); };
  chat.tool_tag = "<tool_call>";
  chat.parse_typed_tools = glm_parse_tool_calls;
  chat.prompt_margin = 1;
  chat.limit_margin = 1;
  // The model moves into the session here, so everything read from it, such as the limit, must be
  // taken earlier.
  return FamilyModel{.engine = std::make_shared<GlmSession>(std::move(model), std::move(defaults)),
                     .tokenizer = tokenizer,
                     .context = limit,
                     .chat = std::move(chat)};
}

Result<FamilyModel> glm_bench(cli::Bench& /*cmd*/, OpenedEngine& en) {
  RunSwitchDefaults defaults = glm_set_gpu_defaults();
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  GlmModel model = TRY(glm_load_model(en.file));
  const GlmHparams& hp = model.hparams;
  // `hp` refers into `model`, so the figures are computed before the move below. With 46 layers, 1
  // of them leading dense, and 128 experts, expert_total is 45 * 128 * 3 = 17280.
  FamilyBenchFigures figures{.chunk = glm_env_u64("TORVEX_GLM_CHUNK").value_or(512),
                             .expert_total = (hp.layer_count - hp.leading_dense_block_count) * hp.expert_count * 3};
  return FamilyModel{.engine = std::make_shared<GlmSession>(std::move(model), std::move(defaults)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

// Works from the file's metadata and tensor table without calling glm_load_model. The first
// failing check returns its error, so the ok line appears only when all three pass.
Result<void> glm_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  const GlmHparams hp = TRY(glm_read_hparams(file));
  TRY(glm_check_tensors(hp, file));
  TRY(glm_check_runnable(hp));
  TRY(write_stdout(fmt::format("check: glm5-next ok: {} layers ({} KDA, {} DSA) + {} NextN, {} experts ({} used), {} tensors, tensor "
             "table valid\n",
             hp.block_count, glm_count_kda_layers(hp), glm_count_dsa_layers(hp), hp.nextn_predict_layers,
             hp.expert_count, hp.expert_used_count, file.tensors.size())));
  return {};
}

}  // namespace torvex
