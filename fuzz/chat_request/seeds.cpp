// Writes the seed corpus of the chat request fuzz target: bodies of both
// shapes with every member the parsers read.
// Usage: fuzz_chat_request-seeds <folder>
#include <string>

#include <fmt/format.h>

#include "seed_writer.hpp"

// Puts one picking byte before each body, which the fuzz target strips again: an even byte sends
// the rest to parse_chat_request, an odd one through translate_messages_request first. Exits with
// 2 when there is no folder, 1 when a write failed and 0 otherwise.
int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  // Several members appear in more than one accepted-looking form on purpose, to reach different
  // parser branches: tool arguments as a string and as an object, logit_bias as an object and as a
  // list of pairs, content as text and as parts. The bodies are C strings, so a raw NUL byte
  // inside one would cut it short.
  const char* chat[] = {
      R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":5,"stop":["a",""],"stream":true,"stream_options":{"include_usage":true}})",
      R"({"messages":[{"role":"developer","content":"d"},{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"image","source":{"type":"base64","data":"x"}}]}]})",
      R"({"messages":[{"role":"assistant","reasoning_content":"r","tool_calls":[{"function":{"name":"f","arguments":"{\"a\":1}"}},{"function":{"name":"g","arguments":{"b":[1]}}}]}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],"tool_choice":{"type":"function"}})",
      R"({"messages":[{"role":"user","content":"x"}],"response_format":{"type":"json_schema","json_schema":{"schema":{"type":"object","properties":{"a":{"type":"integer"},"b":{"$ref":"#/$defs/b"}},"$defs":{"b":{"enum":[1,"x"]}}}}}})",
      R"({"messages":[{"role":"user","content":"x"}],"grammar":"root ::= [a-z]+ \"!\"","logit_bias":{"15043":5,"hello":-2},"reasoning_effort":1.5})",
      R"({"messages":[{"role":"user","content":"x"}],"logit_bias":[[1,false],["+7",-100]],"temperature":0.7,"top_k":40,"top_p":0.9,"min_p":0.05,"presence_penalty":1,"frequency_penalty":-1,"repeat_penalty":1.1,"penalty_last_n":-1,"dry_multiplier":0.8,"dry_base":1.75,"dry_allowed_length":2,"seed":3,"n":1})",
      R"({"messages":[{"role":"user","content":"x"}],"chat_template_kwargs":{"enable_thinking":false,"thinking_budget":10,"preserve_thinking":true,"reasoning_effort":"low"},"response_format":{"type":"json_object"}})",
  };
  const char* messages[] = {
      R"({"model":"m","system":[{"type":"text","text":"s"}],"max_tokens":20,"messages":[{"role":"user","content":"hi"}],"stop_sequences":["END"],"stream":true})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"no"}],"is_error":true},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AA"}}]},{"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"tool_use","id":"c","name":"f","input":{"a":1}}]}],"tools":[{"name":"f","input_schema":{"type":"object"}}],"tool_choice":{"type":"tool","name":"f"},"thinking":{"type":"enabled","budget_tokens":64}})",
  };
  // Runs on through both loops, so the second does not overwrite files of the first: seven chat
  // bodies take seed-000 to seed-006, the two message bodies seed-007 and seed-008.
  int n = 0;
  bool ok = true;
  // The &= evaluates its right side even after a failure, so one failed write does not keep the
  // remaining seeds from being tried. The prefix needs the count-and-character constructor: a "\0"
  // literal would convert to an empty string and lose the picking byte.
  for (const char* body : chat)
    ok &= torvex::seeds::write_seed_file(fmt::format("{}/seed-{:03}", folder, n++), std::string(1, '\0') + body);
  for (const char* body : messages)
    ok &= torvex::seeds::write_seed_file(fmt::format("{}/seed-{:03}", folder, n++), std::string(1, '\1') + body);
  return ok ? 0 : 1;
}
