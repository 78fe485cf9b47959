// The drafter's drafted ids and logits against the NumPy reference of the
// drafter (tests/reference/dflash.py), on tiny draft files written here:
// convolutions, the selector, a sliding window shorter than the context, an
// odd head width, grouped key heads and appends in several calls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "drafters/dflash.hpp"
#include "drafters/dflash_fixture.hpp"
#include "gguf/model_file.hpp"
#include "reference/reference_run.hpp"

namespace torvex {
namespace {

using fixture::DraftShape;

// Holds what one reference run gives back: the ids it prints and the logits it writes, as doubles
// in one flat run that is compared index by index with the drafter's own.
struct Oracle {
  std::vector<std::uint32_t> ids;
  std::vector<double> logits;
};

// Writes the values as raw floats in the machine's own byte order, with no header, so a reader has
// to work out the count from the file size.
void write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Splits on commas and skips empty pieces: "7,,12" gives 7 and 12, and an empty line gives no ids.
// A piece that does not start with a number makes std::stoul throw, which fails the test.
std::vector<std::uint32_t> parse_ids(const std::string& line) {
  std::vector<std::uint32_t> ids;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(',', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) ids.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at, end - at))));
    at = end + 1;
  }
  return ids;
}

// The draft file also stands in as the target, because the fixture stores token_embd.weight and
// output.weight in it; the test loads its own tables from the same place. A run that cannot start
// or exits with an error throws.
Oracle run_oracle(const fixture::TempDir& dir, const std::string& draft, const std::vector<float>& features,
                  std::uint64_t positions, std::uint32_t last, std::uint64_t limit) {
  const std::string feat = dir.file("features.f32"), out = dir.file("oracle.f64");
  write_f32(feat, features);
  // One id 0 per position. The drafter under test takes only feature rows for its context, so here
  // the ids only give the count.
  std::vector<std::uint32_t> context(positions, 0);
  std::string cmd = std::string(fixture::kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/dflash.py '" +
                    draft + "' --target '" + draft + "' --last " + std::to_string(last) + " --limit " +
                    std::to_string(limit) + " --out '" + out + "'";
  // With no context both options are left out, which matches a drafter that has had no append.
  if (positions != 0) cmd += " --features '" + feat + "' --context " + fixture::join_ids(context);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) line += buf;
  // The exit status is checked before the logits are read, so a failed run is reported with its
  // command and not as a mismatch of numbers.
  if (pclose(p) != 0) throw std::runtime_error("reference failed: " + cmd);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  Oracle o;
  o.ids = parse_ids(line);
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  o.logits.resize(raw.size() / 8);
  std::memcpy(o.logits.data(), raw.data(), o.logits.size() * 8);
  return o;
}

// The chunks must add up to positions, as {1, 2, 2} does for 5; otherwise the drafter and the
// reference would work from contexts of different lengths.
struct Case {
  const char* what;
  DraftShape shape;
  std::uint64_t positions;
  std::vector<std::uint64_t> chunks;  // how the context is appended
  std::uint32_t last;
  std::uint64_t limit;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  {
    Case c{"convolutions, selector, window 3 of 5 positions", DraftShape{}, 5, {5}, 4, 4};
    out.push_back(c);
  }
  {
    // Shape and positions equal the first case, so the random features are the same too; only the
    // split into calls and the last token differ.
    Case c{"appended in pieces", DraftShape{}, 5, {1, 2, 2}, 7, 4};
    out.push_back(c);
  }
  {
    Case c{"no context: the block sees itself", DraftShape{}, 0, {}, 2, 4};
    out.push_back(c);
  }
  {
    DraftShape s;
    s.conv = 0;
    s.selector_rank = 0;
    s.window = 0;  // no context keys at all
    s.H = 4;
    s.Hkv = 2;
    s.hd = 3;  // odd head width
    s.seed = 31;
    out.push_back(Case{"plain layers, odd heads, window 0", s, 4, {4}, 9, 3});
  }
  {
    DraftShape s;
    s.window = 64;
    s.top_k = 0;  // one candidate: the plain arg-max
    s.block_size = 8;
    s.streams = 2;
    s.seed = 57;
    // The limit of 10 is above what a block of 8 can give, so the block size decides and 7 ids are
    // drafted.
    out.push_back(Case{"selector of one candidate, whole context, block 8", s, 6, {3, 3}, 11, 10});
  }
  {
    DraftShape s;
    s.top_k = 40;  // every id a candidate
    s.seed = 91;
    out.push_back(Case{"selector over the whole vocabulary", s, 3, {3}, 0, 2});
  }
  return out;
}

TEST(DFlashOracle, DraftsAsTheReference) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    const std::string path = fixture::write_draft(dir, c.shape);
    GgufFile file = open_model_gguf(path).value();
    DFlashDrafter d = load_dflash_draft(file).value();
    const Mat embd = load_mat_host(file, "token_embd.weight").value();
    const Mat out = load_mat_host(file, "output.weight").value();
    const std::uint64_t F = fixture::draft_context_width(c.shape);
    ASSERT_TRUE(dflash_check_target(d, {4, c.shape.D, c.shape.streams, c.shape.vocab}));
    const std::vector<float> features = fixture::random_floats(c.positions * F, 1234 + c.shape.seed, -2.0f, 2.0f);
    std::uint64_t at = 0;
    // The count at carries over between calls: chunks {1, 2, 2} pass row 0, then rows 1 and 2,
    // then rows 3 and 4.
    for (std::uint64_t n : c.chunks) {
      std::vector<std::span<const float>> rows;
      for (std::uint64_t i = 0; i < n; ++i) rows.push_back(std::span<const float>(features).subspan((at + i) * F, F));
      ASSERT_TRUE(dflash_append_context(d, rows));
      at += n;
    }
    std::vector<float> logits;
    const std::vector<std::uint32_t> ids = dflash_draft_block(d, c.last, {&embd, &out}, c.limit, &logits).value();
    const Oracle o = run_oracle(dir, path, features, c.positions, c.last, c.limit);
    EXPECT_EQ(ids, o.ids);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the first one's
    // size. Its tolerance is absolute near zero and relative for large values: 2e-4 at 0, 2e-3 at
    // 9.
    ASSERT_EQ(logits.size(), o.logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i)
      EXPECT_NEAR(logits[i], o.logits[i], 2e-4 * (1.0 + std::fabs(o.logits[i]))) << "logit " << i;
  }
}

}  // namespace
}  // namespace torvex
