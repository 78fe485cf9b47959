/*
 * Moves one slot's sequence between the GPU model and a prompt-cache file, or clears it.
 * slot_save_restore chooses the action: a save goes through the model's save_slot_to_file, a
 * restore goes straight to load_slot_file. The restore puts the file's entry at the front of the
 * model's in-memory prompt cache and has the model load entry 0 from there. Each action switches
 * the model to the slot it works on and does not switch back, so a caller must not count on the
 * earlier slot still being current.
 */
#include "saved_state/slot_files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "saved_state/prompt_cache.hpp"

namespace torvex {

namespace {

// A slot count of 0 is taken as 1: slot 0 passes then and slot 1 is refused.
Result<void> check_slot(const GpuStateServices& model, std::uint64_t slot) {
  if (slot >= std::max<std::uint64_t>(model.slot_count(), 1)) return fail("no slot {}", slot);
  return {};
}

// Milliseconds since `start`; null when not finite.
JsonValue millis_since(std::chrono::steady_clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return std::isfinite(ms) ? JsonValue(ms) : JsonValue(nullptr);
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> write_slot_file(GpuStateServices& model, std::uint64_t slot,
                                                                const std::string& path) {
  TRY(model.switch_slot(slot));
  // All bits set is the largest 64-bit value, so size cannot rule the snapshot out.
  std::optional<PromptCacheEntry> snap = TRY(model.snapshot_state_to_host(~std::uint64_t{0}));
  if (!snap) return fail("the slot holds no cached prompt");
  TRY(write_prompt_cache(model, path, std::span<const PromptCacheEntry>(&*snap, 1)));
  return std::pair{snap->tokens.size(), file_size_or_zero(path)};
}

Result<std::uint64_t> load_slot_file(GpuStateServices& model, std::uint64_t slot, const std::string& path,
                                     std::uint64_t owner_tag) {
  TRY(check_slot(model, slot));
  // The file is read and checked before the slot is switched, so an unreadable or empty file
  // leaves the slot's sequence as it was.
  std::vector<PromptCacheEntry> entries = TRY(read_prompt_cache(model, path));
  if (entries.empty()) return fail("no saved state in the file");
  // TRY returns from this lambda and not from the function, so a failure in any step below still
  // reaches the reset.
  auto loaded = [&]() -> Result<std::uint64_t> {
    TRY(model.switch_slot(slot));
    PromptCacheEntry entry = std::move(entries.front());
    entry.owner_tag = owner_tag;
    // Counted before the entry is moved into the cache.
    const std::uint64_t tokens = entry.tokens.size();
    // In front, replacing nothing and ignoring the budget: the load takes it
    // straight back.
    PromptCache& c = model.prompt_cache();
    c.entries.insert(c.entries.begin(), std::move(entry));
    TRY(model.load_saved_state(0));
    return tokens;
  }();
  if (loaded) return loaded;
  // When the reset fails too, its error is returned in place of the load's.
  if (auto reset = model.gpu_reset_sequence(); !reset) return fail(std::move(reset).error());
  return loaded;
}

Result<JsonValue> slot_save_restore(GpuStateServices& model, std::uint64_t slot, std::string_view action,
                                    const SlotActionRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  if (action == "save" && request.filename) {
    const auto [tokens, written] = TRY(model.save_slot_to_file(slot, request.path));
    logf("slot {}: saved {} tokens to {}", slot, tokens, request.path);
    JsonValue timings = JsonValue::object();
    timings.set("save_ms", millis_since(start));
    JsonValue out = JsonValue::object();
    out.set("filename", *request.filename);
    out.set("id_slot", slot);
    out.set("n_saved", tokens);
    out.set("n_written", written);
    out.set("timings", std::move(timings));
    return out;
  }
  if (action == "restore" && request.filename) {
    const std::uint64_t tokens = TRY(load_slot_file(model, slot, request.path, request.owner_tag));
    logf("slot {}: restored {} tokens from {}", slot, tokens, request.path);
    JsonValue timings = JsonValue::object();
    timings.set("restore_ms", millis_since(start));
    JsonValue out = JsonValue::object();
    out.set("filename", *request.filename);
    out.set("id_slot", slot);
    out.set("n_read", file_size_or_zero(request.path));
    out.set("n_restored", tokens);
    out.set("timings", std::move(timings));
    return out;
  }
  TRY(check_slot(model, slot));
  TRY(model.switch_slot(slot));
  // Read before the reset, because the answer reports how many tokens were dropped.
  const std::uint64_t tokens = model.current_token_count();
  TRY(model.gpu_reset_sequence());
  JsonValue out = JsonValue::object();
  out.set("id_slot", slot);
  out.set("n_erased", tokens);
  return out;
}

}  // namespace torvex
