/*
 * Runs one OpenSSL digest context through its life: construction starts SHA-256, add feeds bytes
 * in call order, and hex finalizes the context, so every add comes before a single hex call.
 */
#include "outside/sha256.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace torvex {

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::add(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), d, &n);
  std::string out;
  // Two digits per byte: 10 becomes 0a.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

}  // namespace torvex
