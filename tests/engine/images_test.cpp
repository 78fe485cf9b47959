/*
 * These tests cover the route from an image reference to prompt tokens: the cache key, loading and
 * encoding through a projector, placing the vision markers and prefilling with image rows. Small
 * models and projectors are written to a temporary directory, and Python supplies reference hashes
 * and PNG data, so the tests that need it skip or stop early where it is missing. The encodings
 * sit in a cache shared by the whole process. The cache tests therefore clear it first and tell a
 * hit from a miss by counting the lines printed on stderr.
 */
#include "engine/images.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "gguf/model_file.hpp"
#include "model/runner.hpp"
#include "model/vision_forward.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

using fixture::TempDir;

// CPython's hash of bytes with PYTHONHASHSEED=0 is SipHash-1-3 with zero keys.
std::uint64_t python_hash(const std::string& hex) {
  // Python's hash is signed, so the modulo maps a negative value onto the unsigned 64-bit number
  // that stoull reads and image_key returns.
  const std::string cmd = "PYTHONHASHSEED=0 /usr/bin/python3 -c \"print(hash(bytes.fromhex('" + hex + "')) % 2**64)\"";
  const test::CommandOutput r = test::run_command(cmd);
  // A failed run or empty output becomes 0, which then shows up as a mismatch in the comparison
  // instead of an exception from stoull.
  return r.status == 0 && !r.out.empty() ? std::stoull(r.out) : 0;
}

// Two digits per byte are required by bytes.fromhex, so 0x05 must become "05". Going through
// unsigned char keeps a byte such as 0xff from being handled as a negative number.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Rebuilds by hand the byte message behind a key and compares its hash with Python's. Separators
// and "." components add no bytes to the path part, so "a//b/" counts as "ab".
TEST(ImageKey, MatchesPythonsHash) {
  if (std::system("/usr/bin/python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  struct Case {
    std::string path, ref, fed;  // fed: the path bytes the key takes
  } cases[] = {
      {"/models/./x/mmproj.gguf", "cat.png", "modelsxmmproj.gguf"},
      {"mmproj.gguf", "data:;base64,AAAA", "mmproj.gguf"},
      {"a//b/", "", "ab"},
  };
  for (const auto& c : cases) {
    std::string msg = c.fed;
    const std::uint64_t n = c.fed.size();
    // The path length follows as eight bytes, lowest first: the 18 bytes of "modelsxmmproj.gguf"
    // give 0x12 and then seven zeros.
    for (int i = 0; i < 8; ++i) msg += static_cast<char>((n >> (8 * i)) & 0xff);
    msg += c.ref;
    // The reference is closed by one 0xff byte, so even the empty reference of the third case adds
    // something to the message.
    msg += '\xff';
    EXPECT_EQ(image_key(c.path, c.ref), python_hash(hex(msg))) << c.path;
  }
  EXPECT_NE(image_key("/a/b", "x"), image_key("/a/c", "x"));
}

// The directory is declared first and so destroyed last, after the members that were built from
// files in it. The two projectors differ in file name and seed, which lets a test change the
// projector while keeping the same images.
struct Fixture {
  TempDir dir;
  std::string model, projector, other, png;
  std::optional<ModelTokenizer> tok;
  Fixture() {
    fixture::TinyModelOptions o;
    o.n_layer = 2;
    model = fixture::write_tiny_model(dir, o);
    projector = fixture::write_tiny_projector(dir, {}, "mmproj-a.gguf");
    fixture::TinyProjectorOptions p2;
    p2.seed = 9;
    other = fixture::write_tiny_projector(dir, p2, "other.gguf");
    tok.emplace(load_tokenizer(open_model_gguf(model).value()).value());
  }
  // A data URL of a small PNG made by Pillow.
  std::string data_url(int shade) const {
    // The shade is the red channel, so two shades give two different URLs and with them two
    // different cache keys. The size of 12 by 9 pixels matters too: the tests below expect 3x2
    // tokens from it.
    const std::string cmd = "/usr/bin/python3 -c \"import io,base64; from PIL import Image; b=io.BytesIO(); "
                            "Image.new('RGB',(12,9),(" + std::to_string(shade) + ",40,90)).save(b,'PNG'); "
                            "print(base64.b64encode(b.getvalue()).decode())\"";
    // The exit status is not looked at here. Without Pillow the payload would be empty, which is
    // why callers check pil() first.
    std::string text = test::run_command(cmd).out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return "data:image/png;base64," + text;
  }
};

bool pil() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// Follows one cache through a hit, a change of projector and a failure. An encoded image prints
// one line on stderr and a reused one prints none, so the captured text shows which of the two
// happened.
TEST(LoadCliImages, CacheKeepsTheLastCall) {
  if (!pil()) GTEST_SKIP() << "no python3-pil";
  Fixture f;
  // Entries left by an earlier test in the same process would turn the expected misses into hits.
  clear_image_cache();
  const std::vector<std::string> two = {f.data_url(10), f.data_url(200)};
  testing::internal::CaptureStderr();
  auto first = load_cli_images(two, f.projector);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("image: 3x2 tokens encoded in "), std::string::npos) << err;

  // Reused: no line; another projector: encoded again.
  testing::internal::CaptureStderr();
  auto again = load_cli_images(two, f.projector);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1].embeds.rows, (*first)[1].embeds.rows);
  // The stored key is the hash of projector path and reference, which is why the same URL misses
  // once the projector changes.
  EXPECT_EQ((*again)[0].key, image_key(f.projector, two[0]));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_cli_images(std::span(two).first(1), f.other));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("image: "), std::string::npos);

  // A failing image in a list of three leaves the cache empty.
  ASSERT_TRUE(load_cli_images(two, f.projector));
  // The missing file stands between two good images, so the failure comes after the first image
  // has already been dealt with.
  const std::vector<std::string> three = {two[0], f.dir.file("missing.png"), two[1]};
  testing::internal::CaptureStderr();
  auto failed = load_cli_images(three, f.projector);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open image " + f.dir.file("missing.png"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load_cli_images(two, f.projector));
  err = testing::internal::GetCapturedStderr();
  // Two lines mean that both images were encoded again, although both had been loaded successfully
  // just before the failing call.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// Encodings are kept per owner: the same URL and projector are a miss for bob while alice already
// holds them.
TEST(LoadCliImages, EachOwnerKeepsItsOwnEncodings) {
  if (!pil()) GTEST_SKIP() << "no python3-pil";
  Fixture f;
  clear_image_cache();
  const std::vector<std::string> two = {f.data_url(10), f.data_url(200)};
  // Returns how many images had to be encoded for this owner, taken from the number of stderr
  // lines; 0 means that everything was reused.
  const auto encoded_lines = [&](std::span<const std::string> refs, const std::string& owner) {
    testing::internal::CaptureStderr();
    auto r = load_cli_images(refs, f.projector, ImageLoadOptions{owner, std::nullopt});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return std::count(err.begin(), err.end(), '\n');
  };
  EXPECT_EQ(encoded_lines(two, "alice"), 2);
  // Another key's request neither reuses alice's encodings nor drops them.
  EXPECT_EQ(encoded_lines(std::span(two).first(1), "bob"), 1);
  EXPECT_EQ(encoded_lines(two, "alice"), 0);
  EXPECT_EQ(encoded_lines(std::span(two).first(1), "bob"), 0);
  // Only the newest owners stay.
  for (std::size_t i = 0; i < kImageCacheOwners; ++i) encoded_lines(std::span(two).first(1), fmt::format("o{}", i));
  // As many new owners as the cache has room for have pushed alice out, so an image she had before
  // costs one encoding again.
  EXPECT_EQ(encoded_lines(std::span(two).first(1), "alice"), 1);
}

// Both limits take effect before any image is decoded, so this test needs neither Python nor a
// real picture.
TEST(LoadCliImages, RequestLimits) {
  Fixture f;
  const std::vector<std::string> many(kRequestImageLimit + 1, "data:;base64,AAAA");
  Engine e;
  auto r = build_prompt_input(many, e, f.model, *f.tok, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("a request may carry at most {} images; this one has {}",
                                             kRequestImageLimit, kRequestImageLimit + 1));
  // A fetch budget used up stops the call before the next fetch.
  const std::vector<std::string> one = {"data:;base64,AAAA"};
  auto late = load_cli_images(one, f.projector, ImageLoadOptions{"alice", std::chrono::milliseconds(0)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the images of this request took more than 0 s to fetch");
}

// Without placeholders the markers go in front of the text; with them, each image takes the place
// of one. Any other number of placeholders than images is an error, as with one placeholder for
// two grids.
TEST(InsertVisionMarkers, PlaceholdersAndPrepending) {
  Fixture f;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> grids = {{2, 1}, {1, 1}};
  const auto vs = *f.tok->token_id("<|vision_start|>"), ip = *f.tok->token_id("<|image_pad|>");
  auto front = insert_vision_markers(*f.tok, grids, "hi");
  ASSERT_TRUE(front);
  EXPECT_EQ(front->tokens[0], vs);
  EXPECT_EQ(front->tokens[1], ip);
  EXPECT_EQ(front->spans.size(), 2u);
  auto placed = insert_vision_markers(*f.tok, grids, "a <image> b <image>");
  ASSERT_TRUE(placed);
  // The prompt ends in a placeholder, so the closing marker of the second image has to be the very
  // last token.
  EXPECT_EQ(placed->tokens.back(), *f.tok->token_id("<|vision_end|>"));
  auto wrong = insert_vision_markers(*f.tok, grids, "only <image> once");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "prompt has 1 <image> placeholder(s) for 2 --image(s)");

  // A vocabulary of two plain letters has no marker tokens, so the call must report an error even
  // though the grids are fine.
  TokenizerConfig cfg;
  cfg.pre = "qwen2";
  cfg.tokens = {"a", "b"};
  ModelTokenizer plain = build_tokenizer(cfg).value();
  auto none = insert_vision_markers(plain, grids, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tokenizer has no <vision_start|>");
}

TEST(BuildPromptInput, RequestReferences) {
  Fixture f;
  Engine e;
  auto plain = build_prompt_input({}, e, f.model, *f.tok, "hello");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->vision);
  EXPECT_EQ(plain->size(), f.tok->encode("hello").value().size());
  // References in a request are limited to data: URLs and http(s) addresses, matched with case, so
  // "DATA:" is refused like a local path. load_cli_images itself does open local paths, which
  // makes this check the one that keeps a request away from local files.
  for (const std::string ref : {"/etc/passwd", "DATA:;base64,AAAA", "file:///etc/passwd", "cat.png"}) {
    const std::vector<std::string> refs = {ref};
    auto r = build_prompt_input(refs, e, f.model, *f.tok, "x");
    ASSERT_FALSE(r) << ref;
    EXPECT_NE(r.error().message().find("neither a data: URL nor an http(s) address"), std::string::npos)
        << r.error().message();
  }
  e.mmproj = "none";
  const std::vector<std::string> data = {"data:;base64,AAAA"};
  auto no_projector = build_prompt_input(data, e, f.model, *f.tok, "x");
  ASSERT_FALSE(no_projector);
  EXPECT_EQ(no_projector.error().message(), "image input needs --mmproj");
  if (!pil()) return;
  // With the option unset, the model's path is all the call has to find a projector by.
  e.mmproj.reset();
  const std::vector<std::string> one = {f.data_url(5)};
  testing::internal::CaptureStderr();
  auto counted = count_prompt_tokens(one, e, f.model, *f.tok, "describe");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(counted) << fmt::format("{:#}", counted.error());
  // The encoded text holds a single pad token, while the 12x9 image needs 3x2 = 6 of them: take
  // the one away and add six.
  EXPECT_EQ(*counted, f.tok->encode("<|vision_start|><|image_pad|><|vision_end|>describe").value().size() - 1 + 6);
}

// An empty prompt succeeds with no logits and leaves the position at its start. The later cases
// share one three-token prompt whose middle token is the image, and vary the rows given for it.
TEST(ForwardVisionPrompt, EmptyPromptAndMismatchedRows) {
  Fixture f;
  auto file = open_model_gguf(f.model).value();
  auto model = std::make_shared<const Model>(load_model(file, false, {}).value());
  Runner r = cpu_runner(model, 64);
  VisionPrompt empty;
  auto out = prefill_with_images(r, empty, {}, {}, 0);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->first.empty());
  EXPECT_EQ(std::get<CpuRun>(r.engine).state.next_pos, RopePosition{});

  VisionPrompt p;
  p.tokens = {1, 2, 3};
  p.positions = {{0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 2}};
  p.spans = {ImageSpan{1, 1, 1}};
  p.next_position = 3;
  // One image with one row, 10 values wide where the model expects 64; the width has to be checked
  // before the row is used as an embedding.
  std::vector<std::vector<std::vector<float>>> narrow = {{std::vector<float>(10)}};
  auto bad = prefill_with_images(r, p, narrow, {}, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "image 1 has rows of 10 values; the model's embedding width is 64");
  auto missing = prefill_with_images(r, p, {}, {}, 0);
  ASSERT_FALSE(missing);
  std::vector<std::vector<std::vector<float>>> ok = {{fixture::random_floats(64, 3)}};
  auto good = prefill_with_images(r, p, ok, {}, 0);
  ASSERT_TRUE(good);
  // Three tokens at positions 0 to 2 leave the next text position at 3, the prompt's own
  // next_position.
  EXPECT_EQ(std::get<CpuRun>(r.engine).state.next_pos, RopePosition::text(3));
  // The run's stop check is asked before every token: the second ask stops
  // the prefill after the first token.
  int asks = 0;
  std::get<CpuRun>(r.engine).stop = [&] { return ++asks > 1; };
  auto cut = prefill_with_images(r, p, ok, {}, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kPrefillCancelled);
  EXPECT_EQ(asks, 2);
  // The callback refers to asks, which goes out of scope before the runner does.
  std::get<CpuRun>(r.engine).stop = nullptr;
  Runner own = own_runner();
  auto refused = prefill_with_images(own, p, ok, {}, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "image input on a model outside the main engine");
}

}  // namespace
}  // namespace torvex
