// Fixed texts of the prompt dialects.
#include "chat/prompt.hpp"

namespace torvex::prompt_text {

// Ends right after the opening tools tag with no line feed, while json_tools_foot begins with one.
// Schemas set between the two therefore fit when each is preceded, not followed, by a line feed.
const std::string_view json_tools_head =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>";
// The wrapper asked for here is the one read_call_blocks looks for, and the keys "name" and
// "arguments" are those parse_json_call_block reads, so the wording and the readers have to change
// together. It closes the turn, which json_tools_head does not open.
const std::string_view json_tools_foot =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n";
// Opens the system turn itself, unlike json_tools_head.
const std::string_view xml_tools_head =
    "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>";
// The line feeds around the example values matter: xml_parameter_value drops one at each end.
// Neither this text nor xml_tools_head closes the tools list or the turn, so the text joined to
// them has to.
const std::string_view xml_tools_rules =
    "\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple lines\n</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified format: an inner <function=...></function> block must be nested within <tool_call></tool_call> XML tags\n- Required parameters MUST be specified\n- You may provide optional reasoning for your function call in natural language BEFORE the function call, but NOT after\n- If there is no function call available, answer the question like normal with your current knowledge and do not tell the user about function calls\n</IMPORTANT>";
const std::string_view ds_effort =
    "Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the reasoning)\n\n";
// The bars are full-width characters and a space follows the second one. parse_tool_calls gives
// parse_invoke_calls the same bytes as its prefix; if only one side changed, no block would be
// found.
const std::string_view ds_tools_rules =
    "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can invoke tools by writing a \"<｜DSML｜ calls>\" block like the following:\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"$TOOL_NAME\">\n<｜DSML｜ parameter name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</｜DSML｜ parameter>\n...\n</｜DSML｜ invoke>\n<｜DSML｜ invoke name=\"$TOOL_NAME2\">\n...\n</｜DSML｜ invoke>\n</｜DSML｜ calls>\n\nString parameters should be specified as is and set `string=\"true\"`. For all other types (numbers, booleans, arrays, objects), pass the value in JSON format and set `string=\"false\"`.\n\nIf thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning inside <think>...</think> BEFORE any tool calls or final response.\n\nOtherwise, output directly after </think> with tool calls or final response.\n\n### Available Tool Schemas\n\n";
const std::string_view ds_schemas_closing =
    "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n";
// Begins with the closing tools tag and no line feed, so the schemas before it must end their own
// line.
const std::string_view flint_tools_foot =
    "</tools>\n\nFor each function call, output the function name and arguments within the following XML format:\n<tool_call>{function-name}<arg_key>{arg-key-1}</arg_key><arg_value>{arg-value-1}</arg_value>...</tool_call>";

}  // namespace torvex::prompt_text
