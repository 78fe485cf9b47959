#!/usr/bin/python3
"""Checks of the hy_v4_flash oracle: its pieces against hand-worked values or
a plainer formulation, its reader's refusals, and whole tiny models written
here. Exits 77 (skipped) without NumPy."""

import math
import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import Files, HERE, gguf_bytes, np  # noqa: E402  (exits 77, skipped, without NumPy)

import ggufread  # noqa: E402
import hy4  # noqa: E402

U32, I32, F32T, BOOL, STR, ARR, U64 = 4, 5, 6, 7, 8, 9, 10
A = "hy_v4_flash."


# ------------------------------------------------------------ tiny models

def tiny_model(seed=0, engram=True, indexer=True, drop=(), meta=None, ngram_map=None, f16=False):
    """A three-block model (one more block left to multi-token prediction):
    block 0 dense and sliding (window 3), blocks 1 and 2 mixtures of experts;
    block 1 owns an indexer (pools of 2, 2 pools by score) and both expert
    blocks an engram of trigrams with 2 heads per order."""
    rng = np.random.default_rng(seed)
    E, D, R, L, Q, Dv, d, Hi, M = 16, 8, 4, 6, 10, 5, 6, 2, 2
    X, k, r, F, Fs, Fd = 4, 2, 6, 5, 7, 9
    heads = [2, 3, 2, 2]
    vocab, c, N, Hh, hv = 32, 4, 3, 2, 5
    md = {"general.architecture": (STR, "hy_v4_flash"),
          A + "block_count": (U32, 4), A + "nextn_predict_layers": (U32, 1),
          A + "attention.head_count": (ARR, (U32, heads)),
          A + "attention.sliding_window_pattern": (ARR, (U32, [1, 0, 0, 0])),
          A + "swiglu_clamp_exp": (ARR, (F32T, [0.0, 0.6, 0.0, 0.0])),
          A + "hyper_connection.count": (U32, 4), A + "expert_gating_func": (U32, 2),
          A + "expert_shared_count": (U32, 1), A + "attention.head_count_kv": (U32, 1),
          A + "context_length": (U32, 64), A + "embedding_length": (U32, E),
          A + "attention.sliding_window": (U32, 3), A + "attention.key_length_mla": (U32, D),
          A + "attention.value_length_mla": (U32, Dv), A + "attention.kv_lora_rank": (U32, L),
          A + "rope.dimension_count": (U32, R), A + "rope.freq_base": (F32T, 10000.0),
          A + "rope.freq_base_swa": (F32T, 500.0), A + "attention.layer_norm_rms_epsilon": (F32T, 1e-6),
          A + "hyper_connection.epsilon": (F32T, 1e-2), A + "hyper_connection.magnitude": (F32T, 2.0),
          A + "expert_count": (U32, X), A + "expert_used_count": (U32, k),
          A + "expert_weights_scale": (F32T, 1.5), A + "expert_weights_norm": (U32, 1),
          A + "leading_dense_block_count": (U32, 1)}
    if indexer:
        md.update({A + "attention.indexer.top_k": (U32, 6), A + "attention.indexer.kpool": (U32, M),
                   A + "attention.indexer.kpool_select_tail": (BOOL, True)})
    tmap = ngram_map if ngram_map is not None else [(t * 7) % 23 if t % 5 != 3 else -1 for t in range(vocab)]
    n_heads = (N - 1) * 2 * Hh
    if engram:
        md.update({A + "ple.layers": (ARR, (U32, [1, 2])), A + "ple.ngram_size": (U32, N),
                   A + "ple.heads_per_ngram": (U32, Hh),
                   A + "ple.layer_multipliers": (ARR, (U64, [3, 0x9E3779B97F4A7C15, 0xC2B2AE3D27D4EB4F,
                                                             5, 0xFFFFFFFFFFFFFFFF, 0x100000001])),
                   A + "ple.head_offsets": (ARR, (U32, [hv * i for i in range(n_heads)])),
                   A + "ple.head_vocab_sizes": (ARR, (U32, [hv] * n_heads)),
                   A + "engram.token_map": (ARR, (I32, tmap)), A + "engram.pad_token_id": (U32, 0),
                   A + "embedding_length_per_layer_input": (U32, c)})
    for key, v in (meta or {}).items():
        if v is None:
            md.pop(key, None)
        else:
            md[key] = v
    tensors = []

    def add(name, *shape, scale=0.3, offset=0.0, keep=True):
        rows = 1
        for s in shape[:-1]:
            rows *= s
        v = (rng.standard_normal((rows, shape[-1])) * scale + offset).astype(np.float32)
        if name in drop or not keep:
            return  # drawn all the same, so the other tensors keep their values
        if f16 and len(shape) == 2 and shape[-1] % 2 == 0:
            tensors.append((name, list(reversed(shape)), 1, v.astype("<f2").tobytes()))
        else:
            tensors.append((name, list(reversed(shape)), 0, v.astype("<f4").tobytes()))

    def hc(prefix, n):
        add(prefix + "_fn.weight", n, 4 * E)
        add(prefix + "_base.weight", n)
        add(prefix + "_scale.weight", 2 if n == 8 else 1, offset=0.5)

    add("token_embd.weight", vocab, E, scale=1.0)
    for i in range(3):
        b, H = f"blk.{i}.", heads[i]
        if i == 0:
            add(b + "ffn_gate.weight", Fd, E)
            add(b + "ffn_up.weight", Fd, E)
            add(b + "ffn_down.weight", E, Fd)
        else:
            add(b + "ffn_gate_inp.weight", X, E, scale=1.0)
            add(b + "exp_probs_b.bias", X, scale=0.2)
            add(b + "ffn_gate_exps.weight", X, F, r)
            add(b + "ffn_up_exps.weight", X, F, r)
            add(b + "ffn_down_exps.weight", X, r, F)
            add(b + "ffn_routed_down.weight", r, E)
            add(b + "ffn_routed_up.weight", E, r)
            add(b + "ffn_gate_shexp.weight", Fs, E)
            add(b + "ffn_up_shexp.weight", Fs, E)
            add(b + "ffn_down_shexp.weight", E, Fs)
            add(b + "engram_gate.weight", 4 * E, scale=2.0, keep=engram)
            add(b + "engram_hc_scale.weight", 4 * E, scale=0.2, keep=engram)
            add(b + "engram_kv.weight", 5 * E, n_heads // 2 * c, keep=engram)
            add(b + "engram_kv_b.weight", 5 * E, scale=0.1, keep=engram)
            add(b + "engram_lookup_norm.weight", n_heads // 2 * c, offset=1.0, scale=0.1, keep=engram)
            add(b + "engram_pre_gamma.weight", E, offset=1.0, scale=0.1, keep=engram)
        if i == 1:
            add(b + "indexer.attn_k.weight", d, E)
            add(b + "indexer.k_norm.weight", d, offset=1.0, scale=0.1)
            add(b + "indexer_compressor_value.weight", d, d)
            add(b + "indexer_compressor_gate.weight", d, d)
            add(b + "indexer_compressor_ape.weight", M * d)
            add(b + "indexer_compressor_norm.weight", d, offset=1.0, scale=0.1)
            add(b + "indexer.attn_q_b.weight", Hi * d, Q, scale=1.0)
            add(b + "indexer.proj.weight", Hi, E, scale=1.0)
        hc(b + "hc_attn", 8)
        hc(b + "hc_ffn", 8)
        add(b + "attn_norm.weight", E, offset=1.0, scale=0.1)
        add(b + "attn_q_a.weight", Q, E)
        add(b + "attn_q_a_norm.weight", Q, offset=1.0, scale=0.1)
        add(b + "attn_q_b.weight", H * D, Q)
        add(b + "attn_kv_a_mqa.weight", L + R, E)
        add(b + "attn_kv_a_norm.weight", L, offset=1.0, scale=0.1)
        add(b + "attn_k_b.weight", H * L, D - R)
        add(b + "attn_v_b.weight", H * Dv, L)
        add(b + "attn_sinks.weight", H)
        add(b + "attn_gate.weight", H * Dv, E)
        add(b + "attn_output.weight", E, H * Dv)
        add(b + "post_attention_norm.weight", E, offset=1.0, scale=0.1)
        add(b + "ffn_norm.weight", E, offset=1.0, scale=0.1)
        add(b + "post_ffw_norm.weight", E, offset=1.0, scale=0.1)
    hc("output_hc", 4)
    add("output_norm.weight", E, offset=1.0, scale=0.1)
    add("output.weight", vocab, E)
    add("per_layer_token_embd.weight", n_heads * hv, c, scale=1.0, keep=engram)
    return gguf_bytes(md, tensors)


def run_tokens(path, tokens):
    m = hy4.Hy4(path)
    return np.array([m.step(t) for t in tokens]), m


TOKENS = [1, 5, 2, 9, 4, 13, 7, 1, 5, 2, 11, 6]


# ------------------------------------------------------------------ pieces

class RouterTest(unittest.TestCase):
    def test_ranks_by_biased_score_and_weights_by_probability(self):
        self.assertEqual(hy4.route_experts([0, 0, 0], [0, 0.1, 0], 2, 2.0, True), [(1, 1.0), (0, 1.0)])

    def test_edges(self):
        cases = [
            # logits, bias, k, norm, expected experts
            ([1.0, 1.0, 1.0], [0, 0, 0], 2, False, [0, 1]),        # equal scores: the lower index first
            ([0.5, -1.0], [0, 0], 5, False, [0, 1]),                # k above the expert count: all of them
            ([float("nan"), 0.0, 1.0], [0, 0, 0], 2, False, None),  # NaN ranks in a total order, no error
        ]
        for logits, bias, k, norm, want in cases:
            got = hy4.route_experts(logits, bias, k, 1.0, norm)
            if want is not None:
                self.assertEqual([e for e, _ in got], want)
            else:
                self.assertEqual(len(got), 2)
        # All probabilities tiny: the divisor is 2^-14, not their sum.
        got = hy4.route_experts([-40.0, -41.0], [0, 0], 2, 1.0, True)
        p = 1.0 / (1.0 + math.exp(40.0))
        self.assertAlmostEqual(got[0][1], p / 2.0 ** -14, delta=1e-20)


class RowsAndHeadTest(unittest.TestCase):
    def test_key_rows(self):
        cases = [
            (20, None, 5, 0, 4, [0, 1, 2, 3, 4, 5]),
            (20, [1], 9, 0, 4, [4, 5, 6, 7, 8, 9]),
            (20, [2], 13, 0, 4, [8, 9, 10, 11, 12, 13]),     # g = 4, K = 1, pos 13
            (20, None, 10, 7, 4, [7, 8, 9, 10]),             # window 4 at pos 10
            (20, None, 2, 0, 4, [0, 1, 2]),                  # window 4 at pos 2 (start clipped to 0)
            (20, [0, 2], 13, 9, 4, [0, 1, 2, 3, 8, 9, 10, 11, 12, 13]),  # a selection ignores the window
        ]
        for n_rows, sel, pos, start, g, want in cases:
            self.assertEqual(hy4.key_rows(n_rows, sel, pos, start, g), want)

    def test_attend_head_against_a_softmax_with_a_sink_column(self):
        rng = np.random.default_rng(3)
        L, R = 5, 4
        rows = rng.standard_normal((7, L + R))
        ql, qr = rng.standard_normal(L), rng.standard_normal(R)
        sink, scale = 0.7, 0.4
        logits = np.concatenate([[sink], scale * (rows @ np.concatenate([ql, qr]))])
        p = np.exp(logits - logits.max())
        p /= p.sum()
        want = p[1:] @ rows[:, :L]  # the sink's value row is zero
        np.testing.assert_allclose(hy4.attend_head(list(rows), ql, qr, sink, scale), want, rtol=1e-12)

    def test_attend_head_edges(self):
        row = np.array([1.0, -2.0, 3.0, 0.5, 0.5])
        q = np.array([0.3, 0.1, 0.2])
        self.assertEqual(list(hy4.attend_head([], q, q[:2], 0.0, 1.0)), [0.0, 0.0, 0.0])
        np.testing.assert_array_equal(hy4.attend_head([row], q, q[:2], -math.inf, 1.0), row[:3])
        self.assertLess(np.abs(hy4.attend_head([row], q, q[:2], 80.0, 1.0)).max(), 1e-30)

    def test_rope_tail_against_complex_rotation(self):
        x = np.arange(1.0, 11.0)
        pos, base, n_rot = 7, 500.0, 6
        y = hy4.rope_tail(x, n_rot, pos, base)
        np.testing.assert_array_equal(y[:4], x[:4])
        for i in range(3):
            z = complex(x[4 + 2 * i], x[5 + 2 * i]) * complex(math.cos(pos * base ** (-2 * i / n_rot)),
                                                               math.sin(pos * base ** (-2 * i / n_rot)))
            self.assertAlmostEqual(y[4 + 2 * i], z.real, places=12)
            self.assertAlmostEqual(y[5 + 2 * i], z.imag, places=12)


class StreamPiecesTest(unittest.TestCase):
    def stub(self, he, hm, E):
        m = hy4.Hy4.__new__(hy4.Hy4)
        m.hp = {"hyper_connection.epsilon": he, "hyper_connection.magnitude": hm}
        m.E, m.eps = E, 1e-6
        return m

    def test_pre_weights_and_post_gates(self):
        # Zero logits, zero base, no epsilon: every pre weight 0.5, every gate 0.5 * magnitude,
        # and right after the embedding the input is (sum of the pre weights) * e.
        m = self.stub(0.0, 3.0, 3)
        e = np.array([1.0, -2.0, 0.5])
        site = {"fn": np.zeros((8, 12)), "base": np.zeros(8), "scale": np.ones(2)}
        x, post = m.hc_pre(np.tile(e, 4), site)
        np.testing.assert_allclose(x, 2.0 * e, rtol=1e-15)
        self.assertEqual(post, [1.5] * 4)
        # Each stream takes its own weight: sigmoid(0, ln 3, -ln 3, 0) = 0.5, 0.75, 0.25, 0.5, plus 0.01.
        m = self.stub(0.01, 1.0, 1)
        site = {"fn": np.zeros((8, 4)), "base": np.array([0.0, math.log(3), -math.log(3), 0, 0, 0, 0, 9.0]),
                "scale": np.ones(2)}
        x, post = m.hc_pre(np.array([1.0, 2.0, 3.0, 4.0]), site)
        self.assertAlmostEqual(float(x[0]), 0.51 * 1 + 0.76 * 2 + 0.26 * 3 + 0.51 * 4, places=12)
        self.assertAlmostEqual(post[3], 0.01 + 1.0 / (1.0 + math.exp(-9.0)), places=12)
        # The scales multiply the logits: scale[0] for the pre weights, scale[1] for the gates.
        fn = np.zeros((8, 4))
        fn[1, :] = 1.0  # logit 1 = sum of the normalised streams = 4 for equal streams
        fn[5, :] = 1.0
        site = {"fn": fn, "base": np.zeros(8), "scale": np.array([0.5, -0.25])}
        m = self.stub(0.0, 1.0, 1)
        x, post = m.hc_pre(np.array([2.0, 2.0, 2.0, 2.0]), site)
        s1 = 1.0 / (1.0 + math.exp(-0.5 * 4.0 / math.sqrt(1.0 + 1e-6 / 4.0)))
        self.assertAlmostEqual(float(x[0]), 2.0 * (0.5 + s1 + 0.5 + 0.5), places=6)
        self.assertAlmostEqual(post[1], 1.0 / (1.0 + math.exp(0.25 * 4.0)), places=6)

    def test_rms_norm_with_a_short_weight(self):
        x = np.array([3.0, -4.0, 0.0, 0.0])
        y = hy4.rms_norm(x, [2.0], 0.0)
        np.testing.assert_allclose(y, [2.0 * 3.0 / 2.5, -4.0 / 2.5, 0.0, 0.0], rtol=1e-15)
        np.testing.assert_allclose(hy4.rms_norm(x, [], 0.0), x / 2.5, rtol=1e-15)


class IndexerPiecesTest(unittest.TestCase):
    def test_pool_scores_and_selection(self):
        keys = [np.array([1.0, 0.0]), np.array([0.0, 1.0]), np.array([-1.0, -1.0]), np.array([2.0, 0.0])]
        q = np.array([1.0, 0.0, 0.0, 1.0])  # head 0 looks at feature 0, head 1 at feature 1
        s = hy4.pool_scores(keys, q, [1.0, 0.5], 2)
        self.assertEqual(s, [1.0, 0.5, 0.0, 2.0])  # a negative dot product adds nothing
        self.assertEqual(hy4.best_first(s)[:2], [3, 0])
        # All weights negative: the keys rank in reverse of their dot products.
        s = hy4.pool_scores(keys, q, [-1.0, -1.0], 2)
        self.assertEqual(hy4.best_first(s)[:2], [2, 0])
        # Equal (zero) scores keep the lower block index.
        self.assertEqual(hy4.best_first([0.0, 0.0, 0.0, -1.0])[:2], [0, 1])

    def test_pool_block_skips_nan_in_the_maximum(self):
        d, g = 2, 3
        pending = [np.array([1.0, 10.0, 0.0, math.nan]), np.array([2.0, 20.0, 1.0, 0.0]),
                   np.array([3.0, 30.0, 2.0, 1.0])]
        ape = np.array([0.5, 0.0, 0.0, 0.0, -0.5, 0.0])
        out = hy4.pool_block(pending, ape, d, g)
        z0 = np.array([0.5, 1.0, 1.5])
        w0 = np.exp(z0) / np.exp(z0).sum()
        self.assertAlmostEqual(out[0], float(w0 @ [1.0, 2.0, 3.0]), places=12)
        self.assertTrue(math.isnan(out[1]))  # the NaN logit's own weight stays NaN


class EngramPiecesTest(unittest.TestCase):
    def test_id_window(self):
        tm = [9, 4, -1, 6]
        self.assertEqual(hy4.engram_ids([1], 0, tm, 0, 3), [4, 9, 9])
        self.assertEqual(hy4.engram_ids([3, 1], 1, tm, 0, 3), [4, 6, 9])
        # An unmapped earlier token is replaced by the pad's id and does not end the n-gram.
        self.assertEqual(hy4.engram_ids([3, 2, 1], 2, tm, 0, 3), [4, 9, 6])
        self.assertEqual(hy4.engram_ids([3, 7, 1], 2, tm, 0, 3), [4, 9, 6])  # id past the map

    def test_hash_rows_wrap_and_xor(self):
        mult = [0xFFFFFFFFFFFFFFFF, 0x9E3779B97F4A7C15, 3]
        ids = [123456789, 987654321, 42]
        offsets, vocab = [0, 100, 200, 300], [97, 89, 83, 79]
        rows = hy4.engram_rows(ids, mult, offsets, vocab, 0, 2)
        mod = 2 ** 64
        h2 = ((mult[0] * ids[0]) % mod) ^ ((mult[1] * ids[1]) % mod)
        h3 = h2 ^ ((mult[2] * ids[2]) % mod)
        self.assertEqual(rows, [h2 % 97, 100 + h2 % 89, 200 + h3 % 83, 300 + h3 % 79])
        # Engram index 1 uses the heads after those of index 0.
        rows1 = hy4.engram_rows(ids[:2], mult[:2], list(range(0, 40, 10)), [7] * 4, 1, 2)
        self.assertEqual(rows1, [20 + h2 % 7, 30 + h2 % 7])

    def test_gate_of_signed_zero(self):
        self.assertAlmostEqual(hy4.engram_gate(0.0), 1.0 / (1.0 + math.exp(-0.001)), places=15)
        self.assertAlmostEqual(hy4.engram_gate(-0.0), 1.0 / (1.0 + math.exp(0.001)), places=15)
        self.assertAlmostEqual(hy4.engram_gate(4.0), 1.0 / (1.0 + math.exp(-2.0)), places=15)
        self.assertTrue(math.isnan(hy4.engram_gate(math.nan)))

    def test_one_update_worked_by_hand(self):
        """Bigrams, one head, width 2: the hashed row is normalised, passed
        through kv (identity on the value part, zero keys), normalised again,
        weighted by pre_gamma and added to each stream with the gate of a zero
        score plus that stream's hc_scale."""
        b, c, hv, off = 2, 2, 7, 3
        table = np.array([[float(i + 1), 1.0] for i in range(off + hv)], dtype="<f4")
        m = hy4.Hy4.__new__(hy4.Hy4)
        m.E = b
        m.hp = {"engram": {"layer_multipliers": [0, 0, 5, 11], "head_offsets": [0, off],
                           "head_vocab_sizes": [1, hv], "token_map": [2, 4, -1], "ngram_size": 2,
                           "heads_per_ngram": 1, "width": c, "pad_token_id": 0}}
        m.ple = ggufread.Tensor("per_layer_token_embd.weight", [c, len(table)], 0, memoryview(table.tobytes()))
        kv = np.zeros((5 * b, c))
        kv[4 * b:] = np.eye(c)
        Ly = {"engram_slot": 1, "engram": {"kv": kv, "kv_b": np.zeros(1), "gate": np.zeros(4 * b),
                                           "hc_scale": np.array([0, 0, 1, 1, 2, 2, -1, -1.0]),
                                           "lookup_norm": np.ones(c), "pre_gamma": np.array([2.0])}}
        m.tokens = [0, 1]
        streams = np.arange(8.0)
        m.engram(Ly, 1, streams)
        row = (5 * 4 ^ 11 * 2) % hv + off  # ids: token 1 -> 4, the token before it (0) -> 2
        v = table[row].astype(float)
        v = v / math.sqrt(float(v @ v) / 2 + 2.0 ** -23)
        v = v / math.sqrt(float(v @ v) / 2 + 2.0 ** -23)
        v[0] *= 2.0
        g = 1.0 / (1.0 + math.exp(-0.001))
        want = np.arange(8.0) + np.concatenate([(g + s) * v for s in (0.0, 1.0, 2.0, -1.0)])
        np.testing.assert_allclose(streams, want, rtol=1e-12)
        # A token without engram id leaves the streams as they are.
        m.tokens = [0, 2]
        streams = np.arange(8.0)
        m.engram(Ly, 1, streams)
        np.testing.assert_array_equal(streams, np.arange(8.0))

    def test_clamped_swiglu(self):
        self.assertAlmostEqual(float(hy4.swiglu_clamped([12.0], [-30.0], 10.0)[0]),
                               10.0 / (1.0 + math.exp(-10.0)) * -10.0, places=12)
        self.assertAlmostEqual(float(hy4.swiglu_clamped([12.0], [-30.0], 0.0)[0]),
                               12.0 / (1.0 + math.exp(-12.0)) * -30.0, places=10)
        self.assertAlmostEqual(float(hy4.swiglu_clamped([2.0], [3.0], 1e-7)[0]),
                               2.0 / (1.0 + math.exp(-2.0)) * 3.0, places=12)


# ---------------------------------------------------------------- reading

class ReaderTest(unittest.TestCase):
    def test_refusals(self):
        cases = [
            ({A + "nextn_predict_layers": (U32, 4)}, "nextn_predict_layers 4 is not below block_count 4"),
            ({A + "block_count": (F32T, 4.0)}, "hy_v4_flash.block_count"),
            ({A + "embedding_length": None}, "missing GGUF key hy_v4_flash.embedding_length"),
            ({A + "attention.sliding_window_pattern": (ARR, (U32, [1, 0, 0]))},
             "per-layer metadata does not cover 4 blocks"),
            ({A + "hyper_connection.count": (U32, 8)}, "only 4 hyper-connection streams are supported"),
            ({A + "expert_gating_func": (U32, 1)}, "unsupported Hy4 variant"),
            ({A + "attention.indexer.top_k": (U32, 3)}, "unsupported indexer pool size"),
            ({A + "attention.indexer.kpool_select_tail": (U32, 1)},
             "only the tail-selecting indexer is supported"),
            ({A + "ple.head_offsets": (ARR, (U32, [0] * 7))}, "engram metadata is inconsistent"),
            ({A + "engram.pad_token_id": (U32, 3)}, "engram pad token is not mapped"),
            ({A + "swiglu_clamp_exp": (ARR, (STR, ["a", "b", "c", "d"]))}, "swiglu_clamp_exp"),
        ]
        with Files() as w:
            for meta, message in cases:
                path = w.put("m.gguf", tiny_model(meta=meta))
                with self.assertRaises(hy4.Hy4Error, msg=message) as cm:
                    hy4.Hy4(path)
                self.assertEqual(str(cm.exception), message)

    def test_readings(self):
        with Files() as w:
            # nextn stored as F32 counts as 0: all four blocks would run, so block 3's tensors are missing.
            path = w.put("m.gguf", tiny_model(meta={A + "nextn_predict_layers": (F32T, 1.0)}))
            with self.assertRaises(hy4.Hy4Error) as cm:
                hy4.Hy4(path)
            self.assertEqual(str(cm.exception), "missing tensor blk.3.ffn_gate_inp.weight")
            m = hy4.Hy4(w.put("m.gguf", tiny_model()))
            self.assertEqual((m.hp["layer_count"], m.M, m.K, m.hp["context_length"]), (3, 2, 2, 64))
            self.assertEqual(len(m.hp["clamp"]), 3)
            self.assertEqual([Ly["base"] for Ly in m.layers], [500.0, 10000.0, 10000.0])
            self.assertEqual(hy4.Hy4(w.put("m.gguf", tiny_model()), ctx=16).hp["context_length"], 16)

    def test_loader_refusals(self):
        with Files() as w:
            cases = [
                (dict(drop=("per_layer_token_embd.weight",)), "missing tensor per_layer_token_embd.weight"),
                (dict(meta={A + "attention.sliding_window_pattern": (ARR, (U32, [1, 1, 0, 0]))}),
                 "layer 1: a sliding-window layer cannot own an indexer"),
                (dict(meta={A + "ple.head_vocab_sizes": (ARR, (U32, [5] * 7 + [0]))}),
                 "engram metadata is inconsistent"),
            ]
            for kw, message in cases:
                with self.assertRaises(hy4.Hy4Error) as cm:
                    hy4.Hy4(w.put("m.gguf", tiny_model(**kw)))
                self.assertEqual(str(cm.exception), message)

    def test_unreadable_file_and_token_past_the_table(self):
        with Files() as w:
            bad = w.put("bad.gguf", b"GGML not a model")
            out = os.path.join(w.dir.name, "l.f64")
            res = subprocess.run([sys.executable, os.path.join(HERE, "hy4.py"), bad, "--tokens", "1", "--out", out],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 1)
            self.assertIn("error: cannot read", res.stderr)
            m = hy4.Hy4(w.put("m.gguf", tiny_model()))
            with self.assertRaises(hy4.Hy4Error):
                m.step(32)


# ------------------------------------------------------------ whole models

class ForwardTest(unittest.TestCase):
    def test_logits_are_finite_and_the_command_writes_them(self):
        with Files() as w:
            path = w.put("m.gguf", tiny_model())
            logits, m = run_tokens(path, TOKENS)
            self.assertEqual(logits.shape, (len(TOKENS), 32))
            self.assertTrue(np.isfinite(logits).all())
            self.assertEqual([len(k) for k in m.pooled], [0, 6, 0])
            self.assertEqual([len(p) for p in m.pending], [0, 0, 0])
            out = os.path.join(w.dir.name, "l.f64")
            res = subprocess.run([sys.executable, os.path.join(HERE, "hy4.py"), path, "--tokens",
                                  ",".join(map(str, TOKENS)), "--out", out, "--generate", "3", "--stop-ids", ""],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)
            np.testing.assert_array_equal(np.fromfile(out, "<f8").reshape(logits.shape), logits)
            ids = [int(t) for t in res.stdout.strip().split(",")]
            self.assertEqual(len(ids), 3)
            self.assertEqual(ids[0], hy4.greedy(logits[-1]))

    def test_indexer_acts_only_past_its_budget(self):
        """Without selections the indexer changes nothing; the first selection
        comes at the first token that sees more than 2 pooled keys (pos 6)."""
        names = ["blk.1.indexer.attn_k.weight"]
        with Files() as w:
            with_ix, _ = run_tokens(w.put("a.gguf", tiny_model()), TOKENS)
            without, _ = run_tokens(w.put("b.gguf", tiny_model(drop=names)), TOKENS)
            no_meta, _ = run_tokens(w.put("c.gguf", tiny_model(indexer=False)), TOKENS)
        np.testing.assert_array_equal(without, no_meta)
        np.testing.assert_allclose(with_ix[:6], without[:6], rtol=0, atol=1e-12)
        self.assertGreater(np.abs(with_ix[6] - without[6]).max(), 1e-6)

    def test_unmapped_tokens_leave_the_engram_out(self):
        """Tokens without engram ids take the same path as a model without an
        engram; one mapped token changes its own position and later ones."""
        tm = [-1] * 32
        tm[0] = 3  # the pad
        tm[9] = 5
        toks = [1, 2, 4, 9, 6]
        with Files() as w:
            eng, _ = run_tokens(w.put("a.gguf", tiny_model(ngram_map=tm)), toks)
            plain, _ = run_tokens(w.put("b.gguf", tiny_model(engram=False)), toks)
        np.testing.assert_allclose(eng[:3], plain[:3], rtol=0, atol=1e-12)
        self.assertGreater(np.abs(eng[3] - plain[3]).max(), 1e-6)
        self.assertGreater(np.abs(eng[4] - plain[4]).max(), 1e-6)

    def test_batched_chunks_leave_the_state_of_decode_steps(self):
        """Chunks of 1, 2, 3, 5 and 1024 tokens (5 crosses the first selection
        at pos 6; 3 ends a chunk where a pool completes) then decode steps
        give the logits and the caches of decode steps alone."""
        with Files() as w:
            path = w.put("m.gguf", tiny_model())
            ref, mref = run_tokens(path, TOKENS + [3, 8, 10])
            for chunk in (1, 2, 3, 5, 1024):
                m = hy4.Hy4(path)
                last = m.forward(TOKENS, chunk)
                np.testing.assert_allclose(last, ref[len(TOKENS) - 1], rtol=0, atol=1e-9, err_msg=f"chunk {chunk}")
                for t, want in zip([3, 8, 10], ref[len(TOKENS):]):
                    np.testing.assert_allclose(m.step(t), want, rtol=0, atol=1e-9, err_msg=f"chunk {chunk}")
                for li in range(3):
                    np.testing.assert_allclose(np.array(m.kv[li]), np.array(mref.kv[li]), atol=1e-9)
                    self.assertEqual(len(m.pooled[li]), len(mref.pooled[li]))
                    if m.pooled[li]:
                        np.testing.assert_allclose(np.array(m.pooled[li]), np.array(mref.pooled[li]), atol=1e-9)
                    self.assertEqual(len(m.pending[li]), len(mref.pending[li]))

    def test_chunk_switch_writes_the_last_position(self):
        with Files() as w:
            path = w.put("m.gguf", tiny_model())
            ref, _ = run_tokens(path, TOKENS)
            out = os.path.join(w.dir.name, "l.f64")
            res = subprocess.run([sys.executable, os.path.join(HERE, "hy4.py"), path, "--tokens",
                                  ",".join(map(str, TOKENS)), "--out", out, "--chunk", "4"],
                                 capture_output=True, text=True)
            self.assertEqual(res.returncode, 0, res.stderr)
            np.testing.assert_allclose(np.fromfile(out, "<f8"), ref[-1], rtol=0, atol=1e-9)

    def test_f16_weights_read_like_their_values(self):
        with Files() as w:
            a, _ = run_tokens(w.put("a.gguf", tiny_model(f16=True)), TOKENS[:4])
        self.assertTrue(np.isfinite(a).all())


if __name__ == "__main__":
    unittest.main()
