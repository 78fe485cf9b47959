/*
 * Carries out the score, perplexity and generate commands. Each describes its needs in an
 * EngineRequest whose callbacks read and check the input while open_engine is at work, so bad
 * input can be refused before the costly steps. The callbacks leave tokens, plans and images in
 * locals of the command, which are used once the engine is open. A model with a family engine then
 * takes its own path, and the others go through the shared runner.
 */
#include "main/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "base/text.hpp"
#include "chat/stream.hpp"
#include "families/families.hpp"
#include "engine/images.hpp"
#include "engine/open_engine.hpp"
#include "engine/settle.hpp"
#include "main/perplexity.hpp"
#include "engine/reply.hpp"
#include "main/score.hpp"
#include "engine/family_engine.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

Result<std::string> read_stdin_text() {
  // Stream buffer iterators copy the input unchanged, whereas formatted reads with >> would skip
  // whitespace.
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (std::cin.bad()) return fail("read standard input");
  if (!utf8_valid(text)) return fail("standard input is not valid UTF-8");
  return text;
}

Result<std::string> read_utf8_file(const std::string& path) {
  std::string text = TRY(read_file(path));
  if (!utf8_valid(text)) return fail("{}: not valid UTF-8", path);
  return text;
}


}  // namespace

// No tokens give 0 whatever the time. Otherwise the time is held to at least a nanosecond, so 5
// tokens in 0 seconds give a large finite rate instead of a division by zero.
double tokens_per_second(std::uint64_t tokens, double seconds) {
  if (tokens == 0) return 0.0;
  return static_cast<double>(tokens) / std::max(seconds, 1e-9);
}

// The leading newline separates the statistics from generated text, which ends wherever its last
// piece did.
std::string generation_stats_line(std::uint64_t prompt_tokens, double prefill_seconds, std::uint64_t generated,
                                  double gen_seconds) {
  return fmt::format("\nprompt {} tok {:.2f} tok/s | gen {} tok {:.2f} tok/s", prompt_tokens,
                     tokens_per_second(prompt_tokens, prefill_seconds), generated,
                     tokens_per_second(generated, gen_seconds));
}

// A lone "-" reads standard input to its end, so the text is available to one call only; any other
// value is the prompt itself.
Result<std::string> read_prompt_text(const std::string& prompt) {
  if (prompt == "-") return read_stdin_text();
  return prompt;
}

Result<void> run_score(cli::Score& cmd) {
  // Input is read and parsed before the engine is opened, so a malformed file costs no model load.
  std::string text = cmd.input == "-" ? TRY(read_stdin_text()) : TRY(read_utf8_file(cmd.input));
  ScoreInput input = TRY(read_score_input(text));
  // The input already consists of token ids, so no tokenizer is requested.
  EngineRequest request{.command = "score", .use = ArchUse::Score, .tokenizer = false, .families = family_entries()};
  // Ids the model does not have are refused before the engine is built.
  request.before_runner = [&](std::uint64_t vocab) { return check_score_ids(input, vocab); };
  OpenedEngine en = TRY(open_engine(cmd.engine, cmd.model, request));
  std::vector<ScorePosition> positions;
  if (en.family) {
    // The family engine's forward reads the embedding row of every id: ids
    // past its vocabulary are refused before the first one runs.
    FamilyForcing forcing = TRY(en.family->score(cmd.engine, en));
    TRY(check_score_ids(input, forcing.vocab));
    positions = TRY(score_positions(family_feed(*forcing.engine), input));
  } else {
    positions = TRY(score_on_runner(en.runner, en.vocab, input));
  }
  TRY(write_stdout(score_output_json(positions) + "\n"));
  return {};
}

namespace {

// Perplexity on a family engine: the file's tokens through the model's own
// tokenizer, the model loaded with the plan's context.
Result<void> family_perplexity(cli::Perplexity& cmd, OpenedEngine& en) {
  const ModelTokenizer tokenizer = TRY(load_tokenizer(en.file));
  auto text = read_utf8_file(cmd.file);
  if (!text) return fail(std::move(text).error().context(fmt::format("--file {}", cmd.file)));
  const std::vector<std::uint32_t> tokens = TRY(tokenizer.encode(*text));
  // The plan has to come before the engine here, because the family engine is built with the
  // plan's context length.
  const PerplexityPlan plan = TRY(perplexity_plan(tokens.size(), cmd.ctx_len, cmd.chunks));
  FamilyForcing forcing = TRY(en.family->perplexity(cmd.engine, en, plan.ctx_len));
  // Only whole chunks are scored: 3 chunks of 256 cover the first 768 tokens, and whatever follows
  // is left out. The span points into `tokens`, which must stay unchanged while it is in use.
  const std::span<const std::uint32_t> used(tokens.data(), plan.chunks * plan.ctx_len);
  TRY(check_token_ids(used, forcing.vocab));
  std::optional<KldBaseWriter> kld;
  if (cmd.kld_base) {
    kld.emplace(TRY(KldBaseWriter::create(*cmd.kld_base)));
    TRY(kld->write_header(plan.ctx_len, forcing.vocab, plan.chunks, used));
  }
  PerplexityResult r = TRY(perplexity_chunks(family_feed(*forcing.engine), used, plan, forcing.vocab,
                                             kld ? &*kld : nullptr, stderr));
  // The base file is committed only after all chunks succeeded; an error in scoring returns
  // earlier and skips this step.
  if (kld) TRY(kld->commit());
  TRY(write_stdout(perplexity_result_line(r, plan)));
  return {};
}

}  // namespace

Result<void> run_perplexity(cli::Perplexity& cmd) {
  std::vector<std::uint32_t> tokens;
  PerplexityPlan plan;
  EngineRequest request{.command = "perplexity", .use = ArchUse::Perplexity, .families = family_entries()};
  // Fills `tokens` and `plan` by reference. before_runner reads both, so this callback has to run
  // first.
  request.before_load = [&](const GgufFile&, const ModelTokenizer* tokenizer, Engine& e) -> Result<void> {
    auto text = read_utf8_file(cmd.file);
    if (!text) return fail(std::move(text).error().context(fmt::format("--file {}", cmd.file)));
    tokens = TRY(tokenizer->encode(*text));
    plan = TRY(perplexity_plan(tokens.size(), cmd.ctx_len, cmd.chunks));
    // The context is only ever raised: a plan of 2048 lifts a ctx of 512, while a larger one set
    // by the user stays.
    if (e.ctx < plan.ctx_len) e.ctx = plan.ctx_len;
    return {};
  };
  std::span<const std::uint32_t> used;
  // Every scored id indexes the logits: ids the model does not have are
  // refused before the engine is built.
  request.before_runner = [&](std::uint64_t vocab) {
    // Set here and used again after open_engine returns, for the base file header and the scoring,
    // so `tokens` must not be reassigned after this point.
    used = std::span<const std::uint32_t>(tokens.data(), plan.chunks * plan.ctx_len);
    return check_token_ids(used, vocab);
  };
  OpenedEngine en = TRY(open_engine(cmd.engine, cmd.model, request));
  // The family path reads and tokenizes the file itself and makes its own plan, so it takes
  // nothing from the locals above.
  if (en.family) return family_perplexity(cmd, en);
  std::optional<KldBaseWriter> kld;
  if (cmd.kld_base) {
    kld.emplace(TRY(KldBaseWriter::create(*cmd.kld_base)));
    TRY(kld->write_header(plan.ctx_len, en.vocab, plan.chunks, used));
  }
  PerplexityResult r = TRY(perplexity_chunks(en.runner, used, plan, en.vocab, kld ? &*kld : nullptr, stderr));
  if (kld) TRY(kld->commit());
  TRY(write_stdout(perplexity_result_line(r, plan)));
  TRY(print_run_stats(en.runner));
  return {};
}

Result<void> run_generate(cli::Generate& cmd) {
  Engine& e = cmd.engine;
  std::string prompt;
  std::vector<std::uint32_t> ids;
  std::optional<VisionPrompt> vision;
  std::vector<LoadedImage> images;
  EngineRequest request{
      .command = "generate", .use = ArchUse::Generate, .images = cmd.image, .families = family_entries()};
  // The prompt (with its images encoded) is read and checked against --ctx
  // before the weights load.
  request.load_images = [&](const std::string& projector) -> Result<void> {
    // Kept outside the callback because the images are needed twice: their grids shape the prompt
    // in before_load, and their embeddings go into the prefill.
    images = TRY(load_cli_images(cmd.image, projector));
    return {};
  };
  request.before_load = [&](const GgufFile&, const ModelTokenizer* tokenizer, Engine& engine) -> Result<void> {
    prompt = TRY(read_prompt_text(cmd.prompt));
    std::uint64_t count = 0;
    if (cmd.image.empty()) {
      ids = TRY(tokenizer->encode(prompt));
      if (ids.empty()) return fail("empty prompt");
      count = ids.size();
    } else {
      // The count is taken after the image markers are inserted, so the positions that images
      // occupy are also held against the context.
      vision = TRY(insert_vision_markers(*tokenizer, image_grids(images), prompt));
      count = vision->tokens.size();
    }
    return check_prompt_fits(count, engine.ctx);
  };
  OpenedEngine en = TRY(open_engine(e, cmd.model, request));
  if (en.family) {
    // A family engine reads the prompt text as given ("-": standard input).
    cmd.prompt = TRY(read_prompt_text(cmd.prompt));
    return en.family->generate(cmd, en);
  }
  // `vision` is set only when images were given; its tokens then replace `ids`, which stayed
  // empty.
  if (vision) return generate_on_runner(en.runner, *en.tokenizer, e, prompt, ImagePrompt{&*vision, images}, cmd.n);
  return generate_on_runner(en.runner, *en.tokenizer, e, prompt, ids, cmd.n);
}

Result<void> generate_on_runner(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e,
                                std::string_view prompt, std::span<const std::uint32_t> ids, std::uint64_t n) {
  // A null prompt pointer marks a text-only run, and the ids travel in the last argument, so both
  // forms share one body.
  return generate_on_runner(runner, tokenizer, e, prompt, ImagePrompt{nullptr, {}}, n, ids);
}

Result<void> generate_on_runner(Runner& runner, const ModelTokenizer& tokenizer, const Engine& e,
                                std::string_view prompt, const ImagePrompt& with_images, std::uint64_t n,
                                std::span<const std::uint32_t> plain_ids) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<float> logits;
  std::span<const std::uint32_t> ids = plain_ids;
  if (with_images.prompt) {
    // From here on `ids` is the sequence with the image positions, so the room and the reported
    // prompt size include them.
    ids = with_images.prompt->tokens;
    std::vector<std::vector<std::vector<float>>> rows;
    std::vector<std::uint64_t> keys;
    for (const LoadedImage& image : with_images.images) {
      rows.push_back(image.embeds.rows);
      keys.push_back(image.key);
    }
    logits = TRY(prefill_with_images(runner, *with_images.prompt, rows, keys, 0)).first;
  } else {
    logits = TRY(prefill_tokens(runner, ids));
  }
  const auto t1 = Clock::now();
  // A prompt that fills the context leaves room 0 instead of wrapping below zero. With ctx 4096
  // and 4000 prompt tokens the room is 96, so n 200 is cut to 96.
  const std::uint64_t room = e.ctx > ids.size() ? e.ctx - ids.size() : 0;
  const std::uint64_t limit = std::min<std::uint64_t>(n, room);
  // A prompt ending in an open <think> tag means the reply starts inside the thinking part.
  // Trimming lets a newline after the tag pass.
  const ThinkStart think = trim_unicode_space(prompt).ends_with("<think>") ? ThinkStart::Inside : ThinkStart::Outside;
  Sampler sampler = sampler_from_options(e);
  TextSink sink = [](std::string_view piece) -> Result<SinkAnswer> {
    // Each piece is printed as it arrives; a failed write is returned through the sink as an
    // error.
    TRY(print_piece(piece));
    return SinkAnswer::GoOn;
  };
  ReplyTokens reply = TRY(stream_reply(runner, tokenizer, e.mtp.value_or(0) > 0, sampler, logits, limit, think,
                                       e.thinking_budget, sink));
  const auto t2 = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // Both conditions matter: reaching the limit when n fits the room is what the user asked for and
  // prints nothing. With room 96 and n 200, a reply of 96 tokens prints the notice, and a shorter
  // one ended by itself.
  if (reply.tokens.size() == limit && room < n) {
    std::string text = fmt::format("\n(stopped: the context is full at {} tokens; raise --ctx)", e.ctx);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // t0 to t1 covers the prefill, t1 to t2 the decode, so the two rates do not mix.
  log_line(generation_stats_line(ids.size(), seconds(t1 - t0), reply.tokens.size(), seconds(t2 - t1)));
  TRY(print_run_stats(runner));
  return {};
}

}  // namespace torvex
