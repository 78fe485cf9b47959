// One output of the short convolution over nc inputs xs_at(0 .. nc - 1)
// (oldest first) of channel c: (x_last + sum_k xs[k] * w[c, k] + sum_lag
// xs[nc - 1 - lag] * taps[lag]) / sqrt(d + 1), d = 2nc with taps, else nc.
// The including shader defines xs_at(k).
float ink_conv_value(Floats w, uint c, uint nc, uint64_t taps) {
  float o = 0.0;
  for (uint k = 0u; k < nc; ++k) o += xs_at(k) * w.v[c * nc + k];
  if (taps != 0ul)
    for (uint lag = 0u; lag < nc; ++lag) o += xs_at(nc - 1u - lag) * Floats(taps).v[lag];
  const float d = taps != 0ul ? 2.0 * float(nc) : float(nc);
  return (xs_at(nc - 1u) + o) / sqrt(d + 1.0);
}
