// Writes the seed corpus of the image fuzz target: small PNG, JPEG and WebP
// pictures, each as raw bytes and inside a base64 data URL. Usage:
// fuzz_image_decode-seeds <folder>
#include <string>
#include <string_view>

#include "seed_writer.hpp"
#include "seed_images.inc"

namespace {

// Works through the input in 24-bit groups, emitting the highest six bits first. `at` passes
// through unsigned char so that bytes from 0x80 up do not sign-extend over their neighbours in the
// shifts. Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned w = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int k = 18; k >= 0; k -= 6) out += abc[(w >> k) & 63];
  }
  // One leftover byte fills two digits and needs two '=' signs: 0x4D gives 19 and 16, so "TQ==".
  // Two leftover bytes fill three digits and need one.
  if (bytes.size() - i == 1) {
    const unsigned w = at(i) << 16;
    out += abc[(w >> 18) & 63];
    out += abc[(w >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned w = (at(i) << 16) | (at(i + 1) << 8);
    out += abc[(w >> 18) & 63];
    out += abc[(w >> 12) & 63];
    out += abc[(w >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  struct Pic {
    const char* name;
    std::string_view bytes;
  } pics[] = {
      {"png", {reinterpret_cast<const char*>(seed_png), sizeof seed_png}},
      {"jpeg", {reinterpret_cast<const char*>(seed_jpeg), sizeof seed_jpeg}},
      {"webp", {reinterpret_cast<const char*>(seed_webp), sizeof seed_webp}},
  };
  for (const auto& p : pics) {
    const std::string dir(folder);
    // The fuzz target picks its road from the first byte, and 0 is even. The count constructor is
    // needed because the literal "\0" would convert to an empty string.
    if (!torvex::seeds::write_seed_file(dir + "/raw-" + p.name, std::string(1, '\0') + std::string(p.bytes)))
      return 1;
    // Odd first byte: the target itself adds "data:", so the seed starts at the media type.
    if (!torvex::seeds::write_seed_file(dir + "/url-" + p.name, "\x01image/" + std::string(p.name) + ";base64," + base64(p.bytes)))
      return 1;
  }
  return 0;
}
