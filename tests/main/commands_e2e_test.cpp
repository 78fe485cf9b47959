// The model-running commands through the built executable on tiny models,
// against the NumPy reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/built_paths.hpp"
#include "base/run_env.hpp"
#include "chat/prompt.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "reference/greedy_reply.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using test::Outcome;

// Binary mode keeps the bytes exactly as given, also for the cut model files, which hold zero
// bytes. The temporary stream closes at the end of the statement, so the file is complete before a
// child process opens it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs the executable with `stdin_text` as standard input and a clean
// environment (plus `env`).
Outcome run(const fixture::TempDir& dir, const std::vector<std::string>& args, const std::string& stdin_text = "",
            const std::vector<std::string>& env = {}) {
  return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, test::exe_env(dir.path(), env), stdin_text);
}

using fixture::reference_output;

std::string join(const std::vector<std::uint32_t>& v) { return fixture::join_ids(v); }

// Whether a rate text has the form "{digits}.{two digits}".
bool two_decimals(const char* t) {
  // "12.34" passes: the dot is at index 2 and "34" has length 2. ".50" fails because nothing
  // stands before the dot, "7.5" because one character follows it. Characters are not tested here:
  // the caller's scan set has already limited them to digits and dots.
  const char* dot = std::strchr(t, '.');
  return dot && dot != t && std::strlen(dot + 1) == 2;
}

// Whether `text` holds the line
// "[hh:mm:ss] prompt {prompt} tok {r.rr} tok/s | gen {gen} tok {r.rr} tok/s".
bool has_stats_line(const std::string& text, std::size_t prompt, std::size_t gen) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline still counts: it ends at the end of the text, and the next
    // `pos` is then past the end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    int hh = 0, mm = 0, ss = 0, used = 0;
    unsigned p = 0, g = 0;
    char r1[32] = {}, r2[32] = {};
    // Seven conversions are three clock fields, two counts and two rates; %n is not counted.
    // `used` stays 0 if the final "tok/s" does not match, and differs from the line length if
    // anything follows it, so the size test pins the whole line. %2d also takes one digit; in
    // "[hh:mm:ss]" the bracket is at index 9, and a one-digit field would move it to 8.
    if (std::sscanf(line.c_str(), "[%2d:%2d:%2d] prompt %u tok %31[0-9.] tok/s | gen %u tok %31[0-9.] tok/s%n", &hh, &mm,
                    &ss, &p, r1, &g, r2, &used) == 7 &&
        static_cast<std::size_t>(used) == line.size() && line[9] == ']' && p == prompt && g == gen &&
        two_decimals(r1) && two_decimals(r2))
      return true;
  }
  return false;
}

// A tiny model on disk, opened in the test process as well. The child process gets `path`, while
// `tok` gives the test the ids and text to expect from it. `dir` is declared first, so it is
// destroyed after the file and the tokenizer that were read from it.
struct TinyModel {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  std::optional<ModelTokenizer> tok;
  explicit TinyModel(fixture::TinyModelOptions o = {}) {
    path = fixture::write_tiny_model(dir, o);
    file = open_model_gguf(path).value();
    tok.emplace(load_tokenizer(file).value());
  }
};

class CommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. It covers each test of this fixture, also
    // those that compare nothing with the reference, such as the message tests.
    if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  }
};

TEST_F(CommandsE2E, GreedyGenerateFollowsTheReference) {
  TinyModel m;
  const std::string prompt = "Hello world, this is";
  auto ids = m.tok->encode(prompt).value();
  // No --temp is passed, yet the reply must equal the greedy one, so this also pins greedy
  // decoding as the default.
  Outcome r = run(m.dir, {"generate", "--model", m.path, "--prompt", prompt, "-n", "12"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::uint32_t> greedy = fixture::reference_greedy(m.path, ids, 12);
  // The reference goes on past an end-of-generation id, so it gives all 12 ids. The cut is made
  // afterwards, and `want` can be shorter than 12; its length is the count that the statistics
  // line must show.
  ASSERT_EQ(greedy.size(), 12u);
  // The reply ends at the first end-of-generation id; text is shown when it
  // ends in a whole character, a trailing partial character never.
  const std::vector<std::uint32_t> want = fixture::until_stop(*m.tok, greedy);
  EXPECT_EQ(r.out, fixture::shown_text(*m.tok, greedy));
  // The statistics line.
  EXPECT_TRUE(has_stats_line(r.err, ids.size(), want.size())) << r.err;
  // What the CPU run uses: its own prefill chunk and f32 rows, every prompt
  // of two tokens or more batched, the pool's threads.
  EXPECT_NE(r.err.find("settings: ctx 4096, kv f32, chunk 32 (default), mtp 0 (default), short 2 (default), threads "),
            std::string::npos)
      << r.err;
  // The search above stops at "threads ", whatever follows. This one makes sure that the word
  // "all" does not stand there in place of a thread count.
  EXPECT_EQ(r.err.find("threads all"), std::string::npos) << r.err;

  // The prompt from standard input gives the same reply.
  Outcome piped = run(m.dir, {"generate", "--model", m.path, "--prompt", "-", "-n", "12"}, prompt);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, r.out);
}

TEST_F(CommandsE2E, GenerateEdges) {
  TinyModel m;
  const std::string prompt = "Hello world";
  const auto n_prompt = m.tok->encode(prompt).value().size();
  // A seed makes sampling repeatable.
  std::vector<std::string> sampled = {"generate", "--model", m.path, "--prompt", prompt, "-n", "16",
                                      "--temp",   "1.5",     "--seed", "7"};
  // Two separate processes share no generator state, so equal replies at a temperature of 1.5 come
  // from the seed.
  Outcome a = run(m.dir, sampled), b = run(m.dir, sampled);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // A prompt of exactly --ctx tokens: nothing generated, the context-full note.
  Outcome full = run(m.dir, {"generate", "--model", m.path, "--prompt", prompt, "--ctx", std::to_string(n_prompt)});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_NE(full.err.find(fmt::format("(stopped: the context is full at {} tokens; raise --ctx)", n_prompt)),
            std::string::npos)
      << full.err;
  EXPECT_NE(full.err.find("| gen 0 tok 0.00 tok/s"), std::string::npos) << full.err;
  // One token more than --ctx fails before the engine is built.
  Outcome over = run(m.dir, {"generate", "--model", m.path, "--prompt", prompt, "--ctx", std::to_string(n_prompt - 1)});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find(fmt::format("error: the prompt is {} tokens, more than --ctx {}; raise --ctx", n_prompt,
                                      n_prompt - 1)),
            std::string::npos)
      << over.err;
  // A run that gets going prints its settings line, as the greedy test checks, so its absence
  // shows that the refusal came earlier.
  EXPECT_EQ(over.err.find("settings:"), std::string::npos);
  // "-" takes the prompt from standard input, which is empty here. That is an error, not a run
  // over zero tokens.
  Outcome empty = run(m.dir, {"generate", "--model", m.path, "--prompt", "-"}, "");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("error: empty prompt"), std::string::npos) << empty.err;
  // --gpu is a demand: when no back end opens, the command fails with status 1 and does not fall
  // back to the CPU.
  Outcome gpu = run(m.dir, {"generate", "--model", m.path, "--prompt", prompt, "--gpu"});
  EXPECT_EQ(gpu.status, 1);
  EXPECT_NE(gpu.err.find("no GPU back end could be opened"), std::string::npos) << gpu.err;
}

// A model file that ends too soon is named with the remedy: an empty file,
// a header cut after its magic, and the first 3,000 bytes of a model.
TEST_F(CommandsE2E, IncompleteModelFilesAreNamedWithTheRemedy) {
  TinyModel m;
  const std::string whole = test::file_text(m.path);
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // The wording must tell an empty file from a cut one. Six bytes hold the four of the GGUF magic
  // and the first two of the version field, so reading stops inside the header; 3,000 bytes get
  // further before the data runs out.
  const Case cases[] = {
      {"empty.gguf", "", "empty.gguf: GGUF truncated (the file is empty: download it again"},
      {"cut.gguf", whole.substr(0, 6), "cut.gguf: GGUF truncated (the file is cut short: download it again"},
      {"stub.gguf", whole.substr(0, 3000), "stub.gguf: GGUF truncated (the file is cut short: download it again"},
  };
  for (const Case& c : cases) {
    write_text(m.dir.file(c.name), c.bytes);
    // Both commands must give the same message for the same file, so an error in opening a model
    // may not depend on which command asked for it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"generate", "--model", m.dir.file(c.name), "--prompt", "hi"},
          std::vector<std::string>{"info", "--model", m.dir.file(c.name)}}) {
      Outcome r = run(m.dir, args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << c.name;
      EXPECT_NE(r.err.find(c.want), std::string::npos) << args[0] << " " << c.name << ": " << r.err;
    }
  }
}

// Messages that name the problem: a negative value names the value and the
// rule (exit 2), a port past 65535 is refused before anything loads, and a
// back end chosen without --gpu says that the run is on the CPU.
TEST_F(CommandsE2E, MessagesNameTheProblem) {
  TinyModel m;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* want;
  };
  // The status tells the kinds apart: 2 for an option value refused by its rule, 1 for an address
  // refused later, 0 for a run that goes ahead with a note. "http" as a port shows that text is
  // refused with the same rule as a number out of range.
  const Case cases[] = {
      {{"generate", "--model", m.path, "--prompt", "hi", "--ctx", "-1"}, 2,
       "error: --ctx must be a whole number ≥ 1, got -1\n"},
      {{"generate", "--model", m.path, "--prompt", "hi", "--temp", "-1"}, 2, "error: --temp must be a number ≥ 0, got -1"},
      {{"chat", "--model", m.path, "-n", "-4"}, 2, "error: -n must be a whole number ≥ 0, got -4"},
      {{"serve", "--model", m.path, "--addr", "127.0.0.1:99999"}, 1,
       "error: listen address 127.0.0.1:99999: the port must be a whole number from 0 to 65535, got 99999"},
      {{"serve", "--model", m.path, "--addr", "127.0.0.1:http"}, 1,
       "the port must be a whole number from 0 to 65535, got http"},
      {{"generate", "--model", m.path, "--prompt", "hi", "-n", "2", "--backend", "vulkan"}, 0,
       "--backend vulkan without --gpu: the run is on the CPU (add --gpu to run on vulkan)"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.args) line += w + " ";
    SCOPED_TRACE(line);
    Outcome r = run(m.dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // The cases with status 1 are the two serve addresses. The word "loaded" in the error text
    // would mean that the model was read before the port was checked.
    if (c.status == 1) {
      EXPECT_EQ(r.err.find("loaded"), std::string::npos) << r.err;
    }
  }
}

TEST_F(CommandsE2E, SettingsLineSources) {
  TinyModel m;
  const std::string cache = m.dir.file("cache");
  fs::create_directories(cache + "/pelmoro_torvex");
  // The calibration offers two values and the preset below two more, with --mtp given as a flag
  // too. The settings line names the source of each value, so the test can see which one won even
  // where the numbers agree: `mtp` is 0 in the preset and on the command line, and must be marked
  // "(flag)".
  write_text(cache + "/pelmoro_torvex/torvex-tiny.json", R"({"short": 8, "threads": 3})");
  write_text(m.dir.file("p.preset"), "chunk = 1024\nmtp = 0\n");
  Outcome r = run(m.dir,
                  {"generate", "--model", m.path, "--prompt", "Hi", "-n", "1", "--preset", m.dir.file("p.preset"),
                   "--mtp", "0"},
                  "", {"XDG_CACHE_HOME=" + cache});
  ASSERT_EQ(r.status, 0) << r.err;
  // The child finds this file through XDG_CACHE_HOME, which is passed in `env`. Of its two values
  // the CPU run takes the 3 threads and leaves the short threshold of 8 aside, just as it leaves
  // the preset's chunk of 1024.
  EXPECT_NE(r.err.find("calibration: " + cache + "/pelmoro_torvex/torvex-tiny.json"), std::string::npos) << r.err;
  // The preset's chunk and the calibration's short threshold serve a GPU
  // run; the CPU run shows its own.
  EXPECT_NE(r.err.find("settings: ctx 4096, kv f32, chunk 32 (default), mtp 0 (flag), short 2 (default), "
                       "threads 3 (calibration), cache-ram "),
            std::string::npos)
      << r.err;
}

TEST_F(CommandsE2E, ScoreMatchesTheReference) {
  TinyModel m;
  const std::string doc = R"({"prompt": [5, 17, 33, 2], "continuation": [40, 9, 61, 12]})";
  // The reference takes its input as a file, the command reads the same document from standard
  // input, so both score identical ids.
  write_text(m.dir.file("in.json"), doc);
  Outcome r = run(m.dir, {"score", "--model", m.path, "--input", "-"}, doc);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  // The output is one line of compact JSON: no space anywhere and a newline at the end.
  EXPECT_EQ(r.out.find(' '), std::string::npos);
  auto mine = json_read(r.out).value();
  auto ref = json_read(reference_output(m.path, "--score-input '" + m.dir.file("in.json") + "'")).value();
  // The best ids must agree exactly, so their JSON text is compared. The top five lists hold pairs
  // of id and value: there the ids are exact too, but the values may differ by 1e-4, because two
  // implementations round floating-point sums differently.
  EXPECT_EQ(json_compact(*mine.find("argmax")), json_compact(*ref.find("argmax")));
  const auto& a = *mine.find("top5")->as_array();
  const auto& b = *ref.find("top5")->as_array();
  // There is one row for each of the four continuation tokens. ASSERT stops the test here, before
  // the loop could index past a shorter list.
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < 5; ++j) {
      const auto& pa = *(*a[i].as_array())[j].as_array();
      const auto& pb = *(*b[i].as_array())[j].as_array();
      EXPECT_EQ(*pa[0].as_u64(), *pb[0].as_u64());
      EXPECT_NEAR(*pa[1].as_f64(), *pb[1].as_f64(), 1e-4);
    }
  // Ids are checked against the vocabulary.
  Outcome bad = run(m.dir, {"score", "--model", m.path, "--input", "-"}, R"({"prompt": [1], "continuation": [100000]})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(fmt::format("error: token id 100000 out of range (vocabulary has {} tokens)",
                                     fixture::tiny_vocab_size())),
            std::string::npos)
      << bad.err;
}

TEST_F(CommandsE2E, ScoreWithALoraAdapter) {
  TinyModel m;
  fixture::GgufBuilder adapter;
  const auto& out = m.file.tensors.at("output.weight");
  // A rank of 4 is the dimension the two factors share: `a` maps the tensor's first dimension to
  // 4, and `b` maps 4 to its second. The sizes come from the model's own tensor, so the adapter
  // fits whatever the tiny model's shape is.
  std::vector<float> a(out.dims[0] * 4), b(4 * out.dims[1]);
  // The values repeat and need no random source: `a` runs from -0.08 to 0.08 and `b` from -0.12 to
  // 0.12. They are mostly non-zero, so that applying the adapter changes the scores.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.01f * static_cast<float>(i % 17) - 0.08f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.02f * static_cast<float>(i % 13) - 0.12f;
  adapter.f32_tensor("output.weight.lora_a", {out.dims[0], 4}, a);
  adapter.f32_tensor("output.weight.lora_b", {4, out.dims[1]}, b);
  const std::string lora = adapter.write_to(m.dir, "lora.gguf");
  const std::string doc = R"({"prompt": [5, 17, 33], "continuation": [40, 9]})";
  auto score = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"score", "--model", m.path, "--input", "-"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(m.dir, args, doc);
    // EXPECT is used because ASSERT returns without a value, which does not compile in a lambda
    // that returns the output.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string plain = score({});
  // Scale 0 must give the very text of a run without an adapter, and scale 2 a different one,
  // which shows that the adapter reaches the scores. A path without a suffix equals ":1".
  EXPECT_EQ(score({"--lora", lora + ":0"}), plain);
  EXPECT_NE(score({"--lora", lora + ":2"}), plain);
  EXPECT_EQ(score({"--lora", lora}), score({"--lora", lora + ":1"}));
  Outcome missing = run(m.dir, {"score", "--model", m.path, "--input", "-", "--lora", m.dir.file("none.gguf")}, doc);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.gguf"), std::string::npos) << missing.err;
}

TEST_F(CommandsE2E, PerplexityMatchesTheReference) {
  TinyModel m;
  const std::string text =
      "The quick brown fox jumps over the lazy dog. Hello world, this is a small text for the tiny model.";
  write_text(m.dir.file("text.txt"), text);
  auto ids = m.tok->encode(text).value();
  // Sixteen tokens make at least two chunks of 8. Tokens after the last whole chunk are dropped:
  // 21 tokens would give 21 / 8 = 2 chunks.
  ASSERT_GE(ids.size(), 16u);
  Outcome r = run(m.dir, {"perplexity", "--model", m.path, "--file", m.dir.file("text.txt"), "--ctx-len", "8",
                          "--kld-base", m.dir.file("base.kld")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ref = json_read(reference_output(m.path, "--tokens " + join(ids) + " --perplexity 8")).value();
  const std::uint64_t chunks = ids.size() / 8;
  // "\nPPL = {:.4f} over {} chunks of 8 tokens ({} scored)\n"
  char ppl_text[32] = {};
  unsigned long long got_chunks = 0, scored = 0;
  int used = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "\nPPL = %31[0-9.] over %llu chunks of 8 tokens (%llu scored)\n%n", ppl_text,
                        &got_chunks, &scored, &used),
            3)
      << r.out;
  ASSERT_EQ(static_cast<std::size_t>(used), r.out.size()) << r.out;
  // In a scanf format a newline matches any run of white space, even none. The scan above
  // therefore accepts output without the line breaks, and these two tests pin the exact start and
  // end.
  ASSERT_TRUE(r.out.starts_with("\nPPL = ") && r.out.ends_with(" scored)\n")) << r.out;
  const char* dot = std::strchr(ppl_text, '.');
  ASSERT_TRUE(dot && std::strlen(dot + 1) == 4) << ppl_text;
  // The tolerance is relative, a thousandth of the reference value. The first running value
  // further down is compared as text with four decimals, which is stricter.
  EXPECT_NEAR(std::stod(ppl_text), *ref.find("ppl")->as_f64(), 1e-3 * *ref.find("ppl")->as_f64());
  EXPECT_EQ(got_chunks, chunks);
  EXPECT_EQ(scored, *ref.find("scored")->as_u64());
  EXPECT_NE(r.err.find(fmt::format("\n[1]{:.4f},", *(*ref.find("running")->as_array())[0].as_f64())),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(fmt::format("[{}]", chunks)), std::string::npos) << r.err;
  const std::uint64_t v = fixture::tiny_vocab_size();
  // The size is 20 fixed bytes, 4 for each token of the whole chunks, and 3 rows a chunk. A row
  // has the vocabulary size rounded up to even plus 4 entries of 2 bytes. With v = 5 that is 2 *
  // (6 + 4) = 20 bytes, so 2 chunks would give 20 + 64 + 120 = 204.
  EXPECT_EQ(fs::file_size(m.dir.file("base.kld")), 20 + 4 * chunks * 8 + 3 * chunks * 2 * (2 * ((v + 1) / 2) + 4));
  // After a successful run nothing may be left under the temporary name.
  EXPECT_FALSE(fs::exists(m.dir.file("base.kld.tmp")));

  // The text has enough tokens, so it is the chunk length of 3 that is refused, being under the
  // minimum of 4.
  Outcome small = run(m.dir, {"perplexity", "--model", m.path, "--file", m.dir.file("text.txt"), "--ctx-len", "3"});
  EXPECT_EQ(small.status, 1);
  EXPECT_NE(small.err.find(fmt::format("error: {} tokens: need at least one chunk of --ctx-len 3 (>= 4)", ids.size())),
            std::string::npos)
      << small.err;
  Outcome missing = run(m.dir, {"perplexity", "--model", m.path, "--file", m.dir.file("none.txt")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("error: --file " + m.dir.file("none.txt") + ": "), std::string::npos) << missing.err;
}

// Stream models and per-layer embeddings through the commands: the greedy
// reply, the per-position statistics of score and the perplexity follow the
// reference (which runs them token by token).
TEST_F(CommandsE2E, StreamModelsFollowTheReference) {
  // The model files hold their own n-gram tables: no --ple of an earlier
  // command in this process may stand in for them.
  struct NoTableFile {
    // The initializer saves the switch before the constructor body clears it. The destructor puts
    // it back on every way out, also when an ASSERT leaves the test early.
    std::optional<std::string> before = run_switch("TORVEX_PLE");
    NoTableFile() { set_run_switch("TORVEX_PLE", std::nullopt); }
    ~NoTableFile() { set_run_switch("TORVEX_PLE", before); }
  } no_table_file;
  std::vector<std::pair<const char*, fixture::TinyModelOptions>> models;
  {
    fixture::TinyModelOptions o;
    o.arch = "qwen35moe";
    o.n_expert = 4;
    o.hc_n = 2;
    o.n_embd_ple = 16;
    o.ple_layers = {0, 2};
    models.emplace_back("hyper-connections with PLE", o);
  }
  {
    fixture::TinyModelOptions o;
    o.arch = "sensenova_loop";
    o.hybrid = false;
    o.n_layer = 5;
    o.mhc_streams = 2;
    // One kind for each of the five layers: a change of `n_layer` needs a list of the new length.
    o.mhc_kinds = {0, 1, 4, 4, 2};
    o.loop_start = 1;
    o.loop_end = 3;
    o.matrix_type = QuantType::Q8_0;
    models.emplace_back("mHC with shared blocks", o);
  }
  for (const auto& [name, o] : models) {
    SCOPED_TRACE(name);
    TinyModel m(o);
    const std::string prompt = "Hello world, this is";
    auto encoded = m.tok->encode(prompt);
    ASSERT_TRUE(encoded) << encoded.error().full();
    const std::vector<std::uint32_t> ids = *encoded;
    Outcome g = run(m.dir, {"generate", "--model", m.path, "--prompt", prompt, "-n", "8"});
    ASSERT_EQ(g.status, 0) << g.err;
    const std::vector<std::uint32_t> want = fixture::until_stop(*m.tok, fixture::reference_greedy(m.path, ids, 8));
    const std::string text = m.tok->decode(want);
    // These bytes are U+FFFD, which stands for an incomplete or invalid character in the decoded
    // text. The command holds back a trailing partial character, so its output could rightly
    // differ from a plain decode; the texts are compared only when there is none.
    if (text.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(g.out, text);
    }

    const std::string doc = R"({"prompt": [5, 17, 33, 2], "continuation": [40, 9, 61, 12]})";
    write_text(m.dir.file("in.json"), doc);
    Outcome sc = run(m.dir, {"score", "--model", m.path, "--input", "-"}, doc);
    ASSERT_EQ(sc.status, 0) << sc.err;
    auto mine = json_read(sc.out);
    // The parse result is tested before it is used, and the raw output is shown on failure, since
    // an error message in place of JSON is the likely cause.
    ASSERT_TRUE(mine) << sc.out << sc.err;
    const std::string ref_text = reference_output(m.path, "--score-input '" + m.dir.file("in.json") + "'");
    auto ref = json_read(ref_text);
    ASSERT_TRUE(ref) << ref_text;
    EXPECT_EQ(json_compact(*mine->find("argmax")), json_compact(*ref->find("argmax")));
    const auto& a = *mine->find("top5")->as_array();
    const auto& b = *ref->find("top5")->as_array();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < 5; ++j) {
        const auto& pa = *(*a[i].as_array())[j].as_array();
        const auto& pb = *(*b[i].as_array())[j].as_array();
        EXPECT_EQ(*pa[0].as_u64(), *pb[0].as_u64());
        EXPECT_NEAR(*pa[1].as_f64(), *pb[1].as_f64(), 1e-4);
      }
  }
}

TEST_F(CommandsE2E, ChatTwoTurnsThroughStandardInput) {
  TinyModel m;
  // A context that holds one exchange but not two.
  const std::string sys = "Be brief.", q1 = "Hello there, how are you doing today?", q2 = "And what about tomorrow?";
  // Counts tokens the way the chat command sees them: the messages are rendered with the XML
  // template and then encoded. The check for "chat template: Xml" below confirms that the child
  // uses the same template; with another one these counts would not hold.
  auto count = [&](const std::vector<ChatMessage>& msgs) {
    return m.tok->encode(render_chat_prompt(ToolCallFormat::xml(), msgs, {}, true, true, true)).value().size();
  };
  // Room for the longer of the two single exchanges, 6 tokens of reply (the -n below) and 4 to
  // spare. If the prompts were 30 and 25 tokens, the context would be 40.
  const std::size_t ctx = std::max(count({chat_message("system", sys), chat_message("user", q1)}),
                                   count({chat_message("system", sys), chat_message("user", q2)})) + 6 + 4;
  // Guards the set-up: both questions with a reply must overflow the context even before the first
  // answer is counted. Otherwise nothing would be dropped and the last check would fail for the
  // wrong reason.
  ASSERT_GT(count({chat_message("system", sys), chat_message("user", q1), chat_message("user", q2)}) + 6, ctx);
  Outcome r = run(m.dir, {"chat", "--model", m.path, "-n", "6", "--ctx", std::to_string(ctx), "--system", sys},
                  q1 + "\n\n" + q2 + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("chat template: Xml"), std::string::npos) << r.err;
  // Three prompts: two turns and the end of input.
  std::size_t prompts = 0;
  for (std::size_t at = r.out.find("> "); at != std::string::npos; at = r.out.find("> ", at + 2)) ++prompts;
  // A lower bound, since the empty input line may bring up another prompt and a reply may itself
  // contain "> ".
  EXPECT_GE(prompts, 3u) << r.out;
  std::size_t decode_lines = 0;
  for (std::size_t at = r.err.find("] decode: "); at != std::string::npos; at = r.err.find("] decode: ", at + 1))
    ++decode_lines;
  // There is one decode line for each answered turn. Exactly two shows that the empty line between
  // the questions was not sent to the model as a turn.
  EXPECT_EQ(decode_lines, 2u) << r.err;
  EXPECT_NE(r.err.find(fmt::format("(context: dropped the 1 oldest exchange(s) to stay within --ctx {})", ctx)), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// --draft-model with a checkpoint folder: converted once beside itself (note
// and summary, through a fresh temporary name), reused silently afterwards; the CPU run decodes as without it.
TEST(DraftModelE2E, CheckpointConvertsOnceAndAnotherVocabularyFails) {
  TinyModel m;
  const std::string folder = m.dir.file("eagle3");
  std::filesystem::create_directories(folder);
  const std::string cmd = "/usr/bin/python3 " + std::string(torvex::test::built(TORVEX_SOURCE_DIR)) +
                          "/tests/reference/checkpoints.py write eagle3 '" + folder + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<std::string> plain = {"generate", "--model", m.path, "--prompt", "hello", "-n", "4"};
  // The same arguments plus the draft option, so any difference in the output can come from
  // nothing but the draft model.
  std::vector<std::string> with = plain;
  with.insert(with.end(), {"--draft-model", folder});
  Outcome base = run(m.dir, plain);
  ASSERT_EQ(base.status, 0) << base.err;
  // A link planted at the temporary name an earlier build wrote through is
  // neither followed nor moved into place.
  const std::string victim = m.dir.file("victim.txt");
  std::ofstream(victim) << "not yours";
  std::filesystem::create_symlink(victim, folder + "/model.gguf.tmp");
  Outcome first = run(m.dir, with);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(test::file_text(victim), "not yours");
  EXPECT_TRUE(std::filesystem::is_symlink(folder + "/model.gguf.tmp"));
  // The converted model must be a file of its own: had the link been renamed into place, this
  // would be a link to the victim file.
  EXPECT_FALSE(std::filesystem::is_symlink(folder + "/model.gguf"));
  EXPECT_NE(first.err.find("note: converting EAGLE3 checkpoint " + folder + "/model.safetensors -> " + folder +
                           "/model.gguf"),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.err.find("converted EAGLE3 safetensors -> " + folder + "/model.gguf ("), std::string::npos);
  EXPECT_NE(first.err.find("note: loaded standalone EAGLE3 draft head (extract_layers=[1, 2, 3]"), std::string::npos);
  EXPECT_EQ(first.out, base.out);
  Outcome second = run(m.dir, with);
  ASSERT_EQ(second.status, 0) << second.err;
  // "convert" is part of both "converting" and "converted", so one search rules out both messages
  // of the first run.
  EXPECT_EQ(second.err.find("convert"), std::string::npos) << second.err;
  EXPECT_EQ(second.out, base.out);

  // An external draft model of another vocabulary.
  fixture::TinyModelOptions o;
  o.n_layer = 2;
  fixture::GgufBuilder b = fixture::tiny_model_builder(o);
  // Takes one token off the vocabulary by removing the last row of the two tensors that have a row
  // per token. The row size is the data size divided by `dims[1]`, so the data must shrink before
  // the dimension does: 10 rows in 400 units lose 40. The builder's other contents stay as they
  // are, so the v - 1 in the message comes from the tensor shape.
  for (WrittenTensor& w : b.tensors) {
    if (w.name != "token_embd.weight" && w.name != "output.weight") continue;
    w.data.resize(w.data.size() - w.data.size() / w.dims[1]);
    --w.dims[1];
  }
  const std::string other = b.write_to(m.dir, "other.gguf");
  std::vector<std::string> bad = plain;
  bad.insert(bad.end(), {"--draft-model", other});
  Outcome refused = run(m.dir, bad);
  EXPECT_EQ(refused.status, 1);
  const std::uint64_t v = fixture::tiny_vocab_size();
  EXPECT_NE(refused.err.find(fmt::format("standalone draft model vocab ({}) != target vocab ({})", v - 1, v)),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace torvex
