// Feeds arbitrary bytes to the family engines' tool-call readers and to the
// type notation of tool schemas. The first byte picks the reader: 'h' hy4,
// 'r' raon1, 'k' zuzuzur1, 'n' the schema notation (the rest read as JSON);
// anything else runs all three readers. Readers may find no call, but never
// crash; a reply they give holds a call; the notation never fails and
// leaves the reference stack as it found it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "family_chat/family_chat.hpp"
#include "json/json.hpp"

using namespace torvex;

namespace {

// A reply the readers give holds at least one call.
void check(const std::optional<ParsedReply>& reply) {
  if (reply && reply->calls.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'h': check(hy4_parse_tool_calls(rest)); break;
    case 'r': check(raon_parse_tool_calls(rest)); break;
    case 'k': check(kolibri_parse_tool_calls(rest)); break;
    case 'n': {
      auto schema = json_parse_text(rest);
      if (!schema) return 0;
      std::vector<std::string> refs;
      (void)schema_type_notation(*schema, "  ", *schema, refs);
      if (!refs.empty()) std::abort();
      break;
    }
    default:
      check(hy4_parse_tool_calls(rest));
      check(raon_parse_tool_calls(rest));
      check(kolibri_parse_tool_calls(rest));
  }
  return 0;
}
