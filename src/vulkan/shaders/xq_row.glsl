// Quantises one row chunk into the int8 input layout: the codes of all
// rows first (row t at byte t * cols), then one f32 scale per 32 values
// (row t at float t * cols / 32 after the codes). Workgroup (c, t) of 32
// invocations covers values 256c .. 256c + 255 of row t; invocation i < 8
// one group of 32. Under reference numerics a 256-value chunk shares one
// scale from its value of largest magnitude, negated. The including shader
// defines LLAMA and xq_input(t, i), value i of row t.
#extension GL_ARB_gpu_shader_fp64 : enable

// a / b rounded once, as the host divides: drivers may turn a float
// division into a multiplication by the reciprocal.
float quotient(float a, float b) { return float(double(a) / double(b)); }

void xq_row(uint64_t out_, uint cols) {
  const uint t = gl_WorkGroupID.y, rows = gl_NumWorkGroups.y;
  Codes codes = Codes(out_ + uint64_t(t) * cols);
  Floats scales = Floats(out_ + uint64_t(rows) * cols + uint64_t(t) * (cols / 32u) * 4ul);
  const uint lane = gl_LocalInvocationID.x;
  if (LLAMA == 0u) {
    const uint g = gl_WorkGroupID.x * 8u + lane;
    if (lane >= 8u || 32u * g >= cols) return;
    float mx = 0.0;
    for (uint i = 0u; i < 32u; ++i) mx = max(mx, abs(xq_input(t, 32u * g + i)));
    const float inv = mx == 0.0 ? 0.0 : quotient(127.0, mx);
    for (uint i = 0u; i < 32u; ++i) codes.v[32u * g + i] = int8_t(int(roundEven(xq_input(t, 32u * g + i) * inv)));
    scales.v[g] = quotient(mx, 127.0);
    return;
  }
  if (lane != 0u) return;
  const uint r0 = gl_WorkGroupID.x * 256u;
  const uint len = min(256u, cols - r0);
  float ext = 0.0;
  for (uint i = 0u; i < len; ++i) {
    const float v = xq_input(t, r0 + i);
    if (abs(v) > abs(ext)) ext = v;
  }
  const float inv = ext == 0.0 ? 0.0 : quotient(-127.0, ext);
  const float scale = inv == 0.0 ? 0.0 : quotient(1.0, inv);
  for (uint i = 0u; i < len; ++i) codes.v[r0 + i] = int8_t(int(roundEven(xq_input(t, r0 + i) * inv)));
  for (uint g = r0 / 32u; g < (r0 + len) / 32u; ++g) scales.v[g] = scale;
}
