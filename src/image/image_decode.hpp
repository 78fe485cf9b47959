// The format decoders behind decode_image_bytes and decode_image_file: each
// converts to 8-bit RGB (alpha dropped, 16-bit samples cut to their high
// byte, grey and palette expanded) and refuses a picture whose pixel buffer
// would pass kImagePixelLimit before allocating it.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "image/image_source.hpp"

namespace torvex {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Webp };

Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes);
Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes);
Result<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes);
Result<DecodedImage> decode_as(ImageFormat format, std::span<const std::uint8_t> bytes);

// True when width x height x 3 bytes stay within the limit.
bool pixel_buffer_fits(std::uint64_t width, std::uint64_t height);

}  // namespace torvex
