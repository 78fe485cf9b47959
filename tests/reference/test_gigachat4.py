#!/usr/bin/python3
"""Checks of the zodudozu4 oracle: its pieces against hand-worked values and
plainer formulations, and the whole forward on tiny files written here.
Exits 77 (skipped) without NumPy."""

import json
import math
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import array_tensors, gguf_bytes, np, run_script  # noqa: E402  (exits 77, skipped, without NumPy)

import gigachat4 as g4  # noqa: E402
import ggufread  # noqa: E402

A = "zodudozu4."
U32, I32, F32T, BOOL, STR, ARR = 4, 5, 6, 7, 8, 9


# ------------------------------------------------------------ file writing

def tiny(kinds=("mla+idx", "delta", "mla"), seed=0, mtp=True, top_k=3, dense=1, softcap=0.0, yarn=None,
         clamp_exp=None, clamp_sh=None, extra_md=None, drop=(), gated_norms=True):
    """A small random zodudozu4 model: kinds name the main layers ("mla",
    "mla+idx", "delta"); layers below `dense` have a dense block, the MTP block
    (blk.N with its head under blk.N.nextn) is added when asked."""
    rng = np.random.default_rng(seed)
    E, V = 16, 40
    H, Rq, Rkv, Dq, Dv, P = 2, 8, 8, 6, 4, 4
    Hi, Di = 2, 8
    K, dk, G, Hv, I = 4, 4, 2, 4, 8
    C = I + 2 * G * dk
    N, F = 4, 6
    n = len(kinds)

    def w(*shape, scale=0.4):
        return rng.normal(0, scale, shape)

    def nw(width):
        return 1 + w(width, scale=0.1)

    md = {"general.architecture": (STR, "zodudozu4"),
          A + "block_count": (U32, n + (1 if mtp else 0)),
          A + "attention.recurrent_layers": (ARR, (F32T, [1.0 if k == "delta" else 0.0 for k in kinds])),
          A + "expert_gating_func": (U32, 2), A + "expert_shared_count": (U32, 1),
          A + "attention.head_count_kv": (U32, 1),
          A + "attention.key_length_mla": (U32, Dq), A + "attention.value_length_mla": (U32, Dv),
          A + "attention.kv_lora_rank": (U32, Rkv), A + "rope.dimension_count": (U32, P),
          A + "attention.key_length": (U32, Rkv + P), A + "attention.value_length": (U32, Rkv),
          A + "context_length": (U32, 4096), A + "embedding_length": (U32, E),
          A + "attention.layer_norm_rms_epsilon": (F32T, 1e-5), A + "attention.head_count": (U32, H),
          A + "attention.q_lora_rank": (U32, Rq), A + "rope.freq_base": (F32T, 10000.0),
          A + "attention.indexer.head_count": (U32, Hi), A + "attention.indexer.key_length": (U32, Di),
          A + "attention.indexer.top_k": (U32, top_k),
          A + "ssm.conv_kernel": (U32, K), A + "ssm.state_size": (U32, dk), A + "ssm.group_count": (U32, G),
          A + "ssm.time_step_rank": (U32, Hv), A + "ssm.inner_size": (U32, I),
          A + "expert_count": (U32, N), A + "expert_used_count": (U32, 2),
          A + "leading_dense_block_count": (U32, dense),
          A + "expert_weights_scale": (F32T, 1.5), A + "expert_weights_norm": (BOOL, True),
          A + "swiglu_clamp_exp": (ARR, (F32T, clamp_exp if clamp_exp is not None else [0.0] * n)),
          A + "swiglu_clamp_shexp": (ARR, (F32T, clamp_sh if clamp_sh is not None else [0.0] * n))}
    if mtp:
        md[A + "nextn_predict_layers"] = (U32, 1)
    if softcap:
        md[A + "final_logit_softcapping"] = (F32T, softcap)
    if yarn:
        md[A + "rope.scaling.type"] = (STR, "yarn")
        md[A + "rope.scaling.factor"] = (F32T, yarn)
        md[A + "rope.scaling.original_context_length"] = (U32, 64)
        md[A + "rope.scaling.yarn_log_multiplier"] = (F32T, 0.1)
    md.update(extra_md or {})
    t = {"token_embd.weight": w(V, E, scale=1.0), "output.weight": w(V, E)}

    def norm(name, width):
        t[name + ".weight"] = nw(width)
        if gated_norms:
            t[name + "_gate_up.weight"] = w(2, width, scale=0.3)
            t[name + "_gate_down.weight"] = w(width, 2, scale=0.3)

    norm("output_norm", E)
    layer_kinds = list(kinds) + (["mla"] if mtp else [])
    for i, kind in enumerate(layer_kinds):
        p = f"blk.{i}."
        if kind == "delta":
            t[p + "attn_qkv.weight"] = w(C, E)
            t[p + "attn_gate.weight"] = w(I, E)
            t[p + "ssm_alpha.weight"] = w(Hv, E)
            t[p + "ssm_beta.weight"] = w(Hv, E)
            t[p + "ssm_a"] = -np.abs(w(Hv, scale=1.0))
            t[p + "ssm_dt.bias"] = w(Hv)
            t[p + "ssm_conv1d.weight"] = w(C, K, scale=0.5)
            t[p + "ssm_norm.weight"] = nw(I // Hv)
            t[p + "ssm_out.weight"] = w(E, I)
        else:
            t[p + "attn_k_b.weight"] = w(H, Rkv, Dq - P)
            t[p + "attn_v_b.weight"] = w(H, Dv, Rkv)
            t[p + "attn_gate.weight"] = w(H * Dv, E)
            t[p + "attn_q_a.weight"] = w(Rq, E)
            norm(p + "attn_q_a_norm", Rq)
            t[p + "attn_q_b.weight"] = w(H * Dq, Rq)
            t[p + "attn_kv_a_mqa.weight"] = w(Rkv + P, E)
            norm(p + "attn_kv_a_norm", Rkv)
            t[p + "attn_output.weight"] = w(E, H * Dv)
            if kind == "mla+idx":
                t[p + "indexer.attn_q_b.weight"] = w(Hi * Di, Rq, scale=1.0)
                t[p + "indexer.attn_k.weight"] = w(Di, E, scale=1.0)
                t[p + "indexer.k_norm.weight"] = nw(Di)
                t[p + "indexer.proj.weight"] = w(Hi, E, scale=1.0)
        if i < dense or i == n:
            t[p + "ffn_gate.weight"] = w(12, E)
            t[p + "ffn_up.weight"] = w(12, E)
            t[p + "ffn_down.weight"] = w(E, 12)
        else:
            t[p + "ffn_gate_inp.weight"] = w(N, E, scale=1.0)
            t[p + "exp_probs_b.bias"] = w(N, scale=0.2)
            t[p + "ffn_gate_exps.weight"] = w(N, F, E)
            t[p + "ffn_up_exps.weight"] = w(N, F, E)
            t[p + "ffn_down_exps.weight"] = w(N, E, F)
            t[p + "ffn_gate_shexp.weight"] = w(F, E)
            t[p + "ffn_up_shexp.weight"] = w(F, E)
            t[p + "ffn_down_shexp.weight"] = w(E, F)
        for nm in ("attn_norm", "post_attention_norm", "ffn_norm", "post_ffw_norm"):
            norm(p + nm, E)
    if mtp:
        p = f"blk.{n}.nextn."
        t[p + "eh_proj.weight"] = w(E, 2 * E)
        norm(p + "enorm", E)
        norm(p + "hnorm", E)
        norm(p + "shared_head_norm", E)
        t[p + "embed_tokens.weight"] = w(V, E, scale=1.0)
        t[p + "shared_head_head.weight"] = w(V, E)
    for name in drop:
        t.pop(name, None)
    return md, t


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, model, name="m.gguf"):
        md, t = model
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(gguf_bytes(md, array_tensors(t)))
        return path

    def load(self, model, **kw):
        return g4.Model(self.write(model), **kw)



class FakeFile:
    """An opened file of metadata values as the reader gives them, and tensor
    entries that only carry dimensions."""

    def __init__(self, metadata, tensors=None):
        self.metadata = metadata
        self.tensors = tensors if tensors is not None else {
            "token_embd.weight": ggufread.Tensor("token_embd.weight", [16, 40], ggufread.F32, b"")}


def plain_metadata():
    md, _ = tiny()
    return {k: (list(v[1][1]) if v[0] == ARR else v[1]) for k, v in md.items()}


class Hyperparameters(unittest.TestCase):
    def read(self, changes=(), remove=(), tensors=None):
        md = plain_metadata()
        for k in remove:
            md.pop(A + k)
        for k, v in dict(changes).items():
            md[A + k] = v
        return g4.Hparams(FakeFile(md, tensors))

    def test_fields_and_the_layers_the_mtp_blocks_do_not_count(self):
        hp = self.read()
        self.assertEqual((hp.n_layers, hp.recurrent, hp.n_vocab), (3, [False, True, False], 40))
        self.assertEqual((hp.rope_scaling_factor, hp.rope_orig_ctx, hp.mscale_all_dim), (1.0, 4096, 0.0))
        self.assertEqual((hp.yarn_beta_fast, hp.yarn_beta_slow, hp.final_logit_softcapping), (32.0, 1.0, 0.0))
        self.assertIs(hp.expert_weights_norm, True)
        # nextn_predict_layers absent or not an unsigned value counts as 0
        self.assertEqual(self.read(remove=["nextn_predict_layers"],
                                   changes={"attention.recurrent_layers": [0, 1, 0, 0]}).n_layers, 4)
        self.assertEqual(self.read(changes={"nextn_predict_layers": 1.0,
                                            "attention.recurrent_layers": [0, 1, 0, 0]}).n_layers, 4)

    def test_recurrent_entries(self):
        hp = self.read(changes={"attention.recurrent_layers": [0, -0.0, float("nan"), 1, 0]})
        self.assertEqual(hp.recurrent, [False, False, True])  # extra entries ignored

    def test_yarn_is_on_only_for_the_exact_name(self):
        hp = self.read(changes={"rope.scaling.type": "YARN", "rope.scaling.yarn_log_multiplier": 0.1})
        self.assertEqual(hp.rope_scaling_factor, 1.0)  # and rope.scaling.factor was never needed
        self.assertEqual(hp.mscale_all_dim, 1.0)
        hp = self.read(changes={"rope.scaling.type": "yarn", "rope.scaling.factor": 40.0,
                                "rope.scaling.original_context_length": (1 << 32) + 4096})
        self.assertEqual((hp.rope_scaling_factor, hp.rope_orig_ctx), (40.0, 4096))
        with self.assertRaisesRegex(g4.ModelError, "^missing GGUF key zodudozu4.rope.scaling.factor$"):
            self.read(changes={"rope.scaling.type": "yarn"})

    def test_refusals(self):
        cases = [
            ({"attention.recurrent_layers": [0, 1]}, (), "attention.recurrent_layers does not cover 3 layers"),
            ({"expert_gating_func": 1}, (), "unsupported GigaChat 4 variant"),
            ({"expert_shared_count": 2}, (), "unsupported GigaChat 4 variant"),
            ({"attention.head_count_kv": 2}, (), "unsupported GigaChat 4 variant"),
            ({"attention.key_length": 13}, (), "unsupported GigaChat 4 attention shape"),
            ({"attention.value_length": 9}, (), "unsupported GigaChat 4 attention shape"),
            ({"rope.dimension_count": 6, "attention.key_length": 14}, (), "unsupported GigaChat 4 attention shape"),
            ({"expert_count": -1}, (), "zodudozu4.expert_count"),
            ({"attention.head_count": 2.0}, (), "zodudozu4.attention.head_count"),
            ({"swiglu_clamp_exp": 1.0}, (), "zodudozu4.swiglu_clamp_exp"),
            ({"swiglu_clamp_exp": ["x"]}, (), "zodudozu4.swiglu_clamp_exp"),
            ({}, ["embedding_length"], "missing GGUF key zodudozu4.embedding_length"),
            ({"nextn_predict_layers": 5}, (), "nextn_predict_layers.*block_count"),
        ]
        for changes, remove, message in cases:
            with self.subTest(message=message, changes=changes):
                with self.assertRaises(g4.ModelError) as cm:
                    self.read(changes, remove)
                self.assertRegex(str(cm.exception), f"^{message}$" if "*" not in message else message)
        with self.assertRaisesRegex(g4.ModelError, "^missing token_embd.weight$"):
            self.read(tensors={})
        flat = {"token_embd.weight": ggufread.Tensor("token_embd.weight", [640], ggufread.F32, b"")}
        with self.assertRaisesRegex(g4.ModelError, "fewer than two dimensions"):
            self.read(tensors=flat)

    def test_empty_clamp_list_clamps_nothing(self):
        hp = self.read(changes={"swiglu_clamp_exp": [], "swiglu_clamp_shexp": [7.0]})
        self.assertEqual([hp.clamp(hp.swiglu_clamp_exp, i) for i in range(3)], [0.0, 0.0, 0.0])
        self.assertEqual([hp.clamp(hp.swiglu_clamp_shexp, i) for i in range(4)], [7.0, 0.0, 0.0, 0.0])


class GatedNorm(unittest.TestCase):
    def test_without_gate_rows_it_is_the_weighted_rms_norm(self):
        x = np.array([3.0, -4.0, 0.0])
        n = g4.Norm([1.0, 1.0, 1.0], [0.5, 0.5])  # gate_up shorter than a row: no gate
        np.testing.assert_allclose(n(x, 1e-6), x / math.sqrt(1e-6 + 25.0 / 3), rtol=1e-14)
        np.testing.assert_allclose(g4.Norm([2.0])(np.array([0.5, 0.5]), 0.0), [2.0, 1.0], rtol=1e-14)

    def test_gate_down_is_regrouped_and_gates_by_twice_the_sigmoid(self):
        # stored gate_down: n = 3 rows of k = 2 values -> 2 rows of 3 values
        n = g4.Norm([1.0, 2.0, 1.0], [0.1, 0.2, 0.3, -0.3, 0.0, 0.5], [1, 2, 3, 4, 5, 6])
        np.testing.assert_array_equal(n.gate_down, [[1, 3, 5], [2, 4, 6]])
        x = np.array([1.0, -2.0, 2.0])
        y = x / math.sqrt(3.0) * np.array([1.0, 2.0, 1.0])
        silu = lambda v: v / (1 + math.exp(-v))  # noqa: E731
        a0 = silu(0.1 * y[0] + 0.2 * y[1] + 0.3 * y[2])
        a1 = silu(-0.3 * y[0] + 0.5 * y[2])
        g = [a0 * 1 + a1 * 2, a0 * 3 + a1 * 4, a0 * 5 + a1 * 6]
        want = [y[i] * 2 / (1 + math.exp(-g[i])) for i in range(3)]
        np.testing.assert_allclose(n(x, 0.0), want, rtol=1e-13)

    def test_only_as_many_gate_rows_as_gate_down_holds(self):
        up = [0.4, -0.2, 0.7, 0.1]
        one = g4.Norm([1.0, 1.0], up, [0.3, 0.9])  # regrouped over k = 2: rows [0.3], [0.9]: whole rows 1
        self.assertEqual(one.gate_down.shape, (1, 2))
        alone = g4.Norm([1.0, 1.0], up[:2], [0.3, 0.9])
        x = np.array([0.6, -1.1])
        np.testing.assert_allclose(one(x, 1e-6), alone(x, 1e-6), rtol=1e-14)


class Rotary(unittest.TestCase):
    def test_plain_rotation_is_a_complex_rotation_of_each_pair(self):
        rope = g4.yarn_rope(6, 10000.0, 1.0, 4096, 32.0, 1.0)
        self.assertEqual(rope, (0.0, 0.0, 6, 10000.0, 1.0, 0.0))
        x = np.arange(1.0, 9.0)
        p = 7
        theta = [p * 10000.0 ** (-2 * j / 6) for j in range(3)]
        tail = g4.rope_tail(x, rope, p)
        split = g4.rope_split(x, rope, p)
        np.testing.assert_array_equal(tail[:2], x[:2])
        np.testing.assert_array_equal(split[6:], x[6:])
        for j in range(3):
            z = complex(x[2 + 2 * j], x[3 + 2 * j]) * complex(math.cos(theta[j]), math.sin(theta[j]))
            self.assertAlmostEqual(tail[2 + 2 * j], z.real, places=12)
            self.assertAlmostEqual(tail[3 + 2 * j], z.imag, places=12)
            z = complex(x[j], x[j + 3]) * complex(math.cos(theta[j]), math.sin(theta[j]))
            self.assertAlmostEqual(split[j], z.real, places=12)
            self.assertAlmostEqual(split[j + 3], z.imag, places=12)
        one = (0.0, 0.0, 1, 10000.0, 1.0, 0.0)
        np.testing.assert_array_equal(g4.rope_tail(x, one, p), x)
        np.testing.assert_array_equal(g4.rope_split(x, one, p), x)

    def test_yarn_bounds_and_ramp(self):
        n_rot, base, factor, orig = 64, 10000.0, 4.0, 4096
        d = lambda b: n_rot * math.log(orig / (2 * math.pi * b)) / (2 * math.log(base))  # noqa: E731
        rope = g4.yarn_rope(n_rot, base, factor, orig, 32.0, 1.0)
        lo, hi = max(0.0, math.floor(d(32.0))), min(n_rot - 1.0, math.ceil(d(1.0)))
        self.assertEqual(rope, (lo, hi, n_rot, base, 0.25, 1.0))
        self.assertEqual((lo, hi), (10.0, 23.0))
        a = g4.rope_angles(rope, 100)
        theta = np.array([base ** (-2 * j / n_rot) for j in range(32)])
        np.testing.assert_allclose(a[:11], 100 * theta[:11], rtol=1e-13)  # extrapolated
        np.testing.assert_allclose(a[23:], 25 * theta[23:], rtol=1e-13)  # interpolated
        r = (15 - lo) / (hi - lo)
        self.assertAlmostEqual(a[15], 100 * theta[15] * (1 - r) + 25 * theta[15] * r, places=12)

    def test_attention_scale_and_latent_scales(self):
        class H:
            key_length_mla, rope_scaling_factor, mscale_all_dim = 192, 1.0, 0.0
        self.assertAlmostEqual(g4.attention_scale(H), 0.072168784, places=8)
        H.rope_scaling_factor, H.mscale_all_dim = 40.0, 1.0
        self.assertAlmostEqual(g4.attention_scale(H), 0.13523377, places=7)
        self.assertAlmostEqual(math.sqrt(1.0 + math.log(40.0) * 0.1), math.sqrt(1.3688879), places=6)


class Activations(unittest.TestCase):
    def test_clamped_swiglu(self):
        silu = lambda v: v / (1 + math.exp(-v))  # noqa: E731
        for c, g, u, want in [(7.0, 10.0, -9.0, silu(7.0) * -7.0), (0.0, 10.0, -9.0, silu(10.0) * -9.0),
                              (1e-6, 10.0, -9.0, silu(10.0) * -9.0), (7.0, -3.0, 2.0, silu(-3.0) * 2.0)]:
            with self.subTest(c=c):
                self.assertAlmostEqual(float(g4.swiglu_clamped([g], [u], c)[0]), want, places=12)
        got = g4.swiglu_experts([float("nan"), 1.0], [2.0, float("nan")], 3.0)
        self.assertAlmostEqual(got[0], silu(3.0) * 2.0, places=12)
        self.assertTrue(math.isnan(got[1]))

    def test_softplus_switches_to_identity_above_20(self):
        self.assertEqual(float(g4.softplus(20.5)), 20.5)
        self.assertAlmostEqual(float(g4.softplus(20.0)), math.log1p(math.exp(20.0)), places=12)
        self.assertAlmostEqual(float(g4.softplus(-3.0)), math.log(1 + math.exp(-3.0)), places=14)


class Indexer(unittest.TestCase):
    """The selection of one query from an indexer key cache laid down by hand:
    one head, keys of two values, no rotation, an identity key projection."""

    def select(self, keys, x, q, w=1.0, k=2, k_norm=(1.0, 1.0)):
        m = g4.Model.__new__(g4.Model)

        class H:
            indexer_n_head, indexer_head_dim, indexer_top_k = 1, 2, k
        m.hp = H
        m.rope = (0.0, 0.0, 0, 10000.0, 1.0, 0.0)
        ix = g4.Layer()
        ix.attn_k = np.eye(3)[:2]  # the layer input is [key, 1]: the weight does not follow the key
        ix.k_norm = np.array(k_norm)
        ix.attn_q_b = np.array([[q[0]], [q[1]]])
        ix.proj = np.array([[0.0, 0.0, w * math.sqrt(2.0)]])
        st = g4.Layer()
        st.index_keys = [np.array(r, dtype=float) for r in keys]
        chosen = m.indexer_select(ix, st, np.array(list(x) + [1.0]), np.array([1.0]), len(keys))
        return chosen, st.index_keys[-1]

    def test_below_the_budget_every_position_and_the_key_is_still_kept(self):
        chosen, key = self.select([[1.0, 0.0]], [3.0, 4.0], [1.0, 0.0], k=2)
        self.assertEqual(chosen, [0, 1])
        np.testing.assert_allclose(key, np.array([3.0, 4.0]) / math.sqrt(12.5 + 1e-6), rtol=1e-7)

    def test_at_the_budget_the_lowest_score_goes_and_ties_keep_lower_positions(self):
        # scores: position 0: 1, position 1: 3, position 2 (the query's own key, [1, 0] normalised): ~1.41
        self.assertEqual(self.select([[1.0, 0.0], [3.0, 0.0]], [1.0, 0.0], [1.0, 0.0])[0], [1, 2])
        # equal lowest scores: the highest of them is dropped
        self.assertEqual(self.select([[2.0, 0.0], [2.0, 0.0]], [0.0, 5.0], [1.0, 0.0])[0], [0, 1])
        self.assertEqual(self.select([[0.0, 1.0], [0.0, 1.0]], [0.0, 5.0], [1.0, 0.0], k=1)[0], [0])

    def test_negative_dot_products_score_zero_and_the_rest_is_filled_from_the_lowest(self):
        keys = [[-1.0, 0.0], [-2.0, 0.0], [0.5, 0.0], [-3.0, 0.0]]
        self.assertEqual(self.select(keys, [-1.0, 0.0], [1.0, 0.0], k=3)[0], [0, 1, 2])
        self.assertEqual(self.select(keys, [-1.0, 0.0], [1.0, 0.0], w=-1.0, k=3)[0], [0, 1, 3])

    def test_key_norm_uses_its_own_epsilon_and_leaves_unweighted_tails(self):
        _, key = self.select([], [0.0, 0.0], [1.0, 0.0], k=2)
        np.testing.assert_array_equal(key, [0.0, 0.0])
        _, key = self.select([], [1.0, 1.0], [1.0, 0.0], k=2, k_norm=(3.0,))
        r = 1 / math.sqrt(1.0 + 1e-6)
        np.testing.assert_allclose(key, [3 * r, r], rtol=1e-7)


def plain_attention(self, li, x, p):
    """MLA written out per head: key j of head h is [attn_k_b[h]^T latent_j |
    rotary part_j], its value attn_v_b[h] latent_j, over the same half-precision
    rows the cache keeps."""
    hp, L, st = self.hp, self.layers[li], self.states[li]
    H, Rkv, Dq, Dv, P = hp.n_head, hp.kv_lora_rank, hp.key_length_mla, hp.value_length_mla, hp.n_rot
    Dn = Dq - P
    ql = L.attn_q_a_norm(L.attn_q_a @ x, hp.rms_eps) * math.sqrt(hp.n_embd / hp.q_lora_rank)
    kv = L.attn_kv_a_mqa @ x
    row = np.concatenate([L.attn_kv_a_norm(kv[:Rkv], hp.rms_eps) * math.sqrt(hp.n_embd / Rkv),
                          g4.rope_tail(kv[Rkv:], self.rope, p)])
    st.latent.append(row.astype(np.float32).astype(np.float16))
    keys = list(range(p + 1))
    if L.indexer is not None:
        keys = self.indexer_select(L.indexer, st, x, ql, p)
    rows = np.array([st.latent[j] for j in keys], dtype=np.float64)
    Q = (L.attn_q_b @ ql).reshape(H, Dq)
    out = []
    for h in range(H):
        q = np.concatenate([Q[h][:Dn], g4.rope_tail(Q[h], self.rope, p)[Dn:]])
        kh = np.array([np.concatenate([L.attn_k_b[h].T @ r[:Rkv], r[Rkv:]]) for r in rows])
        vh = np.array([L.attn_v_b[h] @ r[:Rkv] for r in rows])
        sc = [float(q @ k) / math.sqrt(Dq) for k in kh]
        e = [math.exp(s - max(sc)) for s in sc]
        out.extend(sum(e[j] / sum(e) * vh[j] for j in range(len(rows))))
    gate = L.attn_gate @ x
    return L.attn_output @ (np.array(out) / (1 + np.exp(-gate)))


def plain_deltanet(self, li, x):
    """The recurrence written out per value component and key index."""
    hp, L, st = self.hp, self.layers[li], self.states[li]
    K, dk, G, H, I = hp.ssm_conv_kernel, hp.ssm_state_size, hp.ssm_group_count, hp.ssm_time_step_rank, \
        hp.ssm_inner_size
    dv, C, eps = I // H, I + 2 * G * dk, hp.rms_eps
    sig = lambda v: 1 / (1 + math.exp(-v))  # noqa: E731
    X, Z, B, Al = L.attn_qkv @ x, L.attn_gate @ x, L.ssm_beta @ x, L.ssm_alpha @ x
    win = st.conv_window
    y = []
    for c in range(C):
        v = X[c] * L.ssm_conv1d[c * K + K - 1] + sum(win[j][c] * L.ssm_conv1d[c * K + j] for j in range(K - 1))
        y.append(v * sig(v))
    st.conv_window = np.vstack([win[1:], X[None, :]]).astype(np.float32).astype(np.float64)
    groups = [np.array(y[o:o + dk]) for o in range(0, 2 * G * dk, dk)]
    groups = [u / math.sqrt(eps + sum(u * u)) for u in groups]
    q, k = groups[:G], groups[G:]
    out = []
    for h in range(H):
        g = h // (H // G)
        a = Al[h] + L.ssm_dt_bias[h]
        decay = math.exp(L.ssm_a[h] * (a if a > 20 else math.log1p(math.exp(a))))
        beta = sig(B[h])
        r = []
        for i in range(dv):
            S = [st.ssm_state[h][i][j] * decay for j in range(dk)]
            e = sum(S[j] * k[g][j] for j in range(dk))
            delta = (y[2 * G * dk + h * dv + i] - e) * beta
            S = [float(np.float32(S[j] + delta * k[g][j])) for j in range(dk)]
            st.ssm_state[h][i] = S
            r.append(sum(S[j] * q[g][j] for j in range(dk)) / math.sqrt(dk))
        r = np.array(r)
        r = r / math.sqrt(np.mean(r * r) + eps) * L.ssm_norm[:dv]
        out.extend(r * 2 / (1 + np.exp(-Z[h * dv:(h + 1) * dv])))
    return L.ssm_out @ np.array(out)


TOKENS = [3, 17, 5, 29, 11, 3, 8, 22, 1, 35]


class Forward(Files):
    def test_absorbed_attention_equals_the_per_head_form(self):
        m = self.load(tiny(("mla+idx", "mla"), dense=1))
        want, _ = m.run(TOKENS)
        m.attention = plain_attention.__get__(m)
        got, _ = m.run(TOKENS)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-10)

    def test_delta_net_equals_the_recurrence_written_out(self):
        m = self.load(tiny(("delta", "mla", "delta"), dense=0))
        want, _ = m.run(TOKENS)
        m.deltanet = plain_deltanet.__get__(m)
        got, _ = m.run(TOKENS)
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-10)

    def test_read_out_norm_weights_of_every_head(self):
        md, t = tiny(("delta",), mtp=False, dense=1, seed=12)
        t = dict(t)
        first = np.array([1.5, 0.5])
        t["blk.0.ssm_norm.weight"] = np.tile(first, 4)  # the same weights for each of the 4 heads
        same, _ = self.load((md, t)).run(TOKENS[:4])
        per_head, _ = self.load((md, t), ssm_norm_per_head=True).run(TOKENS[:4])
        np.testing.assert_allclose(per_head, same, rtol=1e-12)
        t["blk.0.ssm_norm.weight"] = np.concatenate([first, [3.0, -1.0] * 3])
        host, _ = self.load((md, t)).run(TOKENS[:4])
        np.testing.assert_array_equal(host, same)  # only the first d_v weights count
        per_head, _ = self.load((md, t), ssm_norm_per_head=True).run(TOKENS[:4])
        self.assertGreater(np.max(np.abs(per_head - same)), 1e-6)

    def test_device_l2_norm_differs_only_by_where_eps_enters(self):
        model = tiny(("delta",), mtp=False, dense=1, seed=13)
        host, _ = self.load(model).run(TOKENS[:4])
        device, _ = self.load(model, l2_device=True).run(TOKENS[:4])
        diff = np.max(np.abs(device - host))
        self.assertTrue(0 < diff < 1e-3, diff)

    def test_first_position_attends_to_its_own_row_only(self):
        m = self.load(tiny(("mla",), mtp=False))
        L = m.layers[0]
        x = np.linspace(-1.0, 1.0, 16)
        got = m.attention(0, x, 0)
        row = m.states[0].latent[0].astype(np.float64)
        self.assertEqual(m.states[0].latent[0].dtype, np.float16)
        O = np.concatenate([L.attn_v_b[h] @ row[:8] for h in range(2)])
        np.testing.assert_allclose(got, L.attn_output @ (O / (1 + np.exp(-(L.attn_gate @ x)))), rtol=1e-12)

    def test_indexer_below_and_above_its_budget(self):
        k = 4
        sparse, _ = self.load(tiny(("mla+idx",), top_k=k, mtp=False)).run(TOKENS)
        dense_model = tiny(("mla+idx",), top_k=k, mtp=False,
                           drop=[f"blk.0.indexer.{n}.weight" for n in ("attn_q_b", "attn_k", "k_norm", "proj")])
        full, _ = self.load(dense_model).run(TOKENS)
        # positions 0 .. k-1 see every earlier position either way
        np.testing.assert_allclose(sparse[:k], full[:k], rtol=1e-12, atol=1e-12)
        later = np.max(np.abs(sparse[k:] - full[k:]), axis=1)
        self.assertTrue(np.all(later > 1e-6), later)
        # a budget as long as the sequence selects nothing
        roomy, _ = self.load(tiny(("mla+idx",), top_k=len(TOKENS), mtp=False)).run(TOKENS)
        np.testing.assert_allclose(roomy, full, rtol=1e-12, atol=1e-12)

    def test_output_soft_cap(self):
        raw, _ = self.load(tiny(seed=3)).run(TOKENS[:4])
        capped, _ = self.load(tiny(seed=3, softcap=3.0)).run(TOKENS[:4])
        np.testing.assert_allclose(capped, 3.0 * np.tanh(raw / 3.0), rtol=1e-12)

    def test_yarn_changes_the_rotation_and_the_scale(self):
        plain, _ = self.load(tiny(("mla",), mtp=False, seed=5)).run(TOKENS)
        m = self.load(tiny(("mla",), mtp=False, seed=5, yarn=4.0))
        self.assertEqual(m.rope[4:], (0.25, 1.0))
        yarn, _ = m.run(TOKENS)
        self.assertGreater(np.max(np.abs(yarn - plain)), 1e-4)

    def test_clamps_reach_the_dense_shared_and_routed_activations(self):
        base, _ = self.load(tiny(seed=2)).run(TOKENS[:5])
        for clamp in ({"clamp_sh": [0.05, 0.0, 0.0]}, {"clamp_sh": [0.0, 0.0, 0.05]},
                      {"clamp_exp": [0.0, 0.0, 0.05]}):
            with self.subTest(**clamp):
                got, _ = self.load(tiny(seed=2, **clamp)).run(TOKENS[:5])
                self.assertGreater(np.max(np.abs(got - base)), 1e-6)
        # a clamp entry of a dense layer for the routed experts changes nothing
        got, _ = self.load(tiny(seed=2, clamp_exp=[0.05, 0.0, 0.0])).run(TOKENS[:5])
        np.testing.assert_array_equal(got, base)

    def test_scale_companions_multiply_their_matrices(self):
        md, t = tiny(("mla",), mtp=False, seed=4)
        base, _ = self.load((md, t)).run(TOKENS[:3])
        t = dict(t)
        t["output.weight"] = t["output.weight"] / 4.0
        t["output.scale"] = np.array([4.0])
        got, _ = self.load((md, t)).run(TOKENS[:3])
        np.testing.assert_allclose(got, base, rtol=1e-6)


class Loading(Files):
    def test_refusals_name_the_key_or_tensor(self):
        cases = [
            ({"attention.q_lora_rank": (U32, 0)}, (), "zodudozu4.attention.q_lora_rank is 0"),
            ({"attention.indexer.top_k": (U32, 0)}, (), "zodudozu4.attention.indexer.top_k is 0"),
            ({"ssm.conv_kernel": (U32, 1)}, (), "zodudozu4.ssm.conv_kernel is below 2"),
            ({"ssm.time_step_rank": (U32, 3)}, (), "time_step_rank is not a multiple"),
            ({"expert_count": (U32, 3)}, (), "tensor blk.1.ffn_down_exps.weight: rows are not divisible by "
                                              "zodudozu4.expert_count"),
            ({}, ["blk.0.attn_q_b.weight"], "missing tensor blk.0.attn_q_b.weight"),
            ({}, ["blk.0.attn_norm_gate_up.weight"], "missing tensor blk.0.attn_norm_gate_up.weight"),
        ]
        for changes, drop, message in cases:
            with self.subTest(message=message):
                md, t = tiny(drop=drop)
                md = dict(md)
                md.update({A + k: v for k, v in changes.items()})
                with self.assertRaisesRegex(g4.ModelError, message):
                    self.load((md, t), mtp=True)

    def test_mtp_block_only_when_asked_and_present(self):
        self.assertIsNone(self.load(tiny()).mtp)
        m = self.load(tiny(), mtp=True)
        self.assertEqual((len(m.layers), m.layers[-1].dense, m.layers[-1].recurrent), (4, True, False))
        gone = self.load(tiny(drop=["blk.3.nextn.eh_proj.weight"]), mtp=True)
        self.assertEqual((gone.mtp, len(gone.layers)), (None, 3))

    def test_mtp_layer_tensors_may_sit_beside_the_head(self):
        md, t = tiny(seed=6)
        want, want_mtp = self.load((md, t), mtp=True).run(TOKENS[:4], with_mtp=True)
        moved = {(k.replace("blk.3.", "blk.3.nextn.") if k.startswith("blk.3.") and ".nextn." not in k else k): v
                 for k, v in t.items()}
        got, got_mtp = self.load((md, moved), mtp=True).run(TOKENS[:4], with_mtp=True)
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(got_mtp, want_mtp)


class Drafting(Files):
    def test_mtp_logits_are_causal_and_start_from_a_zero_hidden_state(self):
        m = self.load(tiny(seed=7), mtp=True)
        _, a = m.run([4, 9, 13], with_mtp=True)
        _, b = m.run([4, 9, 21], with_mtp=True)
        np.testing.assert_array_equal(a[:2], b[:2])
        self.assertGreater(np.max(np.abs(a[2] - b[2])), 1e-6)
        m.reset()
        np.testing.assert_array_equal(m.mtp_step(np.zeros(16), 4), a[0])

    def test_drafts_never_change_the_greedy_text(self):
        md, t = tiny(("mla+idx", "mla"), seed=8)
        m = self.load((md, t), mtp=True)
        plain = g4.generate(m, [5, 6, 7], 9)[0]
        ids, drafted, accepted = g4.generate(m, [5, 6, 7], 9, draft=True)
        self.assertEqual(ids, plain)
        self.assertGreater(drafted, 0)

    def test_a_head_that_agrees_and_one_that_does_not(self):
        # A zero output matrix makes every logit 0, so the main model always picks 0.
        md, t = tiny(("mla",), seed=9)
        t = dict(t)
        t["output.weight"] = np.zeros_like(t["output.weight"])
        agree = dict(t)
        agree["blk.1.nextn.shared_head_head.weight"] = np.zeros_like(t["blk.1.nextn.shared_head_head.weight"])
        ids, drafted, accepted = g4.generate(self.load((md, agree), mtp=True), [1, 2], 8, draft=True)
        # drafts after the tokens 0, 2, 4 (each accepted one is emitted without a draft);
        # from token 6 on no two more tokens fit
        self.assertEqual((ids, drafted, accepted), ([0] * 8, 3, 3))
        disagree = dict(t)
        head = np.array(t["blk.1.nextn.shared_head_head.weight"])
        head[0] = 0.0  # the draft 0 only when every other logit is negative
        disagree["blk.1.nextn.shared_head_head.weight"] = head
        m = self.load((md, disagree), mtp=True)
        _, mtp = m.run([1, 2] + [0] * 7, with_mtp=True)
        self.assertTrue(all(g4.greedy(r) != 0 for r in mtp[2:8]))
        self.assertEqual(g4.generate(m, [1, 2], 8, draft=True), ([0] * 8, 6, 0))
        # a stop id is never drafted and ends the reply
        self.assertEqual(g4.generate(m, [1, 2], 8, stop=[0], draft=True), ([], 0, 0))

    def test_no_drafts_past_recurrent_layers_that_cannot_roll_back(self):
        m = self.load(tiny(), mtp=True)
        self.assertFalse(m.can_draft(False))
        self.assertTrue(m.can_draft(True))
        self.assertTrue(self.load(tiny(("mla", "mla+idx")), mtp=True).can_draft(False))


class CommandLine(Files):
    def run_cli(self, *args):
        return run_script("gigachat4.py", *args)

    def test_logits_file_generate_and_score(self):
        path = self.write(tiny(seed=11))
        out = os.path.join(self.dir.name, "l.f64")
        r = self.run_cli(path, "--tokens", "1,2,3", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        logits = np.fromfile(out, "<f8").reshape(3, 40)
        want, _ = g4.Model(path).run([1, 2, 3])
        np.testing.assert_array_equal(logits, want)
        r = self.run_cli(path, "--tokens", "1,2,3", "--generate", "4")
        self.assertEqual(r.stdout.strip(), ",".join(map(str, g4.generate(g4.Model(path), [1, 2, 3], 4)[0])))
        doc = os.path.join(self.dir.name, "s.json")
        with open(doc, "w") as f:
            json.dump({"prompt": [1, 2], "continuation": [3, 4]}, f)
        r = self.run_cli(path, "--score-input", doc)
        got = json.loads(r.stdout)
        lp = want[1:3] - np.log(np.sum(np.exp(want[1:3]), axis=1, keepdims=True))
        self.assertEqual(got["argmax"], [int(np.argmax(want[1])), int(np.argmax(want[2]))])
        self.assertAlmostEqual(got["top5"][1][0][1], float(np.max(lp[1])), places=12)
        self.assertEqual(len(got["top5"][0]), 5)

    def test_unreadable_files_fail_with_a_message(self):
        bad = os.path.join(self.dir.name, "bad.gguf")
        with open(bad, "wb") as f:
            f.write(b"NOPE")
        for path in (bad, os.path.join(self.dir.name, "missing.gguf")):
            r = self.run_cli(path, "--tokens", "1")
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("error: "), r.stderr)

if __name__ == "__main__":
    unittest.main()
