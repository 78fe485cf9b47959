/*
 * Turns PNG, JPEG and WebP bytes into tightly packed RGB rows through libpng, libjpeg and libwebp.
 * For PNG and JPEG an outer function owns the picture, the error text and the too-big flag, while
 * an inner one runs the library under setjmp and returns false once the error handler has jumped
 * back. Both inner functions read the header, test the size, allocate, then read rows straight
 * into the caller's buffer. WebP reports failure by return value and needs no jump.
 */
#include "image/image_decode.hpp"

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace torvex {

// Dividing the limit avoids the overflow that multiplying width, height and 3 could cause. With a
// limit of 100 and a height of 5, 100 / 3 / 5 gives 6: a width of 6 (90 bytes) passes, 7 (105
// bytes) does not.
bool pixel_buffer_fits(std::uint64_t width, std::uint64_t height) {
  // An empty picture needs no pixels, and a zero height must not reach the division.
  if (width == 0 || height == 0) return true;
  return width <= kImagePixelLimit / 3 / height;
}

namespace {

Error too_large(std::uint64_t w, std::uint64_t h) {
  return Error(fmt::format("a {}x{} picture needs more than {} bytes of pixels", w, h, kImagePixelLimit));
}

// ---- PNG --------------------------------------------------------------

struct PngInput {
  std::span<const std::uint8_t> bytes;
  // Read position, kept at or below bytes.size() by png_on_read, so that the subtraction there
  // cannot wrap.
  std::size_t at = 0;
  char message[256] = {};
};

// libpng requires that this handler never returns. The text is copied into PngInput first because
// the png struct is destroyed where the jump lands.
void png_on_error(png_structp png, png_const_charp msg) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->message, sizeof in->message, "%s", msg ? msg : "PNG error");
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

void png_on_read(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->bytes.size() - in->at) png_error(png, "the PNG data ends early");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// Everything that lives across the jump is owned by the caller; this
// function keeps only plain values, so that a jump out of libpng skips no
// destructor.
bool png_decode_into(PngInput* in, DecodedImage* out, bool* too_big) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, in, png_on_error, png_on_warning);
  if (!png) {
    std::snprintf(in->message, sizeof in->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(in->message, sizeof in->message, "out of memory");
    return false;
  }
  // Errors raised by the libpng calls below land here with in->message already filled. Both
  // structs exist by now, so one destroy call covers them all.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, in, png_on_read);
  // Raises libpng's own width and height limits to the largest value the format allows, leaving
  // the size decision to pixel_buffer_fits.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (!pixel_buffer_fits(w, h)) {
    *too_big = true;
    out->width = w;
    out->height = h;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  const int color = png_get_color_type(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // Samples of 1, 2 or 4 bits are widened to whole bytes, which the row layout of three bytes per
  // pixel depends on.
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Alpha is dropped, also the alpha that the expansion of a transparency
  // chunk makes.
  png_set_strip_alpha(png);
  // Gives 7 for an interlaced picture and 1 otherwise. Each pass adds pixels to the same rows, so
  // the buffer must keep its content between passes.
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // After the update the row size reflects the conversions requested above. Rows are stored w * 3
  // bytes apart, so a longer one would spill into the next or past the buffer.
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(w) * 3) png_error(png, "unexpected PNG row layout");
  out->width = w;
  out->height = h;
  out->pixels.resize(static_cast<std::size_t>(w) * h * 3);
  // Row by row into the caller's buffer: nothing of this frame needs freeing
  // when libpng jumps back.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out->pixels.data() + static_cast<std::size_t>(y) * w * 3, nullptr);
  // Reads on to the end chunk, so data cut off after the last row still fails the decode.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- JPEG -------------------------------------------------------------

struct JpegError {
  // Has to stay the first member: libjpeg hands back a pointer to it, which jpeg_on_error casts to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Replaces libjpeg's default handler, which would end the process.
void jpeg_on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Drops warnings and trace messages, so damage that libjpeg only warns about does not fail the
// decode.
void jpeg_on_message(j_common_ptr, int) {}

bool jpeg_decode_into(std::span<const std::uint8_t> bytes, DecodedImage* out, bool* too_big, JpegError* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_on_error;
  err->mgr.emit_message = jpeg_on_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!pixel_buffer_fits(cinfo.image_width, cinfo.image_height)) {
    *too_big = true;
    out->width = cinfo.image_width;
    out->height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    std::snprintf(err->message, sizeof err->message, "CMYK JPEG pictures are not supported");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Set between the header and the start of decompression: reading the header fills in a default,
  // and starting fixes the choice. Grey pictures come out as RGB too.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->pixels.resize(static_cast<std::size_t>(out->width) * out->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out->pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Result<DecodedImage> decode_png(std::span<const std::uint8_t> bytes) {
  PngInput in{bytes};
  DecodedImage out;
  bool too_big = false;
  if (!png_decode_into(&in, &out, &too_big)) {
    // Tested first because the size refusal leaves no message; out then carries only the refused
    // dimensions.
    if (too_big) return fail(too_large(out.width, out.height));
    return fail("{}", in.message[0] ? in.message : "PNG error");
  }
  return out;
}

Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  DecodedImage out;
  bool too_big = false;
  JpegError err;
  if (!jpeg_decode_into(bytes, &out, &too_big, &err)) {
    if (too_big) return fail(too_large(out.width, out.height));
    return fail("{}", err.message[0] ? err.message : "JPEG error");
  }
  return out;
}

Result<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  // Reads only the header, so the size is known before any pixel memory is allocated.
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail("not a valid WebP picture");
  if (!pixel_buffer_fits(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h))) return fail(too_large(w, h));
  DecodedImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), out.pixels.data(), out.pixels.size(), w * 3))
    return fail("the WebP data does not decode");
  return out;
}

Result<DecodedImage> decode_as(ImageFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Webp: return decode_webp(bytes);
  }
  // Reached only by a value outside the enumerators.
  return fail("unknown image format");
}

}  // namespace torvex
