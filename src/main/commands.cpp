#include "main/commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "config/architecture.hpp"
#include "gguf/model_file.hpp"
#include "main/dispatch.hpp"
#include "main/kv_types.hpp"
#include "main/perplexity.hpp"
#include "main/runner_seam.hpp"
#include "main/score.hpp"
#include "main/stream.hpp"
#include "main/engine.hpp"
#include "chat/stream.hpp"
#include "base/text.hpp"
#include "main/settings.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

std::string architecture_of(const GgufFile& file) { return std::string(gguf_architecture(file).value_or("")); }

// The family engine's row of an architecture; none for the main engine's and
// unknown ones.
const ArchitectureRow* family_row(std::string_view arch) {
  const ArchitectureRow* row = find_architecture(arch);
  return row && row->engine == ArchEngine::Family ? row : nullptr;
}

Result<std::string> read_stdin_text() {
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

Result<void> family_not_available(std::string_view command, std::string_view arch) {
  return fail("the {} command on '{}' models is not part of this build yet", command, arch);
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}


}  // namespace

double tokens_per_second(std::uint64_t tokens, double seconds) {
  if (tokens == 0) return 0.0;
  return static_cast<double>(tokens) / std::max(seconds, 1e-9);
}

std::string generation_stats_line(std::uint64_t prompt_tokens, double prefill_seconds, std::uint64_t generated,
                                  double gen_seconds) {
  return fmt::format("\nprompt {} tok {:.2f} tok/s | gen {} tok {:.2f} tok/s", prompt_tokens,
                     tokens_per_second(prompt_tokens, prefill_seconds), generated,
                     tokens_per_second(generated, gen_seconds));
}

Result<std::string> read_prompt_text(const std::string& prompt) {
  if (prompt == "-") return read_stdin_text();
  return prompt;
}

Result<void> run_score(cli::Score& cmd) {
  std::string text = cmd.input == "-" ? TRY(read_stdin_text()) : TRY(read_utf8_file(cmd.input));
  ScoreInput input = TRY(read_score_input(text));
  GgufFile file = TRY(open_model_gguf(cmd.model));
  std::string arch = architecture_of(file);
  if (const ArchitectureRow* row = family_row(arch); row && arch_allows(*row, ArchUse::Score)) {
    TRY(family_env_defaults(cmd.engine, process_args()));
    return family_not_available("score", arch);
  }
  std::unique_ptr<CommandModel> model = TRY(open_generic_model(cmd.engine, file));
  std::vector<ScorePosition> positions = TRY(score_on_model(*model, cmd.engine, cmd.model, input));
  write_stdout(score_output_json(positions) + "\n");
  return {};
}

Result<void> run_perplexity(cli::Perplexity& cmd) {
  GgufFile file = TRY(open_model_gguf(cmd.model));
  ModelTokenizer tokenizer = TRY(load_tokenizer(file));
  auto text = read_utf8_file(cmd.file);
  if (!text) return fail(std::move(text).error().context(fmt::format("--file {}", cmd.file)));
  std::vector<std::uint32_t> tokens = TRY(tokenizer.encode(*text));
  PerplexityPlan plan = TRY(perplexity_plan(tokens.size(), cmd.ctx_len, cmd.chunks));
  if (cmd.engine.ctx < plan.ctx_len) cmd.engine.ctx = plan.ctx_len;
  std::string arch = architecture_of(file);
  if (const ArchitectureRow* row = family_row(arch); row && arch_allows(*row, ArchUse::Perplexity))
    return family_not_available("perplexity", arch);
  std::unique_ptr<CommandModel> model = TRY(open_generic_model(cmd.engine, file));
  const std::uint64_t vocab = model->vocab_size();
  std::span<const std::uint32_t> used(tokens.data(), plan.chunks * plan.ctx_len);
  // Every scored id indexes the logits: refuse ids the model does not have.
  TRY(check_token_ids(used, vocab));
  std::unique_ptr<CommandRunner> runner = TRY(model->build_runner(cmd.engine, cmd.model));
  std::optional<KldBaseWriter> kld;
  if (cmd.kld_base) {
    kld.emplace(TRY(KldBaseWriter::create(*cmd.kld_base)));
    TRY(kld->write_header(plan.ctx_len, vocab, plan.chunks, used));
  }
  PerplexityResult r = TRY(perplexity_chunks(*runner, used, plan, vocab, kld ? &*kld : nullptr, stderr));
  if (kld) TRY(kld->commit());
  write_stdout(perplexity_result_line(r, plan));
  TRY(runner->print_run_stats());
  return {};
}

Result<void> run_generate(cli::Generate& cmd) {
  Engine& e = cmd.engine;
  apply_family_calibration(e, cmd.model);
  TRY(kv_type_pair(e.kv, e.k, e.v));
  TRY(family_env_defaults(e, process_args()));
  GgufFile file = TRY(open_model_gguf(cmd.model));
  std::string arch = architecture_of(file);
  for (const auto& w : ignored_draft_warnings(arch, e)) log_line(w);
  if (const ArchitectureRow* row = family_row(arch)) {
    if (!cmd.image.empty() && !arch_allows(*row, ArchUse::Images))
      return fail("--image is not supported for {}", arch);
    return family_not_available("generate", arch);
  }
  std::unique_ptr<CommandModel> model = TRY(open_generic_model(e, file));
  ModelTokenizer tokenizer = TRY(load_tokenizer(file));
  std::string prompt = TRY(read_prompt_text(cmd.prompt));
  if (!cmd.image.empty()) {
    if (!resolve_mmproj(e, cmd.model)) return fail("--image needs --mmproj");
    return fail("image input is not part of this build yet");
  }
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(prompt));
  if (ids.empty()) return fail("empty prompt");
  if (ids.size() > e.ctx) return fail("the prompt is {} tokens, more than --ctx {}; raise --ctx", ids.size(), e.ctx);
  std::unique_ptr<CommandRunner> runner = TRY(model->build_runner(e, cmd.model));
  return generate_on_runner(*runner, tokenizer, e, prompt, ids, cmd.n);
}

Result<void> generate_on_runner(CommandRunner& runner, const ModelTokenizer& tokenizer, const Engine& e,
                                std::string_view prompt, std::span<const std::uint32_t> ids, std::uint64_t n) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::vector<float> logits = TRY(runner.prefill_tokens(ids));
  const auto t1 = Clock::now();
  const std::uint64_t room = e.ctx > ids.size() ? e.ctx - ids.size() : 0;
  const std::uint64_t limit = std::min<std::uint64_t>(n, room);
  const ThinkStart think = trim_unicode_space(prompt).ends_with("<think>") ? ThinkStart::Inside : ThinkStart::Outside;
  Sampler sampler = sampler_from_options(e);
  TextSink sink = [](std::string_view piece) -> Result<SinkAnswer> {
    TRY(print_piece(piece));
    return SinkAnswer::GoOn;
  };
  ReplyTokens reply = TRY(stream_reply(runner, tokenizer, e.mtp.value_or(0) > 0, sampler, logits, limit, think,
                                       e.thinking_budget, sink));
  const auto t2 = Clock::now();
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  if (reply.tokens.size() == limit && room < n) {
    std::string text = fmt::format("\n(stopped: the context is full at {} tokens; raise --ctx)", e.ctx);
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  log_line(generation_stats_line(ids.size(), seconds(t1 - t0), reply.tokens.size(), seconds(t2 - t1)));
  TRY(runner.print_run_stats());
  return {};
}

}  // namespace torvex
