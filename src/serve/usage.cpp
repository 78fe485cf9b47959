/*
 * Turns finished requests into running totals kept as JSON text, and turns that text back into the
 * printed tables. record_usage is the write path: it locks, loads, adds the request to one model
 * entry and one key entry, formats the whole text again and replaces the file. stats_text is the
 * read path: it loads the same file without the lock and formats it. Both go through load_usage
 * and parse_usage, so a file that one refuses is refused by the other too. What usage_file_text
 * and its helpers write must therefore stay readable by parse_usage.
 */
#include "serve/usage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace torvex {

namespace fs = std::filesystem;

// The file lies next to the models folder, not in it: a models folder of "/x/models" gives
// "/x/usage.json".
Result<std::string> usage_json_path() {
  return (fs::path(TRY(default_models_dir())).parent_path() / "usage.json").string();
}

namespace {

// Finds a member name given twice in one object anywhere in a text the JSON
// reader has accepted (the reader itself keeps the last value).
std::optional<std::string> repeated_member(std::string_view text) {
  // One open object or array. Arrays get a level too, so that each closing bracket pops the level
  // it opened; their name set stays empty.
  struct Level {
    bool object = false;
    std::set<std::string> names;
  };
  std::vector<Level> stack;
  // True just where the next string would be a member name: after "{" and after a comma directly
  // inside an object. This is how a string value is told apart from a name.
  bool expect_name = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      stack.push_back({true, {}});
      expect_name = true;
    } else if (c == '[') {
      stack.push_back({false, {}});
      expect_name = false;
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      expect_name = false;
    } else if (c == ',') {
      // A comma inside an array separates values, so the kind of the innermost open level decides
      // whether a name follows.
      expect_name = !stack.empty() && stack.back().object;
    } else if (c == '"') {
      // Finds the closing quote. A backslash skips two bytes, so an escaped quote does not end the
      // string.
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (expect_name && !stack.empty()) {
        auto literal = json_read(text.substr(i, j + 1 - i));
        const std::string name = literal && literal->as_string() ? *literal->as_string() : std::string();
        if (!stack.back().names.insert(name).second) return name;
      }
      expect_name = false;
      // Jumps to the closing quote, so brackets and commas inside a string are never taken for
      // structure.
      i = j;
    }
  }
  return std::nullopt;
}

// Takes a number only when the reader classed it as Unsigned; no other kind is converted, so a
// counter is never rounded or wrapped on the way in.
Result<std::uint64_t> read_count(const JsonValue& v, std::string_view name) {
  const JsonNumber* n = v.as_number();
  if (!n || n->kind != JsonNumber::Kind::Unsigned)
    return fail("invalid value for {}: {}, expected an unsigned integer", name, json_compact(v));
  return n->u;
}

Result<double> read_ms(const JsonValue& v, std::string_view name) {
  const JsonNumber* n = v.as_number();
  if (!n) return fail("invalid value for {}: {}, expected a number", name, json_compact(v));
  return n->as_f64();
}

// `owner` is the model or key name the totals belong to and serves only the error text. Names that
// match no branch are skipped, and members that do not appear keep the zeros of a new Totals.
Result<Totals> read_totals(const JsonValue& v, std::string_view owner) {
  if (!v.is_object()) return fail("invalid type for {}: {}, expected struct Totals", owner, json_compact(v));
  Totals t;
  for (const auto& [name, value] : *v.as_object()) {
    if (name == "requests") t.requests = TRY(read_count(value, name));
    else if (name == "prompt_tokens") t.prompt_tokens = TRY(read_count(value, name));
    else if (name == "cached_tokens") t.cached_tokens = TRY(read_count(value, name));
    else if (name == "completion_tokens") t.completion_tokens = TRY(read_count(value, name));
    else if (name == "prefill_ms") t.prefill_ms = TRY(read_ms(value, name));
    else if (name == "decode_ms") t.decode_ms = TRY(read_ms(value, name));
    else if (name == "first") t.first = TRY(read_count(value, name));
    else if (name == "last") t.last = TRY(read_count(value, name));
  }
  return t;
}

Result<std::map<std::string, Totals>> read_table(const JsonValue& v, std::string_view name) {
  if (!v.is_object()) return fail("invalid type for {}: {}, expected a map", name, json_compact(v));
  std::map<std::string, Totals> out;
  // The first bad entry ends the whole read with its error, so a caller never gets a half-filled
  // table.
  for (const auto& [key, value] : *v.as_object()) out[key] = TRY(read_totals(value, key));
  return out;
}

// A name in double quotes: only the quotation mark, the backslash and
// control characters are escaped.
void write_name(std::string_view s, std::string& out) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The shortest text that reads back to the same double, always with a
// fraction or an exponent (0 is "0.0"); a value that is not finite is 0.0.
std::string float_text(double x) {
  // JSON has no spelling for infinity or NaN, so writing one would make the file unreadable at the
  // next load.
  if (!std::isfinite(x)) return "0.0";
  std::string t = fmt::format("{}", x);
  // 12 prints as "12" and becomes "12.0"; 1e+20 already has an exponent and stays as it is.
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

// Writes one table as the value of a top-level member, which is why names are indented by four
// blanks and their members by six. An empty table is the two characters "{}". The map's order
// fixes the order of the entries, so equal totals give equal text.
void write_table(const std::map<std::string, Totals>& table, std::string& out) {
  if (table.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, t] : table) {
    if (!first) out += ",\n";
    first = false;
    out += "    ";
    write_name(name, out);
    out += fmt::format(
        ": {{\n      \"requests\": {},\n      \"prompt_tokens\": {},\n      \"cached_tokens\": {},\n"
        "      \"completion_tokens\": {},\n      \"prefill_ms\": {},\n      \"decode_ms\": {},\n"
        "      \"first\": {},\n      \"last\": {}\n    }}",
        t.requests, t.prompt_tokens, t.cached_tokens, t.completion_tokens, float_text(t.prefill_ms),
        float_text(t.decode_ms), t.first, t.last);
  }
  out += "\n  }";
}

}  // namespace

Result<Usage> parse_usage(std::string_view text) {
  JsonValue v = TRY(json_read(text));
  // Has to look at the raw text, since the parsed value no longer shows that a name came twice. It
  // runs after json_read because the scan relies on well-formed JSON.
  if (auto name = repeated_member(text)) return fail("duplicate field `{}`", *name);
  if (!v.is_object()) return fail("invalid type: {}, expected struct Usage", json_compact(v));
  Usage u;
  if (const JsonValue* m = v.find("models"); m && !m->is_null()) u.models = TRY(read_table(*m, "models"));
  else if (m) return fail("invalid type for models: null, expected a map");
  if (const JsonValue* k = v.find("keys"); k && !k->is_null()) u.keys = TRY(read_table(*k, "keys"));
  else if (k) return fail("invalid type for keys: null, expected a map");
  return u;
}

std::string usage_file_text(const Usage& usage) {
  std::string out = "{\n  \"models\": ";
  write_table(usage.models, out);
  out += ",\n  \"keys\": ";
  write_table(usage.keys, out);
  out += "\n}";
  return out;
}

Result<Usage> load_usage(const std::string& path) {
  std::error_code ec;
  // Only a definite "not there" counts as empty. If the existence check itself fails, the read
  // below is still tried, so its error surfaces instead of empty totals that record_usage would
  // write over the old ones.
  if (!fs::exists(path, ec) && !ec) return Usage{};
  std::string text = TRY_CTX(read_regular_file(path), fmt::format("reading {}", path));
  return TRY_CTX(parse_usage(text), fmt::format("in {}", path));
}

// `first` must be set before the counter goes up, because a request count of 0 is what marks a new
// entry. Times that are not finite are left out, since a single NaN would stick in the sum for
// good.
void add_to_totals(Totals& t, const RequestRecord& r) {
  if (t.requests == 0) t.first = r.at;
  t.requests = saturating_add(t.requests, 1);
  t.prompt_tokens = saturating_add(t.prompt_tokens, r.prompt_tokens);
  t.cached_tokens = saturating_add(t.cached_tokens, r.cached_tokens);
  t.completion_tokens = saturating_add(t.completion_tokens, r.completion_tokens);
  if (std::isfinite(r.prefill_ms)) t.prefill_ms += r.prefill_ms;
  if (std::isfinite(r.decode_ms)) t.decode_ms += r.decode_ms;
  t.last = r.at;
}

namespace {

// Owns one file descriptor and closes it on every way out of the scope. Copying is forbidden
// because two owners would close the same number twice. A negative descriptor, from a failed open,
// is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Any failure before the final write returns early and leaves the usage file as it was. The lock
// sits on a separate file because the rename puts a new file in place of the old one, and a lock
// on the old one would not hold back a process that opens the new one.
Result<void> record_usage(const std::string& path, std::string_view key_name, const RequestRecord& r) {
  static std::mutex process_lock;
  std::lock_guard lock(process_lock);

  const fs::path folder = fs::path(path).parent_path();
  // The totals name every key: the folder and the files are the user's own.
  if (!folder.empty()) TRY(create_private_folders(folder.string()));
  // Held until the rename: other server processes of the user wait here.
  const std::string lock_path = path + ".lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this call ends. O_NOFOLLOW makes the open fail when the lock path is a symbolic
  // link.
  Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock_fd.get() < 0) return fail(io_error(errno).context(fmt::format("opening {}", lock_path)));
  // A signal can interrupt the wait with EINTR; the loop then waits again. Other errors end the
  // call before anything is read.
  while (::flock(lock_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(io_error(errno).context(fmt::format("locking {}", lock_path)));
  }

  Usage usage = TRY(load_usage(path));
  // operator[] creates a zeroed entry for a new name, which add_to_totals then treats as its first
  // request. The request counts once in each table, so the two tables should not be added
  // together.
  add_to_totals(usage.models[r.model], r);
  add_to_totals(usage.keys[std::string(key_name)], r);
  const std::string text = usage_file_text(usage);
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                           FileAccess::Private);
  // The lock file's descriptor closes here, which releases the lock.
}

// The unit is chosen from the exact number, before rounding: 12345 gives "12.3k" and 1234567 gives
// "1.23M".
std::string human_count(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 10'000) return fmt::format("{}", n);
  if (n < 1'000'000) return fmt::format("{:.1f}k", v / 1000.0);
  if (n < 1'000'000'000) return fmt::format("{:.2f}M", v / 1'000'000.0);
  return fmt::format("{:.2f}B", v / 1'000'000'000.0);
}

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes but counts
// as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads by code points and never cuts a name that is longer than the width.
std::string pad_left_aligned(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// "YYYY-MM-DD" of Unix seconds (UTC).
std::string utc_date(std::uint64_t seconds) {
  // Counts days from 0000-03-01, so that a leap day falls at the end of a counted year. Second 0
  // gives z = 719468, era 4, doe 135080, yoe 369 and doy 306; then mp = 10 and d = 1, so m = 1 and
  // the year moves from 1969 to 1970: "1970-01-01".
  std::int64_t z = static_cast<std::int64_t>(seconds / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// The first column is as wide as the longest name or the heading, so all rows must be measured
// before the first is written.
void print_table(std::string_view heading, const std::map<std::string, Totals>& table, std::string& out) {
  std::size_t w = char_count(heading);
  for (const auto& [name, t] : table) w = std::max(w, char_count(name));
  out += fmt::format("{}  {:>8}  {:>8}  {:>8}  {:>8}  {:>8}  {:>13}  {:>12}  {:<10}  {:<10}\n",
                     pad_left_aligned(heading, w), "requests", "prompt", "cached", "output", "total",
                     "prefill tok/s", "decode tok/s", "first", "last");
  Totals sum;
  for (const auto& [name, t] : table) {
    // Prefill speed counts only tokens that did not come from the cache: 1000 prompt tokens with
    // 400 cached in 300 ms give 2000.0 tok/s. The comparison keeps the unsigned subtraction from
    // wrapping when the cached count is larger.
    const std::uint64_t fresh = t.prompt_tokens > t.cached_tokens ? t.prompt_tokens - t.cached_tokens : 0;
    const std::string prefill =
        t.prefill_ms > 0 ? fmt::format("{:.1f}", 1000.0 * static_cast<double>(fresh) / t.prefill_ms) : "";
    // With no time recorded the cell stays blank, which also avoids a division by zero.
    const std::string decode =
        t.decode_ms > 0 ? fmt::format("{:.1f}", 1000.0 * static_cast<double>(t.completion_tokens) / t.decode_ms)
                        : "";
    out += fmt::format("{}  {:>8}  {:>8}  {:>8}  {:>8}  {:>8}  {:>13}  {:>12}  {:<10}  {:<10}\n",
                       pad_left_aligned(name, w), t.requests, human_count(t.prompt_tokens),
                       human_count(t.cached_tokens), human_count(t.completion_tokens),
                       human_count(saturating_add(t.prompt_tokens, t.completion_tokens)), prefill, decode,
                       utc_date(t.first), utc_date(t.last));
    sum.requests = saturating_add(sum.requests, t.requests);
    sum.prompt_tokens = saturating_add(sum.prompt_tokens, t.prompt_tokens);
    sum.cached_tokens = saturating_add(sum.cached_tokens, t.cached_tokens);
    sum.completion_tokens = saturating_add(sum.completion_tokens, t.completion_tokens);
  }
  // With a single row the sum would repeat it, so the "all" line needs at least two. It carries no
  // speeds or dates.
  if (table.size() > 1) {
    out += fmt::format("{}  {:>8}  {:>8}  {:>8}  {:>8}  {:>8}\n", pad_left_aligned("all", w), sum.requests,
                       human_count(sum.prompt_tokens), human_count(sum.cached_tokens),
                       human_count(sum.completion_tokens),
                       human_count(saturating_add(sum.prompt_tokens, sum.completion_tokens)));
  }
  out += "\n";
}

}  // namespace

std::string print_usage_table(const Usage& usage) {
  std::string out;
  print_table("model", usage.models, out);
  print_table("key", usage.keys, out);
  return out;
}

Result<std::string> stats_text(const std::string& path) {
  const Usage usage = TRY(load_usage(path));
  // Looking at the models is enough for files written here, since record_usage fills both tables
  // together.
  if (usage.models.empty()) return fmt::format("no requests recorded yet in {}\n", path);
  return fmt::format("{}({})\n", print_usage_table(usage), path);
}

}  // namespace torvex
