// What every terminal chat shares, the main engine's and the family
// engines': Ctrl-C handling (a Ctrl-C during a reply stops the reply, at the
// prompt it ends the chat) and, for the family engines, the turn loop with
// its prompt, its line checks and the decode line after each reply.
//
//   FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
//     ... prefill the line's turn, decode, hand each new text to piece (false: stop) ...
//   };
//   return family_terminal_chat(std::cin, turn, /*catch_ctrl_c=*/true);
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>

#include "base/error.hpp"
#include "engine/family_engine.hpp"

namespace torvex {

class ModelTokenizer;

// Ctrl-C notes for one chat: the signal handler only notes a Ctrl-C; the
// process's own handling is back when the scope ends. Without `catch_them`
// nothing is changed and nothing is ever noted.
class ChatInterrupts {
 public:
  explicit ChatInterrupts(bool catch_them);
  ~ChatInterrupts();
  ChatInterrupts(const ChatInterrupts&) = delete;
  ChatInterrupts& operator=(const ChatInterrupts&) = delete;

  // Before the prompt shows: clears the note; a Ctrl-C then ends a read in
  // progress.
  void arm_at_prompt();
  // Before a reply: reads and writes in progress go on after a Ctrl-C
  // (SA_RESTART); the reply ends at its next piece.
  void arm_in_reply();
  bool noted() const;

 private:
  bool on_ = false;
  struct sigaction old_ {};
};

// The line that says how a terminal chat ends; written when standard input
// is a terminal.
void print_chat_keys_banner();

struct FamilyTurnReply {
  std::uint64_t tokens = 0;  // tokens generated
  bool end_chat = false;     // the context is full: the chat ends here, without a decode line
};
// One turn of a family engine's chat: the reply to the user's line (trimmed
// as the loop's `LineTrim` says, not empty, UTF-8), its text handed on piece
// by piece.
using FamilyTurn = std::function<Result<FamilyTurnReply>(std::string_view line, const PieceSink& piece)>;

// The context check of a turn whose sequence lives in the model: when the
// new ids would take the position to `ctx` or beyond, writes "context is
// full ({ctx} tokens); restart the chat" to standard output (the turn loop
// ends the line) and gives the reply that ends the chat.
std::optional<FamilyTurnReply> family_context_full(std::uint64_t position, std::size_t new_ids, std::uint64_t ctx);

// How much of a reply's decoded text has been handed on.
struct FamilyReplyText {
  std::size_t printed = 0;  // bytes
};
// Adds `token` to the reply's `tokens` (counted as decode progress) and
// hands the text it completes, whole characters only, to `piece`; false
// when `piece` answers false.
bool family_emit(FamilyReplyText& text, const ModelTokenizer& tokenizer, std::vector<std::uint32_t>& tokens,
                 std::uint32_t token, const PieceSink& piece);

// Feeds a picked token to the model and gives the logits after it; empty
// logits end the reply there (a token the model cannot take).
using FamilyFeed = std::function<Result<std::vector<float>>(std::uint32_t token)>;

// Greedy decoding from the logits of the last token fed (ties to the lower
// id): at most `limit` picks, ending at a stop id of the tokenizer (never
// stored or fed); the text goes to `piece` as it grows by whole characters,
// and a false answer ends the loop; the last pick is not fed. A failed feed
// ends the loop with its error.
Result<FamilyDecoded> family_greedy_decode(const ModelTokenizer& tokenizer, std::vector<float> logits,
                                           std::uint64_t limit, const PieceSink& piece, const FamilyFeed& feed);

// One turn of a chat whose sequence lives in the engine, on the turn's
// text: its ids checked (`check_ids`), the context check of
// family_context_full on the positions the engine holds, then the prefill
// and a reply of at most `limit` tokens, fewer when the context has less
// room (the engine's own `reply_decode`, else the greedy decode over `step`).
Result<FamilyTurnReply> family_sequence_turn(const ModelTokenizer& tokenizer, std::string_view text,
                                             std::uint64_t context, std::uint64_t limit, FamilyEngine& engine,
                                             const PieceSink& piece);

// The text of a chat turn from the user's line; `first` when the engine
// holds nothing yet (the turn opens the conversation).
using FamilyTurnText = std::function<std::string(std::string_view line, bool first)>;

// The terminal chat of a family whose sequence lives in the engine: the turn
// loop on `in` (Ctrl-C caught with `catch_ctrl_c`), each line's turn text a
// family_sequence_turn of at most `limit` tokens in `context`.
Result<void> family_sequence_chat(std::istream& in, const ModelTokenizer& tokenizer, FamilyEngine& engine,
                                  std::uint64_t context, std::uint64_t limit, const FamilyTurnText& turn_text,
                                  bool catch_ctrl_c = true);

// What the turn loop cuts from a user's line before the turn sees it:
// trailing white space only (leading white space is part of the message),
// or white space at both ends. Blank lines are skipped either way.
enum class LineTrim { Trailing, BothEnds };

// The turn loop of a family engine's chat: reads lines from `in` until its
// end (or a Ctrl-C at the prompt, with `catch_ctrl_c`); each reply is
// written to standard output and followed by the decode line on standard
// error.
Result<void> family_terminal_chat(std::istream& in, const FamilyTurn& turn, bool catch_ctrl_c,
                                  LineTrim trim = LineTrim::Trailing);

}  // namespace torvex
