// Usage totals per model and per key name in "usage.json" beside the models
// folder, kept across server runs: recorded after each answered chat
// request, printed by the `stats` command.
//
// Recording never loses or mixes an update: one process-wide mutex and an
// exclusive lock on "usage.json.lock" beside the file (which other server
// processes of the user take too) are held from reading the file to
// renaming its replacement into place; the replacement is written in full
// and synced before the rename, and the folder is synced after it. A file
// that cannot be read is never overwritten.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "serve/books.hpp"

namespace torvex {

struct Totals {
  std::uint64_t requests = 0;
  std::uint64_t prompt_tokens = 0;  // cached ones included
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double prefill_ms = 0;
  double decode_ms = 0;
  std::uint64_t first = 0;  // Unix seconds
  std::uint64_t last = 0;
  bool operator==(const Totals&) const = default;
};

// Names in ascending byte order.
struct Usage {
  std::map<std::string, Totals> models;
  std::map<std::string, Totals> keys;
  bool operator==(const Usage&) const = default;
};

// "usage.json" in the folder that holds the default models folder.
Result<std::string> usage_json_path();

// Reads the file text: members in any order, missing ones empty or 0, other
// members ignored; a member given twice, a value of the wrong type, text
// after the object and an empty text are errors.
Result<Usage> parse_usage(std::string_view text);
// The file text: two blanks per level, every member on its own line, no
// line end after the last "}".
std::string usage_file_text(const Usage& usage);
// A missing file is an empty Usage; other errors carry the path.
Result<Usage> load_usage(const std::string& path);

// Adds one request to a Totals (counters stop at their largest value).
void add_to_totals(Totals& t, const RequestRecord& r);
// Adds the request to the totals of its model and of `key_name`.
Result<void> record_usage(const std::string& path, std::string_view key_name, const RequestRecord& r);

// The `stats` tables (models, then keys), each followed by an empty line.
std::string print_usage_table(const Usage& usage);
// The whole `stats` output for the file at `path`.
Result<std::string> stats_text(const std::string& path);
// 9999, 10.0k, 1000.0k, 1.00M, 1.00B.
std::string human_count(std::uint64_t n);

}  // namespace torvex
