/*
 * Decides the size a picture is encoded at, resamples or pads it to that size, and normalises the
 * values per channel. prepare_image has two routes: inkling2v pictures shrink only when their
 * padded area exceeds the limit and are then padded, while other types are resized straight to the
 * size from smart_resize. image_grid repeats the same size decision without touching pixels, so a
 * change to one must be made in the other. merge_grid then splits a prepared image into patches
 * and merged cells. Size arithmetic saturates at kMax in the helpers, which lets the later size
 * checks reject huge results.
 */
#include "vision/preprocess.hpp"

#include "image/image_decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvex {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A count back from a double: towards zero, negative and NaN as 0, past the
// range as the largest value.
std::uint64_t to_count(double x) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0. The next
  // bound is 2^64, the first double past the range, where the cast would be undefined.
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(x);
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return kMax;
  return r;
}

std::uint64_t factor_of(const ClipHparams& hp) {
  const std::uint64_t f = mul_sat(hp.patch_size, hp.spatial_merge_size);
  // A zero product becomes 1 so that callers can divide by the factor.
  return f == 0 ? 1 : f;
}

std::uint64_t pad_to(std::uint64_t x, std::uint64_t factor) {
  // Rounds up to a multiple of factor, with 0 treated as 1: 100 with factor 32 gives 3 + 1 = 4
  // cells, so 128. Dividing first avoids the wrap that adding factor - 1 could cause.
  x = std::max<std::uint64_t>(x, 1);
  return mul_sat(x / factor + (x % factor != 0 ? 1 : 0), factor);
}

// Whether an inkling2v picture must shrink to fit image_max_pixels.
bool inkling_shrinks(const ClipHparams& hp, std::uint64_t w, std::uint64_t h, std::uint64_t factor) {
  // Here a limit of 0 means no limit. The area tested is the padded one, since that is what gets
  // encoded; an area past 64 bits exceeds every limit but kMax.
  if (hp.image_max_pixels == 0) return false;
  std::uint64_t area;
  if (__builtin_mul_overflow(pad_to(w, factor), pad_to(h, factor), &area)) return hp.image_max_pixels != kMax;
  return area > hp.image_max_pixels;
}

}  // namespace

// Rounds each side to the nearest multiple of factor, at least one, then rescales from the
// original sides if the area is out of bounds. 100x50 with factor 32 gives 3 and 2 cells, so
// 96x64.
std::pair<std::uint64_t, std::uint64_t> smart_resize(std::uint64_t a, std::uint64_t b, std::uint64_t factor,
                                                     std::uint64_t min_pixels, std::uint64_t max_pixels) {
  if (factor == 0) factor = 1;
  if (a == 0 || b == 0) return {factor, factor};
  const double f = static_cast<double>(factor);
  const double da = static_cast<double>(a), db = static_cast<double>(b);
  auto side = [&](std::uint64_t count) { return mul_sat(std::max<std::uint64_t>(count, 1), factor); };
  const std::uint64_t ra = side(to_count(std::round(da / f)));
  const std::uint64_t rb = side(to_count(std::round(db / f)));
  const std::uint64_t area = mul_sat(ra, rb);
  // The upper bound is tested first and so wins over the lower one. With max_pixels 4096, 100x50
  // has beta 1.105 and floors to 2 and 1 cells, 64x32. A max_pixels of 0 makes beta infinite and
  // leaves one cell per side, unlike in inkling_shrinks.
  if (area > max_pixels) {
    const double beta = std::sqrt((da * db) / static_cast<double>(max_pixels));
    return {side(to_count(std::floor((da / beta) / f))), side(to_count(std::floor((db / beta) / f)))};
  }
  // Rounding up keeps the result from falling short: 16x16 with factor 32 and min_pixels 4096 has
  // beta 4 and gives 64x64.
  if (area < min_pixels) {
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (da * db));
    return {side(to_count(std::ceil((beta * da) / f))), side(to_count(std::ceil((beta * db) / f)))};
  }
  return {ra, rb};
}

DecodedImage resize_bilinear_rgb(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  DecodedImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
  if (image.width == 0 || image.height == 0) return out;
  const std::uint32_t W = image.width, H = image.height;
  // Maps first pixel to first and last to last: 3 columns to 5 gives a step of 0.5, so output
  // column 3 samples 1.5, halfway between columns 1 and 2. A target side of 1 would divide by
  // zero, so it takes step 0 and reads the first line.
  const float sx = width >= 2 ? static_cast<float>(W - 1) / static_cast<float>(width - 1) : 0.0f;
  const float sy = height >= 2 ? static_cast<float>(H - 1) / static_cast<float>(height - 1) : 0.0f;
  const std::uint8_t* src = image.pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const float yf = sy * static_cast<float>(y);
    // The cap guards against float rounding past the last row, and y1 repeats that row at the
    // edge.
    const std::uint32_t y0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(yf), H - 1);
    const std::uint32_t y1 = std::min<std::uint32_t>(y0 + 1, H - 1);
    const float fy = yf - static_cast<float>(y0);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float xf = sx * static_cast<float>(x);
      const std::uint32_t x0 = std::min<std::uint32_t>(static_cast<std::uint32_t>(xf), W - 1);
      const std::uint32_t x1 = std::min<std::uint32_t>(x0 + 1, W - 1);
      const float fx = xf - static_cast<float>(x0);
      for (int c = 0; c < 3; ++c) {
        const float A = src[(static_cast<std::size_t>(y0) * W + x0) * 3 + c];
        const float B = src[(static_cast<std::size_t>(y0) * W + x1) * 3 + c];
        const float C = src[(static_cast<std::size_t>(y1) * W + x0) * 3 + c];
        const float D = src[(static_cast<std::size_t>(y1) * W + x1) * 3 + c];
        const float top = (1.0f - fx) * A + fx * B;
        const float bottom = (1.0f - fx) * C + fx * D;
        const float v = (1.0f - fy) * top + bottom * fy;
        const float r = std::clamp(std::round(v), 0.0f, 255.0f);
        out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] = static_cast<std::uint8_t>(r);
      }
    }
  }
  return out;
}

Result<PreparedImage> normalize_rgb(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> bytes,
                                   const std::array<float, 3>& mean, const std::array<float, 3>& std) {
  if (bytes.size() != static_cast<std::uint64_t>(width) * height * 3)
    return fail("image buffer has {} bytes for {}x{}", bytes.size(), width, height);
  PreparedImage out;
  out.width = width;
  out.height = height;
  out.values.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out.values[i] = (static_cast<float>(bytes[i]) / 255.0f - mean[i % 3]) / std[i % 3];
  return out;
}

Result<PreparedImage> prepare_image(const ClipHparams& hp, const DecodedImage& image) {
  const std::uint64_t factor = factor_of(hp);
  if (hp.projector_type != ProjectorType::Inkling2v) {
    const auto [w, h] = smart_resize(image.width, image.height, factor, hp.image_min_pixels, hp.image_max_pixels);
    // Checked before the casts below, which would silently drop the high bits of a larger size.
    if (w > UINT32_MAX || h > UINT32_MAX || !pixel_buffer_fits(w, h))
      return fail("image resized to {}x{} is too large", w, h);
    const DecodedImage resized = resize_bilinear_rgb(image, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    return normalize_rgb(resized.width, resized.height, resized.pixels, hp.image_mean, hp.image_std);
  }
  DecodedImage resized;
  // Points at either the caller's picture or the resized one, so a picture that already fits is
  // not copied; resized must outlive it.
  const DecodedImage* pic = &image;
  if (inkling_shrinks(hp, image.width, image.height, factor)) {
    const auto [w, h] = smart_resize(image.width, image.height, factor, 0, hp.image_max_pixels);
    if (w > UINT32_MAX || h > UINT32_MAX || !pixel_buffer_fits(w, h))
      return fail("image resized to {}x{} is too large", w, h);
    resized = resize_bilinear_rgb(image, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    pic = &resized;
  }
  const std::uint64_t pw = pad_to(pic->width, factor), ph = pad_to(pic->height, factor);
  if (pw > UINT32_MAX || ph > UINT32_MAX || !pixel_buffer_fits(pw, ph))
    return fail("image padded to {}x{} is too large", pw, ph);
  PreparedImage out;
  out.width = static_cast<std::uint32_t>(pw);
  out.height = static_cast<std::uint32_t>(ph);
  // Padding is -1 on the 0 to 255 scale and is normalised with the pixels below. With mean and std
  // 0.5 it ends near -1.008, just under black at -1. The picture sits at the top left, so padding
  // falls on the right and bottom.
  out.values.assign(pw * ph * 3, -1.0f);
  for (std::uint32_t y = 0; y < pic->height; ++y)
    for (std::uint32_t x = 0; x < pic->width; ++x)
      for (int c = 0; c < 3; ++c)
        out.values[(y * pw + x) * 3 + c] = static_cast<float>(pic->pixels[(static_cast<std::size_t>(y) * pic->width + x) * 3 + c]);
  std::array<float, 3> m255, s255;
  for (int c = 0; c < 3; ++c) {
    m255[c] = 255.0f * hp.image_mean[c];
    s255[c] = 255.0f * hp.image_std[c];
  }
  for (std::size_t i = 0; i < out.values.size(); ++i) out.values[i] = (out.values[i] - m255[i % 3]) / s255[i % 3];
  return out;
}

Result<std::pair<std::uint64_t, std::uint64_t>> image_grid(const ClipHparams& hp, std::uint64_t width,
                                                           std::uint64_t height) {
  const std::uint64_t factor = factor_of(hp);
  std::pair<std::uint64_t, std::uint64_t> size;
  if (hp.projector_type == ProjectorType::Inkling2v) {
    size = inkling_shrinks(hp, width, height, factor) ? smart_resize(width, height, factor, 0, hp.image_max_pixels)
                                                      : std::pair{pad_to(width, factor), pad_to(height, factor)};
  } else {
    size = smart_resize(width, height, factor, hp.image_min_pixels, hp.image_max_pixels);
  }
  if (size.first < factor || size.second < factor)
    return fail("image resized to {}x{}, too small for patch {}", size.first, size.second, factor);
  return std::pair{size.first / factor, size.second / factor};
}

Result<MergeGrid> merge_grid(const ClipHparams& hp, const PreparedImage& image) {
  const std::uint64_t p = hp.patch_size, m = hp.spatial_merge_size;
  if (p == 0 || m == 0) return fail("projector patch size {} or merge size {} is 0", p, m);
  const std::uint64_t f = p * m;
  if (image.width % f != 0 || image.height % f != 0)
    return fail("image {}x{} is not aligned to {}", image.width, image.height, f);
  // For 96x64 with patch size 16 and merge size 2 this gives 6x4 patches and 3x2 merged cells. A
  // zero-sized image passes the alignment test and is caught by the check below.
  MergeGrid g;
  g.patches_w = image.width / p;
  g.patches_h = image.height / p;
  g.merged_w = g.patches_w / m;
  g.merged_h = g.patches_h / m;
  if (g.merged_w == 0 || g.merged_h == 0)
    return fail("image {}x{} is too small for the {}x{} merge", image.width, image.height, m, m);
  return g;
}

}  // namespace torvex
