// The gemma4 runs: defaults, prefill, decode loops, chat, generate, serve and
// bench, and the command entries.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/images.hpp"
#include "engine/open_engine.hpp"
#include "engine/settle.hpp"
#include "family_chat/family_chat.hpp"
#include "families/gemma4/entries.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/switches.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// These are handed to RunSwitchDefaults, and each run keeps that object for as long as it uses the
// model.
constexpr SwitchDefault kGpuDefaults[] = {
    {"TORVEX_DS_GPU", "1"}, {"TORVEX_DS_GPU_FRACTION", "0.9"}, {"TORVEX_DS_NOEVICT", "1"}};

// Runs one token through the model and returns the logits for the position after it. Both decode
// loops and the served engine advance this way.
Result<std::vector<float>> embed_step(Gemma4Model& model, std::uint32_t token) {
  std::vector<float> row = TRY(embed_row_scaled(model.token_embd, model.hparams.embedding_length, token));
  return gemma4_forward_step(model, token, std::move(row), true);
}

// The images of a command as embedding rows, when it has some.
struct CommandImages {
  std::vector<LoadedImage> loaded;
  std::vector<std::array<std::uint64_t, 2>> grids;
  std::vector<std::vector<std::vector<float>>> rows;
  // Built from this object's grids and rows. Callers keep the object alive for as long as they use
  // the patches.
  ImagePatches patches() const { return ImagePatches{grids, rows}; }
};

Result<CommandImages> command_images(std::span<const std::string> refs, const OpenedEngine& engine) {
  CommandImages out;
  // Returns before the projector is looked at, so a text-only command works without one.
  if (refs.empty()) return out;
  if (!engine.projector) return fail("image input needs --mmproj");
  out.loaded = TRY(load_cli_images(refs, *engine.projector));
  for (const LoadedImage& im : out.loaded) {
    // grids and rows are filled in step, so the same index means the same image in both. A grid is
    // stored height first.
    out.grids.push_back({im.embeds.grid_h, im.embeds.grid_w});
    out.rows.push_back(im.embeds.rows);
  }
  return out;
}

}  // namespace

// The caller must hold the returned object through loading and decoding. With TORVEX_G4_CPU it is
// empty and sets nothing.
RunSwitchDefaults gemma4_set_gpu_defaults() {
  if (run_switch("TORVEX_G4_CPU")) return RunSwitchDefaults{};
  return RunSwitchDefaults(kGpuDefaults);
}

// Adds the end-of-turn token to the tokenizer's own stops when the vocabulary has it and it is not
// listed yet. Chat and serve use this list, while the greedy decode stops on the tokenizer's list
// alone.
std::vector<std::uint32_t> gemma4_stop_ids(const ModelTokenizer& tokenizer) {
  std::vector<std::uint32_t> ids = tokenizer.stop_ids();
  if (auto turn = tokenizer.token_id("<turn|>"); turn && std::find(ids.begin(), ids.end(), *turn) == ids.end())
    ids.push_back(*turn);
  return ids;
}

// An explicit size is taken as given, even above the model's own length. Zero stands for no
// explicit size.
std::uint64_t gemma4_context_size(const Gemma4Model& model) {
  const std::uint64_t ctx = explicit_ctx();
  return ctx != 0 ? ctx : model.hparams.context_length;
}

// Runs the entries after those the model already holds and returns the resulting logits. An entry
// with an empty row is a plain token. Row widths are all checked before the model runs, so a
// mismatch leaves its state as it was.
Result<std::vector<float>> gemma4_prefill(Gemma4Model& model, std::span<const Gemma4Input> entries) {
  const std::uint64_t n = model.hparams.embedding_length;
  for (const Gemma4Input& e : entries)
    if (!e.row.empty() && e.row.size() != n)
      return fail("projector produces {} features but the text model expects {}", e.row.size(), n);
  const auto t0 = Clock::now();
  auto result = step_embed(model, entries);
  if (model.switches.prof) {
    const double s = seconds_since(t0);
    // The rate is printed as 0 when the measured time is zero, which avoids a division by it.
    logf("PROF prefill {} tokens in {:.2f} s ({:.1f} tok/s)", entries.size(), s,
         s > 0 ? static_cast<double>(entries.size()) / s : 0.0);
  }
  return result;
}

// Picks tokens until a stop token, the limit or a refusing sink ends the reply. The logits passed
// in must be those of the last prompt entry, since the first token is picked from them before any
// step runs.
Result<Gemma4Decode> gemma4_decode_loop(const ModelTokenizer& tokenizer, Gemma4Model& model,
                                        std::span<const std::uint32_t> stop_ids, DecodeConstraints* constraints,
                                        std::vector<float> logits, std::uint64_t limit, const Gemma4TextSink& sink) {
  Gemma4Decode out;
  std::size_t emitted = 0;
  for (std::uint64_t d = 0;; ++d) {
    // Tested before anything is picked, so a limit of 0 returns no tokens and the finish reason
    // length.
    if (d >= limit) {
      out.finish = "length";
      return out;
    }
    if (logits.size() != model.hparams.vocab_size) return fail("gemma4: no logits to pick from");
    const std::uint32_t token = pick_token(constraints, logits);
    // A stop token is neither recorded nor run through the model.
    if (std::find(stop_ids.begin(), stop_ids.end(), token) != stop_ids.end()) {
      out.finish = "stop";
      return out;
    }
    out.tokens.push_back(token);
    add_decode_progress(1);
    // The whole reply is decoded again each time because one character can be spread over several
    // tokens. Nothing is sent while the new text ends inside a character, and emitted moves only
    // once a piece has gone out.
    const std::string text = tokenizer.decode(out.tokens);
    if (auto piece = utf8_fresh_text(text, emitted)) {
      // A refusal ends the reply like a stop token, but the token just picked remains in
      // out.tokens.
      if (!sink(*piece)) {
        out.finish = "stop";
        return out;
      }
      emitted = text.size();
    }
    // The last token allowed is not run, since nothing would be picked from its logits. With a
    // limit of 3 there are three picks and two steps, so the model ends one token behind the
    // reply.
    if (d + 1 < limit) logits = TRY(embed_step(model, token));
  }
}

Result<void> gemma4_greedy_decode(const ModelTokenizer& tokenizer, Gemma4Model& model, std::vector<float> logits,
                                  std::uint64_t limit) {
  const std::vector<std::uint32_t>& stops = tokenizer.stop_ids();
  // Clears the counters after the prefill, so the report at the end covers the decode alone.
  gemma4_profile_reset();
  const auto t0 = Clock::now();
  std::vector<std::uint32_t> forced;
  if (auto v = run_switch("TORVEX_G4_FORCE")) {
    // Pieces that are not numbers or do not fit 32 bits are skipped, and later ones move up: 5,x,9
    // forces 5 at step 0 and 9 at step 1.
    for (std::string_view piece : family_chat_detail::split_pieces(*v, ",")) {
      if (auto x = parse_plus_decimal(trim_unicode_space(piece)); x && *x <= std::numeric_limits<std::uint32_t>::max())
        forced.push_back(static_cast<std::uint32_t>(*x));
    }
  }
  const std::uint64_t vocab = model.hparams.vocab_size;
  // Checked before the first step, because a forced id goes on to the embedding lookup.
  for (std::uint32_t id : forced)
    if (id >= vocab) return fail("TORVEX_G4_FORCE: token {} is past the vocabulary of {} tokens", id, vocab);
  std::vector<std::uint32_t> ids;
  std::size_t printed = 0;
  for (std::uint64_t f = 0; f < limit; ++f) {
    if (logits.size() != vocab) return fail("gemma4: no logits to pick from");
    std::size_t best = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
      // Comparisons with NaN are false, so without this test a NaN could pass unnoticed and
      // distort the pick.
      if (std::isnan(logits[i])) return fail("gemma4: the logits at step {} hold NaN", f);
      // A tie goes to the higher index: logits 1, 3, 3 pick index 2.
      if (logits[i] >= logits[best]) best = i;
    }
    if (run_switch("TORVEX_G4_TOP5")) {
      if (logits.size() < 5) return fail("TORVEX_G4_TOP5: the vocabulary has fewer than five tokens");
      log_line(family_top5_line(f, logits));
    }
    auto token = static_cast<std::uint32_t>(best);
    // Replaced after the NaN test and the top-five line, so both still report what the model
    // itself produced. A forced stop token ends the loop like a picked one.
    if (f < forced.size()) token = forced[f];
    if (std::find(stops.begin(), stops.end(), token) != stops.end()) break;
    ids.push_back(token);
    const std::string text = tokenizer.decode(ids);
    if (auto piece = utf8_fresh_text(text, printed)) {
      TRY(write_stdout(*piece));
      printed = text.size();
    }
    if (f + 1 < limit) logits = TRY(embed_step(model, token));
  }
  TRY(write_stdout("\n"));
  if (model.switches.prof) {
    const double ms = seconds_since(t0) * 1000.0;
    logf("PROF decode {:.1f} ms/token over {} tokens", limit ? ms / static_cast<double>(limit) : 0.0, limit);
    const Gemma4Profile& p = gemma4_profile();
    // The counters are divided by a million to print as milliseconds: 2500000 shows as 2.5.
    auto v = [](const std::atomic<std::uint64_t>& c) { return static_cast<double>(c.load()) / 1e6; };
    logf("PROF ms attn={} (prep={} qkv={} core={} wo={}) ffn={} (router={} card={} cpu_exp={}) head={}", v(p.attn),
         v(p.prep), v(p.qkv), v(p.core), v(p.wo), v(p.ffn), v(p.router), v(p.card), v(p.cpu_exp), v(p.head));
  }
  return {};
}

// ---- entries ---------------------------------------------------------------------------

Result<void> gemma4_generate(cli::Generate& command, OpenedEngine& engine) {
  // Declared first so that the switches are in force while the model loads and are released only
  // after it is destroyed.
  const RunSwitchDefaults defaults = gemma4_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(engine.file));
  const CommandImages images = TRY(command_images(command.image, engine));
  const ImagePatches patches = images.patches();
  const std::vector<Gemma4Input> entries =
      TRY(gemma4_tokenize_with_images(tokenizer, command.prompt, images.loaded.empty() ? nullptr : &patches));
  if (!images.loaded.empty() && run_switch("TORVEX_G4_TRACE")) logf("prompt ids {} tokens", entries.size());
  Gemma4Model model = TRY(gemma4_load_model(engine.file));
  const std::uint64_t ctx = gemma4_context_size(model);
  // Comes before the prefill, and the subtraction in the decode limit relies on it: the prompt
  // must not exceed ctx. With ctx 4096, 4000 entries and n 256, at most 96 tokens are decoded.
  TRY(check_prompt_fits(entries.size(), ctx));
  std::vector<float> logits = TRY(gemma4_prefill(model, entries));
  return gemma4_greedy_decode(tokenizer, model, std::move(logits),
                              std::min<std::uint64_t>(command.n, ctx - entries.size()));
}

Result<void> gemma4_chat(cli::Chat& command, OpenedEngine& engine) {
  const RunSwitchDefaults defaults = gemma4_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(engine.file));
  Gemma4Model model = TRY(gemma4_load_model(engine.file));
  const std::vector<std::uint32_t> stops = gemma4_stop_ids(tokenizer);
  const CommandImages images = TRY(command_images(command.image, engine));
  const ImagePatches patches = images.patches();
  const std::uint64_t ctx = gemma4_context_size(model);
  const bool thinking = command.engine.think_default;
  // Holds the whole conversation. Each turn renders it from the start, and the prefix comparison
  // below avoids computing the repeated part again.
  std::vector<RoleText> turns;
  if (command.system) turns.emplace_back("system", *command.system);
  bool first = true;
  const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
    std::string text(line);
    const bool with_images = first && !images.loaded.empty();
    // Without marks in the text, one is placed in front per image: two images and the line Compare
    // become <image><image>Compare. A text with a mark of its own is left alone.
    if (with_images && text.find("<image>") == std::string::npos) {
      std::string marks;
      for (std::size_t i = 0; i < images.loaded.size(); ++i) marks += "<image>";
      text = marks + text;
    }
    turns.emplace_back("user", text);
    const std::string prompt = gemma4_render_prompt(turns, thinking);
    const std::vector<Gemma4Input> entries =
        TRY(gemma4_tokenize_with_images(tokenizer, prompt, with_images ? &patches : nullptr));
    first = false;
    // A prompt that fills the context exactly is refused too, as it would leave no room for a
    // reply. The same test keeps ctx - entries.size() from wrapping further down.
    if (entries.size() >= ctx) {
      logf("context full ({} tokens)", entries.size());
      return FamilyTurnReply{.tokens = 0, .end_chat = true};
    }
    // The state is kept as far as the prompt repeats it (every turn renders
    // the same images, so their placeholder ids stand for them), and at
    // least the prompt's last entry runs.
    std::size_t c = 0;
    // If the model holds 50 tokens and a prompt of 60 matches the first 40, the state is cut to 40
    // and 20 entries run. The size() - 1 relies on a prompt with at least one entry.
    const std::size_t most = std::min(model.tokens.size(), entries.size() - 1);
    while (c < most && model.tokens[c] == entries[c].token) ++c;
    if (c == 0)
      gemma4_reset_sequence(model);
    else
      gemma4_keep_positions(model, c);
    std::vector<float> logits = TRY(gemma4_prefill(model, std::span(entries).subspan(c)));
    // The conversation goes on with what was shown (a reply stopped by
    // Ctrl-C included).
    std::string shown;
    const Gemma4Decode reply = TRY(gemma4_decode_loop(
        tokenizer, model, stops, nullptr, std::move(logits), std::min<std::uint64_t>(command.n, ctx - entries.size()),
        [&](std::string_view part) {
          // Text is added only after the terminal accepted it, so a refused piece does not enter
          // the conversation.
          if (!piece(part)) return false;
          shown += part;
          return true;
        }));
    turns.emplace_back("assistant", shown);
    return FamilyTurnReply{.tokens = reply.tokens.size(), .end_chat = false};
  };
  return family_terminal_chat(std::cin, turn, true, LineTrim::BothEnds);
}

namespace {

// The model's one sequence, as the server's flow and the bench drive it. Its
// history names an image position by an id no
// prompt holds, so a later prompt reuses the computed prefix only up to the
// first image the state holds: an image position's placeholder id says
// nothing about which image filled it. The state is cut where a later
// prompt parts from it: the prompt renders an earlier reply without the
// empty thought channel that preceded it.
class Gemma4Served final : public FamilyEngine {
 public:
  static constexpr std::uint32_t kImagePosition = std::numeric_limits<std::uint32_t>::max();
  explicit Gemma4Served(Gemma4Model model) : model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return history_; }
  // The model's sequence and history_ describe the same positions, so they are cleared together.
  void reset() override {
    gemma4_reset_sequence(model_);
    history_.clear();
  }
  // rows is either empty or holds one entry per id, with an empty entry at text positions. The
  // entries built here only view those rows, so they must stay alive during the call.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    std::vector<Gemma4Input> entries;
    entries.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
      entries.push_back({.token = ids[i], .row = rows.empty() ? std::span<const float>() : std::span(rows[i])});
    auto out = gemma4_prefill(model_, entries);
    if (!out) {
      // A failed run may have advanced the model part of the way, so the sequence is dropped whole
      // and the next prompt starts from nothing.
      reset();
      return out;
    }
    // Recorded only after success, so the history does not name positions that were not computed.
    for (const Gemma4Input& e : entries) history_.push_back(e.row.empty() ? e.token : kImagePosition);
    return out;
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    auto out = embed_step(model_, token);
    if (out) history_.push_back(token);
    return out;
  }
  // Returns true when exactly n positions are held afterwards. Asking for more than are held
  // changes nothing and returns false.
  bool keep_first(std::size_t n) override {
    if (n >= history_.size()) return n == history_.size();
    gemma4_keep_positions(model_, n);
    history_.resize(n);
    return true;
  }

 private:
  Gemma4Model model_;
  std::vector<std::uint32_t> history_;
};

// The prompt of a served request: its images through the projector, then the
// prompt text with their rows at the image positions.
Result<FamilyPrompt> served_prompt(const ModelTokenizer& tokenizer, const ChatRequest& request,
                                   std::string_view prompt, const std::optional<std::string>& projector) {
  std::vector<std::string> refs;
  for (const ChatMessage& m : request.messages) refs.insert(refs.end(), m.images.begin(), m.images.end());
  std::vector<LoadedImage> images;
  // Requests without images skip this, so a server without a projector still answers them.
  if (!refs.empty()) {
    if (!projector) return fail("this server has no --mmproj");
    // References from the network: no file paths, a bounded count and time.
    TRY(check_request_image_references(refs));
    images = TRY(load_cli_images(refs, *projector, ImageLoadOptions{{}, kRequestImageFetchBudget}));
  }
  std::vector<std::array<std::uint64_t, 2>> grids;
  std::vector<std::vector<std::vector<float>>> rows;
  for (LoadedImage& im : images) {
    grids.push_back({im.embeds.grid_h, im.embeds.grid_w});
    // Moved, since only the number of images is needed from here on.
    rows.push_back(std::move(im.embeds.rows));
  }
  const ImagePatches patches{grids, rows};
  const std::vector<Gemma4Input> entries =
      TRY(gemma4_tokenize_with_images(tokenizer, prompt, images.empty() ? nullptr : &patches));
  FamilyPrompt out;
  out.ids.reserve(entries.size());
  for (const Gemma4Input& e : entries) out.ids.push_back(e.token);
  // The rows are copied because the entries view local vectors that end with this function. With
  // images there is one row per id, empty at text positions, as Gemma4Served::prefill expects;
  // without images the list stays empty.
  if (!images.empty())
    for (const Gemma4Input& e : entries) out.rows.emplace_back(e.row.begin(), e.row.end());
  return out;
}

// The bench's view of the model.
}  // namespace

Result<FamilyModel> gemma4_serve(Engine& options, OpenedEngine& engine,
                                         const std::string& served_name) {
  // The defaults last as long as the answerer.
  auto defaults = std::make_shared<RunSwitchDefaults>(gemma4_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(engine.file)));
  Gemma4Model model = TRY(gemma4_load_model(engine.file));
  // The warm-up results are thrown away and the sequence is reset after each run, so the first
  // request does not find warm-up tokens in the state. This must happen before the model is moved
  // into Gemma4Served.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    (void)gemma4_forward(model, ids);
    gemma4_reset_sequence(model);
    return {};
  }));
  const std::uint64_t ctx = gemma4_context_size(model);
  FamilyChat chat;
  chat.family = "gemma4";
  chat.served_name = served_name;
  chat.context_limit = ctx;
  chat.stop_ids = gemma4_stop_ids(*tokenizer);
  chat.stop_ids_in_constraints = true;
  chat.limit_margin = 1;
  chat.keep_alive_while_decoding = false;
  chat.stop_on_any_piece_end = true;
  // Copied by value because the render function outlives the options it came from.
  const bool think_default = options.think_default;
  chat.render = [think_default](const ChatRequest& request) {
    std::vector<RoleText> turns;
    for (const ChatMessage& m : request.messages) turns.emplace_back(m.role, m.content);
    // A request's own enable_thinking wins over the server's default.
    return gemma4_render_prompt(turns, request.enable_thinking.value_or(think_default));
  };
  // The projector of --mmproj (or the one beside the model), for requests
  // with images.
  std::optional<std::string> projector = resolve_mmproj(options, engine.file.shards.empty()
                                                                     ? std::string()
                                                                     : engine.file.shards.front().path,
                                                        &engine.file);
  // Set even when no projector was found: a request with images then gets the error from
  // served_prompt, and text requests are unaffected.
  chat.takes_images = true;
  chat.tokenize = [projector = std::move(projector)](const ModelTokenizer& tok, const ChatRequest& request,
                                                     std::string_view prompt) {
    return served_prompt(tok, request, prompt, projector);
  };
  // The returned record shares ownership of the switch defaults, which keeps them in force after
  // this function returns.
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Gemma4Served>(std::move(model)),
                     .tokenizer = tokenizer,
                     .context = ctx,
                     .chat = std::move(chat)};
}

// Prepares the same served engine for measuring, without a warm-up. The expert total counts three
// per expert in each block, so 10 blocks of 8 experts give 240.
Result<FamilyModel> gemma4_bench(cli::Bench& /*command*/, OpenedEngine& engine) {
  auto defaults = std::make_shared<RunSwitchDefaults>(gemma4_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(engine.file)));
  Gemma4Model model = TRY(gemma4_load_model(engine.file));
  // The record shows the chunk asked for; the prefill reads it itself.
  FamilyBenchFigures figures{.chunk = count_switch("TORVEX_G4_CHUNK").value_or(256),
                             .expert_total = model.hparams.block_count * model.hparams.expert_count * 3};
  // The context and chat members keep their defaults here, unlike in gemma4_serve.
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Gemma4Served>(std::move(model)),
                     .tokenizer = tokenizer,
                     .bench = std::move(figures)};
}

}  // namespace torvex
