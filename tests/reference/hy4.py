#!/usr/bin/python3
"""NumPy oracle of the hy_v4_flash (HY4) family, written from its definitions:
four hyper-connection streams with sigmoid pre weights and post gates, the
n-gram engram memory of some blocks, multi-head latent attention in absorbed
form with one sink logit per head, sliding-window blocks, the sparse indexer
with its pooled key blocks, dense SwiGLU blocks and mixture-of-experts blocks
that route in a reduced width beside one shared expert, and the output head.

    hy4.py MODEL.gguf --tokens 1,2,3 --out logits.f64

feeds the tokens one at a time at positions 0 .. n-1 and writes the logits of
every position, raw little-endian float64, position after position. Every
product and norm runs in float64 over the dequantised weights.

Switches:
    --tokens LIST     comma-separated token ids of the prompt.
    --out FILE        where the float64 logits go (position-major).
    --generate K      after the prompt, pick K tokens greedily (the largest
                      logit, the highest id among equal ones), feeding each
                      back, and print their ids on standard output, comma
                      separated; generation ends early at a stop id and is
                      limited by the context (min(K, ctx - prompt length)).
    --stop-ids LIST   the stop ids of --generate (default: the tokenizer's:
                      "tokenizer.ggml.eos_token_id" and, for a gpt2
                      vocabulary, "tokenizer.ggml.eog_token_ids" and the
                      tokens "<|im_end|>" and "<|endoftext|>"; an empty list
                      disables stopping).
    --ctx N           the context size an explicit --ctx of the engine gives
                      (default: the file's context_length, else 32768).
    --chunk N         send the prompt as the engine's forward entry does: all
                      tokens but the last through batched prompt chunks of N
                      tokens (N of 0 or 1: decode steps without logits), the
                      last through a decode step; --out then holds that last
                      position's logits only.
    --q8-activations  products of block-encoded weights whose row length is
                      a multiple of 256 take their input as the 8-bit
                      activation blocks hold it (quantize_q8k), as the CPU's
                      quantised kernels read it.

The indexer keeps top_k / kpool - 1 blocks (the pools chosen by score beside
the tail pool) both when prompts are batched and in decode steps; equal pool
scores keep the lower block index, as the expert router does.

Exit status 1 with "error: ..." on standard error for a file that cannot be
read or a model this engine refuses.
"""

import argparse
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import ggufread  # noqa: E402

ARCH = "hy_v4_flash"
F64 = np.float64
ENGRAM_EPS = 2.0 ** -23
STREAMS = 4
_Q8_TYPES = {ggufread.Q4_0, ggufread.Q4_1, ggufread.Q5_0, ggufread.Q5_1, ggufread.Q8_0,
             ggufread.Q2_K, ggufread.Q3_K, ggufread.Q4_K, ggufread.Q5_K, ggufread.Q6_K}


class Hy4Error(Exception):
    pass


# ------------------------------------------------------------------ pieces

def sigmoid(x):
    x = np.asarray(x, dtype=F64)
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    x = np.asarray(x, dtype=F64)
    return x * sigmoid(x)


def rms_norm(x, w=None, eps=1e-6):
    """x / sqrt(mean(x^2) + eps); then times w over min(len(x), len(w))."""
    x = np.asarray(x, dtype=F64)
    if len(x) == 0:
        return x.copy()
    y = x / math.sqrt(float(np.dot(x, x)) / len(x) + eps)
    if w is not None:
        n = min(len(y), len(w))
        y[:n] = y[:n] * np.asarray(w, dtype=F64)[:n]
    return y


def rope_tail(x, n_rot, pos, base):
    """Rotates the last n_rot values of x in adjacent pairs by pos * base^(-2i/n_rot)."""
    x = np.array(x, dtype=F64)
    if n_rot < 2:
        return x
    start = len(x) - n_rot
    i = np.arange(n_rot // 2, dtype=F64)
    theta = pos * float(base) ** (-2.0 * i / n_rot)
    c, s = np.cos(theta), np.sin(theta)
    a = x[start:start + 2 * len(i):2].copy()
    b = x[start + 1:start + 2 * len(i):2].copy()
    x[start:start + 2 * len(i):2] = a * c - b * s
    x[start + 1:start + 2 * len(i):2] = a * s + b * c
    return x


def total_order_key(v):
    """The IEEE 754 total order of a float64 as an unsigned integer key."""
    bits = struct.unpack("<Q", struct.pack("<d", float(v)))[0]
    return (~bits) & 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def best_first(scores):
    """Indices ordered by score under the total order, highest first; equal
    scores keep the lower index first."""
    return sorted(range(len(scores)), key=lambda i: (-total_order_key(scores[i]), i))


def route_experts(logits, bias, k, scale, norm):
    """[(expert, weight)] best first: ranked by sigmoid + bias, weighted by
    scale * sigmoid / max(sum of the kept sigmoids, 2^-14) when norm is set."""
    p = sigmoid(logits)
    rank = p + np.asarray(bias, dtype=F64)[:len(p)]
    order = best_first(rank)[:min(k, len(p))]
    c = max(float(sum(p[i] for i in order)), 2.0 ** -14) if norm else 1.0
    return [(i, float(scale) * float(p[i]) / c) for i in order]


def swiglu_clamped(g, u, limit):
    """The routed experts' activation: silu(min(g, L)) * clamp(u, -L, L) when
    L > 1e-6, plain silu(g) * u otherwise."""
    g = np.asarray(g, dtype=F64)
    u = np.asarray(u, dtype=F64)
    if limit > 1e-6:
        g = np.minimum(g, limit)
        u = np.minimum(limit, np.maximum(-limit, u))
    return silu(g) * u


def key_rows(n_rows, selected, pos, start, m):
    """Row indices a token at pos attends to: start .. pos without a selection;
    else each listed block's m rows in list order, then its own block's rows
    pos - pos % m .. pos."""
    if selected is None:
        return list(range(start, min(pos, n_rows - 1) + 1))
    rows = []
    for b in selected:
        rows.extend(range(b * m, b * m + m))
    rows.extend(range(pos - pos % m, pos + 1))
    return rows


def attend_head(rows, q_lat, q_rope, sink, scale):
    """Softmax over the rows' scores with a sink logit that only enlarges the
    denominator; returns the weighted sum of the rows' latent parts."""
    L = len(q_lat)
    if len(rows) == 0:
        return np.zeros(L)
    k = np.asarray(rows, dtype=F64)
    z = scale * (k[:, :L] @ q_lat + k[:, L:] @ q_rope)
    finite = z[~np.isnan(z)]
    m = max([float(sink)] + [float(v) for v in finite])
    e = np.exp(z - m)
    total = math.exp(float(sink) - m) + float(np.sum(e))
    return (e / total) @ k[:, :L]


def pool_scores(keys, q, w, d):
    """Score of each pooled key: sum over heads j of w[j] * max(0, q_j . key)."""
    heads = min(len(q) // d, len(w))
    out = []
    for key in keys:
        s = 0.0
        for j in range(heads):
            s += float(w[j]) * max(0.0, float(np.dot(q[j * d:(j + 1) * d], key)))
        out.append(s)
    return out


def pool_block(pending, ape, d, g):
    """One pooled value from g pending (value, logit) rows: per feature a
    softmax over the positions of logit + ape (NaN skipped in the maximum)."""
    vals = np.array([p[:d] for p in pending], dtype=F64)
    z = np.array([p[d:2 * d] for p in pending], dtype=F64) + np.asarray(ape, dtype=F64)[:g * d].reshape(g, d)
    out = np.zeros(d)
    for f in range(d):
        col = z[:, f]
        ok = col[~np.isnan(col)]
        mx = max([-3.4028234663852886e38] + [float(v) for v in ok])
        e = np.exp(col - mx)
        out[f] = float(np.dot(e / np.sum(e), vals[:, f]))
    return out


def engram_ids(tokens, p, token_map, pad, n):
    """The id window of the token at p: its engram id, then those of the n - 1
    tokens before it, the pad's id where there is no usable token."""
    pad_id = token_map[pad]
    ids = [pad_id] * n
    ids[0] = token_map[tokens[p]]
    for j in range(1, n):
        if j > p:
            break
        u = tokens[p - j]
        if u < len(token_map) and token_map[u] >= 0:
            ids[j] = token_map[u]
    return ids


def engram_rows(ids, mult, offsets, vocab, k, heads):
    """Table rows of each (order, head) slot: the hash of order j + 1 XORs
    m[j] * id[j] into that of order j, products wrapping at 64 bits."""
    n = len(ids)
    mask = (1 << 64) - 1
    h = (mult[0] * ids[0]) & mask
    rows = []
    for j in range(1, n):
        h ^= (mult[j] * ids[j]) & mask
        for q in range(heads):
            e = (k * (n - 1) + j - 1) * heads + q
            rows.append(h % vocab[e] + offsets[e])
    return rows


def engram_gate(score):
    """1 / (1 + exp(-sign(score) sqrt(max(|score|, 1e-6)))); +0 counts as positive."""
    if math.isnan(score):
        return math.nan
    return 1.0 / (1.0 + math.exp(-math.copysign(1.0, score) * math.sqrt(max(abs(score), 1e-6))))


# ------------------------------------------------------------ file reading

def _key(name):
    return f"{ARCH}.{name}"


def _is_int(v):
    return isinstance(v, (int, bool)) and not isinstance(v, float)


def meta_u64(md, name):
    key = _key(name)
    if key not in md:
        raise Hy4Error(f"missing GGUF key {key}")
    v = md[key]
    if not _is_int(v) or v < 0:
        raise Hy4Error(key)
    return int(v)


def meta_f32(md, name):
    key = _key(name)
    if key not in md:
        raise Hy4Error(f"missing GGUF key {key}")
    v = md[key]
    if isinstance(v, float):
        return float(np.float32(v))
    if _is_int(v) and v >= 0:
        return float(np.float32(v))
    raise Hy4Error(key)


def meta_u64_list(md, name):
    key = _key(name)
    if key not in md:
        raise Hy4Error(f"missing GGUF key {key}")
    v = md[key]
    if not isinstance(v, list) or any(not _is_int(x) or x < 0 for x in v):
        raise Hy4Error(key)
    return [int(x) for x in v]


def read_hparams(g, ctx=0):
    md = g.metadata
    hp = {}
    block_count = meta_u64(md, "block_count")
    nv = md.get(_key("nextn_predict_layers"))
    nextn = int(nv) if _is_int(nv) and nv >= 0 else 0
    if nextn >= block_count:
        raise Hy4Error(f"nextn_predict_layers {nextn} is not below block_count {block_count}")
    heads = meta_u64_list(md, "attention.head_count")
    sliding = [x != 0 for x in meta_u64_list(md, "attention.sliding_window_pattern")]
    key = _key("swiglu_clamp_exp")
    if key not in md:
        raise Hy4Error(f"missing GGUF key {key}")
    if not isinstance(md[key], list):
        raise Hy4Error(key)
    clamp = []
    for x in md[key]:
        if isinstance(x, float):
            clamp.append(float(np.float32(x)))
        elif _is_int(x) and x >= 0:
            clamp.append(float(np.float32(x)))
        else:
            raise Hy4Error("swiglu_clamp_exp")
    if len(heads) != block_count or len(sliding) != block_count or len(clamp) != block_count:
        raise Hy4Error(f"per-layer metadata does not cover {block_count} blocks")
    if meta_u64(md, "hyper_connection.count") != 4:
        raise Hy4Error("only 4 hyper-connection streams are supported")
    if (meta_u64(md, "expert_gating_func") != 2 or meta_u64(md, "expert_shared_count") != 1
            or meta_u64(md, "attention.head_count_kv") != 1):
        raise Hy4Error("unsupported Hy4 variant")
    hp["engram"] = None
    if _key("ple.layers") in md:
        e = {"layers": meta_u64_list(md, "ple.layers"), "ngram_size": meta_u64(md, "ple.ngram_size"),
             "heads_per_ngram": meta_u64(md, "ple.heads_per_ngram"),
             "layer_multipliers": meta_u64_list(md, "ple.layer_multipliers"),
             "head_offsets": meta_u64_list(md, "ple.head_offsets"),
             "head_vocab_sizes": meta_u64_list(md, "ple.head_vocab_sizes")}
        n, nl, hh = e["ngram_size"], len(e["layers"]), e["heads_per_ngram"]
        if (n == 0 or len(e["layer_multipliers"]) != nl * n
                or len(e["head_offsets"]) != (n - 1) * nl * hh
                or len(e["head_vocab_sizes"]) != len(e["head_offsets"])):
            raise Hy4Error("engram metadata is inconsistent")
        if any(v == 0 for v in e["head_vocab_sizes"]):
            raise Hy4Error("engram metadata is inconsistent")
        key = _key("engram.token_map")
        if key not in md:
            raise Hy4Error(f"missing GGUF key {key}")
        if not isinstance(md[key], list):
            raise Hy4Error("engram.token_map")
        tm = []
        for x in md[key]:
            if not _is_int(x):
                raise Hy4Error("token_map")
            x = int(x) & 0xFFFFFFFF  # the low 32 bits, read as a signed id
            tm.append(x - (1 << 32) if x >= 1 << 31 else x)
        e["token_map"] = tm
        e["pad_token_id"] = meta_u64(md, "engram.pad_token_id")
        if e["pad_token_id"] >= len(tm) or tm[e["pad_token_id"]] < 0:
            raise Hy4Error("engram pad token is not mapped")
        e["width"] = meta_u64(md, "embedding_length_per_layer_input")
        hp["engram"] = e
    hp["indexer_pool"], hp["indexer_pools_by_score"] = 0, 0
    if _key("attention.indexer.top_k") in md:
        kpool = meta_u64(md, "attention.indexer.kpool")
        if kpool < 2:
            raise Hy4Error("unsupported indexer pool size")
        top_k = meta_u64(md, "attention.indexer.top_k")
        if top_k // kpool < 2:
            raise Hy4Error("unsupported indexer pool size")
        if md.get(_key("attention.indexer.kpool_select_tail")) is not True:
            raise Hy4Error("only the tail-selecting indexer is supported")
        hp["indexer_pool"], hp["indexer_pools_by_score"] = kpool, top_k // kpool - 1
    cl = ggufread.as_count(md.get(_key("context_length")))
    hp["context_length"] = ctx if ctx else (cl if cl is not None else 32768)
    hp["embedding_length"] = meta_u64(md, "embedding_length")
    if "token_embd.weight" not in g.tensors:
        raise Hy4Error("missing token_embd.weight")
    for name in ("attention.sliding_window", "attention.key_length_mla", "attention.value_length_mla",
                 "attention.kv_lora_rank", "rope.dimension_count"):
        hp[name] = meta_u64(md, name)
    for name in ("rope.freq_base", "rope.freq_base_swa", "attention.layer_norm_rms_epsilon",
                 "hyper_connection.epsilon", "hyper_connection.magnitude"):
        hp[name] = meta_f32(md, name)
    hp["expert_count"] = meta_u64(md, "expert_count")
    hp["expert_used_count"] = meta_u64(md, "expert_used_count")
    hp["expert_weights_scale"] = meta_f32(md, "expert_weights_scale")
    hp["expert_weights_norm"] = meta_u64(md, "expert_weights_norm") != 0
    hp["leading_dense_block_count"] = meta_u64(md, "leading_dense_block_count")
    n_layer = block_count - nextn
    hp["layer_count"] = n_layer
    hp["head_count"], hp["sliding"], hp["clamp"] = heads[:n_layer], sliding[:n_layer], clamp[:n_layer]
    return hp


class Q8Matrix(np.ndarray):
    """A weight matrix whose products read their input through the 8-bit
    activation blocks of the quantised CPU kernels."""


def _q8_input(x):
    import family_ops
    return family_ops.q8k_values(np.asarray(x, dtype=np.float32)).astype(F64)


def mm(x, w):
    """Rows of x times w (the rows through the activation blocks for Q8Matrix)."""
    if isinstance(w, Q8Matrix):
        return np.array([mv(w, row) for row in x]).reshape(len(x), w.shape[0])
    return np.asarray(x, dtype=F64) @ np.asarray(w, dtype=F64).T


def mv(w, x):
    """w . x in float64 (the input through the activation blocks for Q8Matrix)."""
    if isinstance(w, Q8Matrix):
        x = _q8_input(x)
    return np.asarray(w, dtype=F64) @ np.asarray(x, dtype=F64)


class Weights:
    def __init__(self, g, q8=False):
        self.g, self.q8 = g, q8

    def tensor(self, name):
        t = self.g.tensors.get(name)
        if t is None:
            raise Hy4Error(f"missing tensor {name}")
        if t.ggml_type not in ggufread.TYPES:
            raise Hy4Error(f"tensor {name}: unsupported weight encoding {t.ggml_type}")
        return t

    def scale(self, name):
        if not name.endswith(".weight"):
            return 1.0
        s = self.g.tensors.get(name[:-len(".weight")] + ".scale")
        if s is None or s.ggml_type != ggufread.F32 or len(s.data) != 4:
            return 1.0
        return float(np.frombuffer(bytes(s.data), "<f4")[0])

    def mat(self, name):
        t = self.tensor(name)
        w = t.dequantize().astype(F64) * self.scale(name)
        if self.q8 and t.ggml_type in _Q8_TYPES and t.ne0 % 256 == 0:
            w = w.view(Q8Matrix)
        return w

    def vec(self, name):
        t = self.tensor(name)
        return t.dequantize().astype(F64).ravel() * self.scale(name)

    def plain(self, name):
        """Host rows of a two-dimensional table, scale 1, read on demand."""
        t = self.tensor(name)
        if len(t.dims) < 2:
            raise Hy4Error(f"tensor {name} has fewer than two dimensions")
        return t


def plain_row(t, r, width=None):
    _, bs, bb = ggufread.TYPES[t.ggml_type]
    rb = (t.ne0 // bs) * bb
    width = t.ne0 if width is None else width
    if r >= t.dims[1]:
        raise Hy4Error(f"row {r} lies outside {t.name} ({t.dims[1]} rows)")
    return ggufread.dequantize(t.ggml_type, t.data[r * rb:(r + 1) * rb], width).astype(F64)


# ------------------------------------------------------------------- model

class Hy4:
    def __init__(self, path, ctx=0, q8=False):
        try:
            g = ggufread.open_model(path)
        except (OSError, ggufread.GgufError) as e:
            raise Hy4Error(f"cannot read {path}: {e}") from e
        arch = g.metadata.get("general.architecture")
        if arch != ARCH:
            raise Hy4Error(f"{path}: architecture {arch!r} is not {ARCH}")
        self.metadata = g.metadata
        self.hp = hp = read_hparams(g, ctx)
        W = Weights(g, q8)
        self.E = hp["embedding_length"]
        self.eps = hp["attention.layer_norm_rms_epsilon"]
        self.D = hp["attention.key_length_mla"]
        self.L = hp["attention.kv_lora_rank"]
        self.R = hp["rope.dimension_count"]
        self.Wwin = hp["attention.sliding_window"]
        self.M = hp["indexer_pool"]
        self.K = hp["indexer_pools_by_score"]
        if self.R > self.D or self.R % 2:
            raise Hy4Error(f"rope.dimension_count {self.R} does not fit key_length_mla {self.D}")
        eng = hp["engram"]
        self.layers = []
        for i in range(hp["layer_count"]):
            b = f"blk.{i}."
            H = hp["head_count"][i]
            Ly = {"H": H, "sliding": hp["sliding"][i], "clamp": hp["clamp"][i],
                  "base": hp["rope.freq_base_swa"] if hp["sliding"][i] else hp["rope.freq_base"]}
            if i < hp["leading_dense_block_count"]:
                Ly["dense"] = [W.mat(b + n + ".weight") for n in ("ffn_gate", "ffn_up", "ffn_down")]
            else:
                Ly["gate_inp"] = W.mat(b + "ffn_gate_inp.weight")
                Ly["exp_probs_b"] = W.vec(b + "exp_probs_b.bias")
                for n in ("ffn_gate_exps", "ffn_up_exps", "ffn_down_exps", "ffn_routed_down", "ffn_routed_up",
                          "ffn_gate_shexp", "ffn_up_shexp", "ffn_down_shexp"):
                    Ly[n] = W.mat(b + n + ".weight")
                X = hp["expert_count"]
                if X == 0 or Ly["ffn_gate_exps"].shape[0] % X or Ly["ffn_down_exps"].shape[0] % X:
                    raise Hy4Error(f"layer {i}: the stacked experts do not split into {X} experts")
            if eng is not None and i in eng["layers"]:
                Ly["engram"] = {n: W.vec(b + "engram_" + n + ".weight")
                                for n in ("gate", "hc_scale", "kv_b", "lookup_norm", "pre_gamma")}
                Ly["engram"]["kv"] = W.mat(b + "engram_kv.weight")
                Ly["engram_slot"] = eng["layers"].index(i)
            if self.M and (b + "indexer.attn_k.weight") in g.tensors:
                if Ly["sliding"]:
                    raise Hy4Error(f"layer {i}: a sliding-window layer cannot own an indexer")
                Ly["indexer"] = {
                    "attn_k": W.mat(b + "indexer.attn_k.weight"), "k_norm": W.vec(b + "indexer.k_norm.weight"),
                    "value": W.mat(b + "indexer_compressor_value.weight"),
                    "gate": W.mat(b + "indexer_compressor_gate.weight"),
                    "ape": W.vec(b + "indexer_compressor_ape.weight"),
                    "norm": W.vec(b + "indexer_compressor_norm.weight"),
                    "q_b": W.mat(b + "indexer.attn_q_b.weight"), "proj": W.mat(b + "indexer.proj.weight")}
            for site in ("hc_attn", "hc_ffn"):
                Ly[site] = self._hc(W, b + site, 8, 2)
            for n in ("attn_norm", "attn_q_a_norm", "attn_kv_a_norm", "attn_sinks", "post_attention_norm",
                      "ffn_norm", "post_ffw_norm"):
                Ly[n] = W.vec(b + n + ".weight")
            for n in ("attn_q_a", "attn_q_b", "attn_kv_a_mqa", "attn_k_b", "attn_v_b", "attn_gate", "attn_output"):
                Ly[n] = W.mat(b + n + ".weight")
            kb = Ly["attn_k_b"]
            if kb.shape[0] != H * self.L or kb.shape[1] != self.D - self.R:
                raise Hy4Error(f"layer {i}: attn_k_b is {kb.shape[1]} x {kb.shape[0]}, "
                               f"expected {self.D - self.R} x {H * self.L}")
            if Ly["attn_v_b"].shape[0] % H or Ly["attn_v_b"].shape[1] != self.L:
                raise Hy4Error(f"layer {i}: attn_v_b does not split into {H} heads over {self.L} columns")
            self.layers.append(Ly)
        self.token_embd = W.plain("token_embd.weight")
        self.output_hc = self._hc(W, "output_hc", 4, 1)
        self.output_norm = W.vec("output_norm.weight")
        self.output = W.mat("output.weight")
        self.ple = None
        if eng is not None:
            self.ple = W.plain("per_layer_token_embd.weight")
            if eng["width"] > self.ple.ne0:
                raise Hy4Error("per_layer_token_embd.weight is narrower than embedding_length_per_layer_input")
            for off, n in zip(eng["head_offsets"], eng["head_vocab_sizes"]):
                if off + n > self.ple.dims[1]:
                    raise Hy4Error("engram hash heads reach past per_layer_token_embd.weight")
        self.reset()

    @staticmethod
    def _hc(W, prefix, logits, scales):
        fn = W.mat(prefix + "_fn.weight")
        base, scale = W.vec(prefix + "_base.weight"), W.vec(prefix + "_scale.weight")
        if fn.shape[0] < logits or len(base) < logits or len(scale) < scales:
            raise Hy4Error(f"{prefix}: a hyper-connection site needs {logits} logits")
        return {"fn": fn, "base": base, "scale": scale}

    def reset(self):
        self.tokens = []
        self.kv = [[] for _ in self.layers]
        self.pending = [[] for _ in self.layers]
        self.pooled = [[] for _ in self.layers]

    # ----------------------------------------------------- stream handling

    def hc_pre(self, streams, site):
        """(block input, post gates) of one site."""
        hp = self.hp
        mixes = mv(site["fn"], rms_norm(streams, None, self.eps))
        sc, bs = site["scale"], site["base"]
        he, hm = hp["hyper_connection.epsilon"], hp["hyper_connection.magnitude"]
        pre = [he + float(sigmoid(sc[0] * mixes[s] + bs[s])) for s in range(4)]
        post = [he + hm * float(sigmoid(sc[1] * mixes[4 + s] + bs[4 + s])) for s in range(4)]
        st = streams.reshape(4, self.E)
        x = sum(pre[s] * st[s] for s in range(4))
        return x, post

    def hc_head(self, streams):
        site = self.output_hc
        mixes = mv(site["fn"], rms_norm(streams, None, self.eps))
        he = self.hp["hyper_connection.epsilon"]
        pre = [he + float(sigmoid(site["scale"][0] * mixes[s] + site["base"][s])) for s in range(4)]
        st = streams.reshape(4, self.E)
        return sum(pre[s] * st[s] for s in range(4))

    # ------------------------------------------------------------- engram

    def engram(self, Ly, pos, streams):
        e = self.hp["engram"]
        w = Ly["engram"]
        b, n, hh, c = self.E, e["ngram_size"], e["heads_per_ngram"], e["width"]
        k = Ly["engram_slot"]
        tm = e["token_map"]
        t = self.tokens[pos]
        if t >= len(tm) or tm[t] < 0:
            return
        ids = engram_ids(self.tokens, pos, tm, e["pad_token_id"], n)
        rows = engram_rows(ids, e["layer_multipliers"][k * n:(k + 1) * n], e["head_offsets"],
                           e["head_vocab_sizes"], k, hh)
        normed = []
        for slot, r in enumerate(rows):
            v = plain_row(self.ple, r, c)
            normed.append(rms_norm(v, w["lookup_norm"][slot * c:(slot + 1) * c], ENGRAM_EPS))
        y = mv(w["kv"], np.concatenate(normed) if normed else np.zeros(0))
        nb = min(len(y), len(w["kv_b"]))
        y[:nb] += w["kv_b"][:nb]
        vpart = y[4 * b:]
        value = np.zeros(b)
        if len(vpart):
            vn = rms_norm(vpart, None, ENGRAM_EPS)
            m = min(b, len(vn))
            value[:m] = vn[:m]
            g = min(b, len(w["pre_gamma"]))
            value[:g] = value[:g] * w["pre_gamma"][:g]
        for s in range(4):
            x = rms_norm(streams[s * b:(s + 1) * b], None, ENGRAM_EPS)
            z = rms_norm(y[s * b:(s + 1) * b], None, ENGRAM_EPS)
            score = float(np.sum(x * z * w["gate"][s * b:(s + 1) * b])) / math.sqrt(b)
            gate = engram_gate(score)
            streams[s * b:(s + 1) * b] += (gate + w["hc_scale"][s * b:(s + 1) * b]) * value

    # ---------------------------------------------------------- attention

    def attention(self, li, x, pos):
        Ly = self.layers[li]
        H, D, L, R = Ly["H"], self.D, self.L, self.R
        a = mv(Ly["attn_q_a"], x)
        bvec = mv(Ly["attn_kv_a_mqa"], x)
        gl = mv(Ly["attn_gate"], x)
        q_resid = rms_norm(a, Ly["attn_q_a_norm"], self.eps)
        q = mv(Ly["attn_q_b"], q_resid).reshape(H, D)
        q = np.array([rope_tail(q[h], R, pos, Ly["base"]) for h in range(H)])
        row = np.concatenate([rms_norm(bvec[:L], Ly["attn_kv_a_norm"], self.eps), bvec[L:L + R]])
        row = rope_tail(row, R, pos, Ly["base"])
        self.kv[li].append(row)
        kb = Ly["attn_k_b"]
        q_lat = [mv(kb[h * L:(h + 1) * L], q[h][:kb.shape[1]]) for h in range(H)]
        start = max(0, pos + 1 - self.Wwin) if Ly["sliding"] else 0
        selected = None
        if "indexer" in Ly:
            selected = self.indexer(li, x, q_resid, pos)
        rows = [self.kv[li][r] for r in key_rows(len(self.kv[li]), selected, pos, start, max(self.M, 1))]
        scale = 1.0 / math.sqrt(D)
        outs = [attend_head(rows, q_lat[h], q[h][D - R:], Ly["attn_sinks"][h], scale) for h in range(H)]
        vb = Ly["attn_v_b"]
        V = vb.shape[0] // H
        v = np.concatenate([mv(vb[h * V:(h + 1) * V], outs[h]) for h in range(H)])
        n = min(len(v), len(gl))
        v[:n] = v[:n] * sigmoid(gl[:n])
        o = mv(Ly["attn_output"], v)
        return rms_norm(o, Ly["post_attention_norm"], self.eps)

    def indexer(self, li, x, q_resid, pos):
        Ly = self.layers[li]
        ix = Ly["indexer"]
        d, M, K, R = len(ix["k_norm"]), self.M, self.K, self.R
        kn = rms_norm(mv(ix["attn_k"], x), ix["k_norm"], self.eps)
        self.pending[li].append(np.concatenate([mv(ix["value"], kn), mv(ix["gate"], kn)]))
        selected = None
        keys = self.pooled[li]
        if len(keys) > K:
            qi = mv(ix["q_b"], q_resid)
            wts = mv(ix["proj"], x)
            for j in range(len(qi) // d):
                qi[j * d:(j + 1) * d] = rope_tail(qi[j * d:(j + 1) * d], R, pos, Ly["base"])
            scores = pool_scores(keys, qi, wts, d)
            selected = best_first(scores)[:K]
        if len(self.pending[li]) == M:
            pooled = pool_block(self.pending[li], ix["ape"], d, M)
            key = rms_norm(pooled, ix["norm"], self.eps)
            key = rope_tail(key, R, pos - M + 1, Ly["base"])
            keys.append(key)
            self.pending[li] = []
        return selected

    # ------------------------------------------------------- feed-forward

    def ffn(self, li, x):
        Ly = self.layers[li]
        xh = rms_norm(x, Ly["ffn_norm"], self.eps)
        if "dense" in Ly:
            gate, up, down = Ly["dense"]
            o = mv(down, silu(mv(gate, xh)) * mv(up, xh))
        else:
            hp = self.hp
            X = hp["expert_count"]
            logits = mv(Ly["gate_inp"], xh)
            r = mv(Ly["ffn_routed_down"], xh)
            routes = route_experts(logits, Ly["exp_probs_b"], hp["expert_used_count"],
                                   hp["expert_weights_scale"], hp["expert_weights_norm"])
            F = Ly["ffn_gate_exps"].shape[0] // X
            Ro = Ly["ffn_down_exps"].shape[0] // X
            ysum = np.zeros(Ro)
            for e, wgt in routes:
                g = mv(Ly["ffn_gate_exps"][e * F:(e + 1) * F], r)
                u = mv(Ly["ffn_up_exps"][e * F:(e + 1) * F], r)
                ysum += wgt * mv(Ly["ffn_down_exps"][e * Ro:(e + 1) * Ro], swiglu_clamped(g, u, Ly["clamp"]))
            hs = silu(mv(Ly["ffn_gate_shexp"], xh)) * mv(Ly["ffn_up_shexp"], xh)
            o = mv(Ly["ffn_routed_up"], ysum) + mv(Ly["ffn_down_shexp"], hs)[:self.E]
        return rms_norm(o, Ly["post_ffw_norm"], self.eps)

    # --------------------------------------------------------------- step

    def step(self, token, want_logits=True):
        if token >= self.token_embd.dims[1]:
            raise Hy4Error(f"token {token} is not below the {self.token_embd.dims[1]} rows of token_embd.weight")
        pos = len(self.tokens)
        self.tokens.append(token)
        emb = plain_row(self.token_embd, token, self.E)
        streams = np.tile(emb, 4)
        for li, Ly in enumerate(self.layers):
            if "engram" in Ly:
                self.engram(Ly, pos, streams)
            x, post = self.hc_pre(streams, Ly["hc_attn"])
            y = self.attention(li, rms_norm(x, Ly["attn_norm"], self.eps), pos)
            for s in range(4):
                streams[s * self.E:(s + 1) * self.E] += post[s] * y
            x, post = self.hc_pre(streams, Ly["hc_ffn"])
            y = self.ffn(li, x)
            for s in range(4):
                streams[s * self.E:(s + 1) * self.E] += post[s] * y
        if not want_logits:
            return None
        h = rms_norm(self.hc_head(streams), self.output_norm, self.eps)
        return mv(self.output, h)


    # ------------------------------------------------- batched prompt chunk

    def forward(self, tokens, chunk):
        """The forward entry: all tokens but the last through batched chunks of
        `chunk` tokens when chunk > 1 (else decode steps), the last through a
        decode step; returns its logits."""
        if not tokens:
            return None
        head = tokens[:-1]
        if chunk > 1:
            for at in range(0, len(head), chunk):
                self.prefill_chunk(head[at:at + chunk])
        else:
            for t in head:
                self.step(t, want_logits=False)
        return self.step(tokens[-1])

    def _rms_rows(self, x, w):
        return np.array([rms_norm(row, w, self.eps) for row in x])

    def hc_pre_batch(self, S, site, norm):
        he, hm = self.hp["hyper_connection.epsilon"], self.hp["hyper_connection.magnitude"]
        scaled = S / np.sqrt(np.mean(S * S, axis=1, keepdims=True) + self.eps)
        lam = np.array([mv(site["fn"], row) for row in scaled])
        sc, bs = site["scale"], site["base"]
        pre = he + sigmoid(sc[0] * lam[:, 0:4] + bs[0:4])
        post = he + hm * sigmoid(sc[1] * lam[:, 4:8] + bs[4:8])
        x = np.einsum("ts,tse->te", pre, S.reshape(len(S), 4, self.E))
        return self._rms_rows(x, norm), post

    def prefill_chunk(self, toks):
        n, E = len(toks), self.E
        for t in toks:
            if t >= self.token_embd.dims[1]:
                raise Hy4Error(f"token {t} is not below the {self.token_embd.dims[1]} rows of token_embd.weight")
        p0 = len(self.tokens)
        self.tokens.extend(toks)
        S = np.array([np.tile(plain_row(self.token_embd, t, E), 4) for t in toks])
        for li, Ly in enumerate(self.layers):
            if "engram" in Ly:
                for t in range(n):
                    self.engram(Ly, p0 + t, S[t])
            X, post = self.hc_pre_batch(S, Ly["hc_attn"], Ly["attn_norm"])
            O = self.attention_chunk(li, X, p0)
            S += np.einsum("ts,te->tse", post, O).reshape(n, 4 * E)
            X, post = self.hc_pre_batch(S, Ly["hc_ffn"], Ly["ffn_norm"])
            G = self._rms_rows(self.ffn_chunk(li, X), Ly["post_ffw_norm"])
            S += np.einsum("ts,te->tse", post, G).reshape(n, 4 * E)

    def attention_chunk(self, li, X, p0):
        Ly = self.layers[li]
        n, H, D, L, R = len(X), Ly["H"], self.D, self.L, self.R
        qa = self._rms_rows(mm(X, Ly["attn_q_a"]), Ly["attn_q_a_norm"])
        q = (mm(qa, Ly["attn_q_b"])).reshape(n, H, D)
        for t in range(n):
            for h in range(H):
                q[t, h] = rope_tail(q[t, h], R, p0 + t, Ly["base"])
        c = mm(X, Ly["attn_kv_a_mqa"])
        for t in range(n):
            lat = c[t, :L] / math.sqrt(self.eps + float(np.dot(c[t, :L], c[t, :L])) / L) * Ly["attn_kv_a_norm"][:L]
            self.kv[li].append(rope_tail(np.concatenate([lat, c[t, L:L + R]]), R, p0 + t, Ly["base"]))
        kb, vb = Ly["attn_k_b"], Ly["attn_v_b"]
        u = np.einsum("hlc,thc->thl", kb.reshape(H, L, -1), q[:, :, :kb.shape[1]])
        lists = self.indexer_chunk(li, X, qa, p0) if "indexer" in Ly else [None] * n
        scale = 1.0 / math.sqrt(D)
        att = np.zeros((n, H, L))
        for t in range(n):
            p = p0 + t
            start = max(0, p + 1 - self.Wwin) if Ly["sliding"] else 0
            rows = [self.kv[li][r] for r in key_rows(p + 1, lists[t], p, start, max(self.M, 1))]
            for h in range(H):
                att[t, h] = attend_head(rows, u[t, h], q[t, h, D - R:], Ly["attn_sinks"][h], scale)
        v = np.einsum("hvl,thl->thv", vb.reshape(H, vb.shape[0] // H, L), att).reshape(n, -1)
        v = v * sigmoid(mm(X, Ly["attn_gate"]))
        return self._rms_rows(mm(v, Ly["attn_output"]), Ly["post_attention_norm"])

    def indexer_chunk(self, li, X, qa, p0):
        Ly = self.layers[li]
        ix = Ly["indexer"]
        n, d, M, K, R = len(X), len(ix["k_norm"]), self.M, self.K, self.R
        kn = self._rms_rows(mm(X, ix["attn_k"]), ix["k_norm"])
        val, gl = mm(kn, ix["value"]), mm(kn, ix["gate"])
        qi, wi = mm(qa, ix["q_b"]), mm(X, ix["proj"])
        out = []
        for t in range(n):
            p = p0 + t
            self.pending[li].append(np.concatenate([val[t], gl[t]]))
            keys = self.pooled[li]
            sel = None
            if len(keys) > K:
                q = qi[t].copy()
                for j in range(len(q) // d):
                    q[j * d:(j + 1) * d] = rope_tail(q[j * d:(j + 1) * d], R, p, Ly["base"])
                scores = [float(np.sum(wi[t] * np.maximum(0.0, q.reshape(-1, d) @ key))) for key in keys]
                sel = best_first(scores)[:K]
            out.append(sel)
            if len(self.pending[li]) == M:
                pooled = pool_block(self.pending[li], ix["ape"], d, M)
                key = rms_norm(pooled, ix["norm"][:d], self.eps)
                keys.append(rope_tail(key, R, p - M + 1, Ly["base"]))
                self.pending[li] = []
        return out

    def ffn_chunk(self, li, X):
        Ly = self.layers[li]
        if "dense" in Ly:
            gate, up, down = Ly["dense"]
            return mm(silu(mm(X, gate)) * mm(X, up), down)
        hp = self.hp
        n, Xn = len(X), hp["expert_count"]
        logits, xr = mm(X, Ly["gate_inp"]), mm(X, Ly["ffn_routed_down"])
        routes = [route_experts(logits[t], Ly["exp_probs_b"], hp["expert_used_count"],
                                hp["expert_weights_scale"], hp["expert_weights_norm"]) for t in range(n)]
        emap = {}
        for t, rt in enumerate(routes):
            for j, (e, _) in enumerate(rt):
                emap.setdefault(e, []).append((t, j))
        F = Ly["ffn_gate_exps"].shape[0] // Xn
        r = Ly["ffn_down_exps"].shape[0] // Xn
        slots = [[None] * len(rt) for rt in routes]
        for e in sorted(emap):
            rows = np.array([xr[t] for t, _ in emap[e]])
            act = swiglu_clamped(mm(rows, Ly["ffn_gate_exps"][e * F:(e + 1) * F]),
                                 mm(rows, Ly["ffn_up_exps"][e * F:(e + 1) * F]), Ly["clamp"])
            outs = mm(act, Ly["ffn_down_exps"][e * r:(e + 1) * r])
            for (t, j), o in zip(emap[e], outs):
                slots[t][j] = o
        y = np.array([sum((w * slots[t][j] for j, (_, w) in enumerate(routes[t])), np.zeros(r))
                      for t in range(n)])
        shared = mm(silu(mm(X, Ly["ffn_gate_shexp"])) * mm(X, Ly["ffn_up_shexp"]), Ly["ffn_down_shexp"])
        return mm(y, Ly["ffn_routed_up"]) + shared[:, :self.E]


def stop_ids(md):
    """The tokenizer's stop ids: the end-of-sequence id and, for a gpt2
    vocabulary, its end-of-generation ids and the ids of "<|im_end|>" and
    "<|endoftext|>"."""
    stops = set()
    eos = md.get("tokenizer.ggml.eos_token_id")
    if isinstance(eos, int) and eos >= 0:
        stops.add(int(eos))
    if md.get("tokenizer.ggml.model") == "gpt2":
        eog = md.get("tokenizer.ggml.eog_token_ids")
        if isinstance(eog, list):
            stops.update(int(v) for v in eog if isinstance(v, int) and v >= 0)
        toks = md.get("tokenizer.ggml.tokens")
        if isinstance(toks, list):
            for text in ("<|im_end|>", "<|endoftext|>"):
                if text in toks:
                    stops.add(toks.index(text))
    return stops


def greedy(logits):
    """The largest logit's id, the highest id among equal largest values."""
    best = None
    for i, v in enumerate(logits):
        if not math.isnan(v) and (best is None or v >= logits[best]):
            best = i
    return 0 if best is None else best


def main(argv=None):
    ap = argparse.ArgumentParser(description="hy_v4_flash NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", default="")
    ap.add_argument("--out")
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--stop-ids")
    ap.add_argument("--ctx", type=int, default=0)
    ap.add_argument("--q8-activations", action="store_true")
    ap.add_argument("--chunk", type=int)
    args = ap.parse_args(argv)
    try:
        tokens = [int(t) for t in args.tokens.split(",") if t.strip()]
    except ValueError:
        print(f"error: --tokens {args.tokens!r} is not a list of token ids", file=sys.stderr)
        return 2
    try:
        m = Hy4(args.model, args.ctx, args.q8_activations)
        if args.chunk is not None:
            all_logits = [m.forward(tokens, args.chunk)] if tokens else []
        else:
            all_logits = [m.step(t) for t in tokens]
        if args.out:
            with open(args.out, "wb") as f:
                for lg in all_logits:
                    f.write(np.asarray(lg, dtype="<f8").tobytes())
        if args.generate > 0 and all_logits:
            md = m.metadata
            if args.stop_ids is not None:
                stops = {int(t) for t in args.stop_ids.split(",") if t.strip()}
            else:
                stops = stop_ids(md)
            limit = min(args.generate, max(0, m.hp["context_length"] - len(tokens)))
            out, logits = [], all_logits[-1]
            while len(out) < limit:
                t = greedy(logits)
                if t in stops:
                    break
                out.append(t)
                if len(out) < limit:
                    logits = m.step(t)
            print(",".join(str(t) for t in out))
    except Hy4Error as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
