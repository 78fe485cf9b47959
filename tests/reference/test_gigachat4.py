#!/usr/bin/python3
"""Checks of the zodudozu4 oracle: its pieces against hand-worked values and
plainer formulations, and the whole forward on tiny files written here.
Exits 77 (skipped) without NumPy."""

import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

try:
    import numpy as np
except ImportError:
    print("skipped: python3-numpy is not installed")
    sys.exit(77)

import gigachat4 as g4  # noqa: E402
import ggufread  # noqa: E402

A = "zodudozu4."
U32, I32, F32T, BOOL, STR, ARR = 4, 5, 6, 7, 8, 9


# ------------------------------------------------------------ file writing

def gguf_bytes(metadata, tensors, alignment=32):
    """metadata {key: (type id, value)}, tensors {name: float array} stored as
    F32 with the first dimension the row length."""
    def s(text):
        b = text.encode()
        return struct.pack("<Q", len(b)) + b

    def value(tid, v):
        if tid == STR:
            return s(v)
        if tid == ARR:
            elem, items = v
            return struct.pack("<IQ", elem, len(items)) + b"".join(value(elem, x) for x in items)
        if tid == BOOL:
            return struct.pack("<B", 1 if v else 0)
        return np.array(v, ggufread._SCALAR[tid]).tobytes()

    out = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata))
    for k, (tid, v) in metadata.items():
        out += s(k) + struct.pack("<I", tid) + value(tid, v)
    blobs, at = [], 0
    for name, a in tensors.items():
        a = np.asarray(a, dtype=np.float32)
        dims = list(reversed(a.shape)) if a.ndim else [1]
        out += s(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        out += struct.pack("<IQ", ggufread.F32, at)
        data = a.tobytes()
        blobs.append(data)
        at += -(-len(data) // alignment) * alignment
    out += b"\0" * (-len(out) % alignment)
    for data in blobs:
        out += data + b"\0" * (-len(data) % alignment)
    return out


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
            f.write(gguf_bytes(md, t))
        return path

    def load(self, model, **kw):
        return g4.Model(self.write(model), **kw)


class Smoke(Files):
    def test_runs(self):
        m = self.load(tiny(), mtp=True)
        logits, mtp = m.run([1, 2, 3, 4, 5, 6], with_mtp=True)
        self.assertEqual(logits.shape, (6, 40))
        self.assertTrue(np.all(np.isfinite(logits)))
        self.assertTrue(np.all(np.isfinite(mtp)))


if __name__ == "__main__":
    unittest.main()
