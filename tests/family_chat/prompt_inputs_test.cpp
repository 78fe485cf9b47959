// Image positions of the gemma4 and inkling2 prompts, and prefix reuse.
#include "family_chat/prompt_inputs.hpp"

#include <gtest/gtest.h>

#include "support/byte_tokenizer.hpp"

namespace torvex {
namespace {

ModelTokenizer tokenizer_with(const std::vector<std::string>& special) { return fixture::byte_tokenizer(special); }

// The byte tokenizer gives plain bytes the ids 0 to 255 and the special texts the ids from 256 up,
// in list order. These three values therefore hold only for a tokenizer built from the open, image
// and close texts in that order; the inkling2 test lists other texts and names its own ids.
constexpr std::uint32_t kOpen = 256, kImage = 257, kClose = 258;

std::vector<std::uint32_t> bytes_of(std::string_view s) { return fixture::byte_ids(s); }

// Images with rows whose first value names (image, row).
struct Images {
  std::vector<std::array<std::uint64_t, 2>> grids;
  // Indexed image, then row, then value, and parallel to grids: entry j of both belongs to image
  // j.
  std::vector<std::vector<std::vector<float>>> rows;
  // The patches refer to this object's rows, which is what lets ids_checked compare addresses.
  // Finish adding images first: a later add can reallocate the vectors they point into.
  ImagePatches patches() const { return {grids, rows}; }
  // The row count is separate from h and w so that a test can build an image whose rows don't
  // match its grid, such as 4x4 with 15 rows.
  void add(std::uint64_t h, std::uint64_t w, std::size_t row_count) {
    // Read before the grid is pushed, so the first image is 0. Row 1 of the second image then
    // starts with 1 * 100 + 1 = 101.
    const auto j = static_cast<float>(grids.size());
    grids.push_back({h, w});
    std::vector<std::vector<float>> r;
    for (std::size_t t = 0; t < row_count; ++t) r.push_back({j * 100 + static_cast<float>(t), 0.5f});
    rows.push_back(std::move(r));
  }
};

// Success turns into "ok", so comparing with an expected error fails with readable text instead of
// reading the error of a good result.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().full(); }

// The ids of the positions, with each image position checked to refer to
// exactly its row (not a copy).
std::vector<std::uint32_t> ids_checked(const std::vector<PromptPosition>& in, const Images& images) {
  std::vector<std::uint32_t> ids;
  std::size_t j = 0, t = 0;
  for (const PromptPosition& p : in) {
    ids.push_back(p.token);
    // Text and marker tokens carry no row and don't advance the image cursor.
    if (p.row.empty()) continue;
    EXPECT_EQ(p.row.data(), images.rows[j][t].data());
    EXPECT_EQ(p.row.size(), 2u);
    // After an image's last row the cursor moves to row 0 of the next. With images of 2 and 1
    // rows, (j, t) runs (0,0), (0,1), (1,0). Unused rows go unnoticed here, so callers also
    // compare the returned ids, where the image id appears once per row.
    if (++t == images.rows[j].size()) t = 0, ++j;
  }
  return ids;
}

TEST(Gemma4Positions, ImagesAndMarkers) {
  const ModelTokenizer tok = tokenizer_with({"<|image>", "<|image|>", "<image|>"});
  Images two;
  // Different row counts make a swapped image order visible in the ids, not only in the row
  // addresses.
  two.add(1, 2, 2);
  two.add(1, 1, 1);
  const ImagePatches p2 = two.patches();

  // No images and no marker: the id 2, then the plain encoding.
  auto plain = gemma4_tokenize_with_images(tok, "hi", nullptr);
  ASSERT_TRUE(plain) << error_of(plain);
  EXPECT_EQ(ids_checked(*plain, two), (std::vector<std::uint32_t>{2, 'h', 'i'}));

  // Two images and no marker: both before the text, each open, rows, close.
  auto before = gemma4_tokenize_with_images(tok, "hi", &p2);
  ASSERT_TRUE(before) << error_of(before);
  EXPECT_EQ(ids_checked(*before, two),
            (std::vector<std::uint32_t>{2, kOpen, kImage, kImage, kClose, kOpen, kImage, kClose, 'h', 'i'}));

  // Markers: each piece encoded on its own, the images in marker order.
  auto marked = gemma4_tokenize_with_images(tok, "a<image>b<image>", &p2);
  ASSERT_TRUE(marked) << error_of(marked);
  EXPECT_EQ(ids_checked(*marked, two),
            (std::vector<std::uint32_t>{2, 'a', kOpen, kImage, kImage, kClose, 'b', kOpen, kImage, kClose}));
  // A special-token text inside a piece becomes its id.
  auto special = gemma4_tokenize_with_images(tok, "<image|>x", nullptr);
  // The closing token's text differs from the <image> placeholder by one bar, so it isn't counted
  // as a marker and is accepted without images.
  ASSERT_TRUE(special);
  EXPECT_EQ(ids_checked(*special, two), (std::vector<std::uint32_t>{2, kClose, 'x'}));
}

TEST(Gemma4Positions, Errors) {
  const ModelTokenizer tok = tokenizer_with({"<|image>", "<|image|>", "<image|>"});
  Images two;
  two.add(1, 1, 1);
  two.add(1, 1, 1);
  const ImagePatches p2 = two.patches();
  Images short_rows;
  short_rows.add(4, 4, 15);
  const ImagePatches p15 = short_rows.patches();
  // Two grids but the rows of only one image. Like the case before it in the table, it uses a
  // prompt without a marker, so the placeholder count can't be what fails.
  const ImagePatches uneven{two.grids, std::span(two.rows).first(1)};

  const struct {
    const ModelTokenizer* tok;
    std::string prompt;
    const ImagePatches* images;
    std::string error;
  } cases[] = {
      {&tok, "x<image>", &p2, "prompt has 1 <image> placeholder(s) for 2 image(s)"},
      {&tok, "x<image>", nullptr, "prompt has 1 <image> placeholder(s) for 0 image(s)"},
      {&tok, "x", &p15, "image 0: 15 rows for 16 tokens"},
      {&tok, "x", &uneven, "image count mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(gemma4_tokenize_with_images(*c.tok, c.prompt, c.images)), c.error);

  const char* names[] = {"<|image>", "<|image|>", "<image|>"};
  // All three tokens are required even for a prompt with no image and no marker, hence the null
  // images.
  for (int missing = 0; missing < 3; ++missing) {
    std::vector<std::string> special;
    for (int i = 0; i < 3; ++i)
      if (i != missing) special.push_back(names[i]);
    EXPECT_EQ(error_of(gemma4_tokenize_with_images(tokenizer_with(special), "x", nullptr)),
              std::string("tokenizer has no ") + names[missing]);
  }
  // A grid whose product does not fit 64 bits names the grid.
  Images huge;
  // The product is 2^80, which wraps to 0 in 64 bits. The message has to print both factors, since
  // no 64-bit token count could be right.
  huge.add(1ull << 40, 1ull << 40, 1);
  const ImagePatches ph = huge.patches();
  EXPECT_EQ(error_of(gemma4_tokenize_with_images(tok, "x", &ph)),
            "image 0: 1 rows for 1099511627776x1099511627776 tokens");
  // An image left over when the ids hold too few image ids.
  EXPECT_EQ(error_of(expand_image_positions(bytes_of("ab"), kImage, &p2)), "used 0 of 2 image(s)");
  // An image id past the last image is an ordinary token.
  const std::vector<std::uint32_t> ids = {kImage, kImage, kImage};
  auto extra = expand_image_positions(ids, kImage, &p2);
  ASSERT_TRUE(extra);
  // Both images have one row, so three ids stay three positions. The third finds no image left and
  // keeps an empty row, whereas an image without an id is an error.
  ASSERT_EQ(extra->size(), 3u);
  EXPECT_TRUE((*extra)[2].row.empty());
}

// One image part as the renderer writes it. Its third token is the placeholder, which becomes one
// position per row: with two rows the ids are mu, ci, ph, ph, em.
constexpr std::string_view kPart = "<|message_user|><|content_image|><|unused_200054|><|end_message|>";

TEST(Inkling2Positions, PlaceholdersAndErrors) {
  const ModelTokenizer tok =
      tokenizer_with({"<|message_user|>", "<|content_image|>", "<|unused_200054|>", "<|end_message|>"});
  const std::uint32_t mu = 256, ci = 257, ph = 258, em = 259;
  Images one;
  one.add(1, 2, 2);
  const ImagePatches p1 = one.patches();

  auto plain = inkling2_tokenize_with_images(tok, "ab", nullptr);
  ASSERT_TRUE(plain);
  // Unlike gemma4, no id is put in front of the text.
  EXPECT_EQ(ids_checked(*plain, one), bytes_of("ab"));
  // The renderer's output: placeholders already there.
  auto rendered = inkling2_tokenize_with_images(tok, std::string(kPart) + "q", &p1);
  ASSERT_TRUE(rendered) << error_of(rendered);
  EXPECT_EQ(ids_checked(*rendered, one), (std::vector<std::uint32_t>{mu, ci, ph, ph, em, 'q'}));
  // Raw markers become image parts; no marker puts the part first.
  for (const std::string prompt : {"<image>q", "q"}) {
    auto raw = inkling2_tokenize_with_images(tok, prompt, &p1);
    ASSERT_TRUE(raw) << error_of(raw);
    EXPECT_EQ(ids_checked(*raw, one), (std::vector<std::uint32_t>{mu, ci, ph, ph, em, 'q'})) << prompt;
  }
  // Bare placeholders count even without the tokens that normally surround them.
  EXPECT_EQ(error_of(inkling2_tokenize_with_images(tok, "<|unused_200054|><|unused_200054|>", &p1)),
            "prompt has 2 image placeholder(s) for 1 image(s)");
  EXPECT_EQ(error_of(inkling2_tokenize_with_images(tokenizer_with({}), "q", &p1)),
            "tokenizer has no <|unused_200054|>");
  Images bad;
  bad.add(2, 2, 3);
  const ImagePatches pb = bad.patches();
  EXPECT_EQ(error_of(inkling2_tokenize_with_images(tok, "q", &pb)), "image 0: 3 rows for 4 tokens");
  const ImagePatches uneven{one.grids, {}};
  EXPECT_EQ(error_of(inkling2_tokenize_with_images(tok, "q", &uneven)), "image count mismatch");
}

// A session that records what the reuse asked of it; logits are the ids fed
// last, so a test can see which positions ran.
struct FakeSession : PrefixSession {
  std::vector<std::uint32_t> held;
  std::vector<std::uint32_t> saved;
  std::vector<std::string> calls;
  std::span<const std::uint32_t> history() const override { return held; }
  // Appends to the held ids and logs one call listing what was fed. The single logit is the number
  // of ids held afterwards.
  Result<std::vector<float>> prefill(std::span<const PromptPosition> items) override {
    std::string call = "prefill";
    for (const PromptPosition& p : items) {
      held.push_back(p.token);
      call += " " + std::to_string(p.token);
    }
    calls.push_back(call);
    return std::vector<float>{static_cast<float>(held.size())};
  }
  // Copies the saved ids, so the checkpoint survives being restored.
  Result<void> restore_checkpoint() override {
    calls.push_back("restore");
    held = saved;
    return {};
  }
  void reset() override {
    calls.push_back("reset");
    held.clear();
  }
};

// The rows stay empty because reuse is decided here from ids, spans and image keys alone.
std::vector<PromptPosition> positions(const std::vector<std::uint32_t>& ids) {
  std::vector<PromptPosition> out;
  for (std::uint32_t id : ids) out.push_back({id, {}});
  return out;
}

TEST(PrefixReuse, LiveCheckpointOrFresh) {
  const ImageKey a{1}, b{2};
  // Two values, while the fake prefill returns one, so the source of the logits can't be mistaken.
  const std::vector<float> saved_logits = {7, 8};
  struct Case {
    std::string name;
    std::vector<std::uint32_t> held;
    std::vector<ImageKey> cached_keys;
    std::vector<std::uint32_t> prompt;
    // {1, a} places an image with key a at index 1, where the prompts hold the id 9.
    std::vector<PromptImageSpan> spans;
    std::optional<std::vector<std::uint32_t>> checkpoint;
    std::vector<ImageKey> checkpoint_keys;
    // Leading prompt ids that were not fed again; the final prefill, if there is one, feeds the
    // rest.
    std::size_t reused;
    std::vector<std::string> calls;
  };
  // The live caches come first, then the checkpoint, then a reset. In the fallback case the held
  // ids 1 9 2 do start the prompt, but their image key is b, not a; the checkpoint 1 9 has key a,
  // so it is restored and only 2 3 are fed. Live caches equal to the whole prompt are not enough,
  // as nothing would be left to feed for logits, while a checkpoint brings its own.
  const std::vector<Case> cases = {
      {"the live caches extended", {1, 2}, {}, {1, 2, 3}, {}, std::nullopt, {}, 2, {"prefill 3"}},
      {"the same prompt without a checkpoint starts afresh", {1, 2}, {}, {1, 2}, {}, std::nullopt, {}, 0,
       {"reset", "prefill 1 2"}},
      {"an image inside the cached part with another key", {1, 9, 2}, {b}, {1, 9, 2, 3}, {{1, a}}, std::nullopt, {},
       0, {"reset", "prefill 1 9 2 3"}},
      {"an image inside the cached part with its key", {1, 9, 2}, {a}, {1, 9, 2, 3}, {{1, a}}, std::nullopt, {}, 3,
       {"prefill 3"}},
      {"an image after the cached part is not compared", {1}, {}, {1, 9}, {{1, a}}, std::nullopt, {}, 1,
       {"prefill 9"}},
      {"falls back to the checkpoint", {1, 9, 2}, {b}, {1, 9, 2, 3}, {{1, a}}, std::vector<std::uint32_t>{1, 9},
       {a}, 2, {"restore", "prefill 2 3"}},
      {"a checkpoint covering the whole prompt", {5}, {}, {1, 2}, {}, std::vector<std::uint32_t>{1, 2}, {}, 2,
       {"restore"}},
      {"a checkpoint with too few keys", {5}, {}, {1, 9, 2}, {{1, a}}, std::vector<std::uint32_t>{1, 9}, {}, 0,
       {"reset", "prefill 1 9 2"}},
      {"a checkpoint the prompt does not extend", {5}, {}, {1, 2}, {}, std::vector<std::uint32_t>{1, 3}, {}, 0,
       {"reset", "prefill 1 2"}},
  };
  for (const Case& c : cases) {
    FakeSession session;
    session.held = c.held;
    // The session and the inputs must get the same checkpoint ids, or the held ids would not match
    // the prompt after a restore.
    if (c.checkpoint) session.saved = *c.checkpoint;
    const std::vector<PromptPosition> items = positions(c.prompt);
    PrefixReuseInputs in{c.prompt, c.spans, c.cached_keys, items, std::nullopt};
    if (c.checkpoint) in.checkpoint = SavedPrompt{*c.checkpoint, saved_logits, c.checkpoint_keys};
    auto r = inkling2_reuse_prefix(session, in);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->reused, c.reused) << c.name;
    EXPECT_EQ(session.calls, c.calls) << c.name;
    // Whichever route was taken, the session must end up holding exactly the prompt.
    EXPECT_EQ(session.held, c.prompt) << c.name;
    // A restore as the last call means nothing was fed, so the saved logits are due; otherwise
    // they come from the prefill, whose value equals the prompt length.
    const std::vector<float> expected_logits =
        c.calls.back() == "restore" ? saved_logits : std::vector<float>{static_cast<float>(c.prompt.size())};
    EXPECT_EQ(r->logits, expected_logits) << c.name;
  }
}

}  // namespace
}  // namespace torvex
