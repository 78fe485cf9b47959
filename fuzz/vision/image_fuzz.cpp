// Feeds arbitrary bytes to the image decoders and the data-URL reader. The
// first byte picks the road: even, the bytes are decoded as a picture; odd,
// they follow "data:" as a data URL. Decoding may fail, but it must never
// crash, read outside the input or return a picture whose pixel count does
// not match its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "image/image_source.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  Result<DecodedImage> img = (data[0] & 1) == 0
                                 ? decode_image_bytes(rest)
                                 : fetch_image_bytes("data:" + std::string(rest.begin(), rest.end()));
  if (img && img->pixels.size() != std::size_t{img->width} * img->height * 3) std::abort();
  return 0;
}
