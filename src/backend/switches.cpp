/*
 * Turns run switches into kernel choices. The device list sets the default for the fast kernels,
 * and their outcome is in turn the default for ctrl_tile, so the switches must be resolved in that
 * order.
 */
#include "backend/switches.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {

std::optional<std::string> unicode_switch(std::string_view name) {
  auto v = run_switch(name);
  if (v && !utf8_valid(*v)) return std::nullopt;
  return v;
}

namespace {

// A flag value: a single character is on unless it is "0"; any other text
// (the empty one included) is on.
bool flag_on(std::string_view v) { return !(v.size() == 1 && v[0] == '0'); }

// Counts the pieces that are not blank: "0,,1" lists two devices, "0," only one.
bool lists_several_devices() {
  auto v = unicode_switch("TORVEX_DS_DEVICES");
  if (!v) return false;
  int pieces = 0;
  std::string_view rest = *v;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (!trim_unicode_space(rest.substr(0, comma)).empty()) ++pieces;
    // Must come before remove_prefix: npos + 1 wraps to 0 and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces > 1;
}

}  // namespace

GpuKernelSwitches read_gpu_kernel_switches() {
  const bool several = lists_several_devices();
  GpuKernelSwitches s;
  auto fast = unicode_switch("TORVEX_DS_FAST_KERNELS");
  if (!fast) s.fast_kernels = several;
  else if (*fast == "auto") s.fast_kernels = several;
  else s.fast_kernels = flag_on(*fast);
  auto tile = unicode_switch("TORVEX_CTRL_TILE");
  s.ctrl_tile = tile ? flag_on(*tile) : s.fast_kernels;
  auto old = unicode_switch("TORVEX_DS_ATTN_OLD");
  s.ds_attn_old = old && flag_on(*old);
  auto kp4 = unicode_switch("TORVEX_DS_ATTN_KP4");
  s.ds_attn_kp4 = kp4 && flag_on(*kp4);
  return s;
}

// Skips unicode_switch on purpose, since a value that is not valid UTF-8 still counts as present.
bool llama_numerics() { return run_switch("TORVEX_LLAMA_NUMERICS").has_value(); }

}  // namespace torvex
