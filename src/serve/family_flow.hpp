// The chat answers of a family engine: one flow for every family, from the
// parsed request to the answer on the socket, with the family's own pieces
// (prompt, tool-call reader, stop ids, limits) handed in.
//
// The flow shares the main engine's request parsing (the router parses before
// it calls), stop strings and tool-call hold-back (`StreamFilter`), decode
// constraints, event-stream head and keep-alives; only the family chunk
// format is its own (no "id", no "created").
//
//   FamilyChat chat{.family = "hy_v4_flash", .served_name = name, .context_limit = ctx,
//                   .stop_ids = tokenizer->stop_ids(), .render = render_hy4, .tool_tag = "<tool_calls:opensource>",
//                   .parse_tools = hy4_parse_tool_calls};
//   ChatCompletionHandler handler = make_family_chat_handler(engine, tokenizer, std::move(chat));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/tool_calls.hpp"
#include "chat_api/chat_request.hpp"
#include "engine/families.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "ops/sampler.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// A prompt as the flow feeds it: its ids and, for a prompt with images, one
// entry per id: the embedding row that takes the id's place at an image
// position, empty elsewhere. `rows` is empty for a prompt of text only.
struct FamilyPrompt {
  std::vector<std::uint32_t> ids;
  std::vector<std::vector<float>> rows;
  // One identity per image of the prompt, in prompt order (for an engine
  // that reuses prompts with images by their identity).
  std::vector<std::array<std::uint8_t, 8>> image_keys;
};

// A prompt fed by an engine's own prefix reuse: how many leading ids it kept
// from before, and the logits of the last prompt position.
struct FamilyPrefill {
  std::size_t reused = 0;
  std::vector<float> logits;
};

// A step that drafted the token after the one fed and verified it in the
// same pass: the logits to continue from and, when the draft was kept, the
// drafted token (already fed).
struct FamilyDraftStep {
  std::vector<float> logits;
  std::optional<std::uint32_t> accepted;
};

// A step that drafted several tokens after the one fed and verified them in
// the same pass: the logits after the last kept draft and the kept drafts in
// order (already fed; none when the first draft was rejected).
struct FamilyDraftRun {
  std::vector<float> logits;
  std::vector<std::uint32_t> accepted;
};

// What a family engine gives the flow: its sequence state and the ids it
// holds. Calls come from one thread, one request at a time.
class FamilyEngine {
 public:
  virtual ~FamilyEngine() = default;
  // The ids the sequence state holds, in order (prefill and step append).
  virtual std::span<const std::uint32_t> token_history() const = 0;
  // Empties the sequence state and the history.
  virtual void reset() = 0;
  // Feeds ids after the history; the logits after the last one. `rows` is
  // empty, or one entry per id as in FamilyPrompt (the history keeps the ids).
  virtual Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                             std::span<const std::vector<float>> rows) = 0;
  // Feeds one token; the logits after it.
  virtual Result<std::vector<float>> step(std::uint32_t token) = 0;
  // Feeds one token and gives the first largest of the logits after it
  // (where it is found, on a device say, only the token comes back). Asked
  // for plain greedy picks without constraints. None: the flow takes `step`
  // and picks from its logits.
  virtual std::optional<Result<std::uint32_t>> step_argmax(std::uint32_t /*token*/) { return std::nullopt; }
  // Keeps the first `n` ids of the history (n below its length) and the
  // state they computed; false when the state cannot be cut (then the flow
  // resets it).
  virtual bool keep_first(std::size_t /*n*/) { return false; }
  // Feeds `token` and may draft and verify the token after it in the same
  // step (asked only without constraints and with room for two more tokens;
  // a draft that is a stop id is not verified). None: this engine does not
  // draft now, and the flow takes a plain step.
  virtual std::optional<Result<FamilyDraftStep>> draft_step(std::uint32_t /*token*/,
                                                           std::span<const std::uint32_t> /*stop_ids*/) {
    return std::nullopt;
  }
  // The same with up to `room` - 1 drafts (room: the ids the answer may still
  // take, this one included, at least 2). The flow calls this one; an engine
  // that drafts one token at a time gives draft_step only.
  virtual std::optional<Result<FamilyDraftRun>> draft_run(std::uint32_t token, std::span<const std::uint32_t> stop_ids,
                                                         std::uint64_t /*room*/) {
    std::optional<Result<FamilyDraftStep>> step = draft_step(token, stop_ids);
    if (!step) return std::nullopt;
    if (!*step) return std::unexpected(std::move(*step).error());
    FamilyDraftRun run{std::move((*step)->logits), {}};
    if ((*step)->accepted) run.accepted.push_back(*(*step)->accepted);
    return run;
  }

  // An engine with a prefix reuse of its own (a saved prompt beside the live
  // state, images told apart by identity) says so, and the flow hands it the
  // whole prompt instead of cutting the history itself: it keeps what it can,
  // feeds the rest and gives the reused count and the last logits. A reset
  // drops whatever it saved.
  virtual bool own_prefix_reuse() const { return false; }
  virtual Result<FamilyPrefill> prefill_prompt(const FamilyPrompt& /*prompt*/) {
    return fail("this engine has no prefix reuse of its own");
  }
  // A speculative step: feeds `token`, drafts up to `max_drafts` tokens after
  // it and verifies them, and returns the kept drafts (fed) followed by one
  // more token (not fed), picked by `sampler` or, without one, the first
  // maximum. Asked only without constraints and stop strings. None: this
  // engine has no such step, and the flow goes on with draft_run or a plain
  // step.
  virtual std::optional<Result<std::vector<std::uint32_t>>> speculative_step(
      std::uint32_t /*token*/, std::span<const std::uint32_t> /*stop_ids*/, std::uint64_t /*max_drafts*/,
      Sampler* /*sampler*/) {
    return std::nullopt;
  }

  // The key whose conversation the history holds (`KeyIdentity::key_id`):
  // a request of another key never reuses it.
  std::uint64_t history_owner = 0;
};

// A family model loaded for the teacher-forcing commands (score,
// perplexity): the sequence state they feed and the model's logit count.
struct FamilyForcing {
  std::unique_ptr<FamilyEngine> engine;
  std::uint64_t vocab = 0;
};

// What the tokens after a message marker are: the answer's text, its
// reasoning, the JSON text of one tool call, or a header that is dropped.
enum class FamilyReplyMode : std::uint8_t { Text, Thinking, Tool, Header };

// A family's part of the flow.
struct FamilyChat {
  std::string family;       // the architecture, as messages name it
  std::string served_name;  // "model" of every answer
  std::uint64_t context_limit = 0;
  std::vector<std::uint32_t> stop_ids;    // end an answer; never counted or fed back
  bool stop_ids_in_constraints = false;   // also added to the request's constraints
  // The request's constraints are built after the prompt's length check (a
  // prompt too long is refused as such whatever its logit_bias or grammar).
  bool constraints_after_length = false;
  // The prompt text of a request.
  std::function<std::string(const ChatRequest&)> render;
  // The prompt of the request from its text, images included; its errors
  // end the call as they are. None: the tokenizer's encoding of the text
  // ("cannot encode prompt" when that fails or is empty).
  std::function<Result<FamilyPrompt>(const ModelTokenizer&, const ChatRequest&, std::string_view)> tokenize;
  // A prompt of text goes to the engine in pieces of this many ids, the
  // client asked after between them (a prompt with images goes whole).
  std::uint64_t prefill_chunk = 1024;
  // Whether `tokenize` reads a request's images; a family without vision
  // refuses a request with an image rather than answer without it.
  bool takes_images = false;
  std::string tool_tag;  // where held-back tool-call text begins; empty: no detection
  // The family's tool-call reader; none: requests with tools are refused.
  std::function<std::optional<ParsedReply>(std::string_view)> parse_tools;
  // A reader that types the arguments by the request's tools; used in place
  // of parse_tools when set.
  std::function<std::optional<ParsedReply>(std::string_view, std::span<const OrderedJson>)> parse_typed_tools;
  std::uint64_t prompt_margin = 1;  // the largest prompt is context_limit - prompt_margin
  std::uint64_t limit_margin = 0;   // the limit a refusal names is context_limit - limit_margin
  bool keep_alive_while_decoding = true;
  // Whether every end of decoding that the piece callback asks for (a stop
  // string, a client gone, a failed write) finishes with "stop"; otherwise
  // only a stop string does and the rest finish with "length".
  bool stop_on_any_piece_end = false;
  // The streamed end writes the last chunk and "data: [DONE]" apart, with a
  // chunk of the usage alone between them when the request asks for usage
  // (`include_usage`); otherwise both go in one write.
  bool usage_chunk = false;
  // The whole answer's "content" is a string even beside tool calls (empty
  // when nothing was written); otherwise it is null there when empty.
  bool content_always_string = false;
  // After decoding, the text of the whole answer past what was handed on
  // (a last character still incomplete, decoded as U+FFFD) is pushed
  // through the stream filter too, so the answer ends with it.
  bool flush_incomplete_tail = false;
  std::chrono::milliseconds keep_alive{15'000};
  // With message markers: a stream sends keep-alives while a tool call's
  // text is collected (nothing else is written then).
  bool keep_alive_while_tool_text = false;
  // A thinking budget (tokens of thinking messages; 0: none), a request's
  // `thinking_budget` replacing it: once a thinking message holds that many,
  // `forced_close` (encoded; empty: no budget) is fed after the current
  // token, unseen and uncounted, and the reply goes on as text.
  std::uint64_t thinking_budget = 0;
  std::string forced_close;
  // Whether a request's reply opens with reasoning: its text up to the first
  // "</think>" goes out as "reasoning_content" (streamed as its own chunks,
  // added to the whole answer's message when not empty), and the content
  // after it loses its leading white space. None: no split.
  std::function<bool(const ChatRequest&)> reasoning_split;
  // Message markers: the mode a generated token switches the reply to, none
  // for a token that is no marker. With markers, a marker is never shown and
  // the text after it is decoded on its own; thinking text goes out as
  // "reasoning_content", tool text (while the request's tools are active)
  // is collected, one call per tool message, and read with
  // json_object_tool_call, else it is content; header tokens are dropped.
  // Every marker and dropped token counts as a completion token.
  std::function<std::optional<FamilyReplyMode>(std::uint32_t)> marker;
  // The server's sampling options: a request's sampling values over them
  // (and its seed, 0 read as 1) pick each token when they are not plain
  // greedy; none: every token is the first maximum.
  std::shared_ptr<const Engine> sampling;
};

// One request: constraints, prompt, tokens, prefix reuse, prefill, decode and
// the answer on the socket. Errors before anything is written come back as
// the error; once the flow has written the stream head, a failed prefill or
// step ends the stream with an error event and the outcome's finish "error".
Result<ChatOutcome> answer_family_chat(FamilyEngine& engine, const ModelTokenizer& tokenizer,
                                       const FamilyChat& chat, const ChatRequest& request, const Socket& socket);

// The answerer the family's serve set-up returns.
ChatCompletionHandler make_family_chat_handler(std::shared_ptr<FamilyEngine> engine,
                                               std::shared_ptr<const ModelTokenizer> tokenizer, FamilyChat chat);
// The warm-up of a family's serve set-up: a fixed story text encoded, cut
// to 512 ids and to `limit`, handed to `run` (which reads it and resets
// the sequence), then "warm-up: {} tokens in {:.1f} s" on the log. Nothing
// when TORVEX_WARMUP is "0".
Result<void> family_warm_up(const ModelTokenizer& tokenizer, std::uint64_t limit,
                            const std::function<Result<void>(std::span<const std::uint32_t>)>& run);

// The service a family's serve set-up returns: that answerer over `engine`,
// the tokenizer and the context, with `keep` (the run's switch defaults the
// family set, or nothing) held for as long as the answerer lives.
FamilyService make_family_service(std::shared_ptr<FamilyEngine> engine, std::shared_ptr<const ModelTokenizer> tokenizer,
                                  FamilyChat chat, std::uint64_t context, std::shared_ptr<const void> keep = nullptr);

// One chunk of a family stream: model_chunk_json with the served name (no
// "id" or "created"), without "timings" and "usage".
JsonValue build_family_chunk(std::string_view served_name, JsonValue delta, std::optional<std::string_view> finish);
// The calls of an answer ("call_{i}"): with `streaming`, the delta
// {"tool_calls": [...]} whose entries carry "index"; otherwise the whole
// answer's message (content null when empty).
JsonValue family_tool_calls_json(std::span<const ParsedToolCall> calls, std::string_view content, bool streaming);

}  // namespace torvex
