// Buffer views over device addresses shared by the kernels.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_8bit_storage : require

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Floats { float v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Ints { int v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Uints { uint v[]; };
layout(buffer_reference, std430, buffer_reference_align = 1) buffer Codes { int8_t v[]; };

float silu(float v) { return v / (1.0 + exp(-v)); }

// Loads through optional addresses (zero when absent) and other guarded
// loads whose address is the same across the workgroup. Some drivers make
// such a load even behind a branch that no invocation takes, from the
// address the shader computed there, so it must never be written as
// `if (given) v = load(a)`: these read unconditionally, from `at` where
// `take`, else from `fallback` (an address the shader reads anyway, read at
// its first element only), and return the value read where `take`, else
// `absent`. Call them outside any branch on `take` itself: inside one, the
// compiler may fold `take` to true and the read is unguarded again.
float load_f(bool take, uint64_t at, uint64_t fallback, float absent) {
  const float v = Floats(take ? at : fallback).v[0];
  return take ? v : absent;
}
int load_i(bool take, uint64_t at, uint64_t fallback, int absent) {
  const int v = Ints(take ? at : fallback).v[0];
  return take ? v : absent;
}
uint load_u(bool take, uint64_t at, uint64_t fallback, uint absent) {
  const uint v = Uints(take ? at : fallback).v[0];
  return take ? v : absent;
}
// A 64-bit address stored as two words at `at` (4-byte aligned), read the
// same way; `fallback` must have two readable words.
uint64_t load_addr(bool take, uint64_t at, uint64_t fallback, uint64_t absent) {
  Uints b = Uints(take ? at : fallback);
  const uint64_t v = packUint2x32(uvec2(b.v[0], b.v[1]));
  return take ? v : absent;
}
