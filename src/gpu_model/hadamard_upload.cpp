/*
 * Copies the rotation's sign vector for one width into a new device buffer, four bytes per sign; a
 * width without signs fails.
 */
#include "gpu_model/hadamard_upload.hpp"

namespace torvex {

Result<GpuBuffer> upload_hadamard_signs(Backend& backend, const Hadamard& h, std::uint64_t width) {
  GpuBuffer buffer = TRY(backend.alloc(4 * width));
  const std::vector<float>* s = hadamard_signs(h, width);
  if (!s) return std::unexpected(hadamard_no_signs_error(width));  // dropping `buffer` releases it
  TRY(backend.upload(s->data(), 4 * width, buffer, 0));
  return buffer;
}

}  // namespace torvex
