/*
 * Runs the interactive chat, from opening the engine to the last turn. run_chat loads the images
 * and the model, then either passes control to a family engine or enters chat_loop. Each turn
 * reads a line, drops old exchanges until the conversation fits the context, prefills the prompt
 * and streams the reply. The conversation vector, the sampler and the runner's sequence state live
 * across turns. The reply is appended to the conversation without its thinking, so the next prompt
 * is rendered from it.
 */
#include "main/terminal_chat.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "chat/stream.hpp"
#include "families/families.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/open_engine.hpp"
#include "engine/settle.hpp"
#include "engine/reply.hpp"
#include "term/paint.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string_view trim_end(std::string_view s) {
  std::string_view t = trim_unicode_space(s);
  // An empty view need not point into s, so the pointer subtraction below is done only for a
  // non-empty one. It keeps leading space: for "  hi " the trimmed part starts at offset 2 with
  // length 2, so the first 4 bytes are returned.
  if (t.empty()) return t;
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::vector<ChatMessage> initial_conversation(const std::optional<std::string>& system) {
  std::vector<ChatMessage> out;
  if (system) out.push_back(chat_message("system", *system));
  return out;
}

// Keeps room for a reply without letting a large n claim the whole context: n = 1000 with ctx =
// 2048 reserves 512, and n = 0 still reserves 1.
std::uint64_t reply_reserve(std::uint64_t n, std::uint64_t ctx) { return std::max<std::uint64_t>(1, std::min(n, ctx / 4)); }

Result<bool> render_and_count(const FitContext& fit, std::span<const ChatMessage> messages) {
  std::string text = render_chat_prompt(fit.format, messages, {}, fit.think_default, fit.preserve_thinking, true);
  std::vector<std::uint32_t> ids = TRY(fit.tokenizer->encode(text));
  // Exactly filling the context still fits: with ctx 2048 and a reserve of 512, 1536 prompt tokens
  // pass and 1537 do not.
  return ids.size() + fit.reserve > fit.ctx;
}

bool print_styled_piece(PieceKind& current, PieceKind piece, bool styling, std::string_view text) {
  std::string out;
  if (styling && piece != current) {
    if (piece == PieceKind::Thinking) {
      if (stdout_color()) out += "\x1b[2m";
    } else if (current == PieceKind::Thinking) {
      out += stdout_color() ? "\x1b[0m\n" : "\n";
    } else {
      out += "\n";
    }
    // Updated only when styling is on. The caller must keep the same variable across pieces, or
    // the dim code would be repeated or never reset.
    current = piece;
  }
  out += text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0;
}

ToolCallFormat report_chat_template(const GgufFile& file) {
  std::optional<std::string_view> tmpl;
  auto it = file.metadata.find("tokenizer.chat_template");
  if (it != file.metadata.end())
    if (const std::string* s = it->second.str()) tmpl = *s;
  // A missing key or a value that is not a string leaves tmpl unset, and detection then runs
  // without a template.
  ToolCallFormat format = detect_tool_call_format(tmpl);
  logf("chat template: {}", tool_call_format_text(format));
  return format;
}

Result<void> chat_loop(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e, std::uint64_t n,
                       const std::optional<std::string>& system, const ToolCallFormat& format, std::istream& in,
                       std::span<const LoadedImage> images, bool catch_ctrl_c) {
  ChatInterrupts interrupts(catch_ctrl_c);
  std::vector<std::vector<std::vector<float>>> image_rows;
  std::vector<std::uint64_t> image_keys;
  for (const LoadedImage& image : images) {
    image_rows.push_back(image.embeds.rows);
    image_keys.push_back(image.key);
  }
  const auto grids = image_grids(images);
  FitContext fit{&tokenizer, format, e.think_default, e.preserve_thinking, e.ctx, reply_reserve(n, e.ctx)};
  std::vector<ChatMessage> conversation = initial_conversation(system);
  const std::size_t head = conversation.size();  // the system message stays
  Sampler sampler = sampler_from_options(e);
  const bool colour = stdout_color();
  for (;;) {
    // Armed before the prompt shows, so that a Ctrl-C as soon as it shows
    // is seen: noted before the read, or ending the read.
    interrupts.arm_at_prompt();
    TRY(write_stdout(chat_prompt()));
    std::string line;
    const bool read = !interrupts.noted() && static_cast<bool>(std::getline(in, line));
    // Tested before the read result, so a read cut short by Ctrl-C ends the chat normally instead
    // of being reported as an input error.
    if (interrupts.noted()) {  // Ctrl-C at the prompt ends the chat
      TRY(write_stdout("\n"));
      return print_run_stats(runner);
    }
    if (!read) {
      if (in.bad()) return fail("read standard input");
      return print_run_stats(runner);
    }
    interrupts.arm_in_reply();
    // A blank line starts no turn; the loop goes back and arms for the prompt again.
    if (trim_unicode_space(line).empty()) continue;
    ChatMessage user = chat_message("user", std::string(trim_end(line)));

    // The new message alone (with the system message) must fit.
    std::vector<ChatMessage> alone(conversation.begin(), conversation.begin() + static_cast<std::ptrdiff_t>(head));
    alone.push_back(user);
    // Checked before the message joins the conversation, so a refused one leaves no user message
    // without an answer. It also means that dropping every earlier exchange is enough to make the
    // rest fit.
    if (TRY(render_and_count(fit, alone))) {
      write_err(fmt::format("(this message is too long for --ctx {}; raise --ctx)\n", e.ctx));
      continue;
    }
    conversation.push_back(std::move(user));
    std::size_t dropped = 0;
    // An exchange is a user message and its reply, and the new message stands last, so head + 3 is
    // the smallest size with an exchange left to drop. With a system message and two exchanges the
    // size goes 6, 4, 2, and the system message and the new one remain.
    while (conversation.size() >= head + 3 && TRY(render_and_count(fit, conversation))) {
      conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(head),
                         conversation.begin() + static_cast<std::ptrdiff_t>(head + 2));
      ++dropped;
    }
    if (dropped > 0)
      write_err(fmt::format("(context: dropped the {} oldest exchange(s) to stay within --ctx {})\n", dropped, e.ctx));

    begin_progress_window();
    // Closes the progress window however the turn ends, including the early returns inside TRY.
    struct WindowGuard {
      ~WindowGuard() { end_progress_window(); }
    } guard;
    std::string prompt = render_chat_prompt(format, conversation, {}, e.think_default, e.preserve_thinking, true);
    std::vector<std::uint32_t> ids;
    std::vector<float> logits;
    if (images.empty()) {
      // Each turn reads only what follows what the engine holds of the
      // previous one (its prompt and reply); the conversation without the
      // generation prompt is what the next turn repeats.
      const std::string earlier_text =
          render_chat_prompt(format, conversation, {}, e.think_default, e.preserve_thinking, false);
      const std::string system_text = render_chat_prompt(
          format, std::span<const ChatMessage>(conversation).first(head), {}, e.think_default, e.preserve_thinking,
          false);
      ChatPrefill p = TRY(prefill_chat(runner, tokenizer, prompt, earlier_text, head ? system_text : ""));
      ids = std::move(p.ids);
      logits = std::move(p.logits);
    } else {
      // Image turns start from an empty state and prefill the whole conversation again, rather
      // than continuing from the previous turn.
      TRY(reset_state(runner));
      const VisionPrompt vision = TRY(insert_vision_markers(tokenizer, grids, prompt));
      ids = vision.tokens;
      logits = TRY(prefill_with_images(runner, vision, image_rows, image_keys, 0)).first;
    }
    // When the prompt itself ends with the opening tag, the reply begins inside the thinking, so
    // the dim code is written here and the stream is told its starting side.
    const bool inside = trim_end(prompt).ends_with("<think>");
    if (inside && colour) TRY(write_stdout("\x1b[2m"));
    const auto t0 = std::chrono::steady_clock::now();
    // The markers of image turns are inserted after the fit test, so ids can be longer than what
    // it counted; the comparison keeps the unsigned subtraction from wrapping. With ctx 4096, 3000
    // prompt tokens and n = 2000, room is 1096 and so is the limit.
    const std::uint64_t room = e.ctx > ids.size() ? e.ctx - ids.size() : 0;
    const std::uint64_t limit = std::min(n, room);
    TextSink sink = [colour, &interrupts](std::string_view piece) -> Result<SinkAnswer> {
      if (interrupts.noted()) return SinkAnswer::Stop;  // Ctrl-C: the reply ends here
      TRY(print_piece_marking_think(piece, colour));
      return SinkAnswer::GoOn;
    };
    ReplyTokens reply = TRY(stream_reply(runner, tokenizer, e.mtp.value_or(0) != 0, sampler, logits, limit,
                                         inside ? ThinkStart::Inside : ThinkStart::Outside, e.thinking_budget, sink));
    TRY(write_stdout(colour ? "\x1b[0m\n" : "\n"));
    // Says so only when the context, not n, set the limit that was reached.
    if (reply.tokens.size() == limit && room < n)
      write_err(fmt::format("(stopped: the context is full at {} tokens; raise --ctx)\n", e.ctx));
    // The clock started after the prefill, so this covers the reply alone; the lower bound on secs
    // avoids a division by zero.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    logf("decode: {:.1f} tok/s, {} tok{}", static_cast<double>(reply.tokens.size()) / std::max(secs, 1e-9),
         reply.tokens.size(), "");
    std::string text = tokenizer.decode(reply.tokens);
    // Restores the user and assistant pairing that the dropping loop relies on, also for a reply
    // that Ctrl-C cut short.
    conversation.push_back(chat_message("assistant", text_after_think(text)));
  }
}

Result<void> run_chat(cli::Chat& cmd) {
  Engine& e = cmd.engine;
  // The reporter prints the prefill speed of long prompts; the reply itself
  // shows the decode speed.
  decode_progress_on().store(false);
  start_progress_reporter();
  std::vector<LoadedImage> images;
  EngineRequest request{.command = "chat", .use = ArchUse::Chat, .images = cmd.image, .families = family_entries()};
  // The images are encoded before the weights load.
  request.load_images = [&](const std::string& projector) -> Result<void> {
    images = TRY(load_cli_images(cmd.image, projector));
    return {};
  };
  OpenedEngine en = TRY(open_engine(e, cmd.model, request));
  // A family engine runs its own chat, so the template report and chat_loop apply only to the main
  // engine.
  if (en.family) {
    // No line is a command: say how the chat ends.
    print_chat_keys_banner();
    return en.family->chat(cmd, en);
  }
  ToolCallFormat format = report_chat_template(en.file);
  print_chat_keys_banner();
  return chat_loop(en.runner, *en.tokenizer, e, cmd.n, cmd.system, format, std::cin, images, true);
}

}  // namespace torvex
