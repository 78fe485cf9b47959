// Writes the seed corpus of the family chat fuzz target: well-formed and
// truncated calls of each reader and a few tool schemas.
// Usage: fuzz_family_chat-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

// Writes seeds whose first character is the fuzz target's reader choice, not part of the text; 'x'
// matches no case there and so runs all three readers. Stops at the first failed write with 1,
// leaving earlier files in place.
int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  // One complete call, used twice in the first seed so that a block with several calls is covered.
  const std::string hy_call =
      "<tool_call:opensource>get<arg_key:opensource>a</arg_key:opensource><arg_value:opensource>42"
      "</arg_value:opensource></tool_call:opensource>";
  // The cut-off seeds end inside a value, a parameter or a JSON string. In the first schema, tag
  // refers to itself within anyOf, so the notation meets a cycle and must still leave its
  // reference stack empty. Raw strings carry the 'n' inside the delimiters to keep it as byte 0.
  const std::vector<std::string> seeds = {
      "h<think:opensource>plan</think:opensource> Sure. <tool_calls:opensource>" + hy_call + hy_call +
          "</tool_calls:opensource>",
      "h<tool_calls:opensource><tool_call:opensource>g<arg_key:opensource>x</arg_key:opensource>"
      "<arg_value:opensource>tru",
      "r<think>\n</think>\nLook.\n<tool_call>\n<function=search>\n<parameter=q>\nhi\n</parameter>\n"
      "<parameter=n>\n3\n</parameter>\n</function>\n</tool_call>",
      "r<tool_call><function=f><parameter=broken<parameter=k>[1, 2",
      "k<think>r</think>\nOK\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"b\": 1}}\n</tool_call>"
      "<tool_call>{\"name\": \"g\", \"arguments\": \"{}\"}</tool_call>",
      "k<tool_call>{\"name\": \"f\", \"argu",
      "x<tool_call>{\"name\": \"f\"}</tool_call>",
      R"(n{"type": "object", "properties": {"city": {"type": "string", "description": "City"},
         "days": {"type": "integer", "minimum": 1, "default": 3},
         "units": {"type": "string", "enum": ["metric", "imperial"]},
         "tags": {"type": "array", "items": {"$ref": "#/$defs/tag"}}}, "required": ["city"],
         "$defs": {"tag": {"anyOf": [{"type": "string"}, {"const": 7}, {"$ref": "#/$defs/tag"}]}}})",
      R"(n{"oneOf": [{"type": ["string", "null"]}, {"type": "object", "additionalProperties": {"type": "number"}}]})",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), seeds[i])) return 1;
  return 0;
}
