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
  // Constraints (or, for a family that says so, after the prompt's length
  // check), then the family's refusal of tools.
  std::optional<DecodeConstraints> constraints;
  auto build_constraints = [&]() -> Result<void> {
    constraints = TRY(build_decode_constraints(request.logit_bias, request.grammar, tokenizer));
    if (constraints && chat.stop_ids_in_constraints)
      constraints->stop_ids.insert(constraints->stop_ids.end(), chat.stop_ids.begin(), chat.stop_ids.end());
    return {};
  };
  if (!chat.constraints_after_length) TRY(build_constraints());
  if (!chat.parse_tools && !chat.parse_typed_tools && !chat.marker &&
      (!request.tools.empty() || has_tool_messages(request.messages)))
    return fail("tools are not supported for {}", chat.family);
  if (!chat.takes_images && has_images(request.messages))
    return fail("image input is not supported for {}: the model has no vision projector", chat.family);

  // Prompt and tokens.
  const std::string prompt = chat.render(request);
  FamilyPrompt input;
  if (chat.tokenize) {
    input = TRY(chat.tokenize(tokenizer, request, prompt));
  } else {
    auto encoded = tokenizer.encode(prompt);
    if (encoded) input.ids = std::move(*encoded);
  }
  if (input.ids.empty()) return fail("cannot encode prompt");
  if (!input.rows.empty() && input.rows.size() != input.ids.size())
    return fail("the {} prompt has {} image row entries for {} ids", chat.family, input.rows.size(), input.ids.size());
  const std::vector<std::uint32_t>& ids = input.ids;
  const std::uint64_t largest = chat.context_limit > chat.prompt_margin ? chat.context_limit - chat.prompt_margin : 0;
  if (ids.size() > largest)
    return fail("{}", prompt_too_long_message(ids.size(), chat.context_limit > chat.limit_margin
                                                               ? chat.context_limit - chat.limit_margin
                                                               : 0));
  if (chat.constraints_after_length) TRY(build_constraints());

  // Prefix reuse: the history of the same key as far as the prompt repeats
  // it (the prompt's last id is always fed, for its logits). A history the
  // prompt extends is kept whole; one that differs further on is cut where
  // the two part, when the engine can cut its state.
  const Clock::time_point start = Clock::now();
  ChatOutcome outcome;
  outcome.prompt_tokens = ids.size();
  std::size_t same = 0;
  if (engine.own_prefix_reuse()) {
    // Nothing of another key's conversation is kept, the saved prompt included.
    if (engine.history_owner != request.owner) engine.reset();
  } else {
    const std::span<const std::uint32_t> history = engine.token_history();
    if (engine.history_owner == request.owner) {
      const std::size_t most = std::min(history.size(), ids.size() - 1);
      same = static_cast<std::size_t>(
          std::mismatch(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(most), ids.begin()).first -
          history.begin());
    }
    if (same > 0 && (same == history.size() || engine.keep_first(same)))
      outcome.cached_tokens = same;
    else
      engine.reset();
  }
  engine.history_owner = request.owner;

  // A client that left while its request waited, or while its prompt is
  // read, gets no more of it read and nothing written: the request is booked
  // as cut with the prompt tokens the engine took.
  const std::string_view cut = chat.stop_on_any_piece_end ? "stop" : "cut";
  if (client_left(socket)) {
    outcome.prompt_tokens = outcome.cached_tokens;
    outcome.finish = cut;
    return outcome;
  }
  const bool head_written = request.stream && !request.head_sent;
  if (head_written) (void)send_all(socket, sse_stream_head(socket));
  bool left = false;
  Result<std::vector<float>> prefilled = with_keep_alive(
      socket, request.stream,
      [&]() -> Result<std::vector<float>> {
        if (engine.own_prefix_reuse()) {
          FamilyPrefill done = TRY(engine.prefill_prompt(input));
          outcome.cached_tokens = done.reused;
          return std::move(done.logits);
        }
        const std::span<const std::uint32_t> rest = std::span(ids).subspan(outcome.cached_tokens);
        // A prompt with images goes in whole: an image's positions stay
        // together.
        if (!input.rows.empty()) return engine.prefill(rest, std::span(input.rows).subspan(outcome.cached_tokens));
        const std::size_t chunk = std::max<std::size_t>(chat.prefill_chunk, 1);
        std::vector<float> last;
        for (std::size_t at = 0; at < rest.size(); at += chunk) {
          if (at > 0 && client_left(socket)) {
            left = true;
            outcome.prompt_tokens = outcome.cached_tokens + at;
            break;
          }
          last = TRY(engine.prefill(rest.subspan(at, std::min(chunk, rest.size() - at)), {}));
        }
        return last;
      },
      chat.keep_alive);
  if (!prefilled) {
    if (request.stream) return end_stream_with_error(engine, socket, prefilled.error(), outcome);
    engine.reset();
    return std::unexpected(std::move(prefilled).error());
  }
  if (left) {
    outcome.finish = cut;
    return outcome;
  }
  std::vector<float> logits = std::move(*prefilled);
  outcome.prefill_seconds = seconds_between(start, Clock::now());

  std::uint64_t budget = chat.context_limit > ids.size() ? chat.context_limit - ids.size() : 0;
  if (request.max_tokens) budget = std::min(budget, *request.max_tokens);
  const bool tools_on =
      !request.tools.empty() && request.use_tools && (chat.parse_tools || chat.parse_typed_tools || chat.marker);
  Piece piece{chat, request, socket, StreamFilter(request.stop, chat.tool_tag, !tools_on || chat.tool_tag.empty()),
              Clock::now()};
  const bool split = chat.reasoning_split && chat.reasoning_split(request);
  piece.thinking = split;
  piece.content_started = !split;

  // Decode.
  std::string finish = "length";
  std::vector<std::uint32_t> answer;
  std::size_t handed = 0;
  // Tokens a speculative step handed out, in order, and whether each was
  // fed already (the drafts it kept) or not (the one after them).
  std::deque<std::pair<std::uint32_t, bool>> queued;
  FamilyReplyMode mode = FamilyReplyMode::Text;  // with message markers
  std::vector<std::uint32_t> segment;            // the ids since the last marker
  std::vector<std::string> tool_texts;           // one per tool message
  // Sampled picks when the family asks for them and the request's settings
  // are not plain greedy; the constraints then ride on the sampler.
  std::optional<Sampler> sampler;
  const bool constrained = constraints.has_value();
  if (chat.sampling) {
    const std::optional<std::uint64_t> seed =
        request.seed ? std::optional<std::uint64_t>(*request.seed == 0 ? 1 : *request.seed) : std::nullopt;
    Sampler s = request_sampler(*chat.sampling, request, seed);
    const bool greedy = s.temp <= 0.0f && s.repeat_penalty == 1.0f && s.presence_penalty == 0.0f &&
                        s.frequency_penalty == 0.0f && s.dry_multiplier <= 0.0f;
    if (!greedy) {
      s.constraints = std::move(constraints);
      constraints.reset();
      sampler = std::move(s);
    }
  }
  // The thinking budget and the ids that close a thinking message by force.
  const std::uint64_t think_budget = request.thinking_budget.value_or(chat.thinking_budget);
  std::vector<std::uint32_t> forced;
  if (think_budget != 0 && chat.marker && !chat.forced_close.empty())
    if (auto encoded = tokenizer.encode(chat.forced_close)) forced = std::move(*encoded);
  std::uint64_t thought = 0;  // tokens of thinking messages so far
  const bool speculate = !constrained && request.stop.empty();
  // A failed engine call ends the answer as an error.
  const auto engine_failed = [&](const Error& error) -> Result<ChatOutcome> {
    outcome.completion_tokens = answer.size();
    if (request.stream) return end_stream_with_error(engine, socket, error, outcome);
    engine.reset();
    return std::unexpected(error);
  };
  for (std::uint64_t j = 0; j < budget; ++j) {
    const bool drafted = !queued.empty() && queued.front().second;
    std::uint32_t token = 0;
    if (!queued.empty()) {
      token = queued.front().first;
      queued.pop_front();
    } else {
      token = sampler ? sample_or_argmax(false, *sampler, logits)
                      : pick_token(constraints ? &*constraints : nullptr, logits);
    }
    if (is_stop_id(chat.stop_ids, token)) {
      finish = "stop";
      break;
    }
    answer.push_back(token);
    add_decode_progress(1);
    if (chat.marker) {
      bool go = true;
      if (const std::optional<FamilyReplyMode> m = chat.marker(token)) {
        mode = *m;
        segment.clear();
        handed = 0;
        if (mode == FamilyReplyMode::Tool && tools_on) tool_texts.emplace_back();
      } else if (mode != FamilyReplyMode::Header) {
        segment.push_back(token);
        if (mode == FamilyReplyMode::Thinking) ++thought;
        const std::string text = tokenizer.decode(segment);
        if (const auto fresh = utf8_fresh_text(text, handed)) {
          handed = text.size();
          if (mode == FamilyReplyMode::Thinking) {
            if (client_left(socket)) {
              piece.gone = true;
              go = false;
            } else {
              piece.reasoning += *fresh;
              if (request.stream)
                go = piece
                         .write(build_family_chunk(chat.served_name, object_of({{"reasoning_content", *fresh}}),
                                                   std::nullopt))
                         .has_value();
            }
          } else if (mode == FamilyReplyMode::Tool && tools_on) {
            tool_texts.back() += *fresh;
            if (request.stream && chat.keep_alive_while_tool_text &&
                Clock::now() - piece.last_keep_alive >= chat.keep_alive) {
              go = write_keep_alive(socket).has_value();
              piece.last_keep_alive = Clock::now();
            }
          } else {
            go = piece.push(*fresh);
          }
        }
      }
      if (!go) {
        finish = piece.filter.stopped || chat.stop_on_any_piece_end ? "stop" : "length";
        break;
      }
    } else {
      const std::string text = tokenizer.decode(answer);
      if (const auto fresh = utf8_fresh_text(text, handed)) {
        handed = text.size();
        if (!(split ? piece.push_split(*fresh) : piece.push(*fresh))) {
          finish = piece.filter.stopped || chat.stop_on_any_piece_end ? "stop" : "length";
          break;
        }
      }
    }
    // A spent thinking budget: the token and the closing ids go in unseen
    // and the reply goes on as text. A token a speculative step already fed
    // cannot be fed again: the close waits for the first one it did not feed.
    if (!forced.empty() && mode == FamilyReplyMode::Thinking && thought >= think_budget && j + 1 < budget &&
        !drafted && engine.token_history().size() + forced.size() + 1 < chat.context_limit) {
      std::vector<std::uint32_t> fed{token};
      fed.insert(fed.end(), forced.begin(), forced.end());
      Result<std::vector<float>> next = engine.prefill(fed, {});
      if (!next) return engine_failed(next.error());
      logits = std::move(*next);
      queued.clear();
      mode = FamilyReplyMode::Text;
      segment.clear();
      handed = 0;
      continue;
    }
    if (drafted) continue;  // the verifying step fed it
    const std::uint64_t room = budget - j - 1;  // tokens the answer may still take after this one
    if (speculate && room >= 2) {
      std::uint64_t drafts = std::min<std::uint64_t>(room - 1, 15);
      // In a thinking message the step's last token (the one it does not
      // feed) is the one that reaches the budget, so the close comes on time.
      if (!forced.empty() && mode == FamilyReplyMode::Thinking && thought < think_budget)
        drafts = std::min(drafts, think_budget - thought - 1);
      if (std::optional<Result<std::vector<std::uint32_t>>> step =
              engine.speculative_step(token, chat.stop_ids, drafts, sampler ? &*sampler : nullptr)) {
        if (!*step) return engine_failed(step->error());
        const std::vector<std::uint32_t>& got = **step;
        for (std::size_t i = 0; i < got.size(); ++i) queued.emplace_back(got[i], i + 1 < got.size());
        if (!got.empty()) continue;
        // A step that handed out nothing leaves the token fed: nothing more
        // can follow it.
        break;
      }
    }
    if (!constraints && !sampler && j + 2 < budget) {
      if (std::optional<Result<FamilyDraftRun>> step = engine.draft_run(token, chat.stop_ids, budget - j - 1)) {
        if (!*step) return engine_failed(step->error());
        logits = std::move((*step)->logits);
        for (std::uint32_t t : (*step)->accepted) queued.emplace_back(t, true);
        continue;
      }
    }
    if (!constraints && !sampler && j + 1 < budget) {
      if (std::optional<Result<std::uint32_t>> picked = engine.step_argmax(token)) {
        if (!*picked) return engine_failed(picked->error());
        queued.emplace_back(**picked, false);
        continue;
      }
    }
    if (j + 1 < budget) {
      Result<std::vector<float>> next = engine.step(token);
      if (!next) return engine_failed(next.error());
      logits = std::move(*next);
    }
  }
  outcome.completion_tokens = answer.size();
  // Reasoning that ended on what could have begun "</think>" is reasoning.
  if (piece.thinking && !piece.held.empty() && !piece.gone) {
    piece.reasoning += piece.held;
    if (request.stream)
      (void)piece.write(build_family_chunk(chat.served_name, object_of({{"reasoning_content", piece.held}}),
                                           std::nullopt));
    piece.held.clear();
  }
  if (chat.flush_incomplete_tail && !piece.filter.stopped && !piece.gone) {
    const std::string text = tokenizer.decode(answer);
    if (text.size() > handed) {
      const std::string part = stream_filter_push(piece.filter, std::string_view(text).substr(handed));
      if (request.stream && !part.empty())
        (void)piece.write(build_family_chunk(chat.served_name, object_of({{"content", part}}), std::nullopt));
    }
  }

  // Tool calls and the finish (booked as "cut" when the client left, unless
  // the family says otherwise).
  std::optional<ParsedReply> calls;
  if (tools_on && chat.marker) {
    calls = ParsedReply{};
    for (const std::string& t : tool_texts)
      if (std::optional<ParsedToolCall> call = json_object_tool_call(t)) calls->calls.push_back(std::move(*call));
    calls->content = piece.filter.text;
  } else if (tools_on) {
    calls = chat.parse_typed_tools ? chat.parse_typed_tools(piece.filter.text, request.tools)
                                   : chat.parse_tools(piece.filter.text);
  }
  if (calls && !calls->calls.empty())
    finish = "tool_calls";
  else if (piece.filter.stopped)
    finish = "stop";
  // A family whose answers end with "stop" on any end of the piece callback
  // books a departed client so too.
  outcome.finish = piece.gone ? std::string(cut) : finish;
  // Nobody is left to read the end of the answer.
  if (piece.gone) return outcome;

  const double total = seconds_between(start, Clock::now());
  const JsonValue timings =
      timings_json(outcome.prompt_tokens, outcome.cached_tokens, outcome.completion_tokens,
                   outcome.prefill_seconds * 1000.0, std::max(0.0, total - outcome.prefill_seconds) * 1000.0);
  const JsonValue usage = openai_usage_json(
      ReplyOutcome{outcome.prompt_tokens, outcome.cached_tokens, outcome.completion_tokens, finish == "stop"});
  const bool with_calls = calls && !calls->calls.empty();

  if (request.stream) {
    if (with_calls) {
      (void)piece.write(build_family_chunk(chat.served_name, family_tool_calls_json(calls->calls, {}, true),
                                           std::nullopt));
    } else if (const std::string_view pending = stream_filter_pending(piece.filter); !pending.empty()) {
      (void)piece.write(build_family_chunk(chat.served_name, object_of({{"content", JsonValue(pending)}}),
                                           std::nullopt));
    }
    JsonValue last = build_family_chunk(chat.served_name, JsonValue::object(), finish);
    last.set("timings", timings);
    last.set("usage", usage);
    if (!chat.usage_chunk) {
      (void)send_all(socket, fmt::format("data: {}\n\ndata: [DONE]\n\n", json_compact(last)));
      return outcome;
    }
    (void)piece.write(last);
    if (request.include_usage)
      (void)piece.write(object_of({{"choices", JsonValue::array()},
                                   {"model", JsonValue(chat.served_name)},
                                   {"object", "chat.completion.chunk"},
                                   {"usage", usage}}));
    (void)send_all(socket, "data: [DONE]\n\n");
    return outcome;
  }
  JsonValue message = with_calls ? family_tool_calls_json(calls->calls, calls->content, false)
                                 : object_of({{"content", JsonValue(piece.filter.text)}, {"role", "assistant"}});
  if (with_calls && chat.content_always_string) message.set("content", JsonValue(calls->content));
  if (!piece.reasoning.empty()) message.set("reasoning_content", JsonValue(piece.reasoning));
  JsonValue choice = object_of({{"finish_reason", JsonValue(finish)}, {"index", 0}, {"message", std::move(message)}});
  JsonValue choices = JsonValue::array();
  choices.push_back(std::move(choice));
  const JsonValue body = object_of({{"choices", std::move(choices)},
                                    {"model", JsonValue(chat.served_name)},
                                    {"object", "chat.completion"},
                                    {"timings", timings},
                                    {"usage", usage}});
  (void)write_response(socket, "200 OK", "application/json", json_compact(body));
  return outcome;
}

ChatCompletionHandler make_family_chat_handler(std::shared_ptr<FamilyEngine> engine,
                                               std::shared_ptr<const ModelTokenizer> tokenizer, FamilyChat chat) {
  auto shared = std::make_shared<const FamilyChat>(std::move(chat));
  return [engine = std::move(engine), tokenizer = std::move(tokenizer), shared](const ChatRequest& request,
                                                                                 const Socket& socket) {
    return answer_family_chat(*engine, *tokenizer, *shared, request, socket);
  };
}

Result<void> family_warm_up(const ModelTokenizer& tokenizer, std::uint64_t limit,
                            const std::function<Result<void>(std::span<const std::uint32_t>)>& run) {
  if (run_switch("TORVEX_WARMUP") == "0") return {};
  constexpr std::string_view kSentence =
      "The river town woke before dawn. Fishermen checked their nets, bakers lit ovens, and a clockmaker argued with "
      "his apprentice about gears, tides and the price of brass. ";
  const auto t0 = std::chrono::steady_clock::now();
  std::string text;
  for (int i = 0; i < 16; ++i) text += kSentence;
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
  ids.resize(std::min<std::size_t>({ids.size(), 512, limit}));
  TRY(run(ids));
  log_line(fmt::format("warm-up: {} tokens in {:.1f} s", ids.size(),
                       std::chrono::duration<float>(std::chrono::steady_clock::now() - t0).count()));
  return {};
}

FamilyService make_family_service(std::shared_ptr<FamilyEngine> engine, std::shared_ptr<const ModelTokenizer> tokenizer,
                                  FamilyChat chat, std::uint64_t context, std::shared_ptr<const void> keep) {
  ChatCompletionHandler inner = make_family_chat_handler(std::move(engine), tokenizer, std::move(chat));
  if (keep)
    inner = [inner = std::move(inner), keep = std::move(keep)](const ChatRequest& r, const Socket& s) {
      return inner(r, s);
    };
  return FamilyService{.answer = std::move(inner), .tokenizer = std::move(tokenizer), .context = context};
}

}  // namespace torvex
