// The matrix-vector products and the row dequantisation of the CUDA back end
// on the test driver: the kernel chosen per type and shape, the launch shape,
// the argument bytes in order, and the refusals that launch nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cuda/products.hpp"
#include "host/runtime.hpp"
#include "fake_cuda_fixture.hpp"

namespace torvex::cuda {
namespace {

// An argument as the test driver prints it: its bytes, most significant first.
std::string hex_ptr(std::uint64_t v) { return fmt::format("{:016x}", v); }
// The cast to unsigned keeps a negative value as its two's complement digits: -1 becomes ffffffff,
// where a signed format would print a minus sign and never match the log.
std::string hex_i32(std::int32_t v) { return fmt::format("{:08x}", static_cast<std::uint32_t>(v)); }
// Needed for the signed distances between paired matrices: -0x400000 becomes ffffffffffc00000.
std::string hex_i64(std::int64_t v) { return fmt::format("{:016x}", static_cast<std::uint64_t>(v)); }
// Compares floats by bit pattern, not by rounded decimal text: 1.0f is 3f800000 and 0.5f is
// 3f000000. memcpy reads the bits without breaking the aliasing rules.
std::string hex_f32(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return fmt::format("{:08x}", b);
}

// The data address is just a number that has to turn up unchanged in the argument bytes. A test
// with two matrices gives each its own address, so that swapped arguments show.
DeviceMatrix matrix(QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr data = 0x100000, float scale = 1.0f) {
  DeviceMatrix m;
  m.type = t;
  m.rows = rows;
  m.cols = cols;
  m.data = data;
  m.scale = scale;
  return m;
}

// Each test opens a device, runs an operation, takes the launch lines from the driver's log with
// launches() and compares them with text built by line(). open() has to come first, because line()
// prints the stream id that open() stores in main_id.
class CudaProducts : public FakeCuda {
 protected:
  // An Ampere device (opt-in 101376 bytes) or one whose opt-in is 49152.
  std::unique_ptr<Gpu> open(bool small_optin = false) {
    // The second field after the version pair is the shared-memory opt-in, which is what the small
    // variant changes; the tests use it to make several inputs at once too large for one launch.
    auto g = small_optin
                 ? open_ok(fmt::format("8 6 49152 84 {} NVIDIA GeForce RTX 3090", kUuid), 8, 6,
                           "NVIDIA GeForce RTX 3090", true, false)
                 : ampere();
    // Hands the null on, so that the test's own ASSERT_TRUE(g) stops it before g->main_stream is
    // read below.
    if (!g) return g;
    // The parameter sizes of the kernel text's own signatures, by which
    // the test driver reads each launch's arguments.
    for (const auto& e : host::host_kernels()) {
      // The sizes go over as one comma-terminated list per kernel, for instance "8,8,8,4," for
      // three pointers and an int. The driver gets untyped argument pointers, so without the sizes
      // it could not tell how many bytes to print for each.
      std::string sizes;
      for (auto w : e.kernel.param_sizes) sizes += fmt::format("{},", w);
      fake->set_param_sizes(e.name.c_str(), sizes.c_str());
    }
    // The id is looked up per device and stored, so the expected lines follow whatever number the
    // driver gave the main stream.
    main_id = fake->stream_id(g->main_stream);
    // Drops what opening the device logged, so that a test sees its own launches and nothing
    // earlier. This has to stay after the stream lookup and the size registration.
    fake->clear_log();
    return g;
  }

  // Picks the launches out of a log that also holds other driver calls, in the order they were
  // made. Each entry runs from "launch " to the end of its line.
  std::vector<std::string> launches() const {
    std::vector<std::string> out;
    const std::string log = fake->log_text();
    // The search resumes at p, so p must move past the entry at the end of the body or the same
    // launch would be found for ever. Should the last line lack a newline, end is npos, substr
    // takes the rest and the next find ends the loop.
    for (std::size_t p = 0; (p = log.find("launch ", p)) != std::string::npos;) {
      const std::size_t end = log.find('\n', p);
      out.push_back(log.substr(p, end - p));
      p = end;
    }
    return out;
  }

  // "launch NAME grid x,y,z block b,1,1 smem S stream MAIN" and the arguments.
  std::string line(const std::string& name, std::array<std::uint32_t, 3> grid, std::uint32_t block, std::uint32_t smem,
                   const std::vector<std::string>& args) const {
    // Block y and z are fixed at 1, so a kernel launched with a block of more than one dimension
    // would fail every comparison made with this text.
    std::string s = fmt::format("launch {} grid {},{},{} block {},1,1 smem {} stream {} args", name, grid[0], grid[1],
                                grid[2], block, smem, main_id);
    for (const auto& a : args) s += " " + a;
    return s;
  }

  // Set by open(); line() gives a wrong stream number before that.
  int main_id = 0;
  // The expected grids and rows per warp assume that none of these seven switches is in force. As
  // members they are in place before the test body opens a device, and they last until the fixture
  // is destroyed.
  ScopedEnv rpw{"TORVEX_RPW", nullptr}, rpw_dense{"TORVEX_RPW_DENSE", nullptr}, rpw_moe{"TORVEX_RPW_MOE", nullptr},
      rpw_tq{"TORVEX_RPW_TQ", nullptr}, blk{"TORVEX_GEMV_BLOCK", nullptr}, blk_dense{"TORVEX_GEMV_BLOCK_DENSE", nullptr},
      blk_moe{"TORVEX_GEMV_BLOCK_MOE", nullptr};
};

// One input: the kernel and its launch shape by type, rows and columns.
TEST_F(CudaProducts, GemvKernelAndShapePerTypeAndSize) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    QuantType type;
    std::uint64_t rows, cols;
    const char* kernel;
    // Grid x is the rows divided by the rows one group handles, rounded up. A block of 256 threads
    // is 8 warps of 32, so 4096 rows at one row a warp give 512 groups, 65536 rows at eight give
    // 1024, and 100 rows at one give 13.
    std::array<std::uint32_t, 3> grid;
    // Where shared memory is used it comes to 9 bytes for every 8 columns: 2560 columns take 2880
    // bytes and 320 take 360. The F32 and TQ cases take none.
    std::uint32_t block, smem;
    // Rows per warp as passed to the kernel. For TQK6 it is 0 although the grid of 125 still
    // matches 1000 rows over 8 warps, so the argument cannot be used to work back to the grid
    // there.
    std::int32_t rpw;
  };
  // The two Q6K rows sit on either side of a threshold: 2048 rows run two to a warp in 128 groups,
  // 2047 run one to a warp in 256. The cases whose columns are not a multiple of 256 (2592, 64 and
  // 320) expect the kernel with the _p suffix.
  const Case cases[] = {
      {QuantType::Q4K, 4096, 2560, "gemv_q4_k", {512, 1, 1}, 256, 2880, 1},
      {QuantType::Q8_0, 4096, 2592, "gemv_q8_0_p", {512, 1, 1}, 256, 2916, 1},
      {QuantType::F32, 4095, 64, "gemv_f32_p", {4095, 1, 1}, 32, 0, 1},
      {QuantType::F32, 4096, 256, "gemv_f32", {512, 1, 1}, 256, 0, 1},
      {QuantType::Q6K, 2048, 256, "gemv_q6_k", {128, 1, 1}, 256, 288, 2},
      {QuantType::Q6K, 2047, 256, "gemv_q6_k", {256, 1, 1}, 256, 288, 1},
      {QuantType::IQ4NL, 65536, 512, "gemv_iq4_nl", {1024, 1, 1}, 256, 576, 8},
      {QuantType::TQK6, 1000, 1024, "gemv_tqk6", {125, 1, 1}, 256, 0, 0},
      {QuantType::TQ2T, 1000, 2048, "gemv_tq2_t", {32, 1, 1}, 256, 0, 4},
      {QuantType::NVFP4, 100, 320, "gemv_nvfp4_p", {13, 1, 1}, 256, 360, 1},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    // A scale of 0.5 differs from the closing 1.0 argument, so the test notices if the two floats
    // change places.
    const auto m = matrix(c.type, c.rows, c.cols, 0x100000, 0.5f);
    ASSERT_TRUE(g->gemv(m, 0x200000, 0x300000)) << c.kernel;
    ASSERT_TRUE(g->sync());
    const auto rows = static_cast<std::int32_t>(c.rows), cols = static_cast<std::int32_t>(c.cols);
    // Comparing the whole vector checks the number of launches as well as the text. The zeros
    // after the rows per warp are the quantised input, the two pair offsets and the second
    // matrix's rows, which a single product leaves empty; the pair test below fills the last
    // three.
    EXPECT_EQ(launches(), std::vector<std::string>{line(c.kernel, c.grid, c.block, c.smem,
                                                        {hex_ptr(0x100000), hex_ptr(0x200000), hex_ptr(0x300000),
                                                         hex_i32(rows), hex_i32(cols), hex_i32(c.rpw), hex_ptr(0),
                                                         hex_i64(0), hex_i64(0), hex_i32(0), hex_f32(0.5f),
                                                         hex_f32(1.0f)})})
        << c.kernel;
  }
}

TEST_F(CudaProducts, SwitchesShapeTheLaunch) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    const char* name;
    const char* value;
    QuantType type;
    std::uint64_t rows, cols;
    // Compared as one string, so a failure shows all three values together.
    std::string expect;  // "grid block rpw"
  };
  // Accepted values change the shape: a block of 512 is 16 warps, so 4096 rows need 256 groups,
  // and 64 rows a warp need 8. Values that are not accepted (300, 0, 65) leave the default of 256
  // threads and one row. The two parsers differ on spaces: " 512 " counts as a block size, while "
  // 2" for TORVEX_RPW_TQ is ignored and "+2" is taken, giving 1000 / 16 rounded up to 63.
  const Case cases[] = {
      {"TORVEX_GEMV_BLOCK_DENSE", " 512 ", QuantType::Q4K, 4096, 256, "grid 256,1,1 block 512 rpw 00000001"},
      {"TORVEX_GEMV_BLOCK_DENSE", "300", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "0", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "65", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "64", QuantType::Q4K, 4096, 256, "grid 8,1,1 block 256 rpw 00000040"},
      {"TORVEX_RPW_TQ", "+2", QuantType::TQK7, 1000, 256, "grid 63,1,1 block 256 rpw 00000002"},
      {"TORVEX_RPW_TQ", " 2", QuantType::TQK7, 1000, 256, "grid 125,1,1 block 256 rpw 00000000"},
  };
  for (const auto& c : cases) {
    // Set after the device was opened, so the expected shapes hold only if the switch is read at
    // the call and not kept from open(). The scope ends with each pass, which keeps one case's
    // value out of the next.
    ScopedEnv env(c.name, c.value);
    fake->clear_log();
    ASSERT_TRUE(g->gemv(matrix(c.type, c.rows, c.cols), 0x200000, 0x300000));
    const auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    // grid, block and the sixth argument (rows per warp).
    const auto grid = l[0].substr(l[0].find("grid "), l[0].find(" block") - l[0].find("grid "));
    // Takes the digits between "block " and the first comma after it, which is the block's x size.
    const auto block = l[0].substr(l[0].find("block ") + 6, l[0].find(',', l[0].find("block ")) - l[0].find("block ") - 6);
    const auto args = l[0].substr(l[0].find(" args ") + 6);
    // Skips three pointers of 16 digits and two ints of 8, each with its space: 3 * 17 + 2 * 9 =
    // 69 characters. A change in the order or width of the first five arguments means changing
    // this offset.
    const auto rpw = args.substr(3 * 17 + 2 * 9, 8);
    EXPECT_EQ(fmt::format("{} block {} rpw {}", grid, block, rpw), c.expect) << c.name << "=" << c.value;
  }
}

// Expert products: one launch a layer, grid y the products and grid z the
// pair; integer-path types at least two rows a warp, no shared memory with
// an int8 copy given; the refusals launch nothing.
TEST_F(CudaProducts, ExpertGemvKernelShapeAndArguments) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    QuantType type;
    std::uint64_t rows, cols, count;
    // An absent pair gives grid z 1, a present one gives 2 and passes its two byte distances to
    // the kernel.
    std::optional<MoePair> pair;
    // Address of an int8 copy of the input, 0 for none.
    DevAddr xq;
    const char* kernel;
    std::array<std::uint32_t, 3> grid;
    std::uint32_t block, smem;
    std::int32_t rpw;
  };
  // With 8 warps a block, 1024 rows at two a warp make 64 groups, and 64 rows make 4 at two a warp
  // or 2 at four. The first case needs 4096 * 9 / 8 = 4608 bytes of shared memory, while the
  // second, wider one needs none because it brings its int8 copy.
  const Case cases[] = {
      {QuantType::Q4K, 1024, 4096, 8, std::nullopt, 0, "moe_gemv_q4_k", {64, 8, 1}, 256, 4608, 2},
      {QuantType::Q8_0, 64, 4128, 4, MoePair{0x1000, 0x400}, 0x900000, "moe_gemv_q8_0_p", {4, 4, 2}, 256, 0, 2},
      {QuantType::Q8_0, 64, 256, 4, std::nullopt, 0, "moe_gemv_q8_0", {2, 4, 1}, 256, 288, 4},
      {QuantType::F32, 4096, 256, 3, std::nullopt, 0, "moe_gemv_f32", {512, 3, 1}, 256, 0, 1},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    // The order of the call is not the order of the kernel's arguments: 0x700000 comes before
    // 0x5000 in the launch, and the count is not an argument at all but appears as grid y.
    ASSERT_TRUE(g->moe_gemv(c.type, c.rows, c.cols, 0x100000, 0x5000, 0x700000, c.count, 0x200000, 4096, 2, 0x300000,
                            c.pair, c.xq))
        << c.kernel;
    ASSERT_TRUE(g->sync());
    // A default MoePair supplies the two offsets expected when the case has no pair.
    const MoePair p = c.pair.value_or(MoePair{});
    EXPECT_EQ(launches(),
              std::vector<std::string>{line(c.kernel, c.grid, c.block, c.smem,
                                            {hex_ptr(0x100000), hex_ptr(0x700000), hex_i64(0x5000), hex_ptr(0x200000),
                                             hex_i32(4096), hex_i32(2), hex_ptr(0x300000),
                                             hex_i32(static_cast<std::int32_t>(c.rows)),
                                             hex_i32(static_cast<std::int32_t>(c.cols)), hex_i32(c.rpw), hex_i64(p.w2),
                                             hex_i64(p.y2), hex_ptr(c.xq)})})
        << c.kernel;
  }
  struct Refusal {
    std::function<Result<void>()> call;
    std::string message;
  };
  // 4160 is 16 * 256 + 64, so Q4_K refuses it, although Q8_0 above accepts 4128 columns through
  // its _p kernel. The count of products becomes grid y, which is why 65536 is one too many for a
  // limit of 65535.
  const Refusal refusals[] = {
      {[&] { return g->moe_gemv(QuantType::Q4K, 64, 4160, 1, 2, 3, 4, 5, 4160, 1, 6, std::nullopt, 0); },
       "Q4_K tensor with 4160 columns: GEMV needs a multiple of 256"},
      {[&] { return g->moe_gemv(QuantType::F16, 64, 256, 1, 2, 3, 4, 5, 256, 1, 6, std::nullopt, 0); },
       "moe_gemv: F16 matrices have no CUDA kernels"},
      {[&] { return g->moe_gemv(QuantType::Q8_0, 64, 256, 1, 2, 3, 65536, 5, 256, 1, 6, std::nullopt, 0); },
       "moe_gemv: 65536 products exceed the launch's limit of 65535"},
      {[&] { return g->moe_gemv(QuantType::Q8_0, 64, 256, 1, 2, 3, 4, 5, 256, 0, 6, std::nullopt, 0); },
       "moe_gemv: 0 products per input row"},
  };
  for (const auto& r : refusals) {
    // Cleared for each call, so an empty list afterwards speaks for this refusal alone.
    fake->clear_log();
    auto res = r.call();
    ASSERT_FALSE(res) << r.message;
    EXPECT_EQ(fmt::format("{:#}", res.error()), r.message);
    EXPECT_TRUE(launches().empty()) << r.message;
  }
}

TEST_F(CudaProducts, RefusalsLaunchNothing) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    // Holding the call as a function lets one loop run gemv, gemvn and dequant alike. The lambdas
    // capture g by reference and must not outlive the test body.
    std::function<Result<void>()> call;
    std::string message;
  };
  // 2^31 is the smallest count that no longer fits the signed 32-bit row and column arguments.
  const std::uint64_t big = std::uint64_t{1} << 31;
  // The small numbers used as addresses are placeholders, as no launch may follow. In the last
  // case 65536 * 9 / 8 = 73728 bytes would fit this device's opt-in of 101376, yet the product is
  // refused: a single-input GEMV is held to 49152 bytes whatever the device allows.
  const Case cases[] = {
      {[&] { return g->gemv(matrix(QuantType::Q4K, 4096, 2592), 1, 2); },
       "Q4_K tensor with 2592 columns: GEMV needs a multiple of 256"},
      {[&] { return g->dequant(matrix(QuantType::Q4K, 4096, 4160), 1, 2); },
       "Q4_K tensor with 4160 columns: GEMV needs a multiple of 256"},
      {[&] { return g->gemvn(matrix(QuantType::Q8_0, 64, 64), 1, 64, 2, 64, 0); }, "gemvn: no inputs"},
      {[&] { return g->gemv(matrix(QuantType::F16, 64, 64), 1, 2); }, "gemv: F16 matrices have no CUDA kernels"},
      {[&] { return g->dequant(matrix(QuantType::MXFP4, 64, 64), 1, 2); },
       "dequant: MXFP4 matrices have no CUDA kernels"},
      {[&] { return g->gemv(matrix(QuantType::F32, big, 64), 1, 2); },
       "gemv: 2147483648 rows exceed the kernels' limit of 2147483647"},
      {[&] { return g->gemv(matrix(QuantType::Q8_0, 8, big), 1, 2); },
       "gemv: 2147483648 columns exceed the kernels' limit of 2147483647"},
      {[&] { return g->dequant(matrix(QuantType::Q8_0, 8, 64), 9, 2); }, "dequant: 9 rows asked of a matrix of 8"},
      {[&] { return g->gemv(matrix(QuantType::Q8_0, 8, 65536), 1, 2); },
       "gemv: 65536 columns need 73728 bytes of shared memory, more than the kernel's 49152"},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    auto r = c.call();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.message);
    EXPECT_TRUE(launches().empty()) << c.message;
  }
}

// Nine inputs run as four, four and one, each chunk at its offsets.
TEST_F(CudaProducts, ManyInputsRunInChunksOfFour) {
  auto g = open();
  ASSERT_TRUE(g);
  const auto m = matrix(QuantType::Q4K, 512, 1024);
  // An int8 copy is offered at 0x900000, but the launches expected below pass 0 in its place and
  // ask for shared memory instead: offering a copy does not mean that it is used.
  ASSERT_TRUE(g->gemvn_qx(m, 0x200000, 1024, 0x900000, 0x300000, 512, 9));
  const auto l = launches();
  ASSERT_EQ(l.size(), 3u);
  // Arguments of chunk k with nt inputs. Four inputs of 1024 floats move the input on by 0x4000
  // bytes a chunk, and four outputs of 512 floats move the output on by 0x2000.
  auto args = [&](std::uint64_t k, std::int32_t nt) {
    return std::vector<std::string>{hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 4 * 1024 * k), hex_i32(1024),
                                    hex_ptr(0x300000 + 4 * 4 * 512 * k), hex_i32(512), hex_i32(512), hex_i32(1024),
                                    hex_i32(1), hex_i32(nt), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                                    hex_f32(1.0f), hex_f32(1.0f)};
  };
  // Shared memory grows with the inputs in the launch: 1024 * 9 / 8 = 1152 bytes for each of the
  // four.
  EXPECT_EQ(l[0], line("gemvn_q4_k", {64, 1, 1}, 256, 4 * 1152, args(0, 4)));
  EXPECT_EQ(l[1], line("gemvn_q4_k", {64, 1, 1}, 256, 4 * 1152, args(1, 4)));
  // The input left over runs through the single-input kernel, whose argument list has no strides
  // and no input count. It starts after two full chunks, at 0x208000 and 0x304000.
  EXPECT_EQ(l[2], line("gemv_q4_k", {64, 1, 1}, 256, 1152,
                       {hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 4 * 1024 * 2), hex_ptr(0x300000 + 4 * 4 * 512 * 2),
                        hex_i32(512), hex_i32(1024), hex_i32(1), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                        hex_f32(1.0f), hex_f32(1.0f)}));
}

// A quantised input needs no shared memory; without it, three inputs of
// 16384 columns exceed an opt-in of 49152 bytes and run one by one.
TEST_F(CudaProducts, SharedMemoryDecidesBetweenOneAndPerInputLaunches) {
  auto g = open(true);
  ASSERT_TRUE(g);
  // One input of 16384 columns needs 18432 bytes and fits; three need 55296 and exceed 49152.
  const auto m = matrix(QuantType::Q8_0, 256, 16384);
  ASSERT_TRUE(g->gemvn_qx(m, 0x200000, 16384, 0x900000, 0x300000, 256, 3));
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  // Here the copy's address is passed on and shared memory drops to 0, so all three inputs go in
  // one launch.
  EXPECT_EQ(l[0], line("gemvn_q8_0", {32, 1, 1}, 256, 0,
                       {hex_ptr(0x100000), hex_ptr(0x200000), hex_i32(16384), hex_ptr(0x300000), hex_i32(256),
                        hex_i32(256), hex_i32(16384), hex_i32(1), hex_i32(3), hex_ptr(0x900000), hex_i64(0),
                        hex_i64(0), hex_i32(0), hex_f32(1.0f), hex_f32(1.0f)}));
  fake->clear_log();
  ASSERT_TRUE(g->gemvn(m, 0x200000, 16384, 0x300000, 256, 3));
  l = launches();
  ASSERT_EQ(l.size(), 3u);
  // Each input moves on by 16384 floats and each output by 256, so the addresses grow by 0x10000
  // and 0x400.
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(l[i], line("gemv_q8_0", {32, 1, 1}, 256, 18432,
                         {hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 16384 * i), hex_ptr(0x300000 + 4 * 256 * i),
                          hex_i32(256), hex_i32(16384), hex_i32(1), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                          hex_f32(1.0f), hex_f32(1.0f)}));
}

TEST_F(CudaProducts, PairsShareOneLaunchWhenTypeAndWidthAgree) {
  auto g = open();
  ASSERT_TRUE(g);
  // Same type and width: one launch over the taller matrix, grid z 2.
  const auto a = matrix(QuantType::Q4K, 1024, 2048, 0x100000, 2.0f);
  // The taller matrix is given second, so that the launch has to swap the two and make this one
  // the base.
  const auto b = matrix(QuantType::Q4K, 2048, 2048, 0x500000, 3.0f);
  ASSERT_TRUE(g->gemv_pair(a, b, 0x200000, 2048, 0, 0x300000, 0x400000, 2));
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  // The base is b, and a is reached by signed byte distances from it: 0x100000 - 0x500000 for the
  // data and 0x300000 - 0x400000 for the output. The 1024 after them is a's own row count, which
  // the kernel needs because the grid is sized for 2048 rows. The scales follow the same order,
  // b's 3.0 before a's 2.0.
  EXPECT_EQ(l[0], line("gemvn_q4_k", {128, 1, 2}, 256, 2 * 2304,
                       {hex_ptr(0x500000), hex_ptr(0x200000), hex_i32(2048), hex_ptr(0x400000), hex_i32(2048),
                        hex_i32(2048), hex_i32(2048), hex_i32(2), hex_i32(2), hex_ptr(0), hex_i64(-0x400000),
                        hex_i64(-0x100000), hex_i32(1024), hex_f32(3.0f), hex_f32(2.0f)}));
  // Different types: two launches, the first matrix's first.
  fake->clear_log();
  const auto c = matrix(QuantType::Q8_0, 512, 2048, 0x600000);
  ASSERT_TRUE(g->gemv_pair(a, c, 0x200000, 2048, 0, 0x300000, 0x400000, 1));
  l = launches();
  ASSERT_EQ(l.size(), 2u);
  // Checks the kernel and grid alone: 1024 rows over 8 warps give 128 groups, and the 512 rows of
  // the second matrix give 64.
  EXPECT_TRUE(l[0].starts_with("launch gemv_q4_k grid 128,1,1")) << l[0];
  EXPECT_TRUE(l[1].starts_with("launch gemv_q8_0 grid 64,1,1")) << l[1];
}

TEST_F(CudaProducts, DequantDecodesTheLeadingRows) {
  auto g = open();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->dequant(matrix(QuantType::Q8_0, 100, 2592, 0x100000, 0.25f), 7, 0x700000));
  // One group decodes one row, so the 7 rows asked for appear as grid x and not among the
  // arguments; the matrix's own 100 rows appear nowhere.
  EXPECT_EQ(launches(), std::vector<std::string>{line("dequant_q8_0", {7, 1, 1}, 256, 0,
                                                      {hex_ptr(0x100000), hex_ptr(0x700000), hex_i32(2592),
                                                       hex_f32(0.25f)})});
}

// A failed launch ends the operation with the kernel's name; later chunks
// are not queued.
TEST_F(CudaProducts, LaunchFailureStopsTheChunks) {
  auto g = open();
  ASSERT_TRUE(g);
  // The driver's launch call is made to fail with CUDA_ERROR_INVALID_VALUE, whose code is 1.
  fake->fail("cuLaunchKernel", 1, 1);
  auto r = g->gemvn(matrix(QuantType::Q4K, 512, 1024), 0x200000, 1024, 0x300000, 512, 12);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "launch gemvn_q4_k: cuLaunchKernel: CUDA_ERROR_INVALID_VALUE");
  // The failed launch is itself in the log, so one entry is right and not none. Twelve inputs
  // would otherwise make three chunks.
  EXPECT_EQ(launches().size(), 1u);
}

// ---- Products over many positions.

TEST_F(CudaProducts, GemmColumnsMustBeAMultipleOf64) {
  auto g = open();
  ASSERT_TRUE(g);
  // 4100 is 64 * 64 + 4, whereas the 4160 used below is 65 * 64.
  auto r = g->gemm(matrix(QuantType::Q4K, 4096, 4100), 8, 0x200000, 4100, 0x300000, 4096, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Q4_K matrix with 4100 columns: GEMM needs a multiple of 64");
  EXPECT_TRUE(launches().empty());
  // 4160 passes here although a GEMV over it fails its own check.
  EXPECT_TRUE(g->gemm(matrix(QuantType::Q4K, 4096, 4160), 8, 0x200000, 4160, 0x300000, 4096, 0));
  EXPECT_FALSE(launches().empty());
  // The successful product above left launches in the log, which would spoil the empty check that
  // follows.
  fake->clear_log();
  r = g->gemm(matrix(QuantType::F16, 64, 64), 8, 0x200000, 64, 0x300000, 64, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "gemm: F16 matrices have no CUDA kernels");
  EXPECT_TRUE(launches().empty());
}

// The half-precision families: small or big tiles by the block count.
TEST_F(CudaProducts, GemmTileSizeFollowsTheBlockCount) {
  auto g = open();
  ASSERT_TRUE(g);
  // Columns go over twice, in full as the input stride and divided by 64 as a block count, while
  // rows serve both as output stride and as row count. The last parameter of gemm arrives
  // unchanged as act.
  auto args = [&](std::int32_t nd, std::int32_t rows, std::int32_t cols, std::int32_t act) {
    return std::vector<std::string>{hex_ptr(0), hex_ptr(0x100000), hex_i32(nd), hex_ptr(0x200000), hex_i32(cols),
                                    hex_ptr(0), hex_ptr(0x300000), hex_i32(rows), hex_i32(rows), hex_i32(cols / 64),
                                    hex_i32(act), hex_f32(1.0f)};
  };
  // 64 rows a group in both launches gives 64 and 128 for grid x. Grid y is 2 each time but for
  // different sizes: 40 positions here in the small-tile kernel, 200 below in the big-tile one.
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 40, 0x200000, 4096, 0x300000, 4096, 2));
  EXPECT_EQ(launches(), std::vector<std::string>{line("gemms_bf16", {64, 2, 1}, 256, 0, args(40, 4096, 4096, 2))});
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  EXPECT_EQ(launches(), std::vector<std::string>{line("gemm_bf16", {128, 2, 1}, 256, 0, args(200, 8192, 4096, 0))});
}

// A batched decode of 48 positions over BF16 on 84 multiprocessors: the
// half-precision copy, then three column segments summed by the last one.
TEST_F(CudaProducts, GemmBatchedDecodeSplitsTheColumns) {
  auto g = open();
  ASSERT_TRUE(g);
  // In the last argument, 8 marks a batched decode and 4 an unchanged input; the low bits are the
  // act value, here 1.
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 48, 0x200000, 4096, 0x300000, 4096, 8 | 1));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  // Read after the call, since the expected text needs the addresses of the buffers that the
  // product used.
  const DevAddr half = g->half_input.addr, part = g->split_partials.addr, counters = g->split_counters.addr;
  ASSERT_NE(half, 0u);
  // 48 * 4096 values in 192 groups is 1024 values a group.
  EXPECT_EQ(l[0], line("x_to_f16", {192, 1, 1}, 256, 0,
                       {hex_ptr(0x200000), hex_i32(4096), hex_i32(48), hex_i32(4096), hex_ptr(half)}));
  // The segments write to the partials buffer, and the real output comes near the end with its
  // stride. The act slot of the plain kernels is 0 here and the 1 follows the real output instead,
  // so it belongs to the finished sum and not to a segment.
  EXPECT_EQ(l[1], line("gemmm_bf16", {64, 1, 3}, 256, 0,
                       {hex_ptr(0), hex_ptr(0x100000), hex_i32(48), hex_ptr(half), hex_i32(4096), hex_ptr(0),
                        hex_ptr(part), hex_i32(4096), hex_i32(4096), hex_i32(64), hex_i32(0), hex_f32(1.0f),
                        hex_ptr(0x300000), hex_i32(4096), hex_i32(1), hex_ptr(counters)}));
  // The same input again (bit 2): the half-precision copy is reused.
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 48, 0x200000, 4096, 0x300000, 4096, 8 | 4));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_TRUE(launches()[0].starts_with("launch gemmm_bf16")) << launches()[0];
}

// Int8 products: the copy of the input once, then the small-batch kernel or
// the int8 tiles.
TEST_F(CudaProducts, GemmInt8PathQuantisesOnce) {
  auto g = open();
  ASSERT_TRUE(g);
  // Leaves the int8 copy of this input in q8_cache, on which the calls further down depend; their
  // order matters.
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q4K, 2048, 4096), 3, 0x200000, 4096, 0x300000, 2048, 8));
  auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  const DevAddr q = g->q8_cache.buffer.addr, scr = g->small_batch_scratch.addr;
  EXPECT_EQ(l[0], line("quant_q8", {3, 1, 1}, 256, 0, {hex_ptr(0x200000), hex_i32(4096), hex_ptr(q), hex_i32(4096)}));
  // Shared memory is 3 * 4096 * 9 / 8 = 13824 bytes, one share for each position. The two scratch
  // pointers are parts of one buffer, 512 bytes apart.
  EXPECT_EQ(l[1], line("gemmd_q4_k", {128, 1, 1}, 256, 13824,
                       {hex_ptr(0x100000), hex_ptr(q), hex_i32(3), hex_i32(8), hex_i32(8), hex_ptr(scr + 512),
                        hex_ptr(scr), hex_ptr(0x300000), hex_i32(2048), hex_i32(2048), hex_i32(4096), hex_i32(0),
                        hex_f32(1.0f)}));
  // Same input (bit 2), no batched decode: the int8 tiles without a new copy.
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q4K, 8192, 4096), 3, 0x200000, 4096, 0x300000, 8192, 4));
  l = launches();
  ASSERT_EQ(l.size(), 1u);
  // The same copy q is passed for a matrix of 8192 rows though it was made for one of 2048: the
  // copy belongs to the input, not to the matrix.
  EXPECT_EQ(l[0], line("gemmis_q4_k", {128, 1, 1}, 256, 0,
                       {hex_ptr(0), hex_ptr(0x100000), hex_i32(3), hex_ptr(q), hex_ptr(0), hex_ptr(0x300000),
                        hex_i32(8192), hex_i32(8192), hex_i32(64), hex_i32(0), hex_f32(1.0f)}));
  // The quant_q8 operation keeps the copy until an input changes.
  fake->clear_log();
  // Three steps: the known input needs no launch, a new address with F32 needs none because that
  // type does not use the copy, and the same new address with Q4K makes the copy.
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::Q4K, 8192, 4096), 3, 0x200000, 4096));
  EXPECT_TRUE(launches().empty());
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::F32, 8192, 4096), 3, 0x280000, 4096));
  EXPECT_TRUE(launches().empty());
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::Q4K, 8192, 4096), 3, 0x280000, 4096));
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(CudaProducts, GemmMmqSwitchSendsOtherTypesToHalfPrecision) {
  auto g = open();
  ASSERT_TRUE(g);
  // The switch is a comma-separated list of type names, spelled as in the messages (Q4_K), that
  // may take the int8 path.
  ScopedEnv mmq("TORVEX_MMQ", "Q4_K,Q6_K");
  // Q8_0 is not in the list, so there is no quant_q8 launch first and the kernel is the gemm_ one.
  // Q6_K below is listed and gets both the copy and the gemmi_ kernel.
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q8_0, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(launches()[0].starts_with("launch gemm_q8_0 grid 128,2,1")) << launches()[0];
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q6K, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("launch quant_q8 grid 200,1,1")) << l[0];
  EXPECT_TRUE(l[1].starts_with("launch gemmi_q6_k grid 128,2,1")) << l[1];
}

// The Inkling 2 attention forms by shape, cache modes and kernel switches:
// the kernel and grid of each launch (decode: chunks, then the merge), and
// the refusals that launch nothing.
TEST_F(CudaProducts, InklingAttentionFormsByShapeAndSwitches) {
  auto g = open();
  ASSERT_TRUE(g);
  // Cuts each line before " smem", leaving the kernel, grid and block; the arguments of these
  // launches are not checked here.
  auto heads = [](const std::vector<std::string>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.substr(0, s.find(" smem")));
    return out;
  };
  struct Case {
    bool fast, kp4, old;
    std::uint32_t kv_mode;
    std::function<Result<void>(Gpu&)> call;
    std::vector<std::string> want;
  };
  // Captures by copy, because the returned function runs after rows and nr have gone out of scope.
  auto decode = [](std::int32_t rows, std::int32_t nr) {
    return [=](Gpu& gpu) { return gpu.ink_attn(1, 2, 3, 4, 5, 6, 7, 8, 9, rows, 0, 4, 2, 128, nr, 4); };
  };
  auto prefill = [](std::uint64_t nh, std::int32_t hd, std::int32_t win) {
    return [=](Gpu& gpu) {
      return gpu.ink_attn_prefill(1, 2, 3, 4, 5, 6, 0, 0, 9, 10, 40, 21, nh, 2, hd, 8, 4, 64, win);
    };
  };
  const std::string merge = "launch ink_attn_merge grid 4,1,1 block 128,1,1";
  // The 70 rows make two chunks in ink_attn but one in ink_attn_128, which gets its second with
  // 200. Zero rows still launch one chunk, so the merge has something to read. The _128 decode
  // kernel is left again for the general one with nr 33 or with the old switch set. For prefill, a
  // non-zero last value (3) moves the default from the 512-thread _sh_ kernel to one with a block
  // of 128.
  const Case cases[] = {
      {false, false, false, 0, decode(70, 8), {"launch ink_attn grid 4,2,1 block 128,1,1", merge}},
      {false, false, false, 0, decode(0, 8), {"launch ink_attn grid 4,1,1 block 128,1,1", merge}},
      {true, false, false, 0, decode(70, 8), {"launch ink_attn_128 grid 4,1,1 block 128,1,1", merge}},
      {true, false, false, 2, decode(200, 8), {"launch ink_attn_128_q4 grid 4,2,1 block 128,1,1", merge}},
      {true, false, false, 0, decode(70, 33), {"launch ink_attn grid 4,2,1 block 128,1,1", merge}},
      {true, false, true, 0, decode(70, 8), {"launch ink_attn grid 4,2,1 block 128,1,1", merge}},
      {false, false, false, 0, [](Gpu& gpu) { return gpu.ink_attn2(1, 2, 3, 4, 5, 6, 7, 8, 9, 70, 8, 11, 4, 2, 128, 8, 4); },
       {"launch ink_attn grid 4,2,1 block 128,1,1", merge}},
      {false, false, false, 0, prefill(4, 128, 0), {"launch ink_attn_prefill_sh_128 grid 3,2,1 block 512,1,1"}},
      {false, false, false, 0, prefill(4, 128, 3), {"launch ink_attn_prefill_128 grid 6,4,1 block 128,1,1"}},
      {true, false, false, 0, prefill(4, 128, 0), {"launch ink_attn_prefill_128_kp16 grid 2,4,1 block 128,1,1"}},
      {false, true, false, 0, prefill(4, 128, 3), {"launch ink_attn_prefill_128_kp grid 6,4,1 block 128,1,1"}},
      {true, false, true, 1, prefill(4, 128, 0), {"launch ink_attn_prefill_128_old grid 6,4,1 block 128,1,1"}},
      {false, false, false, 1, prefill(4, 64, 0), {"launch ink_attn_prefill_64 grid 6,4,1 block 128,1,1"}},
      {false, false, false, 0, prefill(10, 32, 0), {"launch ink_attn_prefill_32 grid 6,10,1 block 128,1,1"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Every case writes all three switches and the cache mode, so nothing carries over from the
    // case before.
    g->switches.fast_kernels = c.fast;
    g->switches.ds_attn_kp4 = c.kp4;
    g->switches.ds_attn_old = c.old;
    g->kv_mode = c.kv_mode;
    fake->clear_log();
    ASSERT_TRUE(c.call(*g)) << "case " << i;
    ASSERT_TRUE(g->sync());
    EXPECT_EQ(heads(launches()), c.want) << "case " << i;
  }
  // Back to the defaults, then cache mode 1, without which the width check of ink_clip_pos below
  // would not apply.
  g->switches = GpuKernelSwitches{};
  g->kv_mode = 1;
  struct Refusal {
    std::function<Result<void>()> call;
    std::string message;
  };
  // 40 leaves a remainder of 8 when divided by 32 and is refused in this mode; the same width
  // passes in mode 0 at the end of the test. A head size of 96 lies inside 1..128 but is not among
  // the prefill sizes that run above (32, 64 and 128). Zero K/V heads must be caught before
  // anything is divided by them.
  const Refusal refusals[] = {
      {[&] { return g->ink_attn(1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 0, 4, 2, 160, 8, 4); }, "ink_attn: hd=160 outside 1..128"},
      {[&] { return g->ink_attn2(1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 8, 11, 3, 2, 64, 8, 4); },
       "ink_attn2: 3 query heads do not group over 2 K/V heads"},
      {[&] { return g->ink_attn2(1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 8, 0, 4, 2, 64, 8, 4); }, "ink_attn2: no position word"},
      {[&] { return g->ink_clip_n(1, 0, 129, 1, 1, 1.0f, 1e-6f, 1.0f, 0, 0, 1, 0, 0.0f, 1.0f); },
       "ink_clip_n: w=129 > 128"},
      {[&] { return g->ink_clip_pos(1, 0, 40, 1, 1, 1.0f, 1e-6f, 1.0f, 5, 4, 6, 0.0f, 1.0f); },
       "ink_clip_pos: quantized KV requires w % 32 == 0 (got 40)"},
      {[&] { return g->ink_attn_prefill(1, 2, 3, 4, 5, 6, 0, 0, 9, 10, 40, 21, 4, 2, 96, 8, 4, 64, 0); },
       "ink_attn_prefill: unsupported hd=96"},
      {[&] { return g->ink_attn_prefill(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 40, 21, 4, 0, 64, 8, 4, 64, 0); },
       "ink_attn_prefill: 4 query heads do not group over 0 K/V heads"},
  };
  for (const auto& r : refusals) {
    fake->clear_log();
    auto res = r.call();
    ASSERT_FALSE(res) << r.message;
    EXPECT_EQ(fmt::format("{:#}", res.error()), r.message);
    EXPECT_TRUE(launches().empty()) << r.message;
  }
  // A row of 40 values with both halves f16 stores one value a thread.
  g->kv_mode = 0;
  fake->clear_log();
  // The 3 and 2 after the width become grid x and y, and the 40 values fit in one block of 128
  // threads.
  ASSERT_TRUE(g->ink_clip_pos(1, 0, 40, 3, 2, 1.0f, 1e-6f, 1.0f, 5, 0, 6, 0.0f, 1.0f));
  ASSERT_TRUE(g->sync());
  EXPECT_EQ(heads(launches()), std::vector<std::string>{"launch ink_clip grid 3,2,1 block 128,1,1"});
}

}  // namespace
}  // namespace torvex::cuda
