// Writes the seed corpus of the grammar fuzz target: grammars and schemas,
// each with a text to match. Usage: fuzz_grammar-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "grammar/schema.hpp"
#include "seed_writer.hpp"

// Joins each seed's mode byte, source and text into one input, the layout the target splits again,
// and stores it as a numbered file. Wrong usage returns 2; the first failed write ends the loop
// with 1 and leaves the earlier files in place.
int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  struct Seed {
    char mode;
    std::string source;
    std::string text;
  };
  // The target cuts a text into pieces of 1, 2, 3 and 4 bytes in turn, so in the second entry the
  // fourth piece, "12x" plus one byte, ends inside the é.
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
    std::string bytes(1, seeds[i].mode);
    bytes += seeds[i].source;
    // Appended as a char, since a "\0" literal would add nothing. The target splits at the first
    // NUL, so a source must not contain one.
    bytes += '\0';
    bytes += seeds[i].text;
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed-{:02}", folder, i), bytes)) return 1;
  }
  return 0;
}
