// generate --image through the built executable: a tiny qwen35 model with
// multi-axis rotary sections and a tiny CLIP projector beside it, against the
// NumPy reference of the whole road (image encoding, prompt expansion with
// four-component positions, greedy decoding).
#include <gtest/gtest.h>

#include <fstream>

#include "support/built_paths.hpp"
#include "engine/images.hpp"
#include "gguf/model_file.hpp"
#include "reference/greedy_reply.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::Outcome;

// Runs the built executable with the default environment of the temporary directory. The exit
// status is left to the caller, so the same helper serves runs that must succeed and runs that
// must be refused.
Outcome run(const fixture::TempDir& dir, const std::vector<std::string>& args, const std::string& stdin_text = "") {
  return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, test::exe_env(dir.path()), stdin_text);
}

// A failing command is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a
// function that returns a value. The test goes on with whatever output there was, so callers check
// what they parse from it.
std::string capture(const std::string& cmd) {
  test::CommandOutput r = test::run_command(cmd);
  if (r.status != 0) ADD_FAILURE() << "failed: " << cmd;
  return r.out;
}

// The model, projector and picture files all live in `dir`, so the object must outlive each run
// that names them. `tok` is optional because it can only be loaded once the constructor has
// written the model file.
struct VisionModel {
  fixture::TempDir dir;
  std::string model, projector, png, rgb;
  std::uint32_t w = 30, h = 22;
  std::vector<std::uint8_t> pixels;
  std::optional<ModelTokenizer> tok;
  VisionModel() {
    fixture::TinyModelOptions o;
    o.arch = "qwen35";
    fixture::GgufBuilder b = fixture::tiny_model_builder(o);
    // Set on the builder before write_to, under a key whose prefix matches the architecture name
    // chosen above.
    b.kv("qwen35.rope.dimension_sections",
         GgufValue::arr({GgufValue::i32(3), GgufValue::i32(3), GgufValue::i32(2), GgufValue::i32(0)}));
    model = b.write_to(dir, "tiny.gguf");
    fixture::TinyProjectorOptions p;
    // The projector's output must be as wide as the model's embeddings, since image rows stand in
    // the prompt among token rows.
    p.projection = o.n_embd;
    // Written into the model's own directory, where the executable finds it without --mmproj, as
    // the first run of FollowsTheReference relies on.
    projector = fixture::write_tiny_projector(dir, p, "mmproj-tiny.gguf");
    const auto f = fixture::random_floats(std::size_t{w} * h * 3, 21, 0.0f, 255.0f);
    // The cast drops the fraction, so 254.9 becomes 254 and each value stays within a byte.
    for (float x : f) pixels.push_back(static_cast<std::uint8_t>(x));
    rgb = dir.file("picture.rgb");
    png = dir.file("picture.png");
    // The temporary stream closes at the end of this statement, so all 30 * 22 * 3 = 1980 bytes
    // are on disk before Python reads them.
    std::ofstream(rgb, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
    // PNG is lossless, so the executable decodes the same pixels that the reference reads from the
    // raw file.
    capture(std::string("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGB', (") + std::to_string(w) +
            ", " + std::to_string(h) + "), open('" + rgb + "', 'rb').read()).save('" + png + "')\"");
    tok.emplace(load_tokenizer(open_model_gguf(model).value()).value());
  }
};

// Must be asked before a VisionModel is built, whose constructor already needs PIL to write the
// PNG.
bool tools_available() {
  return fixture::reference_available() && std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

TEST(GenerateImage, FollowsTheReference) {
  if (!tools_available()) GTEST_SKIP() << "no python3-numpy or python3-pil";
  VisionModel m;
  const std::string prompt = "Look <image> at this";
  Outcome r = run(m.dir, {"generate", "--model", m.model, "--prompt", prompt, "--image", m.png, "-n", "8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("image: "), std::string::npos) << r.err;

  // The reference takes token ids, so the <image> placeholder is written out here as its start,
  // pad and end markers, with a single pad that the reference expands.
  const auto ids = m.tok->encode("Look <|vision_start|><|image_pad|><|vision_end|> at this").value();
  const std::string markers = fmt::format("{},{},{}", *m.tok->token_id("<|vision_start|>"),
                                          *m.tok->token_id("<|image_pad|>"), *m.tok->token_id("<|vision_end|>"));
  const std::string cmd = std::string("/usr/bin/python3 ") + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/vision_generate.py '" +
                          m.model + "' '" + m.projector + "' --rgb '" + m.rgb + "' --size " + std::to_string(m.w) + "x" +
                          std::to_string(m.h) + " --tokens " + fixture::join_ids(ids) + " --markers " + markers +
                          " --generate 8";
  const auto want = fixture::parse_ids(capture(cmd));
  // Stops here if the reference failed, since capture() only records the failure.
  ASSERT_EQ(want.size(), 8u);
  EXPECT_EQ(r.out, fixture::shown_text(*m.tok, want));

  // The same image as a data URL and with the projector named gives the same reply.
  const std::string b64 = capture("/usr/bin/python3 -c \"import base64,sys; sys.stdout.write(base64.b64encode(open('" +
                                  m.png + "','rb').read()).decode())\"");
  // b64encode puts in no line breaks and sys.stdout.write adds none, so the URL stays one unbroken
  // argument.
  Outcome data = run(m.dir, {"generate", "--model", m.model, "--mmproj", m.projector, "--prompt", prompt, "--image",
                             "data:image/png;base64," + b64, "-n", "8"});
  ASSERT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out, r.out);
}

TEST(GenerateImage, Refusals) {
  if (!tools_available()) GTEST_SKIP() << "no python3-numpy or python3-pil";
  VisionModel m;
  struct Case {
    std::vector<std::string> extra;
    std::string prompt;
    std::string message;
  } cases[] = {
      {{"--mmproj", "none"}, "x", "error: --image needs --mmproj"},
      {{}, "<image> and <image>", "error: prompt has 2 <image> placeholder(s) for 1 --image(s)"},
      {{"--ctx", "8"}, "x", "more than --ctx 8; raise --ctx"},
  };
  // The --ctx case has no placeholder in its prompt, yet it gets past the placeholder count and
  // fails on length.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"generate", "--model", m.model, "--prompt", c.prompt, "--image", m.png, "-n", "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(m.dir, args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  Outcome missing = run(m.dir, {"generate", "--model", m.model, "--prompt", "x", "--image", m.dir.file("no.png")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("open image " + m.dir.file("no.png")), std::string::npos) << missing.err;
}


TEST(ChatImage, EveryTurnCarriesTheImage) {
  if (!tools_available()) GTEST_SKIP() << "no python3-numpy or python3-pil";
  VisionModel m;
  // Each line of standard input is one user turn, so this chat has two.
  Outcome r = run(m.dir, {"chat", "--model", m.model, "--image", m.png, "-n", "4", "--ctx", "512"}, "hello\nagain\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // Encoded once for the whole chat; both turns answered.
  EXPECT_EQ(r.err.find("image: "), r.err.rfind("image: ")) << r.err;
  // Needed beside the check above, which also holds when the text is absent and both searches
  // return npos.
  EXPECT_NE(r.err.find("image: "), std::string::npos) << r.err;
  std::size_t turns = 0;
  // Searching on from at + 1 steps past the match just counted.
  for (std::size_t at = r.err.find("decode: "); at != std::string::npos; at = r.err.find("decode: ", at + 1)) ++turns;
  EXPECT_EQ(turns, 2u) << r.err;
  Outcome none = run(m.dir, {"chat", "--model", m.model, "--mmproj", "none", "--image", m.png}, "hello\n");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("--image needs --mmproj"), std::string::npos) << none.err;
}

}  // namespace
}  // namespace torvex
