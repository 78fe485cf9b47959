// The family engines' entry points: one record per family engine, found by
// the registry row's `family` column. The engine declares the table's shape;
// the `families` module above the family folders fills it, and the commands
// hand it to `open_engine` in their `EngineRequest`. A family engine's
// command whose entry is empty is refused as not part of this build.
//
//   EngineRequest request{.command = "generate", .use = ArchUse::Generate, .families = family_entries()};
//   OpenedEngine en = TRY(open_engine(e, path, request));
//   if (en.family) return en.family->generate(cmd, en);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/architecture.hpp"
#include "engine/family_engine.hpp"
#include "gguf/reader.hpp"
#include "term/cli.hpp"

namespace torvex {

// The server's request and connection (`serve`): a family's answerer is
// called with them.
struct ChatRequest;
class Socket;
struct OpenedEngine;
class ModelTokenizer;

// What a family engine's answerer did, for the server's books.
struct ChatOutcome {
  std::string finish;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double prefill_seconds = 0;
};

// The answerer of a family engine: answers one parsed chat request on the
// client's socket itself (streamed or whole, in the family's own chunk
// format); writes no stream head when the request's `head_sent` is set.
using ChatCompletionHandler = std::function<Result<ChatOutcome>(const ChatRequest&, const Socket&)>;

// A family engine set up for the server: its answerer, the tokenizer the
// token routes use, and the context its answerer enforces (what the server
// advertises as the model's context).
struct FamilyService {
  ChatCompletionHandler answer;
  std::shared_ptr<const ModelTokenizer> tokenizer;
  std::uint64_t context = 0;
};

// One family engine's bodies. Each runs on the engine `open_engine` opened
// (the file set and the architecture row; nothing of the main engine is
// loaded); an empty one is a command this build does not run for the family.
struct FamilyEntries {
  std::string_view family;  // the registry's `family` column
  Result<void> (*chat)(cli::Chat& command, OpenedEngine& engine) = nullptr;
  Result<void> (*generate)(cli::Generate& command, OpenedEngine& engine) = nullptr;
  // Loads the model for the server: its sequence, tokenizer, context and
  // chat format, which the server wraps as the answerer of its chat
  // requests; every answer names the model `served_name` (the server's
  // --alias, else the file's stem).
  Result<FamilyModel> (*serve)(Engine& options, OpenedEngine& engine, const std::string& served_name) = nullptr;
  // Loads the model for `bench`: its sequence, tokenizer and the record's
  // figures, which the bench measures.
  Result<FamilyModel> (*bench)(cli::Bench& command, OpenedEngine& engine) = nullptr;
  // The check runs on the whole model file set, opened by the dispatch
  // (mapped, every tensor's bytes readable).
  Result<void> (*check)(const cli::Check& command, const GgufFile& file) = nullptr;
  // Loads the model for `score`, which feeds it the caller's ids (the
  // prompt, then the continuation one token at a time) and reads its logits.
  Result<FamilyForcing> (*score)(Engine& options, OpenedEngine& engine) = nullptr;
  // Loads the model for `perplexity` with a context of ctx_len tokens (the
  // model's own limit caps it); each chunk starts from a reset.
  Result<FamilyForcing> (*perplexity)(Engine& options, OpenedEngine& engine, std::uint64_t ctx_len) = nullptr;
};

// The entries of a row's family engine in the table; none for a row no
// family engine runs or a family the table lacks.
const FamilyEntries* family_entries_of(std::span<const FamilyEntries> table, const ArchitectureRow& row);
// The main engine's refusal of a prompt longer than the context (a prompt of
// exactly the context is admitted); the GLM and Gemma 4 engines'
// generate share it. The other families refuse a prompt of the context or
// more (check_family_prompt_room).
Result<void> check_prompt_fits(std::uint64_t prompt_tokens, std::uint64_t context);
// Token ids from the tokenizer checked once against a family model's
// vocabulary of `vocab` ids: the forward pass reads the embedding row of
// every id.
Result<void> check_family_vocab(std::span<const std::uint32_t> ids, std::uint64_t vocab);
// The room check of a family sequence: its caches hold at most `context`
// positions, `held` of them taken, `more` to come.
Result<void> check_sequence_room(std::uint64_t held, std::uint64_t more, std::uint64_t context);

// Whether the entries hold a body for the use (chat, generate, serve, bench,
// check, score or perplexity; no family body runs the other uses).
bool family_runs(const FamilyEntries& entries, ArchUse use);

}  // namespace torvex
