// NeoX rotation angles: position * theta^i, formed in double and reduced
// modulo 2 pi before the float sine and cosine (no double sine on many
// drivers).
#extension GL_ARB_gpu_shader_fp64 : enable

vec2 rope_cos_sin(double pos, double theta, uint i) {
  double f = 1.0lf;
  for (uint k = 0u; k < i; ++k) f *= theta;
  const double two_pi = 6.283185307179586lf;
  double a = pos * f;
  a -= two_pi * floor(a / two_pi);
  const float af = float(a);
  return vec2(cos(af), sin(af));
}
