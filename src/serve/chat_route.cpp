/*
 * Answers chat completions, Messages requests and token counts. chat_route turns the body of
 * either API into one ChatRequest, then passes it to family_reply when the model has its own
 * handler and to main_reply otherwise. main_reply builds the prompt, sampler and limits, and
 * stream_main_engine_reply sends the stream head, prefills and decodes; main_reply then books the
 * result and writes the end. The two share a MainReply, whose flags tell how far the request got.
 * Once a stream head is out, a failure can only be sent as an event, no longer as an HTTP status.
 */
#include "serve/chat_route.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/device_lost.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "chat/prompt.hpp"
#include "chat_api/messages_api.hpp"
#include "http/checks.hpp"
#include "serve/keep_alive.hpp"
#include "serve/request_log.hpp"
#include "serve/respond.hpp"
#include "slot/slot_link.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

// True when the reply ended because the logit biases and the grammar left no
// token to choose.
bool refused_by_constraints(const Error& e) {
  // The message may sit under context added on the way up, so every link of the chain is compared.
  for (const ErrorLink& link : e.chain())
    if (link.message == kNoAllowedToken) return true;
  return false;
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMessagesUnavailable =
    R"({"error":{"message":"the Messages API is not available for this model; use /v1/chat/completions","type":"invalid_request_error"}})";

// An end that is not after the start gives 0, never a negative time.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return b > a ? std::chrono::duration<double, std::milli>(b - a).count() : 0.0;
}

// Closes the window on every way out of the scope. A copy would close it a second time, so copying
// is ruled out.
struct ProgressWindow {
  ProgressWindow() { begin_progress_window(); }
  ~ProgressWindow() { end_progress_window(); }
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;
};

// The head of a stream went out already: one error event tells the client
// why the stream ends without its end marker.
void write_stream_error(const Socket& socket, bool messages_api, const JsonValue& error) {
  // The object passed in must have an "error" member: the Messages event takes that member out and
  // sets it beside the type, while the other API gets the whole object. Failed writes are ignored
  // because the stream is ending anyway.
  if (messages_api) {
    JsonValue event = JsonValue::object();
    event.set("error", *error.find("error"));
    event.set("type", "error");
    (void)write_typed_sse_event(socket, event);
  } else {
    (void)write_sse_data(socket, error);
  }
}

Result<void> write_error(const RouteCall& c, std::string_view status, std::string_view message,
                         std::string_view type) {
  return write_json_response(c.stream_open, c.socket, status, error_json(message, type));
}

std::string key_label(const KeyIdentity& id) { return id.name.empty() ? "open" : id.name; }

// The flags of the tokens that break a DRY sequence (a line feed, a colon, a
// double quote or an asterisk in their text), kept for the last model asked.
std::shared_ptr<const std::vector<std::uint8_t>> dry_breaker_flags(const std::string& model,
                                                                  const ModelTokenizer& tokenizer) {
  // The lock is held while the flags are built, so two first requests do not both walk the
  // vocabulary. The shared pointer lets a reply go on using its flags after another model's have
  // replaced them here.
  static std::mutex mutex;
  static std::string last_model;
  static std::shared_ptr<const std::vector<std::uint8_t>> last_flags;
  std::lock_guard lock(mutex);
  if (last_flags && last_model == model) return last_flags;
  const std::vector<std::string>& pieces = tokenizer.token_pieces();
  // The index is the token id: a piece such as ":\n" gets 1, " word" gets 0.
  auto flags = std::make_shared<std::vector<std::uint8_t>>(pieces.size(), 0);
  for (std::size_t i = 0; i < pieces.size(); ++i)
    (*flags)[i] = pieces[i].find_first_of("\n:\"*") != std::string::npos ? 1 : 0;
  last_model = model;
  last_flags = std::move(flags);
  return last_flags;
}

// The references keep message order; render_and_prefill relies on it when it takes the first
// images as those of the leading messages.
std::vector<std::string> collect_image_refs(std::span<const ChatMessage> messages) {
  std::vector<std::string> refs;
  for (const ChatMessage& m : messages) refs.insert(refs.end(), m.images.begin(), m.images.end());
  return refs;
}

Result<ChatRequest> parse_body(const RouteCall& c, bool messages_api) {
  if (!messages_api) return parse_chat_request(c.request.body);
  // A Messages body is first rewritten as a chat body, so one parser serves both APIs.
  const std::string chat = TRY(translate_messages_request(c.request.body));
  return parse_chat_request(chat);
}


// ---- The family path ------------------------------------------------------------------

Result<void> family_reply(RouteCall& c, ChatRequest& req, const std::string& key) {
  ServedModel& model = *c.model;
  req.head_sent = c.stream_open;
  req.owner = c.identity.key_id;
  // The server's cap wins over a larger or absent request value: with a cap of 512, a request for
  // 1000 or for nothing gets 512, and one for 100 keeps 100.
  if (c.ctx.max_tokens) req.max_tokens = std::min(req.max_tokens.value_or(*c.ctx.max_tokens), *c.ctx.max_tokens);
  server_log(c.ctx, fmt::format("request: {} {} key={} model={} messages={} stream={} tools={}", c.request.method,
                                c.route_path, escape_controls(key), model.name, req.messages.size(), req.stream,
                                req.tools.size()));
  // Unlike mark_reply_busy, this leaves live_tokens as it is.
  c.ctx.stats.with([](ServerStats& s) { ++s.busy; });
  const Clock::time_point start = Clock::now();
  Result<ChatOutcome> outcome = (*model.family)(req, c.socket);
  const double elapsed_ms = ms_between(start, Clock::now());
  // A model change during the call may have set busy to 0; decrementing then would wrap to the
  // largest value.
  c.ctx.stats.with([](ServerStats& s) {
    if (s.busy) --s.busy;
  });
  if (model.runner) refresh_engine_counters(c.ctx.stats, *model.runner);
  // A failed family reply is logged but enters neither the totals nor the history.
  if (!outcome) {
    server_log(c.ctx, fmt::format("request: {:#}", outcome.error()));
    return write_error(c, "400 Bad Request", outcome.error().full(), "invalid_request_error");
  }
  RequestRecord rec;
  rec.model = model.name;
  rec.finish = outcome->finish;
  rec.at = c.created;
  rec.prompt_tokens = outcome->prompt_tokens;
  rec.cached_tokens = outcome->cached_tokens;
  rec.completion_tokens = outcome->completion_tokens;
  rec.prefill_ms = outcome->prefill_seconds * 1000.0;
  // Decoding is taken as the wall time left after the prefill: 5000 ms in all with a 1.2 s prefill
  // gives 3800 ms. The floor covers a prefill figure larger than the measured whole.
  rec.decode_ms = std::max(0.0, elapsed_ms - rec.prefill_ms);
  log_finished_request(RequestLogContext{key, c.identity.name, c.ctx.usage_log, c.ctx.usage_path, c.ctx.log}, rec, "");
  c.ctx.stats.with([&](ServerStats& s) { push_request_history(s, rec); });
  return {};
}

// ---- The main-engine path ---------------------------------------------------------------

Result<void> main_reply(RouteCall& c, ChatRequest& req, bool messages_api, const std::string& key) {
  ServedModel& model = *c.model;
  const Engine& options = c.options;
  // This path sends its own stream head later, so a request whose head is already out cannot run
  // through it.
  if (c.stream_open)
    return write_json_response(
        true, c.socket, "200 OK",
        error_json("the model changed while this request waited; send it again", "server_error"));
  if (!model.runner || !model.tokenizer) return write_error(c, "503 Service Unavailable", "no model loaded", "server_error");
  Runner& runner = *model.runner;
  const ModelTokenizer& tokenizer = *model.tokenizer;
  const RunnerKind kind = runner_kind_of(runner);

  // The request's key and socket go with a slot runner to the engine thread;
  // the CPU model asks after the client between prefill chunks and keeps
  // prompts under the request's key while this request runs.
  if (auto* link = std::get_if<SlotLink>(&runner.engine)) {
    link->owner_tag = c.identity.key_id;
    link->client_socket = c.socket.fd();
    link->client_interim = c.socket.interim_answers();
  }
  // The runner outlives this request, but the stop hook refers to its socket. The destructor
  // clears the hook and the owner tag on every return, so a later run cannot call into a dead
  // socket.
  struct StopCheck {
    CpuRun* cpu;
    ~StopCheck() {
      if (cpu) {
        cpu->stop = nullptr;
        cpu->owner_tag = 0;
      }
    }
  } stop_check{std::get_if<CpuRun>(&runner.engine)};
  if (stop_check.cpu) {
    stop_check.cpu->stop = [&socket = c.socket] { return client_left(socket); };
    stop_check.cpu->owner_tag = c.identity.key_id;
    // Cleared so that a prefill failing early does not book the tokens of the request before.
    stop_check.cpu->reach = {};
  }

  const bool thinking = req.enable_thinking.value_or(options.think_default);
  const bool preserve = req.preserve_thinking.value_or(options.preserve_thinking);
  std::string prompt;
  std::size_t history = req.messages.size();
  // back() needs at least one message.
  const ChatMessage& last = req.messages.back();
  std::optional<std::string> continued;
  // A closing assistant message without tool calls is the start of a reply for the model to
  // continue. When no such prompt can be rendered, the ordinary one is used.
  if (last.role == "assistant" && last.tool_calls.empty())
    continued = render_prefill_prompt(model.format, req.messages, req.tools, thinking, preserve);
  if (continued) {
    prompt = std::move(*continued);
    // The unfinished message stays out of the history prefix: with five messages, the prefix
    // covers four.
    history = req.messages.size() - 1;
  } else {
    prompt = render_chat_prompt(model.format, req.messages, req.tools, thinking, preserve, true);
  }
  const std::size_t leading = count_leading_system(req.messages);
  // Rendered with the same tools and thinking settings as the whole prompt, so that its tokens can
  // match the start of the prompt's.
  const std::string system_part = render_chat_prompt(
      model.format, std::span<const ChatMessage>(req.messages).first(leading), req.tools, thinking, preserve, false);

  auto input =
      build_prompt_input(collect_image_refs(req.messages), options, model.path, tokenizer, prompt, c.identity.name);
  if (!input) {
    // The answer is written first, because the next call may end the process.
    auto written = write_error(c, "400 Bad Request", input.error().full(), "invalid_request_error");
    exit_if_device_lost(input.error());
    return written;
  }
  const std::uint64_t prompt_tokens = input->size();
  server_log(c.ctx, fmt::format("request: {} {} key={} model={} prompt={} tok stream={} tools={}", c.request.method,
                                c.route_path, escape_controls(key), model.name, prompt_tokens, req.stream,
                                req.tools.size()));
  // The counters run from the loading of the model, so this request's share needs a reading before
  // and one after.
  const std::optional<CountPair> experts_before = runner_status(runner).expert_counters;

  Sampler sampler = request_sampler(options, req, req.seed);
  // The flags are fetched only when DRY is on, since building them walks the whole vocabulary.
  if (sampler.dry_multiplier > 0) sampler.dry_breakers = dry_breaker_flags(model.name, tokenizer);
  // The span is set only if the vocabulary has both markers as tokens.
  if (auto open = tokenizer.token_id("<tool_call>"), close = tokenizer.token_id("</tool_call>"); open && close)
    sampler.exempt_span = std::pair<std::uint64_t, std::uint64_t>(*open, *close);
  server_log(c.ctx, fmt::format("sampling: temp={} top_k={} top_p={} min_p={} presence={} frequency={} repeat={}/{} "
                                "dry={}/{}/{}",
                                sampler.temp, sampler.top_k, sampler.top_p, sampler.min_p, sampler.presence_penalty,
                                sampler.frequency_penalty, sampler.repeat_penalty, sampler.penalty_last_n,
                                sampler.dry_multiplier, sampler.dry_base, sampler.dry_allowed_length));
  auto constraints = build_decode_constraints(req.logit_bias, req.grammar, tokenizer);
  if (!constraints) return write_error(c, "400 Bad Request", constraints.error().full(), "invalid_request_error");
  sampler.constraints = std::move(*constraints);

  // A budget of 0 means the prompt leaves no room for even one reply token, so the request is
  // refused before the engine is asked.
  const std::uint64_t budget = reply_token_budget(req.max_tokens, c.ctx.max_tokens, options.ctx, prompt_tokens);
  if (budget == 0)
    return write_error(c, "400 Bad Request", prompt_too_long_message(prompt_tokens, options.ctx),
                       "invalid_request_error");

  const bool tools_on = !req.tools.empty() && req.use_tools;
  // The prompt opened the think block (its generation prompt ends with
  // "<think>", maybe followed by a line feed): decoding starts inside it.
  const bool think_open = trim_unicode_space_end(prompt).ends_with("<think>");
  StreamReplyContext cb;
  cb.stats = &c.ctx.stats;
  cb.socket = &c.socket;
  cb.filter = StreamFilter(req.stop, "", !tools_on);
  cb.tools = req.tools;
  cb.stream = req.stream;
  cb.messages_api = messages_api;
  cb.chunk = ChunkContext{fmt::format("chatcmpl-{}", c.request_number), c.created, model.name};
  cb.splitter = ThinkSplitter(think_open);
  // The Messages side splits with its own splitter, which must begin in the same state as the one
  // above.
  cb.messages.splitter = ThinkSplitter(think_open);
  cb.tools_on = tools_on;
  cb.format = model.format;
  cb.request_number = c.request_number;
  cb.now = c.ctx.stream_clock;
  cb.keep_alive = std::chrono::duration_cast<std::chrono::seconds>(c.ctx.stream_keep_alive);

  // A system part the tokenizer cannot take is the client's fault: answered.
  auto system_ids = tokenizer.encode(system_part);
  if (!system_ids) return write_error(c, "400 Bad Request", system_ids.error().full(), "invalid_request_error");

  // MainReply and the context hold addresses of locals such as req, input and cb, so these must
  // stay in place until the reply returns.
  MainReply r;
  r.socket = &c.socket;
  r.request = &req;
  r.prefix_messages = history;
  r.format = model.format;
  // Without a system part the ids stay empty, so the prefill is given no system prefix.
  if (!system_part.empty()) r.system_ids = *system_ids;
  r.input = &*input;
  r.runner = &runner;
  r.tokenizer = &tokenizer;
  r.options = &options;
  r.sampler = std::move(sampler);
  r.limit = budget;
  r.think_open = think_open;
  r.thinking = thinking;
  r.preserve_thinking = preserve;
  r.request_number = c.request_number;
  r.model_name = model.name;
  r.prompt_tokens = prompt_tokens;
  r.messages_api = messages_api;
  r.stats = &c.ctx.stats;
  r.callback = &cb;
  r.keep_alive = c.ctx.stream_keep_alive;
  r.start = Clock::now();
  r.decode_start = r.start;
  // A slot request may still be waiting for the engine, so it is marked busy only once its prefill
  // is done. r.busy records that the count was raised, so that it is lowered once and only then.
  if (kind != RunnerKind::Slot) {
    mark_reply_busy(c.ctx.stats);
    r.busy = true;
  }

  Result<ReplyTokens> reply = stream_main_engine_reply(r);

  if (r.busy)
    c.ctx.stats.with([](ServerStats& s) {
      if (s.busy) --s.busy;
    });
  refresh_engine_counters(c.ctx.stats, runner);
  std::string suffix;
  if (const std::optional<CountPair> now = runner_status(runner).expert_counters; now && experts_before) {
    const std::uint64_t total_then = experts_before->first + experts_before->second;
    const std::uint64_t total_now = now->first + now->second;
    // A hit rate needs new lookups; equal totals would divide by zero. Counters going from 900
    // hits and 100 misses to 1700 and 300 give 800 of 1000, or 80.0%.
    if (total_now > total_then)
      suffix = fmt::format(", expert hit rate {:.1f}%",
                           100.0 * static_cast<double>(now->first - experts_before->first) /
                               static_cast<double>(total_now - total_then));
  }
  const Clock::time_point end = Clock::now();
  // Without a finished prefill there is no boundary between the two phases, so both times are
  // booked as 0.
  const double prefill_ms = r.prefilled ? ms_between(r.start, r.decode_start) : 0.0;
  const double decode_ms = r.prefilled ? ms_between(r.decode_start, end) : 0.0;

  RequestRecord rec;
  rec.model = model.name;
  rec.at = c.created;
  rec.system_tokens = system_ids->size();
  rec.cached_tokens = r.cached_tokens;
  rec.prompt_tokens = prompt_tokens;
  rec.prefill_ms = prefill_ms;
  rec.decode_ms = decode_ms;
  const RequestLogContext log_ctx{key, c.identity.name, c.ctx.usage_log, c.ctx.usage_path, c.ctx.log};

  if (!reply && reply.error().has_kind(ErrorKind::Stopping)) {
    // The engine had not begun it when the server was told to stop: refused
    // as the requests still waiting for the engine are, and not booked.
    if (!req.stream) return send_all(c.socket, early_refusal_text(EarlyRefusal::Stopping));
    write_stream_error(c.socket, messages_api, error_json(reply.error().full(), "overloaded_error"));
    return {};
  }
  if (!reply) {
    const Error& why = reply.error();
    // The socket is asked as well, because the error's kind alone may not show that the client
    // went away.
    const bool gone =
        why.has_kind(ErrorKind::ClientGone) || why.has_kind(ErrorKind::Cancelled) || client_left(c.socket);
    rec.finish = gone ? "cut" : "error";
    // A failed reply returns no token list, so the pieces counted in the stream context are
    // booked.
    rec.completion_tokens = cb.pieces;
    // A request that reached the engine is booked however it ended; one
    // that ended in its prefill with the prompt tokens read so far.
    if (!r.prefilled) {
      // Only the CPU runner reports its reach here; with another runner, a request that ends in
      // its prefill books 0 prompt and 0 cached tokens.
      const PrefillReach reach = stop_check.cpu ? stop_check.cpu->reach : PrefillReach{};
      rec.prompt_tokens = reach.held;
      rec.cached_tokens = reach.reused;
    }
    log_finished_request(log_ctx, rec, suffix);
    c.ctx.stats.with([&](ServerStats& s) { push_request_history(s, rec); });
    // Constraints that refuse every token are the request's fault.
    const bool refused = refused_by_constraints(reply.error());
    const std::string_view type = refused ? "invalid_request_error" : "server_error";
    // Only a plain request can still be given an HTTP status. A stream gets an error event below,
    // and a client that has gone gets nothing.
    if (!req.stream && !gone) {
      auto written = write_json_response(false, c.socket, refused ? "400 Bad Request" : "500 Internal Server Error",
                                         error_json(reply.error().full(), type));
      exit_if_device_lost(reply.error());
      return written;
    }
    if (req.stream && !gone) write_stream_error(c.socket, messages_api, error_json(reply.error().full(), type));
    return fail(std::move(reply.error()));
  }

  AnswerEnd answer;
  answer.outcome = ReplyOutcome{prompt_tokens, r.cached_tokens, reply->tokens.size(), reply->stopped};
  // The calls are read from the filter's collected text, so this has to wait for the end of
  // decoding.
  answer.calls = final_tool_calls(model.format, cb.filter.text, req.tools, tools_on);
  answer.finish = finish_reason(answer.calls, reply->stopped, messages_api);
  answer.timings = timings_json(prompt_tokens, r.cached_tokens, reply->tokens.size(), prefill_ms, decode_ms);
  answer.starts_inside = think_open;
  rec.finish = finish_reason(answer.calls, reply->stopped, false);  // the books use one vocabulary
  rec.completion_tokens = reply->tokens.size();
  // Booked before the closing write, so a client that leaves at the very end does not cost the
  // record.
  log_finished_request(log_ctx, rec, suffix);
  c.ctx.stats.with([&](ServerStats& s) { push_request_history(s, rec); });
  return write_answer_end(cb, answer);
}

Result<void> chat_route(RouteCall& c, bool messages_api) {
  if (!c.model) return write_error(c, "503 Service Unavailable", "no model loaded", "server_error");
  // Refused before the body is parsed, so even a malformed Messages body gets this answer.
  if (messages_api && c.model->family)
    return write_response(c.socket, "400 Bad Request", "application/json", kMessagesUnavailable);
  // Opened before parsing and held until the reply function has returned, whichever way it ends.
  ProgressWindow window;
  auto parsed = parse_body(c, messages_api);
  if (!parsed) return write_error(c, "400 Bad Request", parsed.error().full(), "invalid_request_error");
  ChatRequest req = std::move(*parsed);
  // The assignment replaces only the SamplingOverlay base of the request: the client's sampling
  // values are dropped, while its messages and tools stay.
  if (c.options.force_sampling) static_cast<SamplingOverlay&>(req) = {};
  const std::string key = key_label(c.identity);
  if (c.model->family) return family_reply(c, req, key);
  return main_reply(c, req, messages_api, key);
}

Result<void> count_tokens_route(RouteCall& c) {
  if (!c.model) return write_error(c, "503 Service Unavailable", "no model loaded", "server_error");
  if (c.model->family)
    return write_response(c.socket, "400 Bad Request", "application/json", kMessagesUnavailable);
  // Counting needs the tokenizer but no runner, so only the tokenizer is checked.
  if (!c.model->tokenizer) return write_error(c, "503 Service Unavailable", "no model loaded", "server_error");
  // TRY returns from this lambda, so a bad body and a failed count both end in the same 400 answer
  // below.
  const auto count = [&]() -> Result<std::uint64_t> {
    ChatRequest req = TRY(parse_body(c, true));
    const bool thinking = req.enable_thinking.value_or(c.options.think_default);
    const bool preserve = req.preserve_thinking.value_or(c.options.preserve_thinking);
    const std::string prompt = render_chat_prompt(c.model->format, req.messages, req.tools, thinking, preserve, true);
    return count_prompt_tokens(collect_image_refs(req.messages), c.options, c.model->path, *c.model->tokenizer,
                               prompt, c.identity.name);
  }();
  if (!count) {
    auto written = write_error(c, "400 Bad Request", count.error().full(), "invalid_request_error");
    exit_if_device_lost(count.error());
    return written;
  }
  JsonValue answer = JsonValue::object();
  answer.set("input_tokens", *count);
  return write_json_response(c.stream_open, c.socket, "200 OK", std::move(answer));
}

// The prefill of the request's prompt, with its images when it has them.
Result<std::pair<std::vector<float>, std::uint64_t>> render_and_prefill(MainReply& r) {
  const ChatRequest& req = *r.request;
  const std::span<const ChatMessage> prefix = std::span<const ChatMessage>(req.messages).first(r.prefix_messages);
  // The last argument is false here and true for the full prompt, so this text ends with the
  // history and gives the prefill a point that a later turn can share.
  const std::string prefix_text =
      render_chat_prompt(r.format, prefix, req.tools, r.thinking, r.preserve_thinking, false);
  if (!r.input->vision) {
    const std::vector<std::uint32_t> prefix_ids = TRY(r.tokenizer->encode(prefix_text));
    ChatPrefill p = TRY(prefill_chat(*r.runner, r.input->tokens, prefix_ids, r.system_ids));
    return std::pair(std::move(p.logits), p.reused);
  }
  // Only images in the prefix messages may be placed in its text; the later ones belong to the
  // rest of the prompt.
  std::size_t images_in_prefix = 0;
  for (const ChatMessage& m : prefix) images_in_prefix += m.images.size();
  const auto grids = image_grids(r.input->images);
  std::uint64_t hint = 0;
  // The smaller count keeps first() within the span. If the markers cannot be placed, the hint
  // stays 0 and the request still runs.
  if (auto own = insert_vision_markers(*r.tokenizer, std::span(grids).first(std::min(images_in_prefix, grids.size())),
                                       prefix_text)) {
    const auto& whole = r.input->vision->tokens;
    // Text encoded apart from what follows it can split differently at the join, so the prefix
    // counts only if its tokens really begin the whole. With 120 matching tokens of 150 the hint
    // is 120; one differing token leaves it 0. The size test comes first to keep std::equal inside
    // the longer list.
    if (own->tokens.size() <= whole.size() && std::equal(own->tokens.begin(), own->tokens.end(), whole.begin()))
      hint = own->tokens.size();
  }
  std::vector<std::vector<std::vector<float>>> rows;
  std::vector<std::uint64_t> keys;
  // Rows and keys are added together in image order, so one index serves both lists.
  for (const LoadedImage& image : r.input->images) {
    rows.push_back(image.embeds.rows);
    keys.push_back(image.key);
  }
  return prefill_with_images(*r.runner, *r.input->vision, rows, keys, hint);
}

}  // namespace

Result<ReplyTokens> stream_main_engine_reply(MainReply& r) {
  const Socket& socket = *r.socket;
  const ChatRequest& req = *r.request;
  // Asked before anything is sent, so no prefill is spent on a client that has already left.
  if (client_left(socket)) return fail(client_closed_error());
  if (req.stream) {
    // The head goes out before the prefill so that a long one can be bridged with keep-alive
    // writes. It names no length: the closing connection ends the body.
    TRY(send_all(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
                                     "no-cache\r\nConnection: close\r\n{}\r\n",
                                     take_peer_cors(socket))));
  }
  auto prefill = with_keep_alive(socket, req.stream, [&] { return render_and_prefill(r); }, r.keep_alive);
  if (!prefill) return fail(std::move(prefill.error()));
  r.cached_tokens = prefill->second;
  // A slot request may have waited in a queue, so its start moves to the moment the engine began;
  // 12 s and 500000000 ns become 12.5 s. This needs both clocks to count from the same origin.
  if (auto* link = std::get_if<SlotLink>(&r.runner->engine); link && link->prefill_started) {
    const MonoTime t = *link->prefill_started;
    r.start = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.seconds) +
                                                                           std::chrono::nanoseconds(t.nanos)));
    mark_reply_busy(*r.stats);
    r.busy = true;
  }
  // Set before the next check, so a client that left during the prefill is booked with its full
  // prompt.
  r.prefilled = true;
  r.decode_start = Clock::now();
  if (client_left(socket)) return fail(client_closed_error());

  StreamReplyContext& cb = *r.callback;
  if (req.stream) {
    // The opening event waits for the prefill because it carries the number of cached tokens.
    if (r.messages_api) {
      TRY(write_typed_sse_event(socket, message_start_event(r.request_number, r.model_name, r.prompt_tokens,
                                                            r.cached_tokens)));
    } else {
      JsonValue delta = JsonValue::object();
      delta.set("content", "");
      delta.set("role", "assistant");
      TRY(write_sse_data(socket, build_chunk_json(cb.chunk, std::move(delta), std::nullopt)));
    }
  }
  // Keep-alive timing starts from the opening event, on the context's own clock when one is set.
  cb.last_write = cb.now ? cb.now() : Clock::now();
  const std::uint64_t budget = req.thinking_budget.value_or(r.options->thinking_budget);
  // These are the prefill's logits, from which the first reply token is chosen.
  std::vector<float> logits = std::move(prefill->first);
  // A failed write leaves through TRY as an error, whereas Stop ends decoding as a normal finish.
  const TextSink sink = [&cb](std::string_view piece) -> Result<SinkAnswer> {
    const PieceAnswer a = TRY(stream_token_callback(cb, piece));
    return a == PieceAnswer::Stop ? SinkAnswer::Stop : SinkAnswer::GoOn;
  };
  return stream_reply(*r.runner, *r.tokenizer, false, r.sampler, logits, r.limit,
                      r.think_open ? ThinkStart::Inside : ThinkStart::Outside, budget, sink);
}

void install_chat_routes(ServerContext& ctx) {
  // The key is the method, a space and the path; the flag passed on selects the Messages form of
  // parsing and writing.
  ctx.routes["POST /v1/chat/completions"] = [](RouteCall& c) { return chat_route(c, false); };
  ctx.routes["POST /v1/messages"] = [](RouteCall& c) { return chat_route(c, true); };
  ctx.routes["POST /v1/messages/count_tokens"] = [](RouteCall& c) { return count_tokens_route(c); };
}

}  // namespace torvex
