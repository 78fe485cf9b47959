/*
 * Turns run switches into typed settings and derives the prefill chunk from them. Values are read
 * at each call and not cached here.
 */
#include "family_ops/switches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {

bool switch_present(std::string_view name) { return run_switch(name).has_value(); }

std::optional<std::uint64_t> count_switch(std::string_view name) {
  const std::optional<std::string> v = run_switch(name);
  // Text is validated before parsing, so invalid UTF-8 counts as unset.
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return parse_plus_decimal(*v);
}

FamilySwitches read_family_switches(std::string_view prefix) {
  FamilySwitches s;
  // An invalid dump value leaves dump empty, so it does not force single-token chunks later.
  if (auto d = run_switch(fmt::format("{}_DUMP", prefix)); d && utf8_valid(*d)) s.dump = std::move(d);
  s.trace = switch_present(fmt::format("{}_TRACE", prefix));
  s.prof = switch_present(fmt::format("{}_PROF", prefix));
  s.chunk = count_switch(fmt::format("{}_CHUNK", prefix));
  return s;
}

std::uint64_t chunk_count_overrides(const FamilySwitches& switches, bool trace, std::uint64_t fallback) {
  if (switches.chunk) return std::max<std::uint64_t>(*switches.chunk, 1);
  // The optional is tested for presence, so an empty folder name also selects chunks of 1.
  return trace || switches.dump ? 1 : fallback;
}

}  // namespace torvex
