/*
 * Turns the cache type and VRAM margin options into checked values and hands them on, the types as
 * run switches and the margins to the hybrid matrix layer. Both halves parse and validate fully
 * before they set anything, so a bad option changes no setting. Margins stay in MB, ordered by
 * device position, until set_vram_margins_mb converts them.
 */
#include "engine/kv_types.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "mat/context.hpp"
#include "term/cli.hpp"
#include "term/values.hpp"

namespace torvex {
namespace {

// Single types only; pair names such as "turbo4-3" must be split by kv_type_pair before they are
// looked up here.
constexpr std::string_view kKvNames[] = {"f16", "q8", "q4", "q2", "turbo4", "turbo3", "turbo2"};

// Also reads the GPU index of an "IDX:MB" item, so its error names neither; the caller adds that
// context.
Result<std::uint64_t> read_mb(std::string_view part) {
  auto v = parse_unsigned(part, UINT64_MAX);
  if (!v) return fail("{}", v.error());
  return *v;
}

}  // namespace

bool is_kv_type_name(std::string_view name) {
  for (auto n : kKvNames)
    if (n == name) return true;
  return false;
}

Result<KvTypes> kv_type_pair(std::string_view kv, const std::optional<std::string>& k,
                             const std::optional<std::string>& v) {
  KvTypes t;
  if (kv == "turbo4-3") {
    t = {"turbo4", "turbo3"};
  } else if (kv == "turbo4-2") {
    t = {"turbo4", "turbo2"};
  } else if (kv == "turbo3-2") {
    t = {"turbo3", "turbo2"};
  } else {
    t = {std::string(kv), std::string(kv)};
  }
  // Overrides come before the check, so only the final halves must be valid. "turbo4-3" with `v` =
  // "q8" gives K=turbo4, V=q8.
  if (k) t.k = *k;
  if (v) t.v = *v;
  if (!is_kv_type_name(t.k) || !is_kv_type_name(t.v)) return fail("unsupported KV combination K={}, V={}", t.k, t.v);
  return t;
}

Result<KvTypes> apply_kv_types(std::string_view kv, const std::optional<std::string>& k,
                               const std::optional<std::string>& v) {
  KvTypes t = TRY(kv_type_pair(kv, k, v));
  set_run_switch("TORVEX_KV_K", t.k);
  set_run_switch("TORVEX_KV_V", t.v);
  if (t.k == t.v) {
    set_run_switch("TORVEX_KV", t.k);
  } else {
    // Removed, not left alone: after an earlier call with "q8", a mixed pair would otherwise still
    // show "q8" as the common type.
    set_run_switch("TORVEX_KV", std::nullopt);
  }
  if (t.k == "q8" || t.v == "q8") {
    set_run_switch("TORVEX_KV_Q8", "1");
  } else {
    set_run_switch("TORVEX_KV_Q8", std::nullopt);
  }
  return t;
}

Result<VramMarginItem> parse_vram_margin_item(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    std::string_view part = trim_unicode_space(text);
    auto mb = read_mb(part);
    if (!mb) return fail(std::move(mb).error().context(fmt::format("--vram-margin {}: `{}` is not a value in MB", text, part)));
    // The byte value is discarded; the call is made only so that an MB value the conversion
    // rejects fails here, with the option's name.
    TRY(mb_to_bytes(*mb, "--vram-margin"));
    return VramMarginItem{std::nullopt, *mb};
  }
  std::string_view idx_part = trim_unicode_space(text.substr(0, colon));
  std::string_view mb_part = trim_unicode_space(text.substr(colon + 1));
  // Only the number's form is checked; whether that GPU is in use is decided in
  // parse_vram_margins, which knows the devices.
  auto idx = read_mb(idx_part);
  if (!idx) return fail(std::move(idx).error().context(fmt::format("--vram-margin {}: `{}` is not a GPU index", text, idx_part)));
  auto mb = read_mb(mb_part);
  if (!mb) return fail(std::move(mb).error().context(fmt::format("--vram-margin {}: `{}` is not a value in MB", text, mb_part)));
  TRY(mb_to_bytes(*mb, "--vram-margin"));
  return VramMarginItem{*idx, *mb};
}

Result<std::vector<std::uint64_t>> parse_vram_margins(const std::vector<std::string>& items,
                                                      const std::vector<std::uint64_t>& devices) {
  std::vector<VramMarginItem> parsed;
  for (const auto& item : items) parsed.push_back(TRY(parse_vram_margin_item(item)));
  if (parsed.empty()) return fail("--vram-margin needs at least one value");
  auto joined = [&] { return fmt::format("{}", fmt::join(items, ",")); };
  // One plain value serves every device: "1024" with devices 0 and 2 gives {1024, 1024}. A single
  // "IDX:MB" item goes through the indexed branch instead.
  if (parsed.size() == 1 && !parsed[0].device) return std::vector<std::uint64_t>(devices.size(), parsed[0].mb);
  bool any_indexed = false, all_indexed = true;
  for (const auto& p : parsed) {
    any_indexed |= p.device.has_value();
    all_indexed &= p.device.has_value();
  }
  if (any_indexed) {
    if (!all_indexed) return fail("--vram-margin {}: mixing `IDX:MB` and plain MB values", joined());
    // Slots follow the position in `devices`, not the GPU number. With devices {2, 0}, the items
    // "0:512" and "2:1024" fill them as {1024, 512}.
    std::vector<std::optional<std::uint64_t>> slots(devices.size());
    for (const auto& p : parsed) {
      // The size serves as "not found", since no valid position reaches it.
      size_t place = devices.size();
      for (size_t i = 0; i < devices.size(); ++i)
        if (devices[i] == *p.device) {
          place = i;
          break;
        }
      if (place == devices.size()) return fail("--vram-margin: GPU {} is not in --device", *p.device);
      if (slots[place]) return fail("--vram-margin: GPU {} is given twice", *p.device);
      slots[place] = p.mb;
    }
    std::vector<std::uint64_t> out;
    for (size_t i = 0; i < devices.size(); ++i) {
      // A device left without a value is an error; no default is filled in.
      if (!slots[i]) return fail("--vram-margin: no value for GPU {} (give every device one)", devices[i]);
      out.push_back(*slots[i]);
    }
    return out;
  }
  if (parsed.size() != devices.size())
    return fail("--vram-margin {}: {} value(s) for {} device(s) (give one value, or one per device in --device order)",
                joined(), parsed.size(), devices.size());
  std::vector<std::uint64_t> out;
  // Plain values are matched by position, which the count check above makes possible.
  for (const auto& p : parsed) out.push_back(p.mb);
  return out;
}

void set_vram_margins_mb(const std::vector<std::uint64_t>& mb) { set_vram_margins(vram_margins_bytes(mb)); }

Result<void> apply_family_vram_margins(const Engine& engine) {
  // One plain value is already spread over `engine.device` here, so three devices hand the layer
  // three equal margins.
  set_vram_margins_mb(TRY(parse_vram_margins(engine.vram_margin, engine.device)));
  return {};
}

}  // namespace torvex
