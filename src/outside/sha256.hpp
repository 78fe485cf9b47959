// SHA-256 of a byte stream, fed piece by piece, for the checks of downloaded
// files (the hub's listed digests, the release assets). Internal to outside.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace torvex {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::span<const std::uint8_t> bytes);
  // The digest as 64 lower-case hexadecimal digits; ends the stream.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex
