// Reads arbitrary bytes as JSON; what reads must write back to text that
// reads again to the same value (general form) or to the same text
// (ordered form, whose floats keep six digits).
#include <cstdint>
#include <cstdlib>

#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace torvex;
  auto ordered = json_parse_bytes(std::span(data, size));
  auto general = json_read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ordered.has_value() != general.has_value()) std::abort();
  if (!ordered) return 0;
  const std::string once = json_write(*ordered);
  auto again = json_parse_text(once);
  if (!again || json_write(*again) != once) std::abort();
  const std::string compact = json_compact(*general);
  auto back = json_read(compact);
  if (!back || !(*back == *general)) std::abort();
  return 0;
}
