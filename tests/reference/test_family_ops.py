#!/usr/bin/python3
"""Checks of the family oracle helpers against their defining properties and
the worked cases of their definitions. Exits 77 (skipped) without NumPy."""

import math
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import np  # noqa: E402  (exits 77, skipped, without NumPy)

import family_ops as fo  # noqa: E402


class FamilyOps(unittest.TestCase):
    def test_rms_norm(self):
        x = np.array([3.0, -4.0], dtype=np.float32)
        y = fo.rms_norm(x, eps=0.0)
        np.testing.assert_allclose(y, x / math.sqrt(12.5), rtol=1e-6)
        np.testing.assert_allclose(fo.rms_norm(x, [2.0, 0.5], eps=0.0), y * [2.0, 0.5], rtol=1e-6)
        np.testing.assert_allclose(fo.rms_norm(x, [0.0, 1.0], eps=0.0, plus_one=True), y * [1.0, 2.0], rtol=1e-6)

    def test_softmax_skips_nan_in_the_maximum(self):
        p = fo.softmax_skip_nan([1.0, float("nan"), 1.0])
        self.assertTrue(math.isnan(p[1]))
        big = fo.softmax_skip_nan([1000.0, 0.0])
        self.assertEqual(float(big[0]), 1.0)
        np.testing.assert_allclose(fo.softmax_skip_nan([0.0, math.log(3.0)]), [0.25, 0.75], rtol=1e-6)
        self.assertEqual(float(fo.nan_max([float("nan")])), -math.inf)

    def test_activations(self):
        self.assertAlmostEqual(float(fo.silu(1.0)), 1.0 / (1.0 + math.exp(-1.0)), places=6)
        self.assertAlmostEqual(float(fo.gelu_erf(1.0)), 0.8413447, places=6)
        self.assertAlmostEqual(float(fo.gelu_tanh(1.0)), 0.8411920, places=6)
        self.assertEqual(float(fo.silu(0.0)), 0.0)

    def test_rope_styles(self):
        x = np.arange(1, 9, dtype=np.float32)
        for rope in (fo.rope_pairs, fo.rope_halves):
            np.testing.assert_allclose(rope(x, 0), x)  # position 0 turns nothing
            self.assertAlmostEqual(float(np.linalg.norm(rope(x, 7))), float(np.linalg.norm(x)), places=4)
            # Relative positions: <R(p)q, R(p+d)k> depends only on d.
            q, k = x, x[::-1].copy()
            a = float(np.dot(rope(q, 3), rope(k, 5)))
            b = float(np.dot(rope(q, 10), rope(k, 12)))
            self.assertAlmostEqual(a, b, places=3)
        # The first pair turns by the position (theta_0 = position).
        p = fo.rope_pairs([1.0, 0.0, 0.0, 0.0], 1)
        np.testing.assert_allclose(p[:2], [math.cos(1), math.sin(1)], rtol=1e-6)
        h = fo.rope_halves([1.0, 0.0, 0.0, 0.0], 1)
        np.testing.assert_allclose([h[0], h[2]], [math.cos(1), math.sin(1)], rtol=1e-6)
        # Values past the rotated dimensions stay.
        self.assertEqual(float(fo.rope_pairs(x, 9, dims=4)[6]), 7.0)

    def test_routers(self):
        r = fo.route_softmax([0.0, math.log(3.0), math.log(3.0), -5.0], 2)
        self.assertEqual([e for e, _ in r], [1, 2])  # ties to the lower index
        np.testing.assert_allclose([w for _, w in r], [0.5, 0.5], rtol=1e-6)
        s = fo.route_sigmoid([0.0, 0.0, 2.0], 2, bias=[0.0, 1.0, 0.0], normalise=False, scale=2.0)
        self.assertEqual([e for e, _ in s], [1, 2])  # the bias chooses
        np.testing.assert_allclose([w for _, w in s], [1.0, 2.0 / (1.0 + math.exp(-2.0))], rtol=1e-6)

    def test_router_with_a_floored_sum(self):
        sig = lambda v: 1 / (1 + math.exp(-v))  # noqa: E731
        # equal keys rank the lower index first; the bias chooses but never weighs
        r = fo.route_sigmoid_floor([0.0, 1.0, 0.0, 2.0], 2, [0.0, -5.0, 0.0, 0.0], True, 1.5)
        self.assertEqual([e for e, _ in r], [3, 0])
        s = sig(2.0) + 0.5
        np.testing.assert_allclose([w for _, w in r], [1.5 * sig(2.0) / s, 1.5 * 0.5 / s], rtol=1e-6)
        r = fo.route_sigmoid_floor([0.0, 1.0], 5, [0.0, 0.0], False, 2.0)  # k above the expert count
        self.assertEqual([e for e, _ in r], [1, 0])
        np.testing.assert_allclose([w for _, w in r], [2 * sig(1.0), 1.0], rtol=1e-6)
        r = fo.route_sigmoid_floor([-20.0, -30.0], 1, [0.0, 0.0], True, 1.0)  # the sum floored at 2^-14
        np.testing.assert_allclose(r[0][1], sig(-20.0) / 2 ** -14, rtol=1e-5)

    def test_sinkhorn(self):
        res, pre, post = fo.sinkhorn_mix([0.0] * 24, [1.0, 1.0, 1.0], [0.0] * 24, 0.0, 1)
        np.testing.assert_allclose(res, [0.25] * 16)
        np.testing.assert_allclose(pre, [0.5] * 4)
        np.testing.assert_allclose(post, [1.0] * 4)
        rng = np.random.default_rng(3)
        logits = rng.normal(size=24).astype(np.float32)
        base = rng.normal(size=24).astype(np.float32)
        a = fo.sinkhorn_mix(logits, [0.5, 1.5, 2.0], base, 1e-6, 0)
        b = fo.sinkhorn_mix(logits, [0.5, 1.5, 2.0], base, 1e-6, 1)
        for x, y in zip(a, b):
            np.testing.assert_array_equal(x, y)  # 0 rounds are 1 round
        many, _, _ = fo.sinkhorn_mix(logits, [0.5, 1.5, 2.0], base, 0.0, 50)
        m = many.reshape(4, 4)
        np.testing.assert_allclose(m.sum(axis=0), [1.0] * 4, rtol=1e-5)
        np.testing.assert_allclose(m.sum(axis=1), [1.0] * 4, rtol=1e-4)
        # One very large entry makes its row one-hot before the columns.
        big = [0.0] * 24
        big[8] = 1000.0
        res, _, _ = fo.sinkhorn_mix(big, [1.0, 1.0, 1.0], [0.0] * 24, 0.0, 1)
        self.assertEqual(float(res[1]), 0.0)

    def test_stream_mixes(self):
        streams = np.arange(12, dtype=np.float32)
        np.testing.assert_array_equal(fo.hc_pre_mix(streams, [1, 0, 0, 0]), streams[:3])
        identity = [1.0 if i in (0, 5, 10, 15) else 0.0 for i in range(16)]
        np.testing.assert_array_equal(fo.hc_post_mix([9.0, 9.0, 9.0], streams, identity, [0.0] * 4), streams)

    def test_swiglu_clamp(self):
        # L = 7, g = 10, u = -9: the gate capped at 7, the up value at -7.
        want = 7.0 / (1.0 + math.exp(-7.0)) * -7.0
        np.testing.assert_allclose(fo.swiglu([10.0], [-9.0], 7.0), [want], rtol=1e-6)
        plain = fo.swiglu([10.0], [-9.0], 0.0)
        np.testing.assert_allclose(plain, [10.0 / (1.0 + math.exp(-10.0)) * -9.0], rtol=1e-6)
        # 1e-6 and NaN limits are no clamp; just above 1e-6 is one.
        for limit in (0.0, 1e-6, float("nan")):
            np.testing.assert_array_equal(fo.swiglu([10.0], [-9.0], limit), plain)
        self.assertLess(abs(float(fo.swiglu([10.0], [-9.0], 2e-6)[0])), 1e-10)
        # A NaN gate becomes the limit; a NaN up value stays NaN.
        np.testing.assert_allclose(fo.swiglu([float("nan")], [1.0], 3.0), [3.0 / (1.0 + math.exp(-3.0))], rtol=1e-6)
        self.assertTrue(np.isnan(fo.swiglu([1.0], [float("nan")], 3.0)[0]))

    def test_quantize_q8k(self):
        self.assertEqual(fo.quantize_q8k([]), [])
        (qs, d), = fo.quantize_q8k([-3.0, 3.0])
        self.assertEqual((int(qs[0]), int(qs[1])), (-127, 127))
        self.assertGreater(d, 0.0)
        (qs, d), = fo.quantize_q8k([3.0, -3.0])
        self.assertEqual((int(qs[0]), int(qs[1])), (-127, 127))
        self.assertLess(d, 0.0)
        self.assertEqual(len(fo.quantize_q8k(np.ones(257))), 2)
        (qs, d), = fo.quantize_q8k([0.0, float("nan")])
        self.assertEqual(d, 0.0)
        # Ties to even: with m = -127 the scale is 1, so 2.5 -> 2 and -3.5 -> -4.
        (qs, d), = fo.quantize_q8k([-127.0, 2.5, -3.5])
        self.assertEqual((int(qs[1]), int(qs[2])), (2, -4))
        x = np.linspace(-1.0, 2.0, 300, dtype=np.float32)
        np.testing.assert_allclose(fo.q8k_values(x), x, atol=2.0 / 127)

    def test_experts_ffn(self):
        rng = np.random.default_rng(3)
        x = rng.standard_normal(8).astype(np.float32)
        routes = [(rng.standard_normal((5, 8)), rng.standard_normal((5, 8)), rng.standard_normal((3, 5)), w)
                  for w in (0.75, 0.0, -0.5)]
        np.testing.assert_array_equal(fo.experts_ffn([], x, 0.0, 3), np.zeros(3, dtype=np.float32))
        out = fo.experts_ffn(routes, x, 1.5, 3)
        want = np.zeros(3)
        for g, u, dn, w in routes:
            gx, ux = np.minimum(g @ x, 1.5), np.clip(u @ x, -1.5, 1.5)
            want += w * (dn @ (gx / (1.0 + np.exp(-gx)) * ux))
        np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-5)
        # The weight-0 expert adds nothing; the quantised form stays close.
        np.testing.assert_array_equal(out, fo.experts_ffn([routes[0], routes[2]], x, 1.5, 3))
        np.testing.assert_allclose(fo.experts_ffn(routes, x, 1.5, 3, quantised=True), out, atol=0.15)

    def test_select_top_k(self):
        pairs = [(0.5, 3), (0.9, 1), (0.5, 2)]
        self.assertEqual(fo.select_top_k(pairs, 2), [1, 2])
        self.assertEqual(fo.select_top_k(pairs, 3), [3, 1, 2])
        self.assertEqual(fo.select_top_k(pairs, 9), [3, 1, 2])
        self.assertEqual(fo.select_top_k([], 4), [])
        self.assertEqual(fo.select_top_k([(1.0, 7), (1.0, 4), (1.0, 9)], 2), [4, 7])
        nan, inf = float("nan"), float("inf")
        self.assertEqual(fo.select_top_k([(inf, 1), (nan, 5), (2.0, 0)], 1), [5])
        self.assertEqual(fo.select_top_k([(-0.0, 2), (0.0, 3)], 1), [3])
        neg_nan = float(np.array([0xFFC00000], dtype=np.uint32).view(np.float32)[0])
        self.assertEqual(fo.select_top_k([(neg_nan, 0), (-inf, 1)], 1), [1])

    def test_argmax_total(self):
        nan, inf = float("nan"), float("inf")
        neg_nan = float(np.array([0xFFF8000000000000], dtype=np.uint64).view(np.float64)[0])
        for row, want in (([1.0, 3.0, 3.0], 1), ([inf, nan, 2.0], 1), ([-0.0, 0.0], 1), ([0.0, -0.0], 0),
                          ([neg_nan, -inf], 1), ([neg_nan, neg_nan], 0), ([], -1)):
            self.assertEqual(fo.argmax_total(row), want, row)
            if row:
                self.assertEqual(fo.argmax_total(np.array(row, dtype=np.float32)), want, row)


if __name__ == "__main__":
    unittest.main()
