/*
 * Connects the command line and the server to the model: generate and chat drive it directly,
 * while serve, bench, score and perplexity wrap it in Inkling2Session. The commands that run the
 * model set the GPU switch defaults before loading it and keep them alive as long as it is used.
 * In the decode loops the newest token has been chosen but not yet fed; a plain step feeds it for
 * new logits, a speculative step feeds it and returns the tokens that follow. For requests,
 * references become embedding rows and keys, and the session uses the keys to tell whether an
 * earlier prompt can be reused.
 */
#include "families/inkling2/entries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <tuple>
#include <iostream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/argmax.hpp"
#include "base/log.hpp"
#include "base/progress.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/prompt.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/family_engine.hpp"
#include "engine/family_generate.hpp"
#include "engine/images.hpp"
#include "engine/settle.hpp"
#include "engine/open_engine.hpp"
#include "engine/reply.hpp"
#include "family_chat/family_chat.hpp"
#include "families/inkling2/checkpoint.hpp"
#include "families/inkling2/device.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/speculative.hpp"
#include "ops/sampler.hpp"
#include "term/values.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

constexpr SwitchDefault kGpuDefaults[] = {
    {"TORVEX_DS_GPU", "1"}, {"TORVEX_DS_GPU_FRACTION", "0.6,0.9"}, {"TORVEX_DS_PLAIN_FIRST", "1"}};

// Whether the options' sampling is plain greedy.
bool plain_greedy(const Engine& e) {
  // The neutral value is 1 for the repeat penalty and 0 for the others. If one of them differs,
  // the logits are altered before the choice and the bare maximum would give another token.
  return e.temp <= 0.0f && e.repeat_penalty == 1.0f && e.presence_penalty == 0.0f && e.frequency_penalty == 0.0f &&
         e.dry_multiplier == 0.0f;
}

// The next token from the logits: the first maximum for plain greedy
// settings, else the sampler's pick.
Result<std::uint32_t> pick(bool greedy, Sampler& s, std::span<const float> logits) {
  // The greedy branch leaves the sampler's history untouched, which is fine because plain_greedy
  // has ruled out the settings that read it.
  if (greedy) return static_cast<std::uint32_t>(host_argmax(logits));
  return sample(s, logits);  // records the token itself
}

// The model's one sequence, as the server's flow, the bench, score and
// perplexity drive it.
// The server's requests reuse prompts at two levels: the live state when a
// prompt extends its history, else the checkpoint saved at the end of the
// latest prompt when the prompt starts with that prompt's ids; images are
// told apart by the identity of their references.
class Inkling2Session final : public FamilyEngine {
 public:
  Inkling2Session(Inkling2Model model, std::shared_ptr<const void> keep)
      : keep_(std::move(keep)), model_(std::move(model)) {}
  std::span<const std::uint32_t> token_history() const override { return model_.tokens; }
  // `rows` is either empty, for text alone, or has one entry for each id. The items only view the
  // rows, so these must live until the prefill returns.
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    std::vector<Inkling2Input> items;
    for (std::size_t i = 0; i < ids.size(); ++i)
      items.push_back({ids[i], rows.empty() ? std::span<const float>() : std::span<const float>(rows[i])});
    return inkling2_prefill_features(model_, items);
  }
  Result<std::vector<float>> step(std::uint32_t token) override { return inkling2_feature_step(model_, token); }
  std::optional<Result<std::uint32_t>> step_argmax(std::uint32_t token) override {
    return inkling2_step_argmax(model_, token);
  }
  // All three go together: keys or a checkpoint that outlived the live state would describe a
  // prompt the model no longer holds.
  void reset() override {
    reset_inkling2_session(model_);
    held_keys_.clear();
    saved_.reset();
  }

  bool own_prefix_reuse() const override { return true; }
  // Builds the items and image spans, lets inkling2_reuse_prefix decide how much of the earlier
  // state can stay, then saves a checkpoint for the next request. The result tells how many
  // positions were reused.
  Result<FamilyPrefill> prefill_prompt(const FamilyPrompt& prompt) override {
    std::vector<Inkling2Input> items;
    std::vector<PromptImageSpan> spans;
    for (std::size_t i = 0; i < prompt.ids.size(); ++i) {
      const bool image = !prompt.rows.empty() && !prompt.rows[i].empty();
      items.push_back({prompt.ids[i], image ? std::span<const float>(prompt.rows[i]) : std::span<const float>()});
      // A span starts at an image row that follows a position without one.
      if (image && (i == 0 || prompt.rows[i - 1].empty())) {
        // Spans take the keys in order. Image rows at positions 3, 4, 5 and 9 give two spans,
        // starting at 3 and 9, with keys 0 and 1. A span beyond the given keys keeps an empty key.
        PromptImageSpan span{i, {}};
        if (spans.size() < prompt.image_keys.size()) span.key = prompt.image_keys[spans.size()];
        spans.push_back(span);
      }
    }
    // Holds a reference to the model and a bare pointer into `saved_`, so `saved_` must not be
    // replaced before inkling2_reuse_prefix has returned.
    Reuse session(model_, saved_ ? &saved_->checkpoint : nullptr);
    PrefixReuseInputs in;
    in.prompt = prompt.ids;
    in.spans = spans;
    in.cached_keys = held_keys_;
    in.items = items;
    if (saved_) in.checkpoint = SavedPrompt{saved_->checkpoint.tokens, saved_->logits, saved_->keys};
    PrefixReuse done = TRY(inkling2_reuse_prefix(session, in));
    held_keys_ = prompt.image_keys;
    // Taken before a reply token is fed, so the checkpoint ends exactly at the prompt. The logits
    // are copied here because the next line moves them out.
    saved_ = Saved{TRY(save_checkpoint(model_)), done.logits, prompt.image_keys};
    return FamilyPrefill{done.reused, std::move(done.logits)};
  }
  std::optional<Result<std::vector<std::uint32_t>>> speculative_step(std::uint32_t token,
                                                                     std::span<const std::uint32_t> stop_ids,
                                                                     std::uint64_t max_drafts,
                                                                     Sampler* sampler) override {
    // Without a drafter the caller gets an empty optional and decodes token by token. A null
    // sampler asks for the greedy form.
    if (!inkling2_drafting(model_)) return std::nullopt;
    if (sampler) return inkling2_speculative_step(model_, token, max_drafts, stop_ids, *sampler);
    return inkling2_speculative_step_greedy(model_, token, max_drafts, stop_ids);
  }
  // The first token is the prefill's first maximum; then, with a drafter,
  // speculative steps, their tokens handed out in turn, else the decode
  // step's arg-max (on the device only the token comes back).
  std::optional<Result<std::uint64_t>> bench_decode(std::vector<float>& logits, std::uint64_t tg,
                                                    std::span<const std::uint32_t> stops) override {
    return bench_run(logits, tg, stops);
  }
  const Inkling2Model& model() const { return model_; }

 private:
  // Counts the tokens produced, up to `tg` or a stop token, which is not counted. The last one is
  // not fed: with tg = 3 and no drafter, three tokens are counted but only two steps run.
  Result<std::uint64_t> bench_run(std::vector<float>& logits, std::uint64_t tg, std::span<const std::uint32_t> stops) {
    std::uint32_t token = static_cast<std::uint32_t>(bench_argmax(logits));
    logits.clear();
    std::deque<std::uint32_t> queued;
    std::uint64_t g = 0;
    while (g < tg && !is_stop_id(stops, token)) {
      ++g;
      if (g == tg) break;
      if (!inkling2_drafting(model_)) {
        token = TRY(inkling2_step_argmax(model_, token));
        continue;
      }
      if (queued.empty()) {
        // A step can return its drafts and one token more, so one less than the remaining count is
        // asked for. With tg = 10 and g = 4, six are wanted: 5 drafts and the extra one. The
        // subtraction cannot wrap, as g < tg here.
        const std::vector<std::uint32_t> got = TRY(
            inkling2_speculative_step_greedy(model_, token, std::min<std::uint64_t>(tg - g - 1, 15), stops));
        queued.insert(queued.end(), got.begin(), got.end());
        // A step that returns nothing ends the run, since there would be no next token to feed.
        if (queued.empty()) break;
      }
      // Once the queue is empty, `token` is the last one the step returned, the one it has not
      // fed. That makes it the right start for the next step.
      token = queued.front();
      queued.pop_front();
    }
    return g;
  }

  // The reuse's view of the model.
  class Reuse final : public PrefixSession {
   public:
    Reuse(Inkling2Model& model, const Inkling2Checkpoint* saved) : model_(model), saved_(saved) {}
    std::span<const std::uint32_t> history() const override { return model_.tokens; }
    Result<std::vector<float>> prefill(std::span<const PromptPosition> items) override {
      return inkling2_prefill_features(model_, items);
    }
    Result<void> restore_checkpoint() override {
      if (!saved_) return fail("no saved prompt to go back to");
      // The qualified name is needed: inside the class, the plain name finds this method and hides
      // the free function.
      return torvex::restore_checkpoint(model_, *saved_);
    }
    void reset() override { reset_inkling2_session(model_); }

   private:
    Inkling2Model& model_;
    const Inkling2Checkpoint* saved_;
  };
  // The state at the end of the latest prompt, its last logits and the
  // identities of its images.
  struct Saved {
    Inkling2Checkpoint checkpoint;
    std::vector<float> logits;
    std::vector<ImageKey> keys;
  };

  // Declared before the model, so it is destroyed after it. Whatever it holds, such as the switch
  // defaults, is still there while the model is torn down.
  std::shared_ptr<const void> keep_;
  Inkling2Model model_;
  std::vector<ImageKey> held_keys_;  // the images of the prompt the live state begins with
  std::optional<Saved> saved_;
};

// The text of every answer's tokens as it grows on whole characters.
struct TextOut {
  std::vector<std::uint32_t> tokens;
  // A count of bytes in the decoded text, not of tokens.
  std::size_t printed = 0;
};

}  // namespace

// The defaults belong to the returned object, so the callers hold it as long as they use the
// model: as a local, in FamilyModel, or in the session.
RunSwitchDefaults inkling2_set_gpu_defaults() { return RunSwitchDefaults(kGpuDefaults); }

// Identifies an image by the text of its reference; the pixels are not looked at. Equal references
// give equal keys in every request.
ImageKey inkling2_image_key(std::string_view reference) {
  SipHasher13 h = siphash13_begin();
  siphash13_write(h, reference);
  const std::uint8_t end = 0xff;
  siphash13_write(h, std::span<const std::uint8_t>(&end, 1));
  const std::uint64_t v = siphash13_finish(h);
  ImageKey key{};
  // Spreads the 64-bit hash over the key, lowest byte first: a value of 0x0102 gives 0x02, then
  // 0x01. The shift needs a key of at most 8 bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return key;
}

// Turns a request's effort into the number, as text, that the prompt renderer takes. A named or
// numeric effort wins over the thinking switch, which in turn wins over the default. Thus "high"
// gives "0.9" even with thinking switched off.
Result<std::string> inkling2_reasoning_effort(const std::optional<std::string>& effort, std::optional<bool> think,
                                              bool think_default) {
  const std::string text = effort ? std::string(trim_unicode_space(*effort)) : std::string();
  // An effort of spaces alone counts as not given.
  if (text.empty()) return think.value_or(think_default) ? std::string("0.9") : std::string("0");
  float v = 0;
  if (text == "none") return std::string("0");
  if (text == "minimal") v = 0.1f;
  else if (text == "low") v = 0.2f;
  else if (text == "medium") v = 0.7f;
  else if (text == "high") v = 0.9f;
  else if (text == "xhigh" || text == "max") v = 0.99f;
  else {
    // The whole text must be a number: "0.5x" stops early and is refused. The range test below is
    // written as a negation so that a parsed NaN is refused too.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return fail("Unknown reasoning_effort: {}", text);
  }
  // The range in f32, so that the named 0.99 levels pass.
  if (!(v >= 0.0f && v <= 0.99f)) return fail("reasoning_effort must be in [0.0, 0.99]");
  // Gives "0" for each spelling of zero, such as "0.00" or "-0", as for "none". Other values are
  // printed in the shortest form that reads back as the same float, so "low" becomes "0.2".
  if (v == 0.0f) return std::string("0");
  return fmt::format("{}", v);
}

// Loads the model with the drafters the options ask for. A `ctx` of 0 is what the commands without
// a length of their own pass. Score and perplexity load the model directly and so get no drafter.
Result<Inkling2Model> inkling2_load_for_command(const Engine& options, const GgufFile& file,
                                                const ModelTokenizer& tokenizer, std::uint64_t ctx) {
  Inkling2Model model = TRY(inkling2_load_model(file, ctx));
  // An n-gram drafter needs both a named type and a draft count above 0. It is given the model's
  // vocabulary size, so the model must be loaded first.
  if (!TRY(parse_spec_types(options.spec_type)).empty() && options.spec_draft_n_max != 0) {
    SpecOptions drafting = TRY(spec_options(options));
    drafting.n_vocab = model.hparams.n_vocab;
    model.ngram.emplace(TRY(new_ngram_drafter(drafting, &tokenizer)));
  }
  // A count of 16 is replaced by 3, other counts pass through, and the result is capped at
  // kDSparkMaxDrafts. A count of 0 stays 0.
  model.draft_max = std::min<std::uint64_t>(options.spec_draft_n_max == 16 ? 3 : options.spec_draft_n_max,
                                            kDSparkMaxDrafts);
  // Loaded last because it is given the finished target model.
  if (options.draft_model) model.dspark = TRY(inkling2_load_dspark(*options.draft_model, model));
  return model;
}

namespace {

// The images of a command or a request as embedding rows.
struct Inkling2Images {
  // The two lists run in parallel: entry i of each belongs to image i. A grid is height, then
  // width.
  std::vector<std::array<std::uint64_t, 2>> grids;
  std::vector<std::vector<std::vector<float>>> rows;
  bool empty() const { return rows.empty(); }
  ImagePatches patches() const { return ImagePatches{grids, rows}; }
};

Result<Inkling2Images> load_images(std::span<const std::string> refs, const std::optional<std::string>& projector,
                                   std::uint64_t n_embd, const ImageLoadOptions& options = {}) {
  Inkling2Images out;
  // Without references a projector is not required, so text-only use passes through with an empty
  // result.
  if (refs.empty()) return out;
  if (!projector) return fail("image input needs --mmproj");
  std::vector<LoadedImage> loaded = TRY(load_cli_images(refs, *projector, options));
  for (LoadedImage& im : loaded) {
    // The rows take the place of token embeddings, so a projector made for another model is
    // refused here, before a wrong width can reach the prefill.
    for (const auto& row : im.embeds.rows)
      if (row.size() != n_embd)
        return fail("projector {} produces {} features but the text model expects {}", *projector, row.size(),
                    n_embd);
    out.grids.push_back({im.embeds.grid_h, im.embeds.grid_w});
    out.rows.push_back(std::move(im.embeds.rows));
  }
  return out;
}

}  // namespace

// Answers a single prompt on the standard output. After the prefill it decodes either with
// speculative steps or with plain ones; both loops pass their tokens through `emit`, which handles
// stop tokens and printing.
Result<void> inkling2_generate(cli::Generate& cmd, OpenedEngine& en) {
  // Set before the model is loaded and kept until the function returns, though not named again.
  RunSwitchDefaults defaults = inkling2_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Inkling2Model model = TRY(inkling2_load_for_command(cmd.engine, en.file, tokenizer, 0));
  const Inkling2Images images = TRY(load_images(cmd.image, en.projector, model.hparams.n_embd));
  const ImagePatches patches = images.patches();
  const std::vector<Inkling2Input> items =
      TRY(inkling2_tokenize_with_images(tokenizer, cmd.prompt, images.empty() ? nullptr : &patches));
  const std::uint64_t C = model.n_ctx_limit;
  TRY(check_generate_prompt(items.size(), C));
  const bool trace = model.trace;
  if (trace) {
    std::vector<std::uint32_t> ids;
    for (const Inkling2Input& it : items) ids.push_back(it.token);
    log_line(fmt::format("prompt tokens: [{}]", fmt::join(ids, ", ")));
  }
  std::vector<float> logits = TRY(inkling2_prefill_features(model, items));
  const bool greedy = plain_greedy(cmd.engine);
  Sampler sampler = sampler_from_options(cmd.engine);
  const std::vector<std::uint32_t>& stops = tokenizer.stop_ids();
  // The difference is unsigned, so the prompt length check above has to come first. The limit is
  // the smaller of the requested count and the room left in the context.
  const std::uint64_t limit = std::min<std::uint64_t>(cmd.n, C - items.size());
  TextOut out;
  StdoutPieces written;
  // Each token as it comes; false at a stop token or a failed write.
  const auto emit = [&](std::uint32_t t) {
    if (is_stop_id(stops, t)) return false;
    out.tokens.push_back(t);
    add_decode_progress(1);
    // A character can be spread over several tokens, so the whole answer is decoded again and only
    // whole characters past `printed` are written.
    const std::string text = tokenizer.decode(out.tokens);
    if (auto fresh = utf8_fresh_text(text, out.printed)) {
      if (!written.write(*fresh)) return false;
      out.printed = text.size();
    }
    return true;
  };
  if (inkling2_drafting(model) && !logits.empty()) {
    // Speculative steps: the pending token is the last one produced and not
    // yet fed; every step returns the tokens after it.
    std::uint32_t pending = TRY(pick(greedy, sampler, logits));
    bool going = emit(pending) && out.tokens.size() < limit;
    while (going) {
      const std::uint64_t left = limit - out.tokens.size();
      // `left` is at least 1 while the loop runs, so the subtraction cannot wrap. With a limit of
      // 10 and 7 tokens out, 2 drafts are asked for and at most 3 tokens come back.
      const std::vector<std::uint32_t> got =
          greedy ? TRY(inkling2_speculative_step_greedy(model, pending, std::min<std::uint64_t>(left - 1, 15), stops))
                 : TRY(inkling2_speculative_step(model, pending, std::min<std::uint64_t>(left - 1, 15), stops,
                                                 sampler));
      // Tokens after a stop or past the limit are dropped. Otherwise `pending` ends as the step's
      // last token, which the model has not been fed.
      for (std::uint32_t t : got) {
        if (!emit(t) || out.tokens.size() >= limit) {
          going = false;
          break;
        }
        pending = t;
      }
    }
  } else {
    for (std::uint64_t s = 0; s < limit && !logits.empty(); ++s) {
      const std::uint32_t t = TRY(pick(greedy, sampler, logits));
      if (!emit(t)) break;
      // The last allowed token is not fed: nothing would read its logits.
      if (s + 1 < limit) logits = TRY(inkling2_decode_step(model, t));
    }
  }
  if (inkling2_drafting(model) && trace)
    log_line(fmt::format("speculative drafts: {} offered, {} accepted", model.spec_offered, model.spec_accepted));
  return family_generate_end(written, out.tokens, trace);
}

// Holds a conversation in the terminal on one model state. The first turn renders a full prompt;
// later turns add only the new text, as the model still holds what came before. The turn closure
// keeps `ended_at_stop` from one reply to the next.
Result<void> inkling2_chat(cli::Chat& cmd, OpenedEngine& en) {
  RunSwitchDefaults defaults = inkling2_set_gpu_defaults();
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  Inkling2Model model = TRY(inkling2_load_for_command(cmd.engine, en.file, tokenizer, 0));
  const std::uint64_t C = model.n_ctx_limit;
  const Inkling2Images images = TRY(load_images(cmd.image, en.projector, model.hparams.n_embd));
  const ImagePatches patches = images.patches();
  // A marker that the vocabulary lacks stays empty and then matches no token, so the reply is
  // still shown.
  const std::optional<std::uint32_t> m_model = tokenizer.token_id("<|message_model|>");
  const std::optional<std::uint32_t> m_end = tokenizer.token_id("<|end_message|>");
  const std::optional<std::uint32_t> m_text = tokenizer.token_id("<|content_text|>");
  const std::optional<std::uint32_t> m_think = tokenizer.token_id("<|content_thinking|>");
  const std::optional<std::uint32_t> m_tool = tokenizer.token_id("<|content_invoke_tool_json|>");
  const auto is = [](const std::optional<std::uint32_t>& id, std::uint32_t t) { return id && *id == t; };
  // Encoded only when there is a thinking budget; an empty list also switches off the forced close
  // below.
  std::vector<std::uint32_t> closing;
  if (cmd.engine.thinking_budget > 0)
    closing = TRY(tokenizer.encode("<|end_message|><|message_model|><|content_text|>"));
  const bool greedy = plain_greedy(cmd.engine);
  bool ended_at_stop = true;
  const FamilyTurn turn = [&](std::string_view line, const PieceSink& piece) -> Result<FamilyTurnReply> {
    std::string text;
    const bool first = model.tokens.empty();
    if (first) {
      std::vector<ChatMessage> messages;
      if (cmd.system) messages.push_back(chat_message("system", *cmd.system));
      messages.push_back(chat_message("user", std::string(line)));
      // The images are attached to the message only when the user has not placed an "<image>" mark
      // in the line.
      if (!images.empty() && line.find("<image>") == std::string_view::npos) messages.back().images = cmd.image;
      text = inkling2_render_prompt(messages, {}, cmd.engine.think_default ? "0.9" : "0");
    } else {
      // A reply cut off by the limit never produced its end marker, so one is put in front here.
      // Without it the new user message would begin inside the unfinished reply.
      text = fmt::format("{}<|content_model_end_sampling|><|message_user|><|content_text|>{}<|end_message|>",
                         ended_at_stop ? "" : "<|end_message|>", line);
    }
    // The images belong to the first turn only; later turns find them in the model's state.
    const std::vector<Inkling2Input> items =
        TRY(inkling2_tokenize_with_images(tokenizer, text, first && !images.empty() ? &patches : nullptr));
    if (auto full = family_context_full(model.tokens.size(), items.size(), C)) return *full;
    std::vector<float> logits = TRY(inkling2_prefill_features(model, items));
    Sampler sampler = sampler_from_options(cmd.engine);
    // Measured after the prefill, when the history already includes this turn's prompt.
    const std::uint64_t limit = std::min<std::uint64_t>(cmd.n, C - model.tokens.size());
    const std::vector<std::uint32_t>& stops = tokenizer.stop_ids();
    // The markers move between these states. After the message marker the text stays hidden until
    // a content marker follows, so a header is not shown.
    enum class Mode { Content, Thinking, Tool, Hidden } mode = Mode::Content;
    std::vector<std::uint32_t> pending;
    std::size_t printed = 0;
    std::uint64_t produced = 0, thought = 0;
    ended_at_stop = false;
    bool budget_closed = false;
    // Tokens of a speculative step still to show, each with whether the step
    // fed it already (its kept drafts) or not (the one after them).
    std::deque<std::pair<std::uint32_t, bool>> queued;
    // After a speculative step the logits are empty and the queue feeds the loop. When both are
    // empty there is nothing left to choose from and the reply ends.
    for (std::uint64_t s = 0; s < limit && (!logits.empty() || !queued.empty()); ++s) {
      std::uint32_t t = 0;
      bool fed = false;
      if (!queued.empty()) {
        std::tie(t, fed) = queued.front();
        queued.pop_front();
      } else if (greedy) {
        t = static_cast<std::uint32_t>(host_argmax(logits));
      } else {
        // A sampler failure does not end the reply: the most likely token is taken instead.
        auto r = sample(sampler, logits);
        t = r ? *r : static_cast<std::uint32_t>(host_argmax(logits));
      }
      // The stop token is neither shown nor fed. The text of the next turn starts with the closing
      // markers that follow it.
      if (is_stop_id(stops, t)) {
        ended_at_stop = true;
        break;
      }
      ++produced;
      add_decode_progress(1);
      bool marker = true;
      if (is(m_model, t)) mode = Mode::Hidden;
      else if (is(m_end, t) || is(m_text, t)) mode = Mode::Content;
      else if (is(m_think, t)) mode = Mode::Thinking;
      else if (is(m_tool, t)) mode = Mode::Tool;
      else marker = false;
      // Markers are not printed. They start a new part, so the tokens and the printed count of the
      // last one are dropped.
      if (marker) {
        pending.clear();
        printed = 0;
      } else if (mode != Mode::Hidden) {
        pending.push_back(t);
        const std::string piece_text = tokenizer.decode(pending);
        if (auto fresh = utf8_fresh_text(piece_text, printed)) {
          if (!piece(*fresh)) break;
          printed = piece_text.size();
        }
      }
      // The mode has already been updated, so the marker that opens the thinking counts too: a
      // budget of 10 is reached by the marker and nine tokens.
      if (mode == Mode::Thinking) ++thought;
      // The last allowed token is not fed, since no further token would be chosen from its logits.
      if (s + 1 >= limit) break;
      // A spent thinking budget closes the thinking part in the prompt.
      // A token a speculative step fed already cannot be fed again: the
      // close waits for the first one it did not feed.
      if (!budget_closed && cmd.engine.thinking_budget > 0 && !closing.empty() && mode == Mode::Thinking &&
          thought >= cmd.engine.thinking_budget && !fed && model.tokens.size() + 1 + closing.size() < C) {
        // The current token has not been fed yet, so it goes in ahead of the closing markers in
        // the same prefill. The condition above has made sure that all of them fit in the context.
        std::vector<std::uint32_t> ids{t};
        ids.insert(ids.end(), closing.begin(), closing.end());
        std::vector<Inkling2Input> close_items;
        for (std::uint32_t id : ids) close_items.push_back({id, {}});
        logits = TRY(inkling2_prefill_features(model, close_items));
        queued.clear();
        // The closing markers do not pass through the loop, so the state they lead to is set by
        // hand. The flag allows one forced close a turn.
        mode = Mode::Content;
        pending.clear();
        printed = 0;
        budget_closed = true;
        continue;
      }
      // The step that produced this token has already put it in the model's history; feeding it
      // again would repeat it there.
      if (fed) continue;
      if (inkling2_drafting(model) && limit - s - 1 >= 2) {
        // With a limit of 10 and s = 6, three tokens remain: 2 drafts and the extra one. The
        // thinking budget can lower this. With a budget of 20 and 15 used, 4 drafts and the extra
        // token reach 20 exactly on the token not yet fed, where the close is possible.
        std::uint64_t drafts = std::min<std::uint64_t>(limit - s - 2, 15);
        // The step's last token (the one it does not feed) reaches the budget.
        if (!budget_closed && !closing.empty() && cmd.engine.thinking_budget > thought && mode == Mode::Thinking)
          drafts = std::min<std::uint64_t>(drafts, cmd.engine.thinking_budget - thought - 1);
        const std::vector<std::uint32_t> got =
            greedy ? TRY(inkling2_speculative_step_greedy(model, t, drafts, stops))
                   : TRY(inkling2_speculative_step(model, t, drafts, stops, sampler));
        // Three returned tokens are queued as fed, fed and not fed. The last one, when it is taken
        // out, leads to the next step.
        for (std::size_t i = 0; i < got.size(); ++i) queued.emplace_back(got[i], i + 1 < got.size());
        logits.clear();
        continue;
      }
      logits = TRY(inkling2_feature_step(model, t));
    }
    return FamilyTurnReply{.tokens = produced, .end_chat = false};
  };
  TRY(family_terminal_chat(std::cin, turn, true));
  if (inkling2_drafting(model) && model.trace)
    log_line(fmt::format("speculative drafts: {} offered, {} accepted", model.spec_offered, model.spec_accepted));
  return {};
}

// Prepares the model for the server: loads it, warms it up and fills a FamilyChat with closures
// for tokenizing, rendering and reading the reply. These outlive this function, so they capture
// copies and nothing by reference.
Result<FamilyModel> inkling2_serve(Engine& options, OpenedEngine& en, const std::string& served_name) {
  auto defaults = std::make_shared<RunSwitchDefaults>(inkling2_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  Inkling2Model model = TRY(inkling2_load_for_command(options, en.file, *tokenizer, 0));
  std::optional<std::string> projector =
      resolve_mmproj(options, en.file.shards.empty() ? std::string() : en.file.shards.front().path, &en.file);
  // The reset after the prefill clears the warm-up tokens, so that the first request starts from
  // an empty history.
  TRY(family_warm_up(*tokenizer, 512, [&](std::span<const std::uint32_t> ids) -> Result<void> {
    TRY(inkling2_prefill(model, ids));
    reset_inkling2_session(model);
    return {};
  }));
  FamilyChat chat;
  chat.family = "inkling2";
  chat.served_name = served_name;
  const std::uint64_t context = model.n_ctx_limit;
  chat.context_limit = context;
  chat.stop_ids = tokenizer->stop_ids();
  const bool think_default = options.think_default;
  // The effort check runs before the render: a bad effort is refused.
  const std::uint64_t n_embd = model.hparams.n_embd;
  chat.takes_images = true;
  chat.tokenize = [think_default, projector, n_embd](const ModelTokenizer& tok, const ChatRequest& r,
                                                     std::string_view) -> Result<FamilyPrompt> {
    const std::string effort = TRY(inkling2_reasoning_effort(r.reasoning_effort, r.enable_thinking, think_default));
    std::vector<std::string> refs;
    for (const ChatMessage& m : r.messages) refs.insert(refs.end(), m.images.begin(), m.images.end());
    if (!refs.empty()) {
      // References are refused without a projector, and checked before the first one is fetched.
      if (!projector) return fail("this server has no --mmproj");
      TRY(check_request_image_references(refs));
    }
    // Each distinct reference is fetched and encoded once; the image cache
    // keeps the latest request's images (none after a request without; as
    // it was after a request whose images failed).
    std::vector<std::string> distinct;
    for (const std::string& ref : refs)
      if (std::find(distinct.begin(), distinct.end(), ref) == distinct.end()) distinct.push_back(ref);
    Inkling2Images loaded;
    // An empty load under this owner's name, made for its effect on the image cache; there is no
    // result to keep.
    if (projector && distinct.empty())
      TRY(load_cli_images({}, *projector, ImageLoadOptions{fmt::format("inkling2 {}", r.owner), {}}));
    if (projector)
      loaded = TRY(load_images(distinct, projector, n_embd,
                               ImageLoadOptions{fmt::format("inkling2 {}", r.owner), kRequestImageFetchBudget, true}));
    Inkling2Images images;
    FamilyPrompt p;
    // Goes back from distinct images to one entry for each reference, in message order. References
    // a, b, a are loaded as a, b and expanded through positions 0, 1, 0, each with its own key.
    for (const std::string& ref : refs) {
      const std::size_t at =
          static_cast<std::size_t>(std::find(distinct.begin(), distinct.end(), ref) - distinct.begin());
      images.grids.push_back(loaded.grids[at]);
      images.rows.push_back(loaded.rows[at]);
      p.image_keys.push_back(inkling2_image_key(ref));
    }
    const std::string text = inkling2_render_prompt(r.messages, r.tools, effort);
    const ImagePatches patches = images.patches();
    const std::vector<Inkling2Input> items =
        TRY(inkling2_tokenize_with_images(tok, text, images.empty() ? nullptr : &patches));
    if (items.empty()) return fail("cannot encode prompt");
    for (const Inkling2Input& it : items) p.ids.push_back(it.token);
    // Once there is an image, each position gets a row, and a text position gets an empty one. The
    // session's prefill_prompt tells images from text by that.
    if (!images.empty())
      for (const Inkling2Input& it : items) p.rows.emplace_back(it.row.begin(), it.row.end());
    return p;
  };
  // This closure returns plain text and cannot refuse, so a bad effort is rendered as "0" here;
  // the refusal is left to `tokenize`.
  chat.render = [think_default](const ChatRequest& r) {
    auto effort = inkling2_reasoning_effort(r.reasoning_effort, r.enable_thinking, think_default);
    return inkling2_render_prompt(r.messages, r.tools, effort ? *effort : std::string("0"));
  };
  // The message markers of the reply.
  std::vector<std::pair<std::uint32_t, FamilyReplyMode>> markers;
  // A marker unknown to the tokenizer is left out, and its text would then not change the reply
  // mode. An end marker returns to plain text, as in the terminal chat.
  for (const auto& [text, mode] : {std::pair{"<|message_model|>", FamilyReplyMode::Header},
                                   std::pair{"<|end_message|>", FamilyReplyMode::Text},
                                   std::pair{"<|content_text|>", FamilyReplyMode::Text},
                                   std::pair{"<|content_thinking|>", FamilyReplyMode::Thinking},
                                   std::pair{"<|content_invoke_tool_json|>", FamilyReplyMode::Tool}})
    if (const std::optional<std::uint32_t> id = tokenizer->token_id(text)) markers.push_back({*id, mode});
  // An ordinary token gives an empty optional, which means that the mode stays as it was.
  chat.marker = [markers](std::uint32_t t) -> std::optional<FamilyReplyMode> {
    for (const auto& [id, mode] : markers)
      if (id == t) return mode;
    return std::nullopt;
  };
  chat.usage_chunk = true;
  chat.content_always_string = true;
  // The effort, image, prompt and length refusals come first; a bad
  // logit_bias or grammar is still refused before the stream head.
  chat.constraints_after_length = true;
  chat.sampling = std::make_shared<const Engine>(options);
  chat.keep_alive_while_decoding = false;
  chat.keep_alive_while_tool_text = true;
  chat.thinking_budget = options.thinking_budget;
  // The same marker text that the terminal chat feeds when the thinking budget is spent.
  chat.forced_close = "<|end_message|><|message_model|><|content_text|>";
  // The model is moved into the session here, so the context length and embedding width had to be
  // read earlier. FamilyModel holds the switch defaults itself, hence the null `keep`.
  return FamilyModel{.switches = defaults,
                     .engine = std::make_shared<Inkling2Session>(std::move(model), nullptr),
                     .tokenizer = tokenizer,
                     .context = context,
                     .chat = std::move(chat)};
}

// Gives the scorer a session without a drafter. FamilyForcing receives no switch defaults of its
// own here, so the session keeps them alive.
Result<FamilyForcing> inkling2_score(Engine& options, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(inkling2_set_gpu_defaults());
  Inkling2Model model = TRY(inkling2_load_model(en.file, 0));
  (void)options;
  // Read before the model is moved into the session on the next line.
  const std::uint64_t vocab = std::min<std::uint64_t>(model.hparams.n_vocab, model.output.rows);
  return FamilyForcing{std::make_unique<Inkling2Session>(std::move(model), defaults), vocab};
}

// Like inkling2_score, but the model is loaded for the context length the caller asks for.
Result<FamilyForcing> inkling2_perplexity(Engine& options, OpenedEngine& en, std::uint64_t ctx_len) {
  auto defaults = std::make_shared<RunSwitchDefaults>(inkling2_set_gpu_defaults());
  Inkling2Model model = TRY(inkling2_load_model(en.file, ctx_len));
  (void)options;
  // The logits are the unpadded vocabulary's (or the head's rows when fewer).
  const std::uint64_t vocab = std::min<std::uint64_t>(model.hparams.n_vocab, model.output.rows);
  return FamilyForcing{std::make_unique<Inkling2Session>(std::move(model), defaults), vocab};
}

Result<FamilyModel> inkling2_bench(cli::Bench& cmd, OpenedEngine& en) {
  auto defaults = std::make_shared<RunSwitchDefaults>(inkling2_set_gpu_defaults());
  auto tokenizer = std::make_shared<const ModelTokenizer>(TRY(load_tokenizer(en.file)));
  std::uint64_t need = 0;
  // The context must hold the longest prompt, the generated tokens and 64 positions to spare.
  // Prompts of 512 and 2048 with tg = 128 need 2240.
  for (std::uint64_t p : cmd.pp) need = std::max(need, p + cmd.tg + 64);
  Inkling2Model model = TRY(inkling2_load_for_command(cmd.engine, en.file, *tokenizer, need));
  // Counts three for each expert of each layer.
  const std::uint64_t expert_total = model.hparams.n_layer * model.hparams.n_expert * 3;
  auto session = std::make_shared<Inkling2Session>(std::move(model), nullptr);
  // A bare pointer for the closures below. It stays valid because the session goes into the same
  // FamilyModel as they do; a copy of the closures must not outlive it.
  const Inkling2Session* held = session.get();
  FamilyBenchFigures figures{
      .chunk = 1,
      .expert_total = expert_total,
      .resident = [held](std::uint64_t cached,
                         std::uint64_t total) { return inkling2_bench_resident(held->model(), cached, total); },
      .after_run = [held] {
        const Inkling2Model& m = held->model();
        // Without offered drafts there is no rate to report, and the division would be by zero.
        if (m.spec_offered != 0)
          log_line(fmt::format("speculative drafts accepted {}/{} ({:.1f}%)", m.spec_accepted, m.spec_offered,
                               100.0 * static_cast<double>(m.spec_accepted) / static_cast<double>(m.spec_offered)));
      }};
  return FamilyModel{.switches = defaults, .engine = std::move(session), .tokenizer = tokenizer, .bench = std::move(figures)};
}

// Loading the model is the check itself: a failure there is returned as the command's error, and
// the summary is printed only after success.
Result<void> inkling2_check(const cli::Check& /*cmd*/, const GgufFile& file) {
  const Inkling2Model model = TRY(inkling2_load_model(file, 0));
  const Inkling2Hparams& hp = model.hparams;
  TRY(write_stdout(fmt::format("check: inkling2 ok: {} layers ({} layer runs a token), {} experts ({} used), {} tensors, every tensor "
             "of the forward is present\n",
             hp.n_layer, hp.runs(), hp.n_expert, hp.n_expert_used, file.tensors.size())));
  return {};
}

}  // namespace torvex
