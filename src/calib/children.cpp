/*
 * Turns one knob point of a search into measured rates by starting this executable, or a given
 * program, as `bench` and reading back the JSON it writes. run_bench_children drives the rest: it
 * groups the workloads by task, has child_knobs translate the point, builds the command line, runs
 * the child under the time limit and spreads the results back over the workload positions. One
 * child covers every prompt length of its task, so a point costs one measured child per task, plus
 * one when warm-up is on. The children run one after another, and the first error ends the whole
 * point. Captured output and results pass through files in the calibrate work folder.
 */
#include "calib/children.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <tuple>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "calib/bench_report.hpp"
#include "calib/search.hpp"

namespace torvex {

// Prompt text of the "coding" task. It reaches the child as a file, since the bench command takes
// its prompt by path; changing the text changes what that task measures, so rates taken before and
// after no longer compare.
const std::string_view kCodingCorpus =
    "#include <map>\n"
    "#include <string>\n"
    "#include <fstream>\n"
    "\n"
    "// Reads lines of the form key = value; blank lines and lines starting\n"
    "// with '#' are skipped. Returns false when a line has no '='.\n"
    "static std::string trim(const std::string& s) {\n"
    "  size_t a = s.find_first_not_of(\" \\t\\r\");\n"
    "  if (a == std::string::npos) return \"\";\n"
    "  size_t b = s.find_last_not_of(\" \\t\\r\");\n"
    "  return s.substr(a, b - a + 1);\n"
    "}\n"
    "\n"
    "bool parse_config(const std::string& path, std::map<std::string, std::string>& out, int& bad_line) {\n"
    "  std::ifstream in(path);\n"
    "  std::string line;\n"
    "  int number = 0;\n"
    "  while (std::getline(in, line)) {\n"
    "    ++number;\n"
    "    std::string t = trim(line);\n"
    "    if (t.empty() || t[0] == '#') continue;\n"
    "    size_t eq = t.find('=');\n"
    "    if (eq == std::string::npos) {\n"
    "      bad_line = number;\n"
    "      return false;\n"
    "    }\n"
    "    out[trim(t.substr(0, eq))] = trim(t.substr(eq + 1));\n"
    "  }\n"
    "  return true;\n"
    "}\n";

namespace fs = std::filesystem;

CalibrateOptions default_calibrate_options(std::string model) {
  CalibrateOptions o;
  o.model = std::move(model);
  return o;
}

std::vector<std::uint64_t> default_chunk_candidates() { return {256, 512, 1024, 2048, 4096}; }

namespace {

// Counter shared by all bench runs of this process. It numbers the result and capture files, so a
// later group does not reuse the result name of an earlier one.
std::atomic<std::uint64_t> g_run_number{0};

// Comma-separated with no spaces, the form used for --pp and --device: {128, 512, 2048} gives
// "128,512,2048", and an empty span gives an empty string.
std::string join_numbers(std::span<const std::uint64_t> v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

// Reads the knob as an index into the list, not as a value. A point without the knob takes entry 0
// and an index past the end takes the last entry, so {16, 32} with index 5 gives 32. The list must
// not be empty: size() - 1 would wrap and the lookup would run out of bounds.
template <class T>
const T& pick(const std::vector<T>& list, const KnobPoint& point, const char* name) {
  std::uint64_t idx = 0;
  if (auto it = point.find(name); it != point.end()) idx = knob_value_count(it->second);
  return list[std::min<std::uint64_t>(idx, list.size() - 1)];
}

// A file that cannot be opened reads as empty text, so a missing capture does not turn a finished
// run into an error.
std::string read_text_or_empty(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The error code overload keeps a failed removal from throwing; clean-up must not hide the result
// or error that is about to be returned.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Accepts the text only when digits fill it to the end, after one optional plus sign. "40" gives
// 40, while "40,", "-1" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "drafts accepted A/O" in a child's standard error: (offered, accepted).
std::pair<std::uint64_t, std::uint64_t> drafts_from_text(std::string_view err) {
  static constexpr std::string_view kKey = "drafts accepted ";
  std::size_t at = err.find(kKey);
  if (at == std::string_view::npos) return {0, 0};
  std::string_view rest = err.substr(at + kKey.size());
  std::size_t b = 0;
  while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
  std::size_t e = b;
  while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
  std::string_view word = rest.substr(b, e - b);
  std::size_t slash = word.find('/');
  if (slash == std::string_view::npos) return {0, 0};
  auto accepted = parse_count(word.substr(0, slash));
  auto offered = parse_count(word.substr(slash + 1));
  // Both halves must parse, or neither counts. "drafts accepted 30/40 (75%)" isolates the word
  // "30/40" and returns offered 40, accepted 30; the order is swapped against the text.
  if (!accepted || !offered) return {0, 0};
  return {*offered, *accepted};
}

}  // namespace

// Knobs absent from the point keep the defaults of ChildKnobs. "chunk" and "short" carry their
// value directly, while the speculation knobs carry list positions.
ChildKnobs child_knobs(const CalibrateOptions& o, const KnobPoint& point) {
  ChildKnobs k;
  if (auto it = point.find("chunk"); it != point.end()) k.chunk = knob_value_count(it->second);
  if (auto it = point.find("short"); it != point.end()) k.short_threshold = knob_value_count(it->second);
  // The same "mtp" knob has two meanings. With mtp_counts filled it is an index, so 2 in {0, 1, 4}
  // means 4 drafts; with the list empty it is the count itself, so 2 means 2.
  if (!o.mtp_counts.empty()) {
    k.mtp = pick(o.mtp_counts, point, "mtp");
  } else if (auto it = point.find("mtp"); it != point.end()) {
    k.mtp = knob_value_count(it->second);
  }
  // All three lists are needed, because pick cannot read an empty one. Otherwise spec_type stays
  // unset and bench_child_command leaves out the speculation flags.
  if (!o.spec_types.empty() && !o.draft_max.empty() && !o.ngram_n.empty()) {
    k.spec_type = pick(o.spec_types, point, "spec_type");
    k.draft_max = pick(o.draft_max, point, "draft_max");
    k.ngram_n = pick(o.ngram_n, point, "ngram_n");
  }
  return k;
}

// The repetition count comes in as its own argument rather than from the options, so the warm-up
// can use the same command with a single repetition.
ChildCommand bench_child_command(const std::string& program, const CalibrateOptions& o, const ChildKnobs& k,
                                 std::span<const std::uint64_t> pps, const std::string& json_path,
                                 const std::optional<std::string>& prompt_file, std::uint64_t reps) {
  ChildCommand c;
  c.program = program;
  auto& a = c.args;
  a = {"bench",
       "--model", o.model,
       "--gpu",
       "--pp", join_numbers(pps),
       "--tg", std::to_string(o.tg),
       "--reps", std::to_string(reps),
       "--ctx", std::to_string(o.ctx),
       "--kv", o.kv,
       "--chunk", std::to_string(k.chunk),
       "--mtp", std::to_string(k.mtp),
       "--short", std::to_string(k.short_threshold),
       "--device", join_numbers(o.device),
       "--json-out", json_path};
  // Optional settings add a flag only when present, which leaves the choice to the child's own
  // default otherwise.
  if (o.backend) a.insert(a.end(), {"--backend", *o.backend});
  if (o.draft) a.insert(a.end(), {o.draft->option, o.draft->path});
  if (prompt_file) a.insert(a.end(), {"--prompt-file", *prompt_file});
  if (!o.vram_margin.empty()) {
    std::string m;
    for (std::size_t i = 0; i < o.vram_margin.size(); ++i) m += (i ? "," : "") + o.vram_margin[i];
    a.insert(a.end(), {"--vram-margin", m});
  }
  if (k.spec_type)
    a.insert(a.end(), {"--spec-type", *k.spec_type, "--spec-draft-n-max", std::to_string(k.draft_max),
                       "--spec-ngram-size-n", std::to_string(k.ngram_n)});
  // The chunk goes into the environment as well as into --chunk. Both are built from the same
  // number, and must stay equal for the child to measure the chunk that the point names.
  const std::string chunk = std::to_string(k.chunk);
  c.env_add = {{"TORVEX_DS_CHUNK", chunk}, {"TORVEX_GLM_CHUNK", chunk}, {"TORVEX_G4_CHUNK", chunk}};
  return c;
}

Result<ChildRun> run_child_with_timeout(const ChildCommand& command, std::uint64_t timeout_s,
                                        const std::string& folder, std::uint64_t tag) {
  const fs::path out_path = fs::path(folder) / fmt::format("calib-{}-out.txt", tag);
  const fs::path err_path = fs::path(folder) / fmt::format("calib-{}-err.txt", tag);
  // Called on each way out after the paths are set, including a failed start, since the capture
  // files may exist by then.
  auto drop_files = [&] {
    remove_quietly(out_path);
    remove_quietly(err_path);
  };
  auto child = spawn_child(command, {ChildStream::inherit(), ChildStream::file(out_path.string()),
                                     ChildStream::file(err_path.string())});
  if (!child) {
    drop_files();
    return fail(std::move(child).error());
  }
  std::optional<SearchClock::time_point> deadline;
  if (timeout_s > 0) {
    const auto now = SearchClock::now();
    // Whole seconds left until the clock's largest time point. Only a limit below that is added to
    // now, because a larger one would overflow the time point; it leaves the deadline unset and
    // takes the plain wait below.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(SearchClock::time_point::max() - now).count();
    if (timeout_s < static_cast<std::uint64_t>(room)) deadline = now + std::chrono::seconds(timeout_s);
  }
  ExitStatus status;
  if (!deadline) {
    auto s = child->wait();
    if (!s) {
      drop_files();
      return fail(std::move(s).error());
    }
    status = *s;
  } else {
    for (;;) {
      // The exit is checked before the deadline, so a child that finished during the last sleep
      // still counts as finished. With a poll every 100 ms, a timeout is noticed up to about that
      // much late.
      auto s = child->poll();
      if (!s) {
        (void)child->terminate();
        drop_files();
        return fail(std::move(s).error());
      }
      if (*s) {
        status = **s;
        break;
      }
      if (SearchClock::now() >= *deadline) {
        (void)child->terminate();
        drop_files();
        return fail("sample timed out after {}s", timeout_s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ChildRun r;
  // The captures are read only after the child has ended and before they are removed. A child that
  // exits with a failure is still a valid ChildRun, with success false, so the caller can quote
  // its output.
  r.out = read_text_or_empty(out_path);
  r.err = read_text_or_empty(err_path);
  drop_files();
  r.success = status.success();
  return r;
}

Result<double> bench_json_mean(const JsonValue& entry, std::uint64_t pp, std::string_view key) {
  if (const JsonValue* k = entry.find(key))
    if (const JsonValue* m = k->find("mean"))
      if (auto v = m->as_f64()) return *v;
  return fail("bench JSON pp {} has no {}.mean", pp, key);
}

Result<std::string> calibrate_work_folder() { return (fs::path(TRY(user_cache_dir())) / "calibrate").string(); }

// Results come back in workload order, whatever the grouping. An error in one group drops the
// rates of the groups before it, so a caller gets a full set or none. The timeout applies to each
// child: 60 s with two tasks and warm-up allows up to four children and 240 s.
Result<std::vector<WorkloadRates>> run_bench_children(const CalibrateOptions& o, BackendCell& cell,
                                                      const KnobPoint& point, std::span<const Workload> workloads,
                                                      std::size_t n) {
  n = std::min(n, workloads.size());
  struct Group {
    std::string task;
    std::vector<std::size_t> positions;
    std::vector<std::uint64_t> pps;
  };
  // Groups keep the order in which tasks first appear, and positions remembers where each prompt
  // length came from. Workloads prose/128, coding/128, prose/512 become prose with positions {0,
  // 2} and lengths {128, 512}, and coding with position {1} and length {128}.
  std::vector<Group> groups;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.task == workloads[i].task; });
    if (it == groups.end()) {
      groups.push_back({workloads[i].task, {}, {}});
      it = groups.end() - 1;
    }
    it->positions.push_back(i);
    it->pps.push_back(workloads[i].pp);
  }
  const ChildKnobs knobs = child_knobs(o, point);
  std::vector<WorkloadRates> rates(n);

  for (const Group& g : groups) {
    const fs::path folder = TRY(calibrate_work_folder());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error(ec.message(), ErrorKind::Io, ec.value()).context(fmt::format("creating {}", folder.string())));
    const std::uint64_t run = g_run_number.fetch_add(1);
    // The process id keeps two calibrations that share the cache folder from reading each other's
    // results.
    const fs::path json_path = folder / fmt::format("bench-{}-{}.json", ::getpid(), run);

    std::optional<std::string> prompt_file;
    if (g.task == "prose") {
    } else if (g.task == "coding") {
      const fs::path p = folder / "task-coding.txt";
      TRY_CTX(write_file_atomic(p.string(), std::span(reinterpret_cast<const std::uint8_t*>(kCodingCorpus.data()),
                                                      kCodingCorpus.size())),
              fmt::format("writing {}", p.string()));
      prompt_file = p.string();
    } else if (g.task.starts_with("user:")) {
      std::string path = g.task.substr(5);
      if (!fs::is_regular_file(path, ec)) return fail("task prompt file {} does not exist", path);
      prompt_file = path;
    } else {
      return fail("unknown task {} (expected prose, coding or user:PATH)", g.task);
    }

    std::string program;
    if (o.program) {
      program = *o.program;
    } else {
      program = TRY_CTX(current_executable_path(), std::string("finding this executable"));
    }

    // The warm-up uses the same knobs and prompt lengths with one repetition, and its rates are
    // never read. A failed start or a timeout here still ends the sample.
    if (o.warmup != 0) {
      ChildCommand warm = bench_child_command(program, o, knobs, g.pps, json_path.string(), prompt_file, 1);
      TRY(run_child_with_timeout(warm, o.timeout, folder.string(), run));
    }
    ChildCommand cmd = bench_child_command(program, o, knobs, g.pps, json_path.string(), prompt_file, o.reps);
    ChildRun res = TRY(run_child_with_timeout(cmd, o.timeout, folder.string(), run + 1));
    if (!res.success) {
      remove_quietly(json_path);
      return fail("bench failed: {}{}", res.out, res.err);
    }
    std::string text = TRY_CTX(read_file(json_path.string()), fmt::format("reading {}", json_path.string()));
    auto doc = json_read(text);
    if (!doc) {
      remove_quietly(json_path);
      return fail(std::move(doc).error());
    }
    // The schema is checked before any result is read, so rates are not taken from a document with
    // another layout.
    const JsonValue* schema = doc->find("schema");
    if (!doc->is_object() || !schema || !schema->as_string() || *schema->as_string() != kBenchSchema) {
      remove_quietly(json_path);
      return fail("bench wrote an unexpected schema");
    }
    const JsonValue* results = doc->find("results");
    if (!results || !results->is_array()) return fail("bench JSON has no results");

    std::uint64_t offered = 0, accepted = 0;
    const JsonValue* drafts = doc->find("drafts");
    std::optional<std::uint64_t> made = drafts ? (drafts->find("made") ? drafts->find("made")->as_u64() : std::nullopt)
                                               : std::nullopt;
    std::optional<std::uint64_t> acc =
        drafts ? (drafts->find("accepted") ? drafts->find("accepted")->as_u64() : std::nullopt) : std::nullopt;
    // The JSON counts are used only as a pair. If either is missing, both come from the child's
    // standard error, so offered and accepted never mix two sources.
    if (drafts && drafts->is_object() && made && acc) {
      offered = *made;
      accepted = *acc;
    } else {
      std::tie(offered, accepted) = drafts_from_text(res.err);
    }

    for (std::size_t k = 0; k < g.positions.size(); ++k) {
      const std::uint64_t pp = g.pps[k];
      const JsonValue* entry = nullptr;
      for (const JsonValue& e : *results->as_array()) {
        const JsonValue* p = e.find("pp");
        // Only an unsigned JSON number can match, so 512.0 stored as a float is passed over. The
        // first match wins, and a prompt length listed twice reads the same entry both times.
        if (e.is_object() && p && p->as_number() && p->as_number()->kind == JsonNumber::Kind::Unsigned &&
            p->as_number()->u == pp) {
          entry = &e;
          break;
        }
      }
      if (!entry) return fail("bench JSON has no pp {}", pp);
      WorkloadRates r;
      r.prefill_tok_s = TRY(bench_json_mean(*entry, pp, "prefill_tok_s"));
      r.decode_tok_s = TRY(bench_json_mean(*entry, pp, "decode_tok_s"));
      // The draft counts belong to the whole child, so each workload of the group gets the same
      // totals. Adding them up over the workloads would count them several times.
      r.drafts_offered = offered;
      r.drafts_accepted = accepted;
      rates[g.positions[k]] = r;
    }
    remove_quietly(json_path);
    const JsonValue* backend = doc->find("backend");
    std::string name = backend && backend->as_string() ? *backend->as_string() : "cuda";
    // Only the first child to deliver its rates sets the name; later children and later points
    // leave it alone. Callers keep one cell for the whole search for that reason.
    if (cell.name.empty()) cell.name = name;
  }
  return rates;
}

}  // namespace torvex
