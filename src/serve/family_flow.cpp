#include "serve/family_flow.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/stream.hpp"
#include "engine/reply.hpp"
#include "ops/sampler.hpp"
#include "grammar/constraints.hpp"
#include "serve/books.hpp"
#include "serve/chat_wire.hpp"
#include "serve/keep_alive.hpp"
#include "serve/respond.hpp"
#include "slot/slot_link.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return b > a ? std::chrono::duration<double>(b - a).count() : 0.0;
}

bool has_tool_messages(std::span<const ChatMessage> messages) {
  return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return m.role == "tool"; });
}

bool has_images(std::span<const ChatMessage> messages) {
  return std::any_of(messages.begin(), messages.end(), [](const ChatMessage& m) { return !m.images.empty(); });
}

// The streaming state of one answer.
struct Piece {
  const FamilyChat& chat;
  const ChatRequest& request;
  const Socket& socket;
  StreamFilter filter;
  Clock::time_point last_keep_alive;  // or the start of the decode loop
  bool gone = false;                  // the client left: the reply is cut

  Result<void> write(const JsonValue& chunk) { return write_sse_data(socket, chunk); }

  // Passes a new piece of text on; false when decoding should stop (a stop
  // string, a departed client, a failed write).
  bool push(std::string_view piece) {
    // Asked for whole answers too: one whose client left is not generated
    // to its end for nobody.
    if (client_left(socket)) {
      gone = true;
      return false;
    }
    const std::string part = stream_filter_push(filter, piece);
    if (request.stream && !part.empty()) {
      if (!write(build_family_chunk(chat.served_name, object_of({{"content", part}}), std::nullopt))) return false;
    } else if (request.stream && chat.keep_alive_while_decoding && Clock::now() - last_keep_alive >= chat.keep_alive) {
      if (!write_keep_alive(socket)) return false;
      last_keep_alive = Clock::now();
    }
    return !filter.stopped;
  }

  // The reasoning split: open while the reply is still in its reasoning.
  bool thinking = false;
  bool content_started = false;
  std::string reasoning = {};
  std::string held = {};  // the end of a reasoning piece that may begin "</think>"

  // A new piece of the reply through the reasoning split, then push.
  bool push_split(std::string_view piece) {
    static constexpr std::string_view kEnd = "</think>";
    std::string content;
    if (thinking) {
      std::string text = held + std::string(piece);
      held.clear();
      const std::size_t at = text.find(kEnd);
      std::string before = at == std::string::npos ? text : text.substr(0, at);
      if (at == std::string::npos) {
        // Keep back a tail that could be the start of the end marker.
        for (std::size_t k = std::min(before.size(), kEnd.size() - 1); k > 0; --k)
          if (kEnd.starts_with(std::string_view(before).substr(before.size() - k))) {
            held = before.substr(before.size() - k);
            before.resize(before.size() - k);
            break;
          }
      }
      if (!before.empty()) {
        if (client_left(socket)) {
          gone = true;
          return false;
        }
        reasoning += before;
        if (request.stream &&
            !write(build_family_chunk(chat.served_name, object_of({{"reasoning_content", before}}), std::nullopt)))
          return false;
      }
      if (at == std::string::npos) return true;
      thinking = false;
      content = text.substr(at + kEnd.size());
    } else {
      content = std::string(piece);
    }
    if (!content_started) {
      content = std::string(trim_unicode_space_start(content));
      if (content.empty()) return true;
      content_started = true;
    }
    return push(content);
  }
};

// A stream the flow opened ends with an error event when the engine fails.
Result<ChatOutcome> end_stream_with_error(FamilyEngine& engine, const Socket& socket, const Error& error,
                                          ChatOutcome outcome) {
  engine.reset();
  log_line(fmt::format("request: {:#}", error));
  (void)write_sse_data(socket, error_json(error.full(), "server_error"));
  outcome.finish = "error";
  return outcome;
}

// One answer: what it runs on, what it was asked, and its books so far.
struct Answer {
  FamilyEngine& engine;
  const ModelTokenizer& tokenizer;
  const FamilyChat& chat;
  const ChatRequest& request;
  const Socket& socket;
  // How a client that left is booked: a family whose answers end with
  // "stop" on any end of the piece callback books it so too.
  std::string_view cut = chat.stop_on_any_piece_end ? "stop" : "cut";
  std::optional<DecodeConstraints> constraints{};
  ChatOutcome outcome{};
  Clock::time_point start{};
};

// A failed engine call ends the answer: with an error event once the stream
// is open, else as the error.
Result<ChatOutcome> engine_failed(Answer& a, const Error& error) {
  if (a.request.stream) return end_stream_with_error(a.engine, a.socket, error, a.outcome);
  a.engine.reset();
  return std::unexpected(error);
}

// The request's constraints, with the family's stop ids when it adds them.
Result<void> build_constraints(Answer& a) {
  a.constraints = TRY(build_decode_constraints(a.request.logit_bias, a.request.grammar, a.tokenizer));
  if (a.constraints && a.chat.stop_ids_in_constraints)
    a.constraints->stop_ids.insert(a.constraints->stop_ids.end(), a.chat.stop_ids.begin(), a.chat.stop_ids.end());
  return {};
}

// The constraints (or, for a family that says so, after the prompt's length
// check), then the family's refusals of tools and images.
Result<void> check_request(Answer& a) {
  const FamilyChat& chat = a.chat;
  if (!chat.constraints_after_length) TRY(build_constraints(a));
  if (!chat.parse_tools && !chat.parse_typed_tools && !chat.marker &&
      (!a.request.tools.empty() || has_tool_messages(a.request.messages)))
    return fail("tools are not supported for {}", chat.family);
  if (!chat.takes_images && has_images(a.request.messages))
    return fail("image input is not supported for {}: the model has no vision projector", chat.family);
  return {};
}

// The prompt of the request: its text, its ids (and image rows), the length
// refusal, then the constraints of a family that builds them late.
Result<FamilyPrompt> request_prompt(Answer& a) {
  const FamilyChat& chat = a.chat;
  const std::string prompt = chat.render(a.request);
  FamilyPrompt input;
  if (chat.tokenize) {
    input = TRY(chat.tokenize(a.tokenizer, a.request, prompt));
  } else {
    auto encoded = a.tokenizer.encode(prompt);
    if (encoded) input.ids = std::move(*encoded);
  }
  if (input.ids.empty()) return fail("cannot encode prompt");
  if (!input.rows.empty() && input.rows.size() != input.ids.size())
    return fail("the {} prompt has {} image row entries for {} ids", chat.family, input.rows.size(), input.ids.size());
  const std::size_t n = input.ids.size();
  const std::uint64_t largest = chat.context_limit > chat.prompt_margin ? chat.context_limit - chat.prompt_margin : 0;
  if (n > largest)
    return fail("{}", prompt_too_long_message(n, chat.context_limit > chat.limit_margin
                                                     ? chat.context_limit - chat.limit_margin
                                                     : 0));
  if (chat.constraints_after_length) TRY(build_constraints(a));
  return input;
}

// Prefix reuse: the history of the same key as far as the prompt repeats
// it (the prompt's last id is always fed, for its logits). A history the
// prompt extends is kept whole; one that differs further on is cut where
// the two part, when the engine can cut its state. An engine with its own
// reuse keeps nothing of another key's conversation, its saved prompt
// included.
void reuse_history(Answer& a, std::span<const std::uint32_t> ids) {
  FamilyEngine& engine = a.engine;
  if (engine.own_prefix_reuse()) {
    if (engine.history_owner != a.request.owner) engine.reset();
  } else {
    const std::span<const std::uint32_t> history = engine.token_history();
    std::size_t same = 0;
    if (engine.history_owner == a.request.owner) {
      const std::size_t most = std::min(history.size(), ids.size() - 1);
      same = static_cast<std::size_t>(
          std::mismatch(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(most), ids.begin()).first -
          history.begin());
    }
    if (same > 0 && (same == history.size() || engine.keep_first(same)))
      a.outcome.cached_tokens = same;
    else
      engine.reset();
  }
  engine.history_owner = a.request.owner;
}

// What the prefill gave: the logits of the prompt's last position, or a
// client that left between two pieces of the prompt.
struct Prefilled {
  std::vector<float> logits;
  bool left = false;
};

// The prompt past what was reused goes to the engine (its own reuse takes it
// whole), keep-alives going out on a stream meanwhile. A prompt of text goes
// in pieces with the client asked after between them; one with images goes
// whole, an image's positions together.
Result<Prefilled> prefill_prompt(Answer& a, const FamilyPrompt& input) {
  FamilyEngine& engine = a.engine;
  ChatOutcome& outcome = a.outcome;
  bool left = false;
  std::vector<float> logits = TRY(with_keep_alive(
      a.socket, a.request.stream,
      [&]() -> Result<std::vector<float>> {
        if (engine.own_prefix_reuse()) {
          FamilyPrefill done = TRY(engine.prefill_prompt(input));
          outcome.cached_tokens = done.reused;
          return std::move(done.logits);
        }
        const std::span<const std::uint32_t> rest = std::span(input.ids).subspan(outcome.cached_tokens);
        if (!input.rows.empty()) return engine.prefill(rest, std::span(input.rows).subspan(outcome.cached_tokens));
        const std::size_t chunk = std::max<std::size_t>(a.chat.prefill_chunk, 1);
        std::vector<float> last;
        for (std::size_t at = 0; at < rest.size(); at += chunk) {
          if (at > 0 && client_left(a.socket)) {
            left = true;
            outcome.prompt_tokens = outcome.cached_tokens + at;
            break;
          }
          last = TRY(engine.prefill(rest.subspan(at, std::min(chunk, rest.size() - at)), {}));
        }
        return last;
      },
      a.chat.keep_alive));
  return Prefilled{std::move(logits), left};
}

// The decode of one answer: how it picks, where its text goes, and what it
// has given so far.
struct Decoding {
  Piece piece;
  std::uint64_t budget = 0;  // tokens the answer may take
  bool tools_on = false;     // the request's tools are read from the reply
  bool split = false;        // the reply opens with reasoning
  std::string finish = "length";
  std::vector<std::uint32_t> answer{};
  std::size_t handed = 0;  // bytes of the text (or the segment's) handed on
  // Tokens a speculative step handed out, in order, and whether each was
  // fed already (the drafts it kept) or not (the one after them).
  std::deque<std::pair<std::uint32_t, bool>> queued{};
  FamilyReplyMode mode = FamilyReplyMode::Text;  // with message markers
  std::vector<std::uint32_t> segment{};          // the ids since the last marker
  std::vector<std::string> tool_texts{};         // one per tool message
  // Sampled picks when the family asks for them and the request's settings
  // are not plain greedy; the constraints then ride on the sampler.
  std::optional<Sampler> sampler{};
  bool speculate = false;  // no constraints and no stop strings
  // The thinking budget, the ids that close a thinking message by force,
  // and the tokens of thinking messages so far.
  std::uint64_t think_budget = 0;
  std::vector<std::uint32_t> forced{};
  std::uint64_t thought = 0;
};

// The decode's set-up after the prefill: the budget the context and the
// request leave, the stream filter with its tool-call hold-back, the
// reasoning split, the sampler and the thinking budget.
Decoding start_decoding(Answer& a, std::size_t prompt_ids) {
  const FamilyChat& chat = a.chat;
  const ChatRequest& request = a.request;
  const bool tools_on =
      !request.tools.empty() && request.use_tools && (chat.parse_tools || chat.parse_typed_tools || chat.marker);
  Decoding d{.piece = Piece{chat, request, a.socket,
                            StreamFilter(request.stop, chat.tool_tag, !tools_on || chat.tool_tag.empty()),
                            Clock::now()}};
  d.budget = chat.context_limit > prompt_ids ? chat.context_limit - prompt_ids : 0;
  if (request.max_tokens) d.budget = std::min(d.budget, *request.max_tokens);
  d.tools_on = tools_on;
  d.split = chat.reasoning_split && chat.reasoning_split(request);
  d.piece.thinking = d.split;
  d.piece.content_started = !d.split;
  d.speculate = !a.constraints.has_value() && request.stop.empty();
  if (chat.sampling) {
    const std::optional<std::uint64_t> seed =
        request.seed ? std::optional<std::uint64_t>(*request.seed == 0 ? 1 : *request.seed) : std::nullopt;
    Sampler s = request_sampler(*chat.sampling, request, seed);
    const bool greedy = s.temp <= 0.0f && s.repeat_penalty == 1.0f && s.presence_penalty == 0.0f &&
                        s.frequency_penalty == 0.0f && s.dry_multiplier <= 0.0f;
    if (!greedy) {
      s.constraints = std::move(a.constraints);
      a.constraints.reset();
      d.sampler = std::move(s);
    }
  }
  d.think_budget = request.thinking_budget.value_or(chat.thinking_budget);
  if (d.think_budget != 0 && chat.marker && !chat.forced_close.empty())
    if (auto encoded = a.tokenizer.encode(chat.forced_close)) d.forced = std::move(*encoded);
  return d;
}

// The next token: the next one a speculative step handed out, else a pick
// from the logits (the sampler's, or the first maximum under the
// constraints).
std::uint32_t next_token(Answer& a, Decoding& d, std::vector<float>& logits) {
  if (!d.queued.empty()) {
    const std::uint32_t token = d.queued.front().first;
    d.queued.pop_front();
    return token;
  }
  return d.sampler ? sample_or_argmax(false, *d.sampler, logits)
                   : pick_token(a.constraints ? &*a.constraints : nullptr, logits);
}

// A token's text under message markers: a marker switches the mode (and
// opens a tool message); thinking text goes out as reasoning, tool text is
// collected (keep-alives meanwhile when the family asks), header tokens are
// dropped, the rest is content. False when decoding should stop.
bool hand_on_marked(Answer& a, Decoding& d, std::uint32_t token) {
  const FamilyChat& chat = a.chat;
  Piece& piece = d.piece;
  if (const std::optional<FamilyReplyMode> m = chat.marker(token)) {
    d.mode = *m;
    d.segment.clear();
    d.handed = 0;
    if (d.mode == FamilyReplyMode::Tool && d.tools_on) d.tool_texts.emplace_back();
    return true;
  }
  if (d.mode == FamilyReplyMode::Header) return true;
  d.segment.push_back(token);
  if (d.mode == FamilyReplyMode::Thinking) ++d.thought;
  const std::string text = a.tokenizer.decode(d.segment);
  const auto fresh = utf8_fresh_text(text, d.handed);
  if (!fresh) return true;
  d.handed = text.size();
  if (d.mode == FamilyReplyMode::Thinking) {
    if (client_left(a.socket)) {
      piece.gone = true;
      return false;
    }
    piece.reasoning += *fresh;
    if (!a.request.stream) return true;
    return piece.write(build_family_chunk(chat.served_name, object_of({{"reasoning_content", *fresh}}), std::nullopt))
        .has_value();
  }
  if (d.mode == FamilyReplyMode::Tool && d.tools_on) {
    d.tool_texts.back() += *fresh;
    if (a.request.stream && chat.keep_alive_while_tool_text && Clock::now() - piece.last_keep_alive >= chat.keep_alive) {
      const bool written = write_keep_alive(a.socket).has_value();
      piece.last_keep_alive = Clock::now();
      return written;
    }
    return true;
  }
  return piece.push(*fresh);
}

// The text a new token completes, whole characters only, handed on: through
// the message markers, or through the reasoning split, or as it is. False
// when decoding should stop.
bool hand_on(Answer& a, Decoding& d, std::uint32_t token) {
  if (a.chat.marker) return hand_on_marked(a, d, token);
  const std::string text = a.tokenizer.decode(d.answer);
  const auto fresh = utf8_fresh_text(text, d.handed);
  if (!fresh) return true;
  d.handed = text.size();
  return d.split ? d.piece.push_split(*fresh) : d.piece.push(*fresh);
}

// Feeds the token `j` of the answer (drafted: a verifying step fed it
// already) and leaves the logits to pick from next, or queues the tokens the
// engine picked itself. In order: a spent thinking budget's forced close,
// the engine's speculative step, its draft run, its own arg-max step, a
// plain step. False when nothing more can follow.
Result<bool> feed_token(Answer& a, Decoding& d, std::uint32_t token, bool drafted, std::uint64_t j,
                        std::vector<float>& logits) {
  FamilyEngine& engine = a.engine;
  const FamilyChat& chat = a.chat;
  const std::uint64_t budget = d.budget;
  const bool closing = !d.forced.empty() && d.mode == FamilyReplyMode::Thinking;
  // A spent thinking budget: the token and the closing ids go in unseen and
  // the reply goes on as text. A token a speculative step already fed
  // cannot be fed again: the close waits for the first one it did not feed.
  if (closing && d.thought >= d.think_budget && j + 1 < budget && !drafted &&
      engine.token_history().size() + d.forced.size() + 1 < chat.context_limit) {
    std::vector<std::uint32_t> fed{token};
    fed.insert(fed.end(), d.forced.begin(), d.forced.end());
    logits = TRY(engine.prefill(fed, {}));
    d.queued.clear();
    d.mode = FamilyReplyMode::Text;
    d.segment.clear();
    d.handed = 0;
    return true;
  }
  if (drafted) return true;
  const std::uint64_t room = budget - j - 1;  // tokens the answer may still take after this one
  if (d.speculate && room >= 2) {
    std::uint64_t drafts = std::min<std::uint64_t>(room - 1, 15);
    // In a thinking message the step's last token (the one it does not
    // feed) is the one that reaches the budget, so the close comes on time.
    if (closing && d.thought < d.think_budget) drafts = std::min(drafts, d.think_budget - d.thought - 1);
    if (std::optional<Result<std::vector<std::uint32_t>>> step =
            engine.speculative_step(token, chat.stop_ids, drafts, d.sampler ? &*d.sampler : nullptr)) {
      const std::vector<std::uint32_t> got = TRY(std::move(*step));
      for (std::size_t i = 0; i < got.size(); ++i) d.queued.emplace_back(got[i], i + 1 < got.size());
      // A step that handed out nothing leaves the token fed: nothing more
      // can follow it.
      return !got.empty();
    }
  }
  const bool plain = !a.constraints && !d.sampler;
  if (plain && j + 2 < budget) {
    if (std::optional<Result<FamilyDraftRun>> step = engine.draft_run(token, chat.stop_ids, room)) {
      FamilyDraftRun run = TRY(std::move(*step));
      logits = std::move(run.logits);
      for (std::uint32_t t : run.accepted) d.queued.emplace_back(t, true);
      return true;
    }
  }
  if (plain && j + 1 < budget) {
    if (std::optional<Result<std::uint32_t>> picked = engine.step_argmax(token)) {
      d.queued.emplace_back(TRY(std::move(*picked)), false);
      return true;
    }
  }
  if (j + 1 < budget) logits = TRY(engine.step(token));
  return true;
}

// The decode loop from the prefill's logits: at most the budget's tokens,
// ending at a stop id (never counted or fed), at a piece the callback stops
// or where nothing more can follow. A failed engine call is the error.
Result<void> decode_answer(Answer& a, Decoding& d, std::vector<float> logits) {
  for (std::uint64_t j = 0; j < d.budget; ++j) {
    const bool drafted = !d.queued.empty() && d.queued.front().second;
    const std::uint32_t token = next_token(a, d, logits);
    if (is_stop_id(a.chat.stop_ids, token)) {
      d.finish = "stop";
      return {};
    }
    d.answer.push_back(token);
    add_decode_progress(1);
    if (!hand_on(a, d, token)) {
      d.finish = d.piece.filter.stopped || a.chat.stop_on_any_piece_end ? "stop" : "length";
      return {};
    }
    if (!TRY(feed_token(a, d, token, drafted, j, logits))) return {};
  }
  return {};
}

// After decoding: reasoning that ended on what could have begun "</think>"
// is reasoning, and a family that asks for it gets the answer's text past
// what was handed on (a last character still incomplete) through the
// stream filter.
void finish_text(Answer& a, Decoding& d) {
  Piece& piece = d.piece;
  if (piece.thinking && !piece.held.empty() && !piece.gone) {
    piece.reasoning += piece.held;
    if (a.request.stream)
      (void)piece.write(build_family_chunk(a.chat.served_name, object_of({{"reasoning_content", piece.held}}),
                                           std::nullopt));
    piece.held.clear();
  }
  if (a.chat.flush_incomplete_tail && !piece.filter.stopped && !piece.gone) {
    const std::string text = a.tokenizer.decode(d.answer);
    if (text.size() > d.handed) {
      const std::string part = stream_filter_push(piece.filter, std::string_view(text).substr(d.handed));
      if (a.request.stream && !part.empty())
        (void)piece.write(build_family_chunk(a.chat.served_name, object_of({{"content", part}}), std::nullopt));
    }
  }
}

// The answer's tool calls when the request's tools are on: one per tool
// message under markers, else the family's reader over the text.
std::optional<ParsedReply> read_tool_calls(const Answer& a, const Decoding& d) {
  if (!d.tools_on) return std::nullopt;
  const std::string& text = d.piece.filter.text;
  if (a.chat.marker) {
    ParsedReply calls;
    for (const std::string& t : d.tool_texts)
      if (std::optional<ParsedToolCall> call = json_object_tool_call(t)) calls.calls.push_back(std::move(*call));
    calls.content = text;
    return calls;
  }
  return a.chat.parse_typed_tools ? a.chat.parse_typed_tools(text, a.request.tools) : a.chat.parse_tools(text);
}

// The end of the answer on the socket: on a stream, the calls or the text
// the filter still held, the last chunk with its timings and usage, and
// "data: [DONE]" (the family's usage chunk between them when it has one);
// else the whole answer.
void write_answer(Answer& a, Decoding& d, const std::optional<ParsedReply>& calls) {
  const FamilyChat& chat = a.chat;
  const ChatOutcome& outcome = a.outcome;
  Piece& piece = d.piece;
  const double total = seconds_between(a.start, Clock::now());
  const JsonValue timings =
      timings_json(outcome.prompt_tokens, outcome.cached_tokens, outcome.completion_tokens,
                   outcome.prefill_seconds * 1000.0, std::max(0.0, total - outcome.prefill_seconds) * 1000.0);
  const JsonValue usage = openai_usage_json(
      ReplyOutcome{outcome.prompt_tokens, outcome.cached_tokens, outcome.completion_tokens, d.finish == "stop"});
  const bool with_calls = calls && !calls->calls.empty();

  if (a.request.stream) {
    if (with_calls) {
      (void)piece.write(build_family_chunk(chat.served_name, family_tool_calls_json(calls->calls, {}, true),
                                           std::nullopt));
    } else if (const std::string_view pending = stream_filter_pending(piece.filter); !pending.empty()) {
      (void)piece.write(build_family_chunk(chat.served_name, object_of({{"content", JsonValue(pending)}}),
                                           std::nullopt));
    }
    JsonValue last = build_family_chunk(chat.served_name, JsonValue::object(), d.finish);
    last.set("timings", timings);
    last.set("usage", usage);
    if (!chat.usage_chunk) {
      (void)send_all(a.socket, fmt::format("data: {}\n\ndata: [DONE]\n\n", json_compact(last)));
      return;
    }
    (void)piece.write(last);
    if (a.request.include_usage)
      (void)piece.write(object_of({{"choices", JsonValue::array()},
                                   {"model", JsonValue(chat.served_name)},
                                   {"object", "chat.completion.chunk"},
                                   {"usage", usage}}));
    (void)send_all(a.socket, "data: [DONE]\n\n");
    return;
  }
  JsonValue message = with_calls ? family_tool_calls_json(calls->calls, calls->content, false)
                                 : object_of({{"content", JsonValue(piece.filter.text)}, {"role", "assistant"}});
  if (with_calls && chat.content_always_string) message.set("content", JsonValue(calls->content));
  if (!piece.reasoning.empty()) message.set("reasoning_content", JsonValue(piece.reasoning));
  JsonValue choice = object_of({{"finish_reason", JsonValue(d.finish)}, {"index", 0}, {"message", std::move(message)}});
  JsonValue choices = JsonValue::array();
  choices.push_back(std::move(choice));
  const JsonValue body = object_of({{"choices", std::move(choices)},
                                    {"model", JsonValue(chat.served_name)},
                                    {"object", "chat.completion"},
                                    {"timings", timings},
                                    {"usage", usage}});
  (void)write_response(a.socket, "200 OK", "application/json", json_compact(body));
}

}  // namespace

JsonValue build_family_chunk(std::string_view served_name, JsonValue delta, std::optional<std::string_view> finish) {
  return model_chunk_json(served_name, std::move(delta), finish);
}

JsonValue family_tool_calls_json(std::span<const ParsedToolCall> calls, std::string_view content, bool streaming) {
  JsonValue list = JsonValue::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    JsonValue entry = object_of({{"function", object_of({{"arguments", JsonValue(calls[i].arguments)},
                                                         {"name", JsonValue(calls[i].name)}})},
                                 {"id", JsonValue(fmt::format("call_{}", i))},
                                 {"type", "function"}});
    if (streaming) entry.set("index", JsonValue(static_cast<std::uint64_t>(i)));
    list.push_back(std::move(entry));
  }
  if (streaming) return object_of({{"tool_calls", std::move(list)}});
  return object_of({{"content", content.empty() ? JsonValue() : JsonValue(content)},
                    {"role", "assistant"},
                    {"tool_calls", std::move(list)}});
}

Result<ChatOutcome> answer_family_chat(FamilyEngine& engine, const ModelTokenizer& tokenizer,
                                       const FamilyChat& chat, const ChatRequest& request, const Socket& socket) {
  Answer a{engine, tokenizer, chat, request, socket};
  TRY(check_request(a));
  const FamilyPrompt input = TRY(request_prompt(a));
  a.start = Clock::now();
  a.outcome.prompt_tokens = input.ids.size();
  reuse_history(a, input.ids);

  // A client that left while its request waited, or while its prompt is
  // read, gets no more of it read and nothing written: the request is booked
  // as cut with the prompt tokens the engine took.
  if (client_left(socket)) {
    a.outcome.prompt_tokens = a.outcome.cached_tokens;
    a.outcome.finish = a.cut;
    return a.outcome;
  }
  if (request.stream && !request.head_sent) (void)send_all(socket, sse_stream_head(socket));
  Result<Prefilled> prefilled = prefill_prompt(a, input);
  if (!prefilled) return engine_failed(a, prefilled.error());
  if (prefilled->left) {
    a.outcome.finish = a.cut;
    return a.outcome;
  }
  a.outcome.prefill_seconds = seconds_between(a.start, Clock::now());

  Decoding d = start_decoding(a, input.ids.size());
  Result<void> decoded = decode_answer(a, d, std::move(prefilled->logits));
  a.outcome.completion_tokens = d.answer.size();
  if (!decoded) return engine_failed(a, decoded.error());
  finish_text(a, d);

  // Tool calls and the finish (a client that left is booked as cut, and
  // nobody is left to read the end of the answer).
  const std::optional<ParsedReply> calls = read_tool_calls(a, d);
  if (calls && !calls->calls.empty())
    d.finish = "tool_calls";
  else if (d.piece.filter.stopped)
    d.finish = "stop";
  a.outcome.finish = d.piece.gone ? std::string(a.cut) : d.finish;
  if (d.piece.gone) return a.outcome;
  write_answer(a, d, calls);
  return a.outcome;
}

ChatCompletionHandler make_family_chat_handler(std::shared_ptr<FamilyEngine> engine,
                                               std::shared_ptr<const ModelTokenizer> tokenizer, FamilyChat chat) {
  auto shared = std::make_shared<const FamilyChat>(std::move(chat));
  return [engine = std::move(engine), tokenizer = std::move(tokenizer), shared](const ChatRequest& request,
                                                                                 const Socket& socket) {
    return answer_family_chat(*engine, *tokenizer, *shared, request, socket);
  };
}

FamilyService make_family_service(FamilyModel model) {
  ChatCompletionHandler inner = make_family_chat_handler(std::move(model.engine), model.tokenizer, std::move(model.chat));
  if (model.switches)
    inner = [inner = std::move(inner), keep = std::move(model.switches)](const ChatRequest& r, const Socket& s) {
      return inner(r, s);
    };
  return FamilyService{.answer = std::move(inner), .tokenizer = std::move(model.tokenizer), .context = model.context};
}

}  // namespace torvex
