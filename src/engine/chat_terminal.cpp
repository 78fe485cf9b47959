/*
 * Runs a terminal chat line by line: family_terminal_chat reads and checks a line, hands it to a
 * turn callback with a sink for the reply's text, and logs the speed afterwards.
 * family_sequence_chat supplies a turn that prefills the engine with the line's ids and decodes
 * from the logits it gives back. Ctrl-C travels through one process-wide flag: the handler sets
 * it, arm_at_prompt clears it, and the loop and the sink poll it.
 */
#include "engine/chat_terminal.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "term/paint.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

// The one note a signal handler may leave: what a handler can reach is
// process-wide by nature.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

void catch_interrupts(bool at_prompt) {
  struct sigaction sa {};
  sa.sa_handler = note_interrupt;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocked read fails with EINTR, so getline returns and the loop sees the
  // note. With it the read or write resumes, and only the flag tells of the Ctrl-C.
  sa.sa_flags = at_prompt ? 0 : SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

ChatInterrupts::ChatInterrupts(bool catch_them) : on_(catch_them) {
  if (on_) sigaction(SIGINT, nullptr, &old_);
}

ChatInterrupts::~ChatInterrupts() {
  if (on_) sigaction(SIGINT, &old_, nullptr);
}

void ChatInterrupts::arm_at_prompt() {
  if (!on_) return;
  // Cleared on each pass, or the Ctrl-C that stopped the last reply would end the chat at the next
  // prompt.
  g_interrupted = 0;
  catch_interrupts(true);
}

void ChatInterrupts::arm_in_reply() {
  // The note is left as it is: a Ctrl-C that lands between the read and the reply still stops the
  // reply at its first piece.
  if (on_) catch_interrupts(false);
}

bool ChatInterrupts::noted() const { return on_ && g_interrupted != 0; }

void print_chat_keys_banner() {
  if (isatty(STDIN_FILENO) == 1) log_line("(Ctrl-C stops a reply; Ctrl-C at the prompt or Ctrl-D ends the chat)");
}

std::optional<FamilyTurnReply> family_context_full(std::uint64_t position, std::size_t new_ids, std::uint64_t ctx) {
  // At least one position must stay free for the reply: with ctx 4096 and position 4000, 95 new
  // ids pass and 96 are refused.
  if (position + new_ids < ctx) return std::nullopt;
  fmt::print("context is full ({} tokens); restart the chat", ctx);
  return FamilyTurnReply{.tokens = 0, .end_chat = true};
}

bool family_emit(FamilyReplyText& text, const ModelTokenizer& tokenizer, std::vector<std::uint32_t>& tokens,
                 std::uint32_t token, const PieceSink& piece) {
  tokens.push_back(token);
  add_decode_progress(1);
  // The whole reply is decoded again for each token, since one character's bytes may be spread
  // over several tokens. While no whole character is ready, `printed` stays put and the next call
  // covers those bytes too.
  const std::string decoded = tokenizer.decode(tokens);
  if (auto fresh = utf8_fresh_text(decoded, text.printed)) {
    if (!piece(*fresh)) return false;
    text.printed = decoded.size();
  }
  return true;
}

Result<FamilyDecoded> family_greedy_decode(const ModelTokenizer& tokenizer, std::vector<float> logits,
                                           std::uint64_t limit, const PieceSink& piece, const FamilyFeed& feed) {
  const std::vector<std::uint32_t> stops = tokenizer.stop_ids();
  FamilyDecoded out;
  FamilyReplyText text;
  for (std::uint64_t s = 0; s < limit && !logits.empty(); ++s) {
    const std::uint32_t t = static_cast<std::uint32_t>(host_argmax(logits));
    // Tested before the emit, so a stop id is neither stored nor printed; `stopped` tells this end
    // from the limit, a false sink or empty logits.
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) {
      out.stopped = true;
      return out;
    }
    if (!family_emit(text, tokenizer, out.tokens, t, piece)) return out;
    // With limit 3 the picks at s = 0 and 1 are fed and the one at s = 2 is not, as nobody would
    // read its logits.
    if (s + 1 < limit) logits = TRY(feed(t));
  }
  return out;
}

Result<FamilyTurnReply> family_sequence_turn(const ModelTokenizer& tokenizer, std::string_view text,
                                             std::uint64_t context, std::uint64_t limit, FamilyEngine& engine,
                                             const PieceSink& piece) {
  const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
  TRY(engine.check_ids(ids));
  const std::uint64_t held = engine.token_history().size();
  if (auto full = family_context_full(held, ids.size(), context)) return *full;
  std::vector<float> logits = TRY(engine.prefill(ids, {}));
  // The context check has passed, so the subtraction cannot wrap and leaves at least 1. With
  // context 4096, 1000 held, 96 ids and limit 4000, the room is 3000.
  const std::uint64_t room = std::min(limit, context - (held + ids.size()));
  std::optional<Result<FamilyDecoded>> own = engine.reply_decode(tokenizer, logits, room, piece);
  const FamilyDecoded reply =
      own ? TRY(std::move(*own))
          : TRY(family_greedy_decode(tokenizer, std::move(logits), room, piece,
                                     [&](std::uint32_t t) { return engine.step(t); }));
  return FamilyTurnReply{.tokens = reply.tokens.size(), .end_chat = false};
}

Result<void> family_sequence_chat(std::istream& in, const ModelTokenizer& tokenizer, FamilyEngine& engine,
                                  std::uint64_t context, std::uint64_t limit, const FamilyTurnText& turn_text,
                                  bool catch_ctrl_c) {
  const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) {
    const std::string text = turn_text(line, engine.token_history().empty());
    return family_sequence_turn(tokenizer, text, context, limit, engine, piece);
  };
  return family_terminal_chat(in, turn, catch_ctrl_c);
}

Result<void> family_terminal_chat(std::istream& in, const FamilyTurn& turn, bool catch_ctrl_c, LineTrim trim) {
  ChatInterrupts interrupts(catch_ctrl_c);
  for (;;) {
    // Armed before the prompt shows, so that a Ctrl-C as soon as it shows
    // is seen: noted before the read, or ending the read.
    interrupts.arm_at_prompt();
    TRY(write_stdout(chat_prompt()));
    std::string line;
    // The note is tested first: a Ctrl-C that came before the read has no read to interrupt, and
    // getline would wait for another line.
    const bool read = !interrupts.noted() && static_cast<bool>(std::getline(in, line));
    if (interrupts.noted()) return write_stdout("\n");  // Ctrl-C at the prompt ends the chat
    if (!read) {
      if (in.bad()) return fail("reading standard input failed");
      return {};
    }
    interrupts.arm_in_reply();
    if (!utf8_valid(line)) return fail("standard input is not UTF-8");
    const std::string_view text =
        trim == LineTrim::BothEnds ? trim_unicode_space(line) : trim_unicode_space_end(line);
    if (text.empty()) continue;
    const auto t0 = std::chrono::steady_clock::now();
    Result<void> written;
    const PieceSink piece = [&](std::string_view part) {
      if (interrupts.noted()) return false;  // Ctrl-C: the reply ends here
      // Keeps the first failed write; the false answer then asks the turn to stop decoding.
      if (written) written = write_stdout(part);
      return static_cast<bool>(written);
    };
    const FamilyTurnReply reply = TRY(turn(text, piece));
    // A turn cut short by a failed write can still return a normal reply, so the kept error is
    // raised here, before anything more is written.
    TRY(std::move(written));
    TRY(write_stdout("\n"));
    if (reply.end_chat) return {};
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The time runs from before the turn, prefill included: 50 tokens in 2 s give 25.0 tok/s. The
    // floor of 1e-9 keeps the division finite.
    logf("decode: {:.1f} tok/s, {} tok", static_cast<double>(reply.tokens) / std::max(secs, 1e-9), reply.tokens);
  }
}

}  // namespace torvex
