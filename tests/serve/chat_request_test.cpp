/*
 * Feeds JSON bodies to parse_chat_request and pins either the exact error text or the fields of
 * the parsed ChatRequest. with_messages wraps the members under test in a body that is otherwise
 * valid. error_of turns the result into one string for the error tables, and ok hands the request
 * to the field checks. No server or model takes part, so a failure here points at the parser, the
 * number text or the grammar and schema code. The error texts are compared word for word, so
 * rewording a message in the parser means changing these tables too.
 */
#include "chat_api/chat_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "grammar/schema.hpp"
#include "support/child_process.hpp"

namespace torvex {
namespace {

// Puts the given members after a valid one-message array, so a case can fail through its own
// members and not through missing messages. For example, the members "n":2 give
// {"messages":[{"role":"user","content":"hi"}],"n":2}.
std::string with_messages(std::string_view members) {
  std::string body = R"({"messages":[{"role":"user","content":"hi"}])";
  // The comma is written when there are members to follow it; before the closing brace it would
  // make the body invalid JSON.
  if (!members.empty()) {
    body += ',';
    body += members;
  }
  body += '}';
  return body;
}

// Returns "(ok)" for a body that parses, so accepted and refused bodies can stand in one table and
// be checked by one string comparison.
std::string error_of(std::string_view body) {
  auto r = parse_chat_request(body);
  if (r) return "(ok)";
  return r.error().full();
}

// A body that fails to parse marks the test as failed but does not end it: the caller gets a
// default ChatRequest and its later checks still run.
ChatRequest ok(std::string_view body) {
  auto r = parse_chat_request(body);
  // The streamed text is evaluated when the check fails and not otherwise, so r.error() is not
  // touched on a result that holds a request.
  EXPECT_TRUE(r) << body << ": " << r.error().full();
  return r ? std::move(*r) : ChatRequest{};
}

// Each body and the exact error a client sees ("(ok)" when it parses).
struct ErrorCase {
  std::string body;
  std::string error;
};

// Besides each text, the table pins which error wins when a body has several faults, and the
// limits themselves: a value just outside a range is refused, and stop strings of exactly 256
// bytes pass. A null or absent member is not the same as one of the wrong type: "tools":null
// parses, "tools":{} does not.
TEST(ChatRequest, ErrorsInTheirOrder) {
  // One byte over the 256-byte limit for a stop string; the table also has the 256-byte string
  // that passes.
  const std::string s257(257, 'x');
  std::string seventeen = "[";
  // Builds ["s0","s1",...,"s16"], one string over the limit of 16. None of them is empty, because
  // empty stop strings do not count towards the limit.
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
  seventeen += "]";
  const ErrorCase cases[] = {
      {"[1,2]", "missing messages"},
      {"\"text\"", "missing messages"},
      {R"({"messages":{}})", "messages must be an array of messages"},
      {R"({"model":"m"})", "missing messages"},
      {R"({"messages":[]})", "no messages"},
      {with_messages(R"("tools":{})"), "tools must be an array"},
      {with_messages(R"("tools":[{"type":"retrieval","function":{"name":"f"}}])"), "tool type must be \"function\""},
      {with_messages(R"("tools":[{"function":{"name":5}}])"), "tool without function name"},
      {with_messages(R"("tools":null)"), "(ok)"},
      {with_messages(R"("tools":[{"type":null,"function":{"name":"f"}}])"), "(ok)"},
      {with_messages(R"("tool_choice":"Auto")"),
       "tool_choice must be \"auto\", \"required\", \"none\" or a function"},
      {with_messages(R"("tool_choice":{})"), "tool_choice must be \"auto\", \"required\", \"none\" or a function"},
      {with_messages(R"("max_tokens":0)"), "max_tokens must be an integer >= 1"},
      {with_messages(R"("max_tokens":10.0)"), "max_tokens must be an integer >= 1"},
      {with_messages(R"("max_completion_tokens":5,"max_tokens":0)"), "max_tokens must be an integer >= 1"},
      {with_messages(R"("n":2)"), "only n = 1 is supported"},
      {with_messages(R"("n":0)"), "n must be an integer >= 1"},
      {with_messages(R"("stop":["a",1])"), "stop must be a string or an array of strings"},
      {with_messages(R"("stop":{})"), "stop must be a string or an array of strings"},
      {with_messages("\"stop\":" + seventeen), "stop takes at most 16 strings of at most 256 bytes"},
      {with_messages("\"stop\":\"" + s257 + "\""), "stop takes at most 16 strings of at most 256 bytes"},
      {with_messages("\"stop\":\"" + std::string(256, 'x') + "\""), "(ok)"},
      {with_messages(R"("grammar":5)"), "grammar must be a string"},
      {with_messages(R"("grammar":"   ")"), "(ok)"},
      {with_messages(R"("grammar":"root ::= \"a\"","response_format":{"type":"text"})"), "(ok)"},
      {with_messages(R"("grammar":"root ::= \"a\"","response_format":{"type":"json_object"})"),
       "grammar and response_format do not go together"},
      // Both compile before they are compared.
      {with_messages(R"("grammar":"root ::= \"a\"","response_format":{"type":"json_schema"})"),
       "response_format: the schema must be an object"},
      {with_messages(R"("response_format":"json")"), "response_format.type must be text, json_object or json_schema"},
      {with_messages(R"("response_format":{"type":"JSON_OBJECT"})"),
       "response_format.type must be text, json_object or json_schema"},
      {with_messages(R"("response_format":{"type":"json_schema","json_schema":{"name":"x"}})"),
       "response_format: the schema must be an object"},
      {with_messages(R"("reasoning_effort":true)"), "reasoning_effort must be a string or a number"},
      {with_messages(R"("thinking_budget":-1)"), "thinking_budget must be an integer >= 0"},
      {with_messages(R"("chat_template_kwargs":{"thinking_budget":1.5})"),
       "chat_template_kwargs.thinking_budget must be an integer >= 0"},
      {with_messages(R"("temperature":"0.7")"), "temperature must be a number >= 0"},
      {with_messages(R"("top_p":0)"), "top_p must be a number in (0, 1]"},
      {with_messages(R"("presence_penalty":2.5)"), "presence_penalty must be a number in [-2, 2]"},
      {with_messages(R"("repeat_penalty":0)"), "repeat_penalty must be a number in (0, 5]"},
      {with_messages(R"("dry_base":1)"), "dry_base must be a number in (1, 4]"},
      {with_messages(R"("penalty_last_n":2147483648)"), "penalty_last_n must be an integer"},
      {with_messages(R"("penalty_last_n":64.0)"), "penalty_last_n must be an integer"},
      {with_messages(R"("seed":-5)"), "seed must be an integer >= 0"},
      {with_messages(R"("dry_allowed_length":0)"), "dry_allowed_length must be an integer >= 1"},
      {with_messages(R"("logit_bias":"x")"), "logit_bias must be an object or an array"},
      {with_messages(R"("logit_bias":[[1,2,3]])"), "logit_bias: an entry must be [token, bias]"},
      {with_messages(R"("logit_bias":[{"a":1}])"), "logit_bias: an entry must be [token, bias]"},
      {with_messages(R"("logit_bias":[[1,100.5]])"), "logit_bias: a bias must be a number in [-100, 100] or false"},
      {with_messages(R"("logit_bias":{"5":true})"), "logit_bias: a bias must be a number in [-100, 100] or false"},
      {with_messages(R"("logit_bias":[[4294967296,1]])"), "logit_bias: a key must be a token id or a text"},
      {with_messages(R"("logit_bias":[[-1,1]])"), "logit_bias: a key must be a token id or a text"},
      // The earliest step wins: a bad stop over a bad temperature, a bad
      // message over everything after it.
      {with_messages(R"("temperature":-1,"stop":5)"), "stop must be a string or an array of strings"},
      {R"({"messages":[{"role":"bot","content":"x"}],"n":3,"tools":5})", "unknown role \"bot\""},
  };
  // A mismatch prints the body, since the cases have no names, and the loop goes on to the next
  // one.
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
}

// Malformed JSON is reported with the reader's own text and position, before the parser looks at a
// member. The depth limit belongs to the reader too, so it applies to members that the chat
// request has no use for.
TEST(ChatRequest, JsonReaderErrorsComeFirstAndNestingStopsAt128) {
  // The array is closed by the wrong bracket. The check stops before the column number, so it
  // holds wherever the reader places the fault.
  EXPECT_NE(error_of("{\"messages\":[}").find(" at line 1 column "), std::string::npos);
  // The body is complete and valid up to its brace; what is refused is the text after it.
  EXPECT_NE(error_of(with_messages("") + " x").find("trailing characters"), std::string::npos);
  // The body is level 1, "a" holds the rest: 127 levels pass, 128 fail.
  const auto nested = [](int levels) {
    // One level is the body object, so levels - 1 arrays remain: nested(127) writes 126 opening
    // and 126 closing brackets. levels must be at least 1, or the count wraps when cast to size_t.
    std::string inner(static_cast<std::size_t>(levels - 1), '[');
    inner += std::string(static_cast<std::size_t>(levels - 1), ']');
    return with_messages("\"a\":" + inner);
  };
  // This pair pins the limit from both sides, so a change of the reader's depth limit by one in
  // either direction fails here.
  EXPECT_EQ(error_of(nested(127)), "(ok)");
  EXPECT_NE(error_of(nested(128)).find("recursion limit exceeded"), std::string::npos);
  // Invalid UTF-8 in a string is the reader's error too.
  EXPECT_NE(error_of(R"({"messages":[{"role":"user","content":")" + std::string("\xff") + "\"}]}"), "(ok)");
}

// response_format is the exception to the rule that the last of several equal names wins.
TEST(ChatRequest, TwoResponseFormatsAreRefusedEvenWhenEqual) {
  // Both values are the same and harmless, so the refusal can come from nothing but the second
  // occurrence of the name.
  const std::string body = with_messages(R"("response_format":{"type":"text"},"response_format":{"type":"text"})");
  EXPECT_NE(error_of(body).find("duplicate field `response_format`"), std::string::npos) << error_of(body);
  // A repeated member elsewhere keeps its last value.
  EXPECT_EQ(ok(with_messages(R"("seed":1,"seed":2)")).seed, 2u);
  // A repeated member inside the format is no duplicate of it.
  EXPECT_TRUE(ok(with_messages(R"("response_format":{"type":"json_object","type":"text"})")).grammar == nullptr);
}

// Covers what a request holds when members are absent, how competing members are settled, and
// which values are quietly ignored instead of refused.
TEST(ChatRequest, MembersAndDefaults) {
  ChatRequest r = ok(with_messages(""));
  EXPECT_TRUE(r.use_tools);
  // This and the next check test that the optional holds no value. That differs from a false or
  // zero sent by the client, which ThinkingSwitches tells apart.
  EXPECT_FALSE(r.max_tokens);
  EXPECT_FALSE(r.enable_thinking);
  EXPECT_FALSE(r.stream);
  EXPECT_FALSE(r.head_sent);

  // max_completion_tokens wins over max_tokens, so 5 is kept and 100 dropped. The losing member is
  // still checked: the error table has a body with 5 and a max_tokens of 0 that is refused.
  r = ok(with_messages(R"("max_completion_tokens":5,"max_tokens":100,"n":1,"tool_choice":"none")"));
  EXPECT_EQ(r.max_tokens, 5u);
  EXPECT_FALSE(r.use_tools);
  // "required" and a named function leave use_tools on just as the default does; "none" is the
  // choice that clears it.
  EXPECT_TRUE(ok(with_messages(R"("tool_choice":"required")")).use_tools);
  EXPECT_TRUE(ok(with_messages(R"("tool_choice":{"type":"function","function":{"name":"x"}})")).use_tools);

  // Empty stop strings are dropped and the rest keep their order, so five entries become two. An
  // empty stop string would match at once and end every reply before its first character.
  r = ok(with_messages(R"("stop":["a","","b","",""])"));
  EXPECT_EQ(r.stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok(with_messages(R"("stop":"")")).stop.empty());
  std::string twenty = "[";
  // Every fourth entry, at i = 0, 4, 8, 12 and 16, is empty: 5 empty strings and 15 times "x".
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + (i % 4 == 0 ? "\"\"" : "\"x\"");
  // Twenty entries pass the limit of 16 because the empty ones are dropped before the count. The
  // 15 equal strings all stay, so duplicates are not merged.
  EXPECT_EQ(ok(with_messages("\"stop\":" + twenty + "]")).stop.size(), 15u);

  // Only a JSON true switches streaming or usage on. The text "true" and the number 1 count as off
  // and raise no error, unlike wrong types in the sampling members.
  r = ok(with_messages(R"("stream":"true","stream_options":{"include_usage":1})"));
  EXPECT_FALSE(r.stream);
  EXPECT_FALSE(r.include_usage);
  r = ok(with_messages(R"("stream":true,"stream_options":{"include_usage":true})"));
  EXPECT_TRUE(r.stream);
  EXPECT_TRUE(r.include_usage);

  // Values on the closed ends of their ranges, such as top_p 1, presence_penalty -2 and dry_base
  // 4, must be accepted; the error table holds the neighbours outside. penalty_last_n may be
  // negative, which seed may not.
  r = ok(with_messages(
      R"("temperature":0,"top_k":0,"top_p":1,"min_p":0,"presence_penalty":-2,"dry_base":4,"penalty_last_n":-1,"seed":7)"));
  EXPECT_EQ(r.temperature, 0.0f);
  EXPECT_EQ(r.top_k, 0u);
  EXPECT_EQ(r.top_p, 1.0f);
  EXPECT_EQ(r.presence_penalty, -2.0f);
  EXPECT_EQ(r.dry_base, 4.0f);
  EXPECT_EQ(r.penalty_last_n, -1);
  EXPECT_EQ(r.seed, 7u);
  // repeat_penalty was not sent and tests false. No request can set it to 0, which its range (0,
  // 5] refuses.
  EXPECT_FALSE(r.repeat_penalty);
}

// Pins how reasoning_effort, chat_template_kwargs and a grammar decide together whether the model
// thinks, and which source wins when two of them speak.
TEST(ChatRequest, ThinkingSwitches) {
  // std::nullopt in a case means that the request decides nothing, which must stay distinct from
  // an explicit false.
  struct Case {
    std::string members;
    std::optional<bool> enable;
    std::optional<std::string> effort;
  };
  // The effort "none" is trimmed and turns thinking off, while the number 0 gives just the text
  // "0". A null effort counts as absent, so the one in chat_template_kwargs is used. A grammar
  // turns thinking off unless enable_thinking asks for it. Kwargs that are no object, or an
  // enable_thinking that is no boolean, are ignored.
  const Case cases[] = {
      {R"("reasoning_effort":" none ")", false, "none"},
      {R"("reasoning_effort":0)", std::nullopt, "0"},
      {R"("reasoning_effort":-0.0)", std::nullopt, "0"},
      {R"("reasoning_effort":1.5)", std::nullopt, "1.5"},
      {R"("reasoning_effort":3)", std::nullopt, "3"},
      {R"("reasoning_effort":2.0)", std::nullopt, "2"},
      {R"("reasoning_effort":null,"chat_template_kwargs":{"reasoning_effort":"high"})", std::nullopt, "high"},
      {R"("chat_template_kwargs":{"enable_thinking":"yes"})", std::nullopt, std::nullopt},
      {R"("grammar":"root ::= \"a\"")", false, std::nullopt},
      {R"("grammar":"root ::= \"a\"","chat_template_kwargs":{"enable_thinking":true})", true, std::nullopt},
      {R"("chat_template_kwargs":"x","reasoning_effort":"low")", std::nullopt, "low"},
  };
  for (const Case& c : cases) {
    ChatRequest r = ok(with_messages(c.members));
    // Optionals are compared with optionals here, so an unset value and false do not pass for each
    // other.
    EXPECT_EQ(r.enable_thinking, c.enable) << c.members;
    EXPECT_EQ(r.reasoning_effort, c.effort) << c.members;
  }
  // A budget of 0 is a real value and must not read as "no budget given".
  EXPECT_EQ(ok(with_messages(R"("thinking_budget":0)")).thinking_budget, 0u);
  // The top-level member wins over the one in chat_template_kwargs: 9 stays and 3 is dropped.
  EXPECT_EQ(ok(with_messages(R"("thinking_budget":9,"chat_template_kwargs":{"thinking_budget":3})")).thinking_budget,
            9u);
  EXPECT_EQ(ok(with_messages(R"("chat_template_kwargs":{"thinking_budget":3,"preserve_thinking":false})"))
                .preserve_thinking,
            false);
}

// The effort text of a number is its shortest plain decimal: the texts of
// Python's Decimal(repr(x)) in fixed notation, without a trailing ".0".
TEST(ChatRequest, EffortNumbersAgainstPython) {
  // Picked for the hard places of number printing: 1e21 and 1e-7 have an exponent in Python's
  // repr, 1.0 / 3 needs many digits, and 5e-324 and 1.7976931348623157e308 are the smallest and
  // largest positive finite doubles.
  const double values[] = {2.0, 0.25, 1e21, 1.5, 1e-7, 123456789.125, 0.1, 1.0 / 3, 5e-324, 1.7976931348623157e308,
                           -2.5};
  std::string script = "from decimal import Decimal\nfor x in [";
  for (double v : values) {
    char buf[64];
    // Seventeen significant digits are enough to restore any double exactly, so Python works on
    // the same values. 2.0 is written as 2, which Python reads as an integer and prints as "2",
    // the text wanted here.
    std::snprintf(buf, sizeof buf, "%.17g,", v);
    script += buf;
  }
  // Decimal takes the shortest digits from repr and the 'f' format writes them without an
  // exponent: 1e-7 becomes 0.0000001.
  script += "]:\n  t = format(Decimal(repr(x)), 'f')\n  print(t[:-2] if t.endswith('.0') else t)\n";
  // The script stands in double quotes for the shell, so it may use single quotes but no double
  // quote, dollar sign or backtick.
  const std::string cmd = "/usr/bin/python3 -c \"" + script + "\"";
  const auto [status, out] = test::run_command(cmd);
  // Fatal, because the output of a failed Python run is no reference to compare with.
  ASSERT_EQ(status, 0);
  std::string mine;
  // The newline after each text matches the one print adds, so the whole outputs can be compared
  // at once.
  for (double v : values) mine += plain_decimal_text(v) + "\n";
  EXPECT_EQ(mine, out);
}

// Tools are rebuilt with a fixed set and order of members, whatever the client sent: type and
// function outside, then name, description and parameters inside. Unknown members such as strict,
// x and extra vanish, and a missing type becomes "function".
TEST(ChatRequest, ToolsComeInTheNormalForm) {
  ChatRequest r = ok(with_messages(
      R"("tools":[{"function":{"strict":true,"parameters":{"b":1,"a":2},"name":"f","x":1},"extra":2},{"type":"function","function":{"name":"g"}}])"));
  // Fatal, since the next checks index into the vector.
  ASSERT_EQ(r.tools.size(), 2u);
  // A missing description becomes null instead of being left out. The schema itself is kept as
  // sent: b stays before a, though the members around it are reordered.
  EXPECT_EQ(json_compact_text(r.tools[0]),
            R"({"type":"function","function":{"name":"f","description":null,"parameters":{"b":1,"a":2}}})");
  EXPECT_EQ(json_compact_text(r.tools[1]),
            R"({"type":"function","function":{"name":"g","description":null,"parameters":null}})");
}

// A bias can be keyed by a token id or by a text, and can come as an object or as an array of
// pairs. Both forms end in one list of entries whose key is a variant.
TEST(ChatRequest, LogitBias) {
  ChatRequest r = ok(with_messages(R"("logit_bias":{"hello":-2,"15043":5})"));
  ASSERT_EQ(r.logit_bias.size(), 2u);
  // The entry written second comes out first, as a sort by key would place it ("1" before "h").
  // Its key is a text in JSON but made of digits, so it becomes a token id.
  EXPECT_EQ(std::get<std::uint32_t>(r.logit_bias[0].key), 15043u);
  EXPECT_EQ(r.logit_bias[0].bias, 5.0f);
  EXPECT_EQ(std::get<std::string>(r.logit_bias[1].key), "hello");
  EXPECT_EQ(r.logit_bias[1].bias, -2.0f);

  // The array form keeps its order and its duplicates. A text key is an id when it reads as an
  // unsigned 32-bit number, so "+7" and "007" both mean 7, while "-3", "4294967296" and "" stay
  // texts. A JSON number outside that range is refused instead, as the error table shows.
  r = ok(with_messages(
      R"("logit_bias":[[3,false],[4,-100],[5,100],["+7",1],["007",1],["-3",1],["4294967296",1],["",1],[4294967295,0.5]])"));
  ASSERT_EQ(r.logit_bias.size(), 9u);
  // false and -100 both become minus infinity, which rules the token out entirely. The upper end
  // gets no such treatment: 100 stays the finite 100.
  EXPECT_TRUE(std::isinf(r.logit_bias[0].bias) && r.logit_bias[0].bias < 0);
  EXPECT_TRUE(std::isinf(r.logit_bias[1].bias) && r.logit_bias[1].bias < 0);
  EXPECT_EQ(r.logit_bias[2].bias, 100.0f);
  EXPECT_EQ(std::get<std::uint32_t>(r.logit_bias[3].key), 7u);
  EXPECT_EQ(std::get<std::uint32_t>(r.logit_bias[4].key), 7u);
  EXPECT_EQ(std::get<std::string>(r.logit_bias[5].key), "-3");
  EXPECT_EQ(std::get<std::string>(r.logit_bias[6].key), "4294967296");
  EXPECT_EQ(std::get<std::string>(r.logit_bias[7].key), "");
  EXPECT_EQ(std::get<std::uint32_t>(r.logit_bias[8].key), 4294967295u);
  EXPECT_TRUE(ok(with_messages(R"("logit_bias":{})")).logit_bias.empty());
  EXPECT_TRUE(ok(with_messages(R"("logit_bias":[])")).logit_bias.empty());
}

// Follows response_format into a compiled grammar, from the built-in texts to a schema of the
// client's own.
TEST(ChatRequest, ResponseFormatGrammars) {
  // The built-in grammars have their exact sizes and compile.
  EXPECT_EQ(json_mode_grammar.size(), 603u);
  // The exact size makes a stray edit of the grammar text fail here, even one that still compiles.
  EXPECT_EQ(json_schema_base_grammar.size(), 531u);
  EXPECT_TRUE(compile_grammar(json_mode_grammar));
  // A root line is put in front to make the base grammar complete, in the same way as
  // schema_grammar_text does at the end of this test.
  EXPECT_TRUE(compile_grammar(std::string("root ::= value\n") + std::string(json_schema_base_grammar)));

  // null and the type "text" both mean free output, so no grammar is set and nothing constrains
  // the reply.
  EXPECT_FALSE(ok(with_messages(R"("response_format":null)")).grammar);
  EXPECT_FALSE(ok(with_messages(R"("response_format":{"type":"text"})")).grammar);
  EXPECT_TRUE(ok(with_messages(R"("response_format":{"type":"json_object"})")).grammar);
  // The schema may stand directly in response_format or inside its json_schema member, as in the
  // next request. true is a valid schema.
  EXPECT_TRUE(ok(with_messages(R"("response_format":{"type":"json_schema","schema":true})")).grammar);
  ChatRequest r = ok(with_messages(
      R"("response_format":{"type":"json_schema","json_schema":{"name":"x","schema":{"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]}}})"));
  ASSERT_TRUE(r.grammar);
  // A grammar that comes from response_format turns thinking off just as the grammar member does.
  // The comparison with false would fail on an unset value.
  EXPECT_EQ(r.enable_thinking, false);
  // A schema error passes through unchanged.
  EXPECT_EQ(error_of(with_messages(R"("response_format":{"type":"json_object","schema":{"type":"thing"}})")),
            "response_format: unknown type thing");
  // A schema that needs no auxiliary rule: the root line, then the primitives.
  EXPECT_EQ(*schema_grammar_text(*json_parse_text(R"({"type":"integer"})")),
            "root ::= integer\n" + std::string(json_schema_base_grammar));
}

// ---- Messages --------------------------------------------------------------------

TEST(ChatMessages, ErrorsAndShapes) {
  // Roles are case-sensitive, and so is the URL scheme. "developer" is reported as a system
  // message because the role is mapped before the content is checked. A user message may not carry
  // tool_calls even when the array is empty. In "{} x" the stray x is the fourth character, hence
  // column 4.
  const ErrorCase cases[] = {
      {R"({"messages":[{"role":"System","content":"x"}]})", "unknown role \"System\""},
      {R"({"messages":[{"content":"x"}]})", "message without role"},
      {R"({"messages":["hi"]})", "message without role"},
      {R"({"messages":[{"role":"user"}]})", "user message without content"},
      {R"({"messages":[{"role":"tool","content":null}]})", "tool message without content"},
      {R"({"messages":[{"role":"developer"}]})", "system message without content"},
      {R"({"messages":[{"role":"user","content":5}]})", "bad content"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"ftp://h/x.png"}}]}]})",
       "image source \"ftp://h/x.png\" is not a data: or http(s) URL"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"HTTP://h/x.png"}]}]})",
       "image source \"HTTP://h/x.png\" is not a data: or http(s) URL"},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":"/etc/passwd"}]}]})",
       "image source \"/etc/passwd\" is not a data: or http(s) URL"},
      {R"({"messages":[{"role":"user","content":"x","tool_calls":[]}]})",
       "tool_calls must be an array on an assistant message"},
      {R"({"messages":[{"role":"assistant","tool_calls":{}}]})", "tool_calls must be an array on an assistant message"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]}]})",
       "tool call without function name"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f"}}]}]})",
       "tool call without arguments"},
      {R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":"{} x"}}]}]})",
       "tool call arguments are not valid JSON: trailing characters at line 1 column 4"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.body), c.error) << c.body;
  // An empty arguments text is refused and not taken for {}. Only the start is compared, as the
  // JSON reader's own words follow it.
  EXPECT_NE(error_of(R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f","arguments":""}}]}]})")
                .find("tool call arguments are not valid JSON: "),
            std::string::npos);

  ChatRequest r = ok(
      R"({"messages":[{"role":"developer","content":"d"},{"role":"assistant","tool_calls":null,"reasoning_content":5},)"
      R"({"role":"assistant","content":null,"reasoning_content":""},)"
      R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"text","text":"b"}]},)"
      R"({"role":"user","content":[{"type":"text","text":""},{"type":"video"},7,{"type":"text","text":"b"},{"type":"image_url","image_url":{"url":""}},{"type":"image_url","image_url":{"url":"data:image/png;base64,"}}]},)"
      R"({"role":"user","content":[{"type":"image","source":{"type":"base64","data":"xyz"}},{"type":"image","source":{"type":"base64","data":""}},{"type":"image","source":{"type":"url","url":"https://h/i.png"}}]}]})");
  // Fatal, since the checks below index all six messages.
  ASSERT_EQ(r.messages.size(), 6u);
  EXPECT_EQ(r.messages[0].role, "system");
  EXPECT_TRUE(r.messages[1].content.empty());
  EXPECT_TRUE(r.messages[1].tool_calls.empty());
  // A reasoning_content of the wrong type is dropped without an error.
  EXPECT_FALSE(r.messages[1].reasoning_content);
  // An empty reasoning text is kept as a value, so it stays distinct from a missing one.
  EXPECT_EQ(r.messages[2].reasoning_content, std::optional<std::string>(""));
  // Parts are joined by newlines, and an image leaves the marker <image> in its place. The order
  // of the markers is the order of the images vector.
  EXPECT_EQ(r.messages[3].content, "a\n<image>\nb");
  EXPECT_EQ(r.messages[3].images, (std::vector<std::string>{"data:image/png;base64,AAAA"}));
  // The empty text part still counts and causes the leading newline. The video part, the bare
  // number and the image with an empty URL leave neither text nor newline.
  EXPECT_EQ(r.messages[4].content, "\nb\n<image>");
  // A data URL without a payload is kept at this stage; the wholly empty URL is the one that drops
  // out.
  EXPECT_EQ(r.messages[4].images, (std::vector<std::string>{"data:image/png;base64,"}));
  EXPECT_EQ(r.messages[5].content, "<image>\n<image>");
  // Base64 data without a media type becomes an image/png data URL, and a block with empty data is
  // skipped along with its marker. The web URL passes through as it is.
  EXPECT_EQ(r.messages[5].images, (std::vector<std::string>{"data:image/png;base64,xyz", "https://h/i.png"}));
}

// Clients send arguments as a JSON text or as a plain value. Both must end as the same value, so
// that code behind the parser needs to know one form. The missing id and the odd type of the calls
// do not matter.
TEST(ChatMessages, ToolCallArgumentsAsTextOrValueAreEqual) {
  ChatRequest r = ok(
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"a","function":{"name":"f","arguments":" {\"b\":1,\"a\":[2]} "}},)"
      R"({"type":"x","function":{"name":"f","arguments":{"b":1,"a":[2]}}}]}]})");
  ASSERT_EQ(r.messages[0].tool_calls.size(), 2u);
  EXPECT_EQ(r.messages[0].tool_calls[0].name, "f");
  EXPECT_EQ(r.messages[0].tool_calls[0].arguments, r.messages[0].tool_calls[1].arguments);
  // The member order of the client survives: b stays before a.
  EXPECT_EQ(json_compact_text(r.messages[0].tool_calls[0].arguments), R"({"b":1,"a":[2]})");
}

}  // namespace
}  // namespace torvex
