#!/usr/bin/python3
"""Checks of the NumPy reference itself: the reader and dequantisers against the
oracle vectors in tests/data, the mathematical pieces against direct formulas,
and decode steps against batched chunks. Exits 77 (skipped) without NumPy."""

import cmath
import io
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.dont_write_bytecode = True  # keep the source folder clean

from oracle_checks import HERE, gguf_bytes, np  # noqa: E402  (exits 77, skipped, without NumPy)

import forward  # noqa: E402
import ggufread  # noqa: E402
import refmodel  # noqa: E402

VECTORS = os.path.join(HERE, "..", "data", "dequant-vectors")


# ---------------------------------------------------------------- synthetic model files

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class FakeFile:
    """An opened model built in memory from float arrays (stored as F32 tensors)."""

    def __init__(self, metadata, arrays):
        self.metadata = metadata
        self.tensors = {}
        for name, a in arrays.items():
            a = np.asarray(a, np.float32)
            dims = [a.shape[-1]] + ([a.shape[0]] if a.ndim == 2 else [])
            if a.ndim == 3:
                dims = [a.shape[2], a.shape[1], a.shape[0]]
            self.tensors[name] = ggufread.Tensor(name, dims, ggufread.F32, memoryview(a.tobytes()))


def tiny_model(arch="qwen35moe", n_layer=4, seed=0, sinks=False, swa=None, n_expert=4, shexp=True,
               mrope=False, extra_md=None):
    """A random tiny model: attention and delta layers, dense or routed experts."""
    rng = np.random.default_rng(seed)
    E, H, KV, HD, V = 16, 4, 2, 8, 32
    FF, FE, FS = 24, 12, 12
    DS, KG, VH, HV, K = 4, 2, 4, 3, 4
    C = VH * HV + 2 * KG * DS
    q_gate = arch not in ("qwen3", "qwen3moe", "flint")

    def w(*shape, scale=0.3):
        return rng.normal(0, scale, shape)

    md = {"general.architecture": arch, f"{arch}.block_count": n_layer, f"{arch}.embedding_length": E,
          f"{arch}.attention.head_count": H, f"{arch}.attention.head_count_kv": KV,
          f"{arch}.attention.key_length": HD, f"{arch}.attention.layer_norm_rms_epsilon": 1e-6,
          f"{arch}.rope.freq_base": 10000.0, f"{arch}.feed_forward_length": FF,
          f"{arch}.full_attention_interval": 2}
    if mrope:
        md[f"{arch}.rope.dimension_sections"] = [1, 1, 1, 0]
    if sinks:
        md[f"{arch}.attention.recurrent_layers"] = [i % 2 for i in range(n_layer)]
    if n_expert:
        md.update({f"{arch}.expert_count": n_expert, f"{arch}.expert_used_count": 2,
                   f"{arch}.expert_feed_forward_length": FE, f"{arch}.expert_shared_feed_forward_length": FS,
                   f"{arch}.leading_dense_block_count": 1})
    if swa is not None:
        md[f"{arch}.attention.sliding_window"] = swa
        md[f"{arch}.attention.sliding_window_pattern"] = [i % 2 == 1 for i in range(n_layer)]
    md.update({f"{arch}.ssm.inner_size": VH * HV, f"{arch}.ssm.state_size": DS, f"{arch}.ssm.group_count": KG,
               f"{arch}.ssm.time_step_rank": VH, f"{arch}.ssm.conv_kernel": K})
    md.update(extra_md or {})
    t = {"token_embd.weight": w(V, E, scale=1.0), "output_norm.weight": 1 + w(E, scale=0.1),
         "output.weight": w(V, E)}
    cfg = refmodel.Config(FakeFile(md, {"token_embd.weight": t["token_embd.weight"]}))
    for i, kind in enumerate(cfg.layers):
        p = f"blk.{i}."
        t[p + "attn_norm.weight"] = 1 + w(E, scale=0.1)
        t[p + "post_attention_norm.weight"] = 1 + w(E, scale=0.1)
        if kind == refmodel.ATTN:
            t[p + "attn_q.weight"] = w(H * HD * (2 if q_gate else 1), E)
            t[p + "attn_k.weight"] = w(KV * HD, E)
            t[p + "attn_v.weight"] = w(KV * HD, E)
            t[p + "attn_output.weight"] = w(E, H * HD)
            t[p + "attn_q_norm.weight"] = 1 + w(HD, scale=0.1)
            t[p + "attn_k_norm.weight"] = 1 + w(HD, scale=0.1)
            if sinks:  # the file's sinks flag comes from block 0, which must attend
                t[p + "attn_sinks.weight"] = w(H, scale=1.0)
        else:
            t[p + "attn_qkv.weight"] = w(C, E)
            t[p + "attn_gate.weight"] = w(VH * HV, E)
            t[p + "ssm_beta.weight"] = w(VH, E)
            t[p + "ssm_alpha.weight"] = w(VH, E)
            t[p + "ssm_dt.bias"] = w(VH)
            t[p + "ssm_a"] = -np.abs(w(VH, scale=1.0))
            t[p + "ssm_conv1d.weight"] = w(C, K, scale=0.5)
            t[p + "ssm_norm.weight"] = 1 + w(HV, scale=0.1)
            t[p + "ssm_out.weight"] = w(E, VH * HV)
        if n_expert and i >= 1:
            t[p + "ffn_gate_inp.weight"] = w(n_expert, E, scale=1.0)
            t[p + "ffn_gate_exps.weight"] = w(n_expert, FE, E)
            t[p + "ffn_up_exps.weight"] = w(n_expert, FE, E)
            t[p + "ffn_down_exps.weight"] = w(n_expert, E, FE)
            if shexp:
                t[p + "ffn_gate_shexp.weight"] = w(FS, E)
                t[p + "ffn_up_shexp.weight"] = w(FS, E)
                t[p + "ffn_down_shexp.weight"] = w(E, FS)
                t[p + "ffn_gate_inp_shexp.weight"] = w(1, E)
        else:
            t[p + "ffn_gate.weight"] = w(FF, E)
            t[p + "ffn_up.weight"] = w(FF, E)
            t[p + "ffn_down.weight"] = w(E, FF)
    return refmodel.Model(FakeFile(md, t))


ROTATABLE = ("attn_q", "attn_k", "attn_v", "attn_qkv", "attn_gate", "attn_output", "ffn_gate", "ffn_up",
             "ffn_down", "ssm_out")


def rotated(model, block=4, seed=9):
    """The same model stored rotated: a dense model rotates its rotatable matrices and
    token_embd.weight, a mixture-of-experts model its routed experts (explicit signs)."""
    f = model.w.f
    rng = np.random.default_rng(seed)
    experts = [n for n in f.tensors if n.endswith(("ffn_gate_exps.weight", "ffn_up_exps.weight",
                                                   "ffn_down_exps.weight"))]
    dense = not experts
    names = sorted([n for n in f.tensors if n == "output.weight" or (
        n.startswith("blk.") and n.split(".")[-2] in ROTATABLE)] if dense else experts)
    widths = sorted({f.tensors[n].dims[0] for n in names})
    signs = {w: rng.choice([-1.0, 1.0], size=w) for w in widths}
    h = np.array([[1.0]])
    while h.shape[0] < block:
        h = np.block([[h, h], [h, -h]])

    def rot(rows):  # R . row for every row of the last axis
        w = rows.shape[-1]
        r = np.kron(np.eye(w // block), h / math.sqrt(block)) * signs[w]
        return rows @ r.T

    c = model.cfg
    arrays = {}
    for name, t in f.tensors.items():
        a = np.frombuffer(bytes(t.data), "<f4").astype(np.float64).reshape(list(reversed(t.dims)))
        if name.endswith("ssm_out.weight") and dense:
            # the output projection's input is permuted head-wise before its rotation
            n, e = a.shape[-1], a.shape[-1] // c.ssm_dt_rank
            i = np.arange(n)
            d = c.ssm_dt_rank // c.ssm_n_group
            a = a[..., (i % e) + e * ((i // e) // d + c.ssm_n_group * ((i // e) % d))]
        if name in names or (dense and name == "token_embd.weight"):
            a = rot(a)
        arrays[name] = a
    md = dict(f.metadata)
    p = "zodiv.hadamard."
    md.update({p + "version": 1, p + "block_size": block, p + "tied_output": False,
               p + "transform": "normalized-sylvester-walsh-hadamard", p + "axis": "input-last-dimension",
               p + "weight_names": names, p + "sign_mode": "explicit", p + "sign_widths": widths,
               p + "sign_values": [float(x) for w in widths for x in signs[w]], p + "gdn_v_grouped": True})
    if dense:
        md[p + "inverse_weight_names"] = ["token_embd.weight"]
    return refmodel.Model(FakeFile(md, arrays))


# ---------------------------------------------------------------- reader and dequantisers

class ReaderTest(unittest.TestCase):
    def test_dequantisers_match_the_oracle_vectors_bit_for_bit(self):
        for tid, (name, bs, bb) in ggufread.TYPES.items():
            path = os.path.join(VECTORS, name + ".blocks.bin")
            if not os.path.exists(path):
                continue
            with self.subTest(type=name):
                with open(path, "rb") as f:
                    raw = f.read()
                expected = np.fromfile(os.path.join(VECTORS, name + ".f32.bin"), "<f4")
                got = ggufread.dequantize(tid, raw, len(raw) // bb * bs)
                self.assertEqual(got.shape, expected.shape)
                self.assertTrue(np.array_equal(got.view(np.uint32), expected.view(np.uint32)))

    def test_bf16_nan_comes_out_quiet(self):
        got = ggufread.dequantize(ggufread.BF16, struct.pack("<HH", 0x7F81, 0x7F80), 2)
        self.assertEqual([hex(x) for x in got.view(np.uint32)], ["0x7fc10000", "0x7f800000"])

    def test_parse_layout_versions_alignment_and_split_parts(self):
        a = np.arange(6, dtype="<f4")
        with tempfile.TemporaryDirectory() as d:
            for version, align in ((2, None), (3, 48)):
                md = {"general.architecture": (8, "qwen3"), "x.flags": (9, (7, [True, False])),
                      "x.neg": (5, -3), "x.f": (12, 2.5)}
                if align:
                    md["general.alignment"] = (4, align)
                path = os.path.join(d, f"v{version}.gguf")
                write(path, gguf_bytes(md, [("a", [3, 2], 0, a.tobytes()), ("b", [2], 0, a[:2].tobytes())],
                                       version, align or 32))
                f = ggufread.open_model(path)
                self.assertEqual(f.version, version)
                self.assertEqual(f.metadata["x.flags"], [True, False])
                self.assertEqual(f.metadata["x.neg"], -3)
                self.assertEqual(f.metadata["x.f"], 2.5)
                self.assertTrue(np.array_equal(f.tensors["a"].dequantize(), a.reshape(2, 3)))
                self.assertTrue(np.array_equal(f.tensors["b"].dequantize()[0], a[:2]))
            # two split parts join their tensors; the second part is found from the first
            for part, name in ((1, "a"), (2, "b")):
                write(os.path.join(d, f"m-{part:05}-of-00002.gguf"),
                      gguf_bytes({"split.count": (2, 2)}, [(name, [2], 0, a[:2].tobytes())]))
            f = ggufread.open_model(os.path.join(d, "m-00001-of-00002.gguf"))
            self.assertEqual(sorted(f.tensors), ["a", "b"])
            with self.assertRaisesRegex(ggufread.GgufError, "open its first shard"):
                ggufread.open_model(os.path.join(d, "m-00002-of-00002.gguf"))

    def test_broken_files_are_refused(self):
        cases = [
            (b"", "GGUF truncated"),
            (b"GGU", "GGUF truncated"),
            (b"GGML" + b"\0" * 20, "not a GGUF file"),
            (b"GGUF" + struct.pack("<IQQ", 1, 0, 0), "unsupported GGUF version 1"),
            (b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + struct.pack("<Q", 1) + b"k" + struct.pack("<I", 13),
             "unknown GGUF value type 13"),
            (gguf_bytes({}, [("t", [64], 0, b"\0" * 8)])[:-8], "lies past the end"),
            (gguf_bytes({"general.alignment": (4, 0)}, []), "invalid GGUF alignment"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for i, (data, message) in enumerate(cases):
                with self.subTest(message=message):
                    path = os.path.join(d, f"{i}.gguf")
                    write(path, data)
                    with self.assertRaisesRegex(ggufread.GgufError, message):
                        ggufread.parse(path)


# ---------------------------------------------------------------- configuration

class ConfigTest(unittest.TestCase):
    def config(self, arch, md, tensors=None):
        base = {"general.architecture": arch, f"{arch}.block_count": 8, f"{arch}.embedding_length": 8,
                f"{arch}.attention.head_count": 2, f"{arch}.attention.head_count_kv": 1,
                f"{arch}.attention.layer_norm_rms_epsilon": 1e-6, f"{arch}.ssm.inner_size": 8,
                f"{arch}.ssm.state_size": 2, f"{arch}.ssm.group_count": 1, f"{arch}.ssm.time_step_rank": 2,
                f"{arch}.ssm.conv_kernel": 4}
        base.update(md)
        arrays = {"token_embd.weight": np.zeros((5, 8))}
        arrays.update(tensors or {})
        return refmodel.Config(FakeFile(base, arrays))

    def test_layer_kinds(self):
        A, D = refmodel.ATTN, refmodel.DELTA
        cases = [
            ("qwen35", {}, [D, D, D, A, D, D, D, A]),
            ("qwen35", {"qwen35.full_attention_interval": 0}, [D, D, D, A, D, D, D, A]),
            ("qwen35", {"qwen35.full_attention_interval": 2}, [D, A] * 4),
            ("qwen3", {}, [A] * 8),
            ("qwen3next", {"qwen3next.attention.recurrent_layers": [1, 0, 1, 0, 0, 0, 0, 0, 1]}, [D, A, D] + [A] * 5),
            ("qwen35", {"qwen35.nextn_predict_layers": 4}, [D, D, D, A]),
        ]
        for arch, md, layers in cases:
            with self.subTest(arch=arch, md=md):
                self.assertEqual(self.config(arch, md).layers, layers)

    def test_refusals(self):
        cases = [
            ("gemma4", {}, "unsupported architecture"),
            ("qwen35", {"qwen35.attention.recurrent_layers": [1, 0]}, "has 2 entries for 8 layers"),
            ("qwen35", {"qwen35.ssm.group_count": 3}, "bad ssm dims"),
            ("qwen3", {"qwen3.attention.layer_norm_rms_epsilon": "x"}, "missing rms epsilon"),
            ("qwen3", {"qwen3.attention.sliding_window_pattern": [1] * 8}, "sliding-window layers without"),
        ]
        for arch, md, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(refmodel.ModelError, message):
                    self.config(arch, md)

    def test_fields_and_shared_blocks(self):
        c = self.config("qwen3next", {"qwen3next.rope.dimension_sections": [2, 3, 3, 0],
                                      "qwen3next.rope.freq_base": -5})
        self.assertEqual((c.head_dim, c.n_rot, c.n_vocab, c.rope_base), (4, 4, 5, 10000.0))
        self.assertEqual(c.mrope_sections, [2, 3, 3, 0])
        self.assertTrue(c.q_gate and c.k_interleave)
        norms = {f"blk.{i}.attn_norm.weight": np.ones(8) for i in range(3)}
        self.assertEqual(self.config("qwen3", {}, norms).phys_layer, [0, 1, 2, 0, 1, 2, 0, 1])
        looped = self.config("qwen3", {"qwen3.loop.start": 1, "qwen3.loop.end": 3}, norms)
        self.assertEqual(looped.phys_layer, [0, 1, 2, 1, 2, 1, 2, 1])


# ---------------------------------------------------------------- mathematics

class MathTest(unittest.TestCase):
    def test_standard_rotary_is_a_complex_rotation_of_each_pair(self):
        m = tiny_model("qwen3", n_expert=0)
        rng = np.random.default_rng(1)
        heads = rng.normal(size=(3, m.cfg.head_dim))
        r = m.cfg.n_rot
        for p in (0, 1, 7, 1000):
            got = m.apply_rope(heads, p)
            for h in range(3):
                for j in range(r // 2):
                    z = complex(heads[h, j], heads[h, j + r // 2]) * cmath.exp(1j * p * 10000.0 ** (-2 * j / r))
                    self.assertAlmostEqual(got[h, j], z.real, delta=1e-6 * (1 + abs(z)))
                    self.assertAlmostEqual(got[h, j + r // 2], z.imag, delta=1e-6 * (1 + abs(z)))

    def test_sectioned_rotary_uses_single_precision_frequencies(self):
        m = tiny_model("qwen35", n_expert=0, mrope=True)
        r = m.cfg.n_rot
        f = np.float32(10000.0) ** np.float32(-2.0 / r)
        for p in (3, 500):
            got = m.rope_angles(p)
            want = [float(np.float32(f ** np.float32(j)) * np.float32(p)) for j in range(r // 2)]
            self.assertEqual(got.tolist(), want)
        self.assertFalse(np.array_equal(tiny_model("qwen35", n_expert=0).rope_angles(500), m.rope_angles(500)))

    def test_delta_net_core_equals_the_per_row_recurrence(self):
        m = tiny_model("qwen3next", n_expert=0)
        c = m.cfg
        i = c.layers.index(refmodel.DELTA)
        rng = np.random.default_rng(2)
        C = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state
        ds, kg, vh = c.ssm_d_state, c.ssm_n_group, c.ssm_dt_rank
        hv = c.ssm_d_inner // vh
        taps = m.w.layer(i, "ssm_conv1d.weight")
        cache = refmodel.DeltaCache(c)
        conv_hist = [[0.0] * C for _ in range(c.ssm_conv - 1)]
        S = [[[0.0] * ds for _ in range(hv)] for _ in range(vh)]
        for step in range(5):
            qkv, z = rng.normal(size=C), rng.normal(size=c.ssm_d_inner)
            b, a = rng.normal(size=vh), rng.normal(size=vh) * (30 if step == 3 else 1)
            got = m.delta_net_core(i, qkv, z, b, a, cache)
            # the same position written out element by element
            conv = []
            for ch in range(C):
                s = sum(conv_hist[j][ch] * taps[ch][j] for j in range(c.ssm_conv - 1)) + qkv[ch] * taps[ch][-1]
                conv.append(s / (1 + math.exp(-s)))
            conv_hist = conv_hist[1:] + [list(qkv)]
            G = kg * ds

            def unit(v):
                n = max(math.sqrt(sum(x * x for x in v)), c.eps)
                return [x / n for x in v]
            qs = [unit(conv[h * ds:(h + 1) * ds]) for h in range(kg)]
            ks = [unit(conv[G + h * ds:G + (h + 1) * ds]) for h in range(kg)]
            want = []
            for mh in range(vh):
                n = mh // (vh // kg)  # qwen3next interleaves value heads over key heads
                beta = 1 / (1 + math.exp(-b[mh]))
                t = a[mh] + m.w.vector(i, "ssm_dt.bias")[mh]
                t = t if t > 20 else math.log(1 + math.exp(t))
                decay = math.exp(t * m.w.vector(i, "ssm_a")[mh])
                o = []
                for j in range(hv):
                    row = [x * decay for x in S[mh][j]]
                    r = sum(x * y for x, y in zip(row, ks[n]))
                    u = (conv[2 * G + mh * hv + j] - r) * beta
                    row = [u * k + x for k, x in zip(ks[n], row)]
                    S[mh][j] = row
                    o.append(sum(x * y for x, y in zip(row, qs[n])) / math.sqrt(ds))
                norm = 1 / math.sqrt(sum(x * x for x in o) / hv + c.eps)
                for j in range(hv):
                    zz = z[mh * hv + j]
                    want.append(zz / (1 + math.exp(-zz)) * o[j] * norm * m.w.vector(i, "ssm_norm.weight")[j])
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)

    def test_attention_at_position_zero_and_with_sinks(self):
        for sinks in (False, True):
            m = tiny_model("qwen35", n_expert=0, sinks=sinks)
            c = m.cfg
            i = c.layers.index(refmodel.ATTN)
            rng = np.random.default_rng(3)
            q = rng.normal(size=c.n_head * 2 * c.head_dim)
            k, v = rng.normal(size=c.n_head_kv * c.head_dim), rng.normal(size=c.n_head_kv * c.head_dim)
            out = m.attention_core(i, q, k, v, refmodel.AttnCache(), [0], 0).reshape(c.n_head, c.head_dim)
            gate = q.reshape(c.n_head, 2, c.head_dim)[:, 1]
            for h in range(c.n_head):
                g = h // (c.n_head // c.n_head_kv)
                weight = 1.0
                if sinks:
                    qn = refmodel.head_rms_norm(q.reshape(c.n_head, 2, c.head_dim)[h:h + 1, 0],
                                                m.w.vector(i, "attn_q_norm.weight"), c.eps)
                    kn = refmodel.head_rms_norm(k.reshape(c.n_head_kv, c.head_dim)[g:g + 1],
                                                m.w.vector(i, "attn_k_norm.weight"), c.eps)
                    zscore = float(qn[0] @ kn[0]) / math.sqrt(c.head_dim)
                    s = m.w.vector(i, "attn_sinks.weight")[h]
                    weight = 1 / (1 + math.exp(s - zscore))
                want = weight * v.reshape(c.n_head_kv, c.head_dim)[g] / (1 + np.exp(-gate[h]))
                np.testing.assert_allclose(out[h], want, rtol=1e-12)

    def test_hadamard_transform_and_head_permutation(self):
        h = refmodel.Hadamard({8: np.ones(8), 10: np.ones(10)}, 4, True, True)
        np.testing.assert_allclose(h.blocks([1, 0, 0, 0]), [0.5] * 4)
        np.testing.assert_allclose(h.blocks([0, 1, 0, 0]), [0.5, -0.5, 0.5, -0.5])
        x = np.arange(10.0)
        np.testing.assert_allclose(h.blocks(h.blocks(x)), x, atol=1e-12)
        self.assertEqual(h.blocks(x)[8:].tolist(), [8.0, 9.0])
        self.assertEqual(h.rotate_grouped(np.arange(8.0), 2, 4).tolist(), h.rotate(
            np.array([0, 1, 4, 5, 2, 3, 6, 7], float)).tolist())
        with self.assertRaisesRegex(refmodel.ModelError, "no zodiv.hadamard signs for width 6"):
            h.rotate(np.ones(6))

    def test_rotated_models_give_the_logits_of_the_plain_ones(self):
        for variant in (dict(arch="qwen35", n_expert=0), dict(arch="qwen35moe")):
            with self.subTest(variant=variant):
                plain = tiny_model(**variant)
                rot = rotated(plain)
                self.assertEqual(rot.cfg.hadamard.dense, variant.get("n_expert") == 0)
                tokens = [5, 7, 11, 2]
                want = plain.forward(plain.new_state(), tokens)
                for chunk in (0, 3):
                    np.testing.assert_allclose(rot.forward(rot.new_state(), tokens, chunk), want, atol=1e-5)
                # a rotation with other signs does not fit these weights
                other = rotated(plain, seed=10)
                other.cfg.hadamard = rotated(plain, seed=11).cfg.hadamard
                self.assertFalse(np.allclose(other.forward(other.new_state(), tokens), want, atol=1e-3))

    def test_sliding_window_positions(self):
        m = tiny_model("qwen3", n_expert=0, swa=4)
        self.assertEqual(m.visible(1, 10), [7, 8, 9, 10])
        self.assertEqual(m.visible(1, 2), [0, 1, 2])
        self.assertEqual(m.visible(0, 10), list(range(11)))

    def test_window_longer_than_the_sequence_changes_nothing(self):
        tokens = [3, 1, 4, 1, 5, 9, 2]
        plain = tiny_model("qwen3", n_expert=0)
        want = plain.forward(plain.new_state(), tokens)
        wide, narrow = tiny_model("qwen3", n_expert=0, swa=100), tiny_model("qwen3", n_expert=0, swa=2)
        np.testing.assert_allclose(wide.forward(wide.new_state(), tokens), want, rtol=1e-12)
        got = narrow.forward(narrow.new_state(), tokens)
        np.testing.assert_allclose(got[:2], want[:2], rtol=1e-12)
        self.assertFalse(np.allclose(got[2:], want[2:]))

    def test_indexer_keeps_the_best_whole_blocks_and_the_tail(self):
        md = {"qwen3.attention.indexer.head_count": 2, "qwen3.attention.indexer.key_length": 8,
              "qwen3.attention.indexer.top_k": 8}
        m = tiny_model("qwen3", n_expert=0, n_layer=2, extra_md=md)
        rng = np.random.default_rng(6)
        t = m.w.f.tensors
        for i in range(2):
            for name, shape in (("indexer.k_proj.weight", (8, 16)), ("indexer.q_proj.weight", (16, 16)),
                                ("indexer.q_norm.weight", (8,)), ("indexer.k_norm.weight", (8,))):
                a = rng.normal(size=shape).astype(np.float32)
                t[f"blk.{i}.{name}"] = ggufread.Tensor(name, list(reversed(shape)), ggufread.F32,
                                                      memoryview(a.tobytes()))
        self.assertTrue(m.has_indexer())
        cache = refmodel.AttnCache()
        xs = rng.normal(size=(16, 16))
        for p in range(16):
            got = m.indexer_positions(0, xs[p], cache, p)
            if (p + 1) // 4 <= 2:
                self.assertIsNone(got)  # at most top_k / 4 whole blocks: no selection
                continue
            blocks = sorted({q // 4 for q in got if q < 4 * ((p + 1) // 4)})
            self.assertEqual(len(blocks), 2)
            tail = list(range(4 * ((p + 1) // 4), p + 1))
            self.assertEqual(got, [4 * b + k for b in blocks for k in range(4)] + tail)
        # equal block scores keep the lower blocks
        zero = np.zeros((8, 16), np.float32)
        t["blk.1.indexer.k_proj.weight"] = ggufread.Tensor("k", [16, 8], ggufread.F32, memoryview(zero.tobytes()))
        cache = refmodel.AttnCache()
        for p in range(14):
            got = m.indexer_positions(1, xs[p], cache, p)
        self.assertEqual(got, [0, 1, 2, 3, 4, 5, 6, 7, 12, 13])
        # indexer models always step token by token, so chunks change nothing
        tokens = list(range(3, 14))
        np.testing.assert_array_equal(m.forward(m.new_state(), tokens, 4), m.forward(m.new_state(), tokens))

    def test_router_renormalises_the_kept_experts(self):
        self.assertEqual(refmodel.sorted_indices([0.5, 0.7, 0.5], 2).tolist(), [1, 0])
        self.assertEqual(refmodel.sorted_indices([-0.0, 0.0, float("nan"), -float("nan")], 4).tolist(), [2, 1, 0, 3])
        m = tiny_model("flint", extra_md={"flint.expert_gating_func": 2, "flint.expert_weights_scale": 2.0})
        self.assertTrue(m.cfg.router_sigmoid)
        logit = lambda p: math.log(p / (1 - p))  # noqa: E731
        m.w.cache["blk.1.ffn_gate_inp.weight"] = np.diag([logit(0.6), logit(0.9), logit(0.1), logit(0.2)]) @ \
            np.eye(4, m.cfg.n_embd)
        route = m.route(1, np.eye(1, m.cfg.n_embd)[0] + np.eye(1, m.cfg.n_embd, 1)[0] +
                        np.eye(1, m.cfg.n_embd, 2)[0] + np.eye(1, m.cfg.n_embd, 3)[0])
        self.assertEqual([e for e, _ in route], [1, 0])
        np.testing.assert_allclose([w for _, w in route], [0.6 * 2, 0.4 * 2])
        # kept probabilities summing to less than 2^-14 are divided by 2^-14
        m.w.cache["blk.1.ffn_gate_inp.weight"] = np.full((4, m.cfg.n_embd), -1e3)
        m.w.cache["blk.1.ffn_gate_inp.weight"][:, 0] = [-20, -21, -22, -23]
        route = m.route(1, np.eye(1, m.cfg.n_embd)[0])
        p = 1 / (1 + math.exp(20))
        self.assertAlmostEqual(route[0][1], p * 2 / 2.0 ** -14, delta=1e-9)

    def test_shared_expert_without_its_gate_has_weight_one(self):
        m = tiny_model("qwen35moe")
        w = m.w
        x = np.random.default_rng(4).normal(size=m.cfg.n_embd)
        t = float((w.layer(1, "ffn_gate_inp_shexp.weight") @ x)[0])
        shared = m.gated_ffn(w.layer(1, "ffn_gate_shexp.weight"), w.layer(1, "ffn_up_shexp.weight"),
                             w.layer(1, "ffn_down_shexp.weight"), x, False)
        with_gate = m.moe_block_ffn(1, x)
        del w.cache["blk.1.ffn_gate_inp_shexp.weight"]
        del w.f.tensors["blk.1.ffn_gate_inp_shexp.weight"]
        without = m.moe_block_ffn(1, x)
        np.testing.assert_allclose(without - with_gate, (1 - 1 / (1 + math.exp(-t))) * shared, atol=1e-12)


# ---------------------------------------------------------------- whole model

class Q8ActivationTest(unittest.TestCase):
    """The reference's 8-bit activation blocks, by the rules the kernels' quantiser follows."""

    def blocks(self, x):
        return refmodel.quantize_q8k(np.asarray(x, np.float32))

    def test_ties_signs_and_rounding(self):
        # Ties for the largest magnitude: the first one sets the sign.
        for head, sign in (([-3.0, 3.0], 1), ([3.0, -3.0], -1)):
            y = self.blocks(head + [0.0] * 254)
            d = np.float32(1) / (np.float32(-127) / np.float32(head[0]))
            self.assertEqual(y[0], float(d) * -127)
            self.assertEqual(y[1], float(d) * 127)
            self.assertEqual(np.sign(d), sign)
        # iscale * v exactly halfway: ties go to the even integer.
        x = np.zeros(256, np.float32)
        x[0] = -127.0
        x[1], x[2] = 2.5, -3.5  # iscale = 1
        y = self.blocks(x)
        self.assertEqual((y[1], y[2]), (2.0, -4.0))

    def test_zero_nan_and_partial_blocks(self):
        self.assertTrue(np.array_equal(self.blocks(np.zeros(256)), np.zeros(256)))
        x = np.zeros(256, np.float32)
        x[3] = np.nan
        self.assertTrue(np.array_equal(self.blocks(x), np.zeros(256)))
        x[0] = 1.0
        y = self.blocks(x)
        d = float(np.float32(1) / np.float32(-127.0))
        self.assertEqual(y[3], d * -128)  # NaN gives -128
        # 257 values: the second block holds one value and 255 zeros.
        z = np.ones(257, np.float32)
        z[256] = 0.25
        y = self.blocks(z)
        self.assertEqual(len(y), 257)
        self.assertAlmostEqual(y[256], 0.25, delta=1e-7)

    def test_values_come_back_within_half_a_step(self):
        rng = np.random.default_rng(4)
        x = rng.normal(size=600).astype(np.float32)
        y = self.blocks(x)
        for b in range(3):
            part = x[256 * b:256 * (b + 1)]
            step = np.max(np.abs(part)) / 127
            self.assertLessEqual(np.max(np.abs(y[256 * b:256 * (b + 1)] - part)), step / 2 * (1 + 1e-6))

    def test_kernel_products_quantise_their_input(self):
        w = np.arange(512, dtype=np.float64).reshape(2, 256) / 512
        q = w.view(refmodel.Q8Matrix)
        x = np.linspace(-1, 1, 256)
        self.assertTrue(np.array_equal(q @ x, w @ self.blocks(x)))
        xs = np.stack([x, x[::-1]])
        self.assertTrue(np.array_equal(xs @ q.T, np.stack([self.blocks(r) for r in xs]) @ w.T))
        self.assertIs(type(q @ x), np.ndarray)


class StreamTest(unittest.TestCase):
    def test_sinkhorn_one_stream_and_doubly_stochastic(self):
        self.assertEqual(refmodel.sinkhorn(np.array([[4.0]])).tolist(), [[1.0]])
        m = refmodel.sinkhorn(np.array([[0.3, -1.0, 2.0], [0.5, 0.0, 1.5], [-0.7, 0.9, 0.1]]))
        np.testing.assert_allclose(m.sum(axis=0), 1.0, atol=1e-6)
        np.testing.assert_allclose(m.sum(axis=1), 1.0, atol=1e-6)

    def test_mhc_post_with_the_identity_mix(self):
        streams = np.array([1.0, 2.0, 3.0, 4.0])
        out = refmodel.Model.mhc_post(streams, np.array([10.0, 20.0]), np.array([1.0, 0.5]), np.eye(2), 2)
        self.assertEqual(out.tolist(), [11.0, 22.0, 8.0, 14.0])

    def test_hc_write_back_gate(self):
        streams = np.array([1.0, 2.0, 3.0, 4.0])
        refmodel.Model.hc_write_back(streams, np.array([1.0, -1.0]), np.zeros(2))
        self.assertEqual(streams.tolist(), [2.0, 1.0, 4.0, 3.0])
        refmodel.Model.hc_write_back(streams, np.array([1.0, -1.0]), np.zeros(0))
        self.assertEqual(streams.tolist(), [2.0, 1.0, 4.0, 3.0])

    def test_ple_rows_stand_the_end_token_for_missing_predecessors(self):
        ple = refmodel.Ple.__new__(refmodel.Ple)
        ple.heads, ple.multipliers, ple.eos = 1, [3, 5, 7], 2
        ple.offsets, ple.sizes = [0, 100], [97, 89]
        history = [-1, -1]
        first = ple.rows(history, 40)
        self.assertEqual(history, [40, -1])
        # bigram: 40*3 ^ 2*5; trigram: that ^ 2*7
        self.assertEqual(first, [(120 ^ 10) % 97, 100 + ((120 ^ 10 ^ 14) % 89)])
        self.assertEqual(ple.rows([2, 9], 40), first)
        self.assertNotEqual(ple.rows([9, 2], 40), first)


class ForwardTest(unittest.TestCase):
    VARIANTS = [
        dict(arch="qwen35moe", sinks=True, swa=3),
        dict(arch="qwen3next", n_expert=0, mrope=True),
        dict(arch="qwen3", n_expert=0, swa=2),
        dict(arch="qwen3moe", shexp=False),
        dict(arch="qwen4exp", n_layer=3),
    ]
    TOKENS = [3, 1, 4, 1, 5, 9, 2, 6, 40]

    def test_chunked_prefill_equals_decode_steps(self):
        for variant in self.VARIANTS:
            m = tiny_model(**variant)
            steps = m.forward(m.new_state(), self.TOKENS)
            self.assertTrue(np.all(np.isfinite(steps)))
            self.assertEqual(steps.shape, (len(self.TOKENS), m.cfg.n_vocab))
            for chunk in (1, 2, 4, 32):
                with self.subTest(variant=variant, chunk=chunk):
                    state = m.new_state()
                    got = m.forward(state, self.TOKENS, chunk)
                    np.testing.assert_allclose(got, steps, rtol=1e-10, atol=1e-10)
                    self.assertEqual(state.n_past, len(self.TOKENS))
            # a prefill followed by decode steps continues the same sequence
            state = m.new_state()
            m.forward(state, self.TOKENS[:5], 2)
            rest = m.forward(state, self.TOKENS[5:])
            np.testing.assert_allclose(rest, steps[5:], rtol=1e-10, atol=1e-10)

    def test_token_past_the_vocabulary_embeds_as_the_last_row(self):
        m = tiny_model("qwen3", n_expert=0)
        np.testing.assert_array_equal(m.embed(10 ** 6), m.embed(m.cfg.n_vocab - 1))

    def test_tied_output_uses_the_embedding_table(self):
        m = tiny_model("qwen3", n_expert=0)
        x = np.random.default_rng(5).normal(size=m.cfg.n_embd)
        del m.w.f.tensors["output.weight"]
        q = refmodel.rms_norm(x, m.w.get("output_norm.weight").reshape(-1), m.cfg.eps, m.cfg.n_embd)
        np.testing.assert_allclose(m.output_head(x), m.w.get("token_embd.weight") @ q)

    def test_score_and_perplexity(self):
        logits = np.log(np.array([[0.5, 0.25, 0.25], [0.1, 0.1, 0.8], [1 / 3, 1 / 3, 1 / 3]]))
        s = refmodel.score(logits, [0, 1, 2])
        np.testing.assert_allclose(s, [math.log(0.25), math.log(0.8)])
        self.assertAlmostEqual(refmodel.perplexity(logits, [0, 1, 2]), 1 / math.sqrt(0.25 * 0.8))

    def test_score_positions_and_chunked_perplexity(self):
        m = tiny_model("qwen35moe", sinks=True)
        prompt, cont = [4, 8, 15], [16, 23, 42 % 32]
        full = m.forward(m.new_state(), prompt + cont)
        out = refmodel.score_positions(m, prompt, cont, chunk=2)
        self.assertEqual(len(out["argmax"]), len(cont))
        for i in range(len(cont)):
            row = full[len(prompt) - 1 + i]
            self.assertEqual(out["argmax"][i], int(np.argmax(row)))
            want = sorted(range(len(row)), key=lambda j: -row[j])[:5]
            self.assertEqual([j for j, _ in out["top5"][i]], want)
            lse = math.log(sum(math.exp(x) for x in row))
            for j, lp in out["top5"][i]:
                self.assertAlmostEqual(lp, row[j] - lse, places=10)
        # one token of continuation: only the prompt runs
        self.assertEqual(len(refmodel.score_positions(m, [1], [2])["argmax"]), 1)

        tokens = [(7 * i + 3) % 32 for i in range(21)]
        r = refmodel.perplexity_chunks(m, tokens, 8, chunk=3)
        self.assertEqual((r["chunks"], r["scored"]), (2, 6))  # positions 5..7 of each chunk
        nll = []
        for c in range(2):
            part = tokens[8 * c:8 * c + 8]
            lp = refmodel.log_softmax(m.forward(m.new_state(), part))
            nll += [-lp[i, part[i + 1]] for i in range(4, 7)]
        self.assertAlmostEqual(r["ppl"], math.exp(sum(nll) / 6), places=10)
        self.assertAlmostEqual(r["running"][0], math.exp(sum(nll[:3]) / 3), places=10)
        self.assertEqual(refmodel.perplexity_chunks(m, tokens, 8, max_chunks=1)["chunks"], 1)
        for ctx, chunks in ((3, None), (8, 0), (22, None)):
            with self.assertRaisesRegex(refmodel.ModelError, "need at least one chunk"):
                refmodel.perplexity_chunks(m, tokens, ctx, chunks)

    def test_command_line_on_a_written_file(self):
        m = tiny_model("qwen35moe", sinks=True)
        tensors = []
        for name, t in m.w.f.tensors.items():
            tensors.append((name, t.dims, ggufread.F32, bytes(t.data)))
        md = {}
        for k, v in m.w.f.metadata.items():
            if isinstance(v, str):
                md[k] = (8, v)
            elif isinstance(v, float):
                md[k] = (6, v)
            elif isinstance(v, list):
                md[k] = (9, (7, v)) if isinstance(v[0], bool) else (9, (4, v))
            else:
                md[k] = (4, v)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tiny.gguf")
            write(path, gguf_bytes(md, tensors))
            out = os.path.join(d, "logits.json")
            self.assertEqual(forward.main([path, "--tokens", "1,2,3", "--chunk", "2", "--out", out]), 0)
            with open(out) as f:
                logits = np.array(json.load(f)["logits"])
            np.testing.assert_allclose(logits, m.forward(m.new_state(), [1, 2, 3]), rtol=1e-6, atol=1e-6)
            buf = io.StringIO()
            with redirect_stdout(buf):
                forward.main([path, "--tokens", "1,2", "--generate", "3"])
            self.assertEqual(buf.getvalue().strip(), ",".join(map(str, refmodel.generate(m, [1, 2], 3))))
            score_in = os.path.join(d, "score.json")
            with open(score_in, "w") as f:
                json.dump({"prompt": [1, 2], "continuation": [3, 4]}, f)
            buf = io.StringIO()
            with redirect_stdout(buf):
                forward.main([path, "--score-input", score_in])
            self.assertEqual(json.loads(buf.getvalue()), json.loads(json.dumps(
                refmodel.score_positions(m, [1, 2], [3, 4]))))
            r = subprocess.run([sys.executable, os.path.join(HERE, "forward.py"), os.path.join(d, "none.gguf"),
                                "--tokens", "1"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertIn("error:", r.stderr)


if __name__ == "__main__":
    unittest.main()
