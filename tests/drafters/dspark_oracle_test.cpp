// The DSpark drafter against the NumPy oracle (tests/reference/dspark.py) on
// tiny draft and target files: the proposals and the scores each was chosen
// from, after a sequence of appends that includes rollbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "drafters/dspark.hpp"
#include "drafters/dspark_model.hpp"
#include "reference/reference_run.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::DSparkShape;
using fixture::TempDir;

// One call of dspark_append_target_features: `rows` rows of features starting at position p, of
// which only the first n are committed. rows > n stands for a verified batch whose tail was
// rejected, and the salt makes a rewritten position hold other values.
struct Append {
  std::uint64_t p, n, rows;
  std::uint32_t salt;
};

// Built by positional initialisers below, so the order of the fields matters. `want` is an upper
// bound: the block size can cut the list shorter.
struct OracleCase {
  const char* what;
  DSparkShape shape;
  std::vector<Append> appends;
  std::uint32_t last;
  std::uint64_t position;  // 0: the context length
  std::uint64_t want;
};

// The target tables as a model file the oracle reads.
std::string write_target(const TempDir& dir, const fixture::TinyTarget& t) {
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("inkling2"));
  b.kv("inkling2.vocab_size", GgufValue::u32(static_cast<std::uint32_t>(t.vocab)));
  // Has to agree with the --target-eps 1e-5 passed on the oracle's command line, or both sides
  // would norm the embeddings differently.
  b.kv("inkling2.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f));
  b.f32_tensor("token_embd.weight", {t.n_embd, t.vocab}, t.embd);
  b.f32_tensor("token_embd_norm.weight", {t.n_embd}, t.norm);
  b.f32_tensor("output.weight", {t.n_embd, t.vocab}, t.out);
  return b.write_to(dir, "target.gguf");
}

// Returns the command's stdout. A command that cannot start or ends with a nonzero status throws,
// so a crashed oracle is not taken for one that proposed nothing.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot run " + cmd);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (pclose(f) != 0) throw std::runtime_error("oracle failed: " + cmd);
  return out;
}

// "3,7,12\n" splits into "3", "7" and "12\n"; stoul stops at the newline, so the last item still
// gives 12. A bare newline gives an empty list.
std::vector<std::uint32_t> parse_ids(const std::string& line) {
  std::vector<std::uint32_t> ids;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty() && item != "\n") ids.push_back(static_cast<std::uint32_t>(std::stoul(item)));
  }
  return ids;
}

TEST(DSparkOracle, ProposalsAndScoresMatchTheReference) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no /usr/bin/python3 with numpy";
  std::vector<OracleCase> cases;
  {
    OracleCase c{"vocabulary head, one append", {}, {{0, 6, 6, 0}}, 3, 0, 15};
    cases.push_back(c);
  }
  {
    OracleCase c{"vocabulary head, rollbacks and a rejected tail", {}, {}, 5, 0, 15};
    c.shape.block_size = 6;
    c.shape.seed = 2;
    // Context length after each step: 4, then 7 (3 of 5 rows kept), still 7 (n = 0), 7 again (cut
    // to 5, two added), then 8. The draft is therefore made at position 8.
    c.appends = {{0, 4, 4, 0}, {4, 3, 5, 1}, {5, 0, 1, 2}, {5, 2, 4, 3}, {7, 1, 1, 4}};
    cases.push_back(c);
  }
  {
    OracleCase c{"hidden-out head with its own embedding norm", {}, {{0, 5, 5, 0}}, 7, 0, 3};
    c.shape.vocab_head = false;
    c.shape.token_embd_norm = true;
    c.shape.seed = 3;
    cases.push_back(c);
  }
  {
    OracleCase c{"sliding window, per-row masks, split mixing, context past p", {}, {}, 9, 8, 15};
    c.shape.sliding_window = 3;
    c.shape.sliding = {true, false};
    c.shape.mask_rows = 3;
    c.shape.joined_fuse = false;
    c.shape.seed = 4;
    // Eleven positions are stored but the draft is made at 8, so positions 8 to 10 must not
    // influence it.
    c.appends = {{0, 11, 11, 0}};
    cases.push_back(c);
  }
  {
    OracleCase c{"grouped heads, three layers, block 8", {}, {{0, 9, 9, 0}}, 1, 0, 15};
    c.shape.n_layer = 3;
    c.shape.sliding = {false, true, false};
    c.shape.n_head = 4;
    c.shape.n_head_kv = 1;
    c.shape.block_size = 8;
    c.shape.vocab_head = false;
    c.shape.seed = 5;
    cases.push_back(c);
  }

  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const DSparkShape& s = c.shape;
    const std::string draft_path = fixture::dspark_builder(s).write_to(dir, "draft.gguf");
    fixture::TinyTarget target(s.n_embd, s.vocab, 100 + s.seed);
    const std::string target_path = write_target(dir, target);

    auto loaded = load_dspark_draft(draft_path);
    ASSERT_TRUE(loaded) << fmt::format("{}", loaded.error());
    DSparkDrafter d = std::move(*loaded);
    std::vector<float> all;
    std::string append_args;
    for (const Append& a : c.appends) {
      const std::vector<float> f = fixture::features_at(s.n_embd, a.p, a.rows, a.salt);
      ASSERT_TRUE(dspark_append_target_features(d, a.p, a.n, a.rows, f));
      all.insert(all.end(), f.begin(), f.end());
      // The features file is one run of floats without separators; these triples, in the same
      // order, tell the oracle how to cut it. The salt is not passed because it is already in the
      // values.
      append_args += fmt::format(" --append {}:{}:{}", a.p, a.n, a.rows);
    }
    const std::string feat_path = dir.file("features.f32");
    {
      // The inner scope closes the stream, so everything is on disk before the oracle process
      // opens the file.
      std::ofstream out(feat_path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 4));
    }
    // Read after the last append, since rollbacks make the final length differ from the sum of the
    // n values.
    const std::uint64_t p = c.position == 0 ? d.ctx_len : c.position;
    std::vector<std::vector<float>> scores;
    const std::vector<std::uint32_t> ids = dspark_draft(d, target.services(), c.last, p, c.want, &scores);
    // Without kept scores the proposals are the same.
    EXPECT_EQ(dspark_draft(d, target.services(), c.last, p, c.want), ids);

    const std::string out_path = dir.file("scores.f64");
    const std::string cmd = fmt::format(
        "{} {}/tests/reference/dspark.py '{}' --target '{}' --features '{}' --blocks{} --last {} --position {} "
        "--want {} --vocab {} --target-eps 1e-5 --out '{}'",
        fixture::kReferencePython, torvex::test::built(TORVEX_SOURCE_DIR), draft_path, target_path, feat_path, append_args, c.last, p,
        c.want, s.vocab, out_path);
    const std::vector<std::uint32_t> want_ids = parse_ids(run_capture(cmd));
    // Without this, two empty lists would compare equal and the case would check nothing.
    ASSERT_FALSE(want_ids.empty());
    EXPECT_EQ(ids, want_ids);

    const std::vector<std::uint8_t> raw = fixture::read_bytes(out_path);
    // The oracle writes its scores as raw 8-byte doubles, slot after slot with no header, so one
    // running index walks them.
    std::vector<double> ref(raw.size() / 8);
    std::memcpy(ref.data(), raw.data(), ref.size() * 8);
    std::size_t at = 0;
    for (std::size_t k = 0; k < scores.size(); ++k) {
      for (float v : scores[k]) {
        ASSERT_LT(at, ref.size());
        // Absolute plus relative tolerance: a reference score of 10 allows 0.0011. The drafter's
        // scores are floats, the reference's doubles.
        EXPECT_NEAR(v, ref[at], 1e-4 + 1e-4 * std::fabs(ref[at])) << "slot " << k;
        ++at;
      }
    }
    // Catches the opposite mismatch to the check in the loop: a drafter that returned fewer scores
    // than the oracle.
    EXPECT_EQ(at, ref.size());
  }
}

}  // namespace
}  // namespace torvex
