// The interactive terminal chat of the main engine and its conversation
// helpers.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "chat/prompt.hpp"
#include "engine/images.hpp"
#include "term/cli.hpp"

namespace torvex {

struct Runner;
class ModelTokenizer;
struct GgufFile;

// One system message with the --system text, else nothing.
std::vector<ChatMessage> initial_conversation(const std::optional<std::string>& system);

// What the fit test needs: the tokenizer, the dialect, the thinking
// settings, the context length and the room kept for the reply.
struct FitContext {
  const ModelTokenizer* tokenizer = nullptr;
  ToolCallFormat format;
  bool think_default = true;
  bool preserve_thinking = true;
  std::uint64_t ctx = 0;
  std::uint64_t reserve = 1;  // min(n, ctx / 4), at least 1
};
std::uint64_t reply_reserve(std::uint64_t n, std::uint64_t ctx);
// Whether the rendered messages (with the generation prompt) plus the reserve
// exceed the context.
Result<bool> render_and_count(const FitContext& fit, std::span<const ChatMessage> messages);

// Kinds of streamed pieces for print_styled_piece.
enum class PieceKind : std::uint8_t { Content, Thinking, ToolCall };
// Writes the switch between kinds (dim for thinking when standard output
// takes colour), records the new kind, writes the text and flushes; false
// when the flush fails.
bool print_styled_piece(PieceKind& current, PieceKind piece, bool styling, std::string_view text);

// The dialect of the model's "tokenizer.chat_template"; prints
// "chat template: {}".
ToolCallFormat report_chat_template(const GgufFile& file);

// The turn loop on a built runner: reads lines from `in` until its end, then
// prints the run report. With images every turn's prompt carries their
// markers (in front of it) and is prefilled with their rows. With
// `catch_ctrl_c`, Ctrl-C during a turn stops its reply (the chat goes on
// with what was shown) and Ctrl-C at the prompt ends the chat like the end
// of input; the process's own handling is back when the loop returns.
Result<void> chat_loop(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e, std::uint64_t n,
                       const std::optional<std::string>& system, const ToolCallFormat& format, std::istream& in,
                       std::span<const LoadedImage> images = {}, bool catch_ctrl_c = false);

Result<void> run_chat(cli::Chat& cmd);

}  // namespace torvex
