/*
 * Supplies one constant record of service addresses, built on first call and returned by reference
 * ever after.
 */
#include "outside/endpoints.hpp"

namespace torvex {

const OutsideEndpoints& production_endpoints() {
  static const OutsideEndpoints endpoints{
      "https://huggingface.co",
      "https://api.github.com",
      "https://github.com/Kestrevane/PelmoroTorvex/releases",
      std::nullopt,
  };
  return endpoints;
}

}  // namespace torvex
