// How often the built executable opens a model file, counted by the kernel
// (inotify's open events on each file): a command opens its model once, and
// the commands and routes that need only the metadata read it once without
// mapping it.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "support/built_paths.hpp"
#include "gguf/model_file.hpp"
#include "gguf/preload.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

// Counts the opens of the watched files from its making on.
class OpenCounter {
 public:
  OpenCounter() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  bool ok() const { return fd_ >= 0; }
  void watch(const std::string& path) {
    // Closes are watched too: the kernel merges an event into an identical
    // one still unread, and a close between two opens keeps them apart.
    const int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE);
    ASSERT_GE(wd, 0) << path;
    paths_[wd] = path;
  }
  // The opens seen so far, per path.
  std::map<std::string, int> counts() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_OPEN) ++seen_[paths_[ev->wd]];
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return seen_;
  }

 private:
  int fd_;
  std::map<int, std::string> paths_;
  std::map<std::string, int> seen_;
};

test::Outcome run(const fixture::TempDir& dir, const std::vector<std::string>& args) {
  return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, test::exe_env(dir.path()));
}

// A 2x2 RGB PNG written with Python's zlib (no image library needed).
void write_png(const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c \"import zlib,struct\n"
      "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
      "raw=b''.join(b'\\\\x00'+bytes([200,10,90]*2) for _ in range(2))\n"
      "open('" +
      path +
      "','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+c(b'IHDR',struct.pack('>IIBBBBB',2,2,8,2,0,0,0))+"
      "c(b'IDAT',zlib.compress(raw))+c(b'IEND',b''))\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ModelOpens, GenerateWithAnImageOpensTheModelOnce) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.arch = "qwen35";
  fixture::GgufBuilder b = fixture::tiny_model_builder(o);
  b.kv("qwen35.rope.dimension_sections",
       GgufValue::arr({GgufValue::i32(3), GgufValue::i32(3), GgufValue::i32(2), GgufValue::i32(0)}));
  const std::string model = b.write_to(dir, "tiny.gguf");
  fixture::TinyProjectorOptions p;
  p.projection = o.n_embd;
  const std::string projector = fixture::write_tiny_projector(dir, p, "mmproj-tiny.gguf");
  const std::string png = dir.file("picture.png");
  write_png(png);
  OpenCounter opens;
  ASSERT_TRUE(opens.ok());
  opens.watch(model);
  opens.watch(projector);
  test::Outcome r = run(dir, {"generate", "--model", model, "--prompt", "Look <image> at this", "--image", png, "-n", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto counts = opens.counts();
  EXPECT_EQ(counts[model], 1) << r.err;
  // Discovery reads the projector's metadata, the encoder maps it.
  EXPECT_EQ(counts[projector], 2) << r.err;
}

TEST(ModelOpens, MetadataCommandsOpenTheModelOnce) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"info", "--model", model}},
      {{"calibrate", "--model", model, "--dry-run"}},
  };
  for (const Case& c : cases) {
    OpenCounter opens;
    ASSERT_TRUE(opens.ok());
    opens.watch(model);
    test::Outcome r = run(dir, c.args);
    ASSERT_EQ(r.status, 0) << c.args.front() << ": " << r.err;
    EXPECT_EQ(opens.counts()[model], 1) << c.args.front() << ": " << r.err;
  }
}

// The model list of a folder of three models: /v1/models opens none of
// them; /api/models reads each file's header (it tells whether each would
// load and takes images): at most twice the first time, once later, when the
// load check is remembered.
TEST(ModelOpens, ModelListsReadTheHeadersOnly) {
  fixture::TempDir home;
  fixture::TempDir models;
  fixture::TinyModelOptions o;
  o.n_layer = 1;
  std::vector<std::string> paths;
  for (const char* name : {"alpha", "beta", "gamma"}) paths.push_back(fixture::write_tiny_model(models, o, name));
  test::Server s(torvex::test::built(TORVEX_EXE), home.path(), {"serve", "--addr", "127.0.0.1:0", "--models-dir", models.path()},
                 {"NO_COLOR=1", "HOME=" + home.path(), "PATH=/nonexistent", "TORVEX_NO_UPDATE_CHECK=1",
                  "TORVEX_WARMUP=0"});
  ASSERT_NE(s.port(), 0) << s.err();
  OpenCounter opens;
  ASSERT_TRUE(opens.ok());
  for (const std::string& p : paths) opens.watch(p);
  auto v1 = test::curl({s.url("/v1/models")});
  ASSERT_EQ(v1.status, 200) << v1.body;
  for (const std::string& p : paths) EXPECT_EQ(opens.counts()[p], 0) << p;
  auto api = test::curl({s.url("/api/models")});
  ASSERT_EQ(api.status, 200) << api.body;
  std::map<std::string, int> first = opens.counts();
  for (const std::string& p : paths) {
    EXPECT_NE(api.body.find(std::filesystem::path(p).stem().string()), std::string::npos) << api.body;
    EXPECT_GE(first[p], 1) << p;
    EXPECT_LE(first[p], 2) << p;
  }
  api = test::curl({s.url("/api/models")});
  ASSERT_EQ(api.status, 200) << api.body;
  for (const std::string& p : paths) EXPECT_EQ(opens.counts()[p] - first[p], 1) << p;
}

// The metadata open reads the header without mapping or reading ahead, and
// holds what the mapped open holds.
TEST(ModelOpens, MetadataOpenMapsNothing) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  const std::uint64_t preloads = preloads_started();
  const std::uint64_t mapped = mapped_model_bytes();
  auto meta = open_model_metadata(model);
  ASSERT_TRUE(meta) << meta.error().full();
  EXPECT_EQ(preloads_started(), preloads);
  EXPECT_EQ(mapped_model_bytes(), mapped);
  auto full = open_model_gguf(model);
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(meta->tensors.size(), full->tensors.size());
  EXPECT_EQ(meta->metadata.size(), full->metadata.size());
  ASSERT_FALSE(meta->tensors.empty());
  const TensorInfo& t = meta->tensors.begin()->second;
  EXPECT_EQ(t.offset, full->tensors.at(t.name).offset);
  EXPECT_EQ(meta->shards.front().data_start, full->shards.front().data_start);
  auto bytes = tensor_bytes(*meta, t);
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().full().find("metadata only"), std::string::npos) << bytes.error().full();
}

}  // namespace
}  // namespace torvex
