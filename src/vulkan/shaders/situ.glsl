// One SiTU value: the gate g and up value u scaled by s; the gate half
// becomes beta * tanh(g / beta) * sigmoid(g) * u', u' = lb * tanh(u / lb)
// when lb > 0, else u.
float situ_value(float g, float u, float s, float beta, float lb) {
  g *= s;
  u *= s;
  if (lb > 0.0) u = lb * tanh(u / lb);
  return beta * tanh(g / beta) * (1.0 / (1.0 + exp(-g))) * u;
}
