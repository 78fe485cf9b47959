// Key/value cache element types (--kv, --k, --v) and the per-device VRAM
// margins (--vram-margin).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct Engine;

struct KvTypes {
  std::string k;
  std::string v;
  bool operator==(const KvTypes&) const = default;
};

// True for "f16", "q8", "q4", "q2", "turbo4", "turbo3", "turbo2" (exact case).
bool is_kv_type_name(std::string_view name);
// Splits --kv by the pair names (turbo4-3, turbo4-2, turbo3-2), then --k and
// --v replace their half. Error: "unsupported KV combination K={}, V={}".
Result<KvTypes> kv_type_pair(std::string_view kv, const std::optional<std::string>& k,
                             const std::optional<std::string>& v);
// Resolves the pair and sets the run switches TORVEX_KV_K, TORVEX_KV_V,
// TORVEX_KV (set when K equals V, removed otherwise) and TORVEX_KV_Q8 ("1"
// when either is q8, removed otherwise), in that order.
Result<KvTypes> apply_kv_types(std::string_view kv, const std::optional<std::string>& k,
                               const std::optional<std::string>& v);

// One --vram-margin text: a plain margin "MB" or "IDX:MB".
struct VramMarginItem {
  std::optional<std::uint64_t> device;
  std::uint64_t mb = 0;
};
Result<VramMarginItem> parse_vram_margin_item(std::string_view text);
// One margin in MB per device, in --device order.
Result<std::vector<std::uint64_t>> parse_vram_margins(const std::vector<std::string>& items,
                                                      const std::vector<std::uint64_t>& devices);
// Hands margins in MB (one per device position) to the hybrid matrix layer,
// which keeps them in bytes (MB shifted left by 20).
void set_vram_margins_mb(const std::vector<std::uint64_t>& mb);
// The margins of a family engine's hybrid layer: parse_vram_margins of the
// engine options handed to the layer (set_vram_margins_mb); the parse error
// leaves the layer's margins as they were.
Result<void> apply_family_vram_margins(const Engine& engine);

}  // namespace torvex
