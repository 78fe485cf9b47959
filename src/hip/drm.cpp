// The card's free memory as the Linux DRM interface reports it.
#include <cctype>
#include <functional>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "hip/hip.hpp"

namespace torvex::hip {

namespace {

namespace fs = std::filesystem;

// One byte more than 256 MiB, so the strict comparison below still accepts a difference of exactly
// 256 MiB.
constexpr std::uint64_t kTotalSlack = 268435457;

std::optional<std::uint64_t> read_number(const fs::path& file) {
  auto text = read_file(file.string());
  if (!text) return std::nullopt;
  std::string_view t(*text);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return parse_plus_decimal(t);
}

// Returns the first accepted entry with both figures readable; an accepted one without a used
// figure is passed over. The error_code forms make a missing folder end in none instead of an
// exception.
std::optional<std::uint64_t> scan(const fs::path& root, const std::function<bool(const fs::path&, std::uint64_t)>& pass) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path device = it->path() / "device";
    const auto total = read_number(device / "mem_info_vram_total");
    if (!total || !pass(device, *total)) continue;
    const auto used = read_number(device / "mem_info_vram_used");
    if (!used) continue;
    // The clamp keeps the unsigned subtraction from wrapping.
    return *used > *total ? 0 : *total - *used;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> drm_card_free(const fs::path& root, const std::optional<std::string>& bus_id,
                                           std::uint64_t hip_total) {
  if (bus_id) {
    auto by_bus = scan(root, [&](const fs::path& device, std::uint64_t) {
      std::error_code ec;
      // The resolved folder's own name is compared, in lower case because bus_id is lower case
      // too.
      std::string name = fs::canonical(device, ec).filename().string();
      if (ec) return false;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return name == *bus_id;
    });
    if (by_bus) return by_bus;
  }
  // Reached without a bus id or when no entry matched it; several cards of similar size then yield
  // the first one listed.
  return scan(root, [&](const fs::path&, std::uint64_t total) {
    const std::uint64_t diff = total > hip_total ? total - hip_total : hip_total - total;
    return diff < kTotalSlack;
  });
}

}  // namespace torvex::hip
