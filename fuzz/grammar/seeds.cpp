// Writes the seed corpus of the grammar fuzz target: grammars and schemas,
// each with a text to match. Usage: fuzz_grammar-seeds <folder>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "grammar/schema.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  struct Seed {
    char mode;
    std::string source;
    std::string text;
  };
  const std::vector<Seed> seeds = {
      {'g', std::string(torvex::json_mode_grammar), "{\"a\": [1, -2.5e3, \"x\\u00e9\"], \"b\": {\"c\": null}}"},
      {'g', "root ::= \"ab\"{2,4} [^a-z]* (\"x\" | y)+\ny ::= \"é\" | \"\\U0001F600\"", "ababab12xé😀"},
      {'g', "root ::= \"y\" root | \"y\"", "yyyy"},
      {'g', "root ::= (\"x\"\n | \"y\")? [a-] . # comment\n", "x-q"},
      {'s', "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}},"
            "\"required\":[\"a\"]}",
       "{\"a\":\"x\", \"b\":1}"},
      {'s', "{\"$ref\":\"#/$defs/n\",\"$defs\":{\"n\":{\"properties\":{\"v\":{\"enum\":[1,\"a\",null]},"
            "\"next\":{\"anyOf\":[{\"$ref\":\"#/$defs/n\"},{\"type\":\"null\"}]}}}}}",
       "{\"v\":\"a\",\"next\":{\"v\":1}}"},
      {'s', "{\"type\":\"array\",\"items\":{\"type\":[\"number\",\"boolean\"]}}", "[1.5, true]"},
      {'s', "{\"oneOf\":[{\"const\":{\"k\":[1,2]}},{\"allOf\":[{\"type\":\"string\"}]}]}", "{\"k\":[1,2]}"},
  };
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = fmt::format("{}/seed-{:02}", argv[1], i);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    std::string bytes(1, seeds[i].mode);
    bytes += seeds[i].source;
    bytes += '\0';
    bytes += seeds[i].text;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return 0;
}
