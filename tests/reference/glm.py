#!/usr/bin/python3
"""NumPy oracle of the glm5-next family, written from its definitions alone.

A glm5-next model keeps four hyper-connection streams per token. Every block
mixes them down to one input (Sinkhorn-normalised weights computed from the
streams), runs either a DSA attention (latent attention over compressed
key/value rows with a pooled block indexer choosing the positions) or a KDA
attention (short causal convolutions and a gated delta-rule recurrence per
head), mixes the output back into the streams, and does the same around a
dense SwiGLU block or a mixture of experts (sigmoid router with a selection
bias, clamped SwiGLU experts, one unclamped shared expert). The head averages
the four streams. Everything is computed in float64 from the dequantised
weights; positions run one token at a time.

    glm.py MODEL.gguf --tokens 1,2,3 --out LOGITS.f64 [--generate K]

Switches:
  --tokens IDS      comma-separated prompt ids, run at positions 0..n-1.
  --out FILE        the logits of every position, float64 little-endian,
                    position after position (vocab_size values each).
  --generate K      after the prompt, print the K greedy ids (largest logit,
                    equal largest logits to the highest id) comma-separated;
                    a stop id ends the list early and is not printed.
  --force IDS       forced ids of the greedy loop: piece i (comma-separated,
                    trimmed, optional "+", unparsable pieces skipped) replaces
                    the pick of step i, as the engine's force switch does.
  --stop IDS        extra stop ids for --generate, besides the tokenizer's
                    own (its end-of-sequence id; for a gpt2 vocabulary also
                    its end-of-generation ids and end tokens).
  --ctx N           context limit; else TORVEX_GLM_CTX (an unsigned decimal
                    with an optional "+"), else the model's context_length.
                    A prompt past it fails with the engine's message.
  --dump-dir DIR    write the named intermediates of every position as raw
                    f32 files "DIR/NAME-LAYER.f32" / "DIR/NAME.f32" (each
                    position replaces the previous one's files, as the
                    engine's dump does).
  --any-shape       accept head shapes other than 64 heads of 128 for the
                    KDA check (for small test models).

Exits 1 with "error: ..." on a file it cannot read or a model it refuses.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import ggufread  # noqa: E402

ARCH = "glm5-next"
F64 = np.float64


class GlmError(Exception):
    pass


# ------------------------------------------------------------ hyper-parameters

def _key(k):
    return f"{ARCH}.{k}"


def _lookup(md, key):
    if key not in md:
        raise GlmError(f"missing GGUF key {key}")
    return md[key]


def _as_u64(md, k):
    key = _key(k)
    v = _lookup(md, key)
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int) and v >= 0:
        return v
    raise GlmError(key)


def _to_f32(v, err):
    if isinstance(v, bool):
        return float(np.float32(int(v)))
    if isinstance(v, int):
        if v < 0:
            raise GlmError(err)
        return float(np.float32(v))
    if isinstance(v, float):
        return float(np.float32(v))
    raise GlmError(err)


def _as_f32(md, k):
    key = _key(k)
    return _to_f32(_lookup(md, key), key)


def _as_f32_list(md, k):
    key = _key(k)
    v = _lookup(md, key)
    if not isinstance(v, list):
        raise GlmError(key)
    return [_to_f32(e, key) for e in v]


_COUNTS = [
    ("embedding_length", "embedding_length"), ("head_count", "attention.head_count"),
    ("feed_forward_length", "feed_forward_length"),
    ("leading_dense_block_count", "leading_dense_block_count"),
]
_LATER = [
    ("q_lora_rank", "attention.q_lora_rank"), ("kv_lora_rank", "attention.kv_lora_rank"),
    ("key_length_mla", "attention.key_length_mla"), ("value_length_mla", "attention.value_length_mla"),
    ("indexer_head_count", "attention.indexer.head_count"),
    ("indexer_key_length", "attention.indexer.key_length"),
    ("indexer_top_k", "attention.indexer.top_k"), ("context_length", "context_length"),
    ("indexer_kpool", "attention.indexer.kpool"), ("hc_count", "hyper_connection.count"),
]


class Hparams:
    pass


def read_hparams(gf, any_shape=False):
    """The configuration of a glm5-next file, validated; GlmError on the first problem."""
    md = gf.metadata
    arch = _lookup(md, "general.architecture")
    if arch != ARCH:
        raise GlmError(f"architecture '{arch if isinstance(arch, str) else ''}' is not {ARCH}")
    hp = Hparams()
    hp.block_count = _as_u64(md, "block_count")
    hp.nextn_predict_layers = _as_u64(md, "nextn_predict_layers")
    if hp.nextn_predict_layers > hp.block_count:
        raise GlmError("nextn_predict_layers > block_count")
    kv = _lookup(md, _key("attention.head_count_kv"))
    if not isinstance(kv, list):
        raise GlmError("head_count_kv")
    entries = []
    for e in kv:
        if isinstance(e, bool):
            e = int(e)
        if not isinstance(e, int) or e < 0:
            raise GlmError("head_count_kv entry")
        entries.append(e)
    if len(entries) < hp.block_count:
        raise GlmError(f"head_count_kv has {len(entries)} entries for {hp.block_count} layers")
    hp.dsa_layers = [e != 0 for e in entries[:hp.block_count]]
    emb = gf.tensors.get("token_embd.weight")
    if emb is None:
        raise GlmError("missing token_embd.weight")
    if len(emb.dims) < 2:
        raise GlmError("token_embd.weight has fewer than two dimensions")
    hp.vocab_size = emb.dims[1]
    for field, k in _COUNTS:
        setattr(hp, field, _as_u64(md, k))
    hp.rms_norm_eps = _as_f32(md, "attention.layer_norm_rms_epsilon")
    hp.layer_norm_eps = _as_f32(md, "attention.layer_norm_epsilon")
    hp.conv_kernel = _as_u64(md, "ssm.conv_kernel")
    hp.kda_head_dim = _as_u64(md, "kda.head_dim")
    hp.kda_gate_lower_bound = _as_f32(md, "kda.gate_lower_bound")
    for field, k in _LATER:
        setattr(hp, field, _as_u64(md, k))
    hp.hc_epsilon = _as_f32(md, "hyper_connection.epsilon")
    hp.hc_sinkhorn_iterations = _as_u64(md, "hyper_connection.sinkhorn_iterations")
    for field in ("expert_count", "expert_used_count", "expert_feed_forward_length",
                  "expert_shared_feed_forward_length", "expert_shared_count"):
        setattr(hp, field, _as_u64(md, field))
    norm = _lookup(md, _key("expert_weights_norm"))
    hp.expert_weights_norm = ggufread.as_count(norm) not in (None, 0) and not isinstance(norm, float)
    hp.expert_weights_scale = _as_f32(md, "expert_weights_scale")
    hp.swiglu_clamp_exp = _as_f32_list(md, "swiglu_clamp_exp")
    hp.swiglu_clamp_shexp = _as_f32_list(md, "swiglu_clamp_shexp")
    hp.layer_count = hp.block_count - hp.nextn_predict_layers
    gating = _as_u64(md, "expert_gating_func")
    if gating != 2:
        raise GlmError("only sigmoid expert gating (2) is supported")
    if hp.hc_count != 4:
        raise GlmError("only 4 hyper-connection streams are supported")
    if hp.expert_shared_count != 1 or hp.expert_shared_feed_forward_length != hp.expert_feed_forward_length:
        raise GlmError("unexpected shared-expert shape")
    if not any_shape and (hp.kda_head_dim != 128 or hp.kda_head_dim * hp.head_count != 8192):
        raise GlmError("unexpected KDA dimensions")
    if len(hp.swiglu_clamp_exp) < hp.block_count or len(hp.swiglu_clamp_shexp) < hp.block_count:
        raise GlmError("swiglu clamp arrays too short")
    if hp.layer_count < hp.leading_dense_block_count:
        raise GlmError("leading_dense_block_count out of range")
    # Values the forward pass divides by or indexes with: refused here.
    if any(hp.dsa_layers[:hp.layer_count]) and hp.indexer_kpool == 0:
        raise GlmError("attention.indexer.kpool is 0")
    if not all(hp.dsa_layers[:hp.layer_count]) and hp.conv_kernel < 2:
        raise GlmError("ssm.conv_kernel is below 2")
    if hp.kda_gate_lower_bound > 0 or math.isnan(hp.kda_gate_lower_bound):
        raise GlmError("kda.gate_lower_bound must not be positive")
    for layer in range(hp.leading_dense_block_count, hp.layer_count):
        lim = hp.swiglu_clamp_exp[layer]
        if math.isnan(lim) or lim < 0:
            raise GlmError(f"swiglu_clamp_exp[{layer}] is {lim}: a clamp limit must be a number not below 0")
    return hp


def tensor_table(hp):
    """(name, dims) of every tensor the run blocks and the globals need."""
    n, H = hp.embedding_length, hp.head_count
    W = hp.kda_head_dim * H
    P = hp.hc_count * (hp.hc_count + 2)
    S = hp.expert_shared_count * hp.expert_feed_forward_length
    V = hp.vocab_size
    out = [("token_embd.weight", [n, V]), ("output_norm.weight", [n]), ("output.weight", [n, V])]
    for i in range(hp.layer_count):
        b = []
        b += [("attn_norm.weight", [n]), ("ffn_norm.weight", [n])]
        for kind in ("attn", "ffn"):
            b += [(f"hc_{kind}_fn.weight", [hp.hc_count * n, P]), (f"hc_{kind}_base.weight", [P]),
                  (f"hc_{kind}_scale.weight", [3])]
        if hp.dsa_layers[i]:
            Q, L, Dk, Dv = hp.q_lora_rank, hp.kv_lora_rank, hp.key_length_mla, hp.value_length_mla
            Hi, Di = hp.indexer_head_count, hp.indexer_key_length
            b += [("attn_q_a.weight", [n, Q]), ("attn_q_a_norm.weight", [Q]),
                  ("attn_q_b.weight", [Q, H * Dk]), ("attn_kv_a_mqa.weight", [n, L]),
                  ("attn_kv_a_norm.weight", [L]), ("attn_k_b.weight", [Dk, L, H]),
                  ("attn_v_b.weight", [L, Dv, H]), ("attn_output.weight", [H * Dv, n]),
                  ("indexer.attn_k.weight", [n, Di]), ("indexer.attn_q_b.weight", [Q, Hi * Di]),
                  ("indexer.k_norm.weight", [Di]), ("indexer.k_norm.bias", [Di]),
                  ("indexer.proj.weight", [n, Hi]),
                  ("indexer_compressor_ape.weight", [Di, hp.indexer_kpool]),
                  ("indexer_compressor_gate.weight", [n, Di])]
        else:
            D, K = hp.kda_head_dim, hp.conv_kernel
            b += [("attn_q.weight", [n, W]), ("attn_k.weight", [n, W]), ("attn_v.weight", [n, W]),
                  ("attn_output.weight", [W, n]), ("ssm_a", [H]), ("ssm_beta.weight", [n, H])]
            b += [(f"ssm_conv1d_{p}.weight", [K, 1, W]) for p in "qkv"]
            b += [("ssm_dt.bias", [W]), ("ssm_f_a.weight", [n, D]), ("ssm_f_b.weight", [D, W]),
                  ("ssm_g_a.weight", [n, D]), ("ssm_g_b.weight", [D, W]), ("ssm_norm.weight", [D])]
        if i < hp.leading_dense_block_count:
            F = hp.feed_forward_length
            b += [("ffn_gate.weight", [n, F]), ("ffn_up.weight", [n, F]), ("ffn_down.weight", [F, n])]
        else:
            N, Fe = hp.expert_count, hp.expert_feed_forward_length
            b += [("ffn_gate_inp.weight", [n, N]), ("exp_probs_b.bias", [N]),
                  ("ffn_gate_exps.weight", [n, Fe, N]), ("ffn_up_exps.weight", [n, Fe, N]),
                  ("ffn_down_exps.weight", [Fe, n, N]), ("ffn_gate_shexp.weight", [n, S]),
                  ("ffn_up_shexp.weight", [n, S]), ("ffn_down_shexp.weight", [S, n])]
        out += [(f"blk.{i}.{name}", dims) for name, dims in b]
    return out


def _trim(dims):
    d = list(dims)
    while len(d) > 1 and d[-1] == 1:
        d.pop()
    return d


def check_tensors(hp, gf):
    """Every needed tensor present with the expected dimensions and a known encoding."""
    problems = []
    for name, dims in tensor_table(hp):
        t = gf.tensors.get(name)
        if t is None:
            problems.append(f"missing tensor {name}")
            continue
        if _trim(t.dims) != _trim(dims):
            problems.append(f"{name}: dims {list(t.dims)}, expected {dims}")
        if t.ggml_type not in ggufread.TYPES:
            problems.append(f"{name}: unsupported quant type (ggml type id {t.ggml_type})")
    if problems:
        raise GlmError(f"{len(problems)} tensor problems:\n" + "\n".join(problems[:40]))


# ------------------------------------------------------------------ pieces

def sigmoid(x):
    x = np.asarray(x, dtype=F64)
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    x = np.asarray(x, dtype=F64)
    return x * sigmoid(x)


def rms_norm(x, w, eps):
    """x / sqrt(mean(x^2) + eps) * w."""
    x = np.asarray(x, dtype=F64)
    r = 1.0 / math.sqrt(float(np.dot(x, x)) / len(x) + eps)
    return x * r * np.asarray(w, dtype=F64)


def softmax_nan_max(z):
    """exp(z - m) / sum with m the largest value, NaN values passed over."""
    z = np.asarray(z, dtype=F64)
    finite = z[~np.isnan(z)]
    m = finite.max() if len(finite) else -math.inf
    e = np.exp(z - m)
    return e / e.sum()


def sinkhorn_mix(logits, scale, base, eps, iterations):
    """(res 4x4 as res[t][s], pre 4, post 4) of one mixing site."""
    lg, sc, bs = (np.asarray(a, dtype=F64) for a in (logits, scale, base))
    pre = sigmoid(sc[0] * lg[0:4] + bs[0:4]) + eps
    post = 2.0 * sigmoid(sc[1] * lg[4:8] + bs[4:8])
    z = (sc[2] * lg[8:24] + bs[8:24]).reshape(4, 4)
    m = np.vstack([softmax_nan_max(row) for row in z]) + eps
    m = m / (m.sum(axis=0, keepdims=True) + eps)
    for _ in range(max(int(iterations), 1) - 1):
        m = m / (m.sum(axis=1, keepdims=True) + eps)
        m = m / (m.sum(axis=0, keepdims=True) + eps)
    return m, pre, post


def post_mix(branch, streams, res, post):
    """new stream s = post[s] * branch + sum_t res[t][s] * stream t (streams 4 x E)."""
    return post[:, None] * np.asarray(branch, dtype=F64)[None, :] + res.T @ streams


def route_experts(logits, bias, k, norm, scale):
    """[(expert, weight)] in rank order: sigmoid scores, ranked by score + bias
    (equal keys: lower index first), weights scale * score (/ max(sum, 2^-14))."""
    score = sigmoid(logits)
    key = score + np.asarray(bias, dtype=F64)
    if np.isnan(key).any():
        raise GlmError("router key is not a number")
    order = sorted(range(len(score)), key=lambda e: (-key[e], e))[:min(k, len(score))]
    total = 0.0
    for e in order:
        total += score[e]
    if norm:
        return [(e, scale * score[e] / max(total, 2.0 ** -14)) for e in order]
    return [(e, scale * score[e]) for e in order]


def expert_act(g, u, limit):
    """silu(min(g, L)) * clamp(u, -L, L); a NaN gate counts as L, a NaN up value stays."""
    g = np.asarray(g, dtype=F64)
    u = np.asarray(u, dtype=F64)
    g = np.where(np.isnan(g), limit, np.minimum(g, limit))
    u = np.where(np.isnan(u), u, np.clip(u, -limit, limit))
    return silu(g) * u


def pool_block(gates, keys, ape):
    """One pooled indexer key from W rows of gates and keys (W x Di each) and the
    position embedding ape (W x Di): per dimension a softmax over the W positions."""
    z = np.asarray(gates, dtype=F64) + np.asarray(ape, dtype=F64)
    a = np.empty_like(z)
    for d in range(z.shape[1]):
        a[:, d] = softmax_nan_max(z[:, d])
    return (a * np.asarray(keys, dtype=F64)).sum(axis=0)


def select_positions(n, top_k, kpool, block_scores=None):
    """The positions a token at position n - 1 attends to. block_scores (one per
    complete block, computed only on the indexer path) is a callable giving the
    B scores; below the budget every position is taken."""
    pos = n - 1
    if pos < top_k:
        return list(range(n))
    B = n // kpool
    scores = block_scores() if B else []
    order = sorted(range(B), key=lambda b: (1 if math.isnan(scores[b]) else 0,
                                             0.0 if math.isnan(scores[b]) else -scores[b], b))
    chosen = sorted(order[:min(top_k // kpool, B)])
    out = []
    for b in chosen:
        out += range(b * kpool, b * kpool + kpool)
    return out + list(range(B * kpool, n))


def kda_head_step(S, q, k, v, gamma, beta):
    """One token of the gated delta rule for one head, S updated in place (D x D,
    row a key dimension). Returns the head output o (before the 1/sqrt(D))."""
    S *= np.exp(gamma)[:, None]
    p = S.T @ k
    u = (v - p) * beta
    S += np.outer(k, u)
    return S.T @ q


def parse_forced(text):
    """The ids of a force switch: comma-separated pieces, trimmed, optional "+",
    decimal u32; pieces that do not parse are skipped."""
    out = []
    for piece in text.split(","):
        p = piece.strip()
        digits = p[1:] if p.startswith("+") else p
        if digits and all("0" <= c <= "9" for c in digits):
            v = int(digits)
            if v < 2 ** 32:
                out.append(v)
    return out


def parse_unsigned(text):
    """An unsigned decimal with an optional leading "+", or None."""
    if text is None:
        return None
    digits = text[1:] if text.startswith("+") else text
    if not digits or not all("0" <= c <= "9" for c in digits):
        return None
    v = int(digits)
    return v if v < 2 ** 64 else None


# ------------------------------------------------------------------ model

class Model:
    def __init__(self, gf, any_shape=False, dump_dir=None):
        self.gf = gf
        self.hp = hp = read_hparams(gf, any_shape)
        check_tensors(hp, gf)
        self.dump_dir = dump_dir
        self.embd_rows = None
        t = gf.tensors["token_embd.weight"]
        self.token_embd = t
        self.embd_scale = self._scale("token_embd.weight")
        self.output_norm = self.vec("output_norm.weight")
        self.output = self.mat("output.weight")
        self.layers = []
        for i in range(hp.layer_count):
            lw = {"attn_norm": self.vec(f"blk.{i}.attn_norm.weight"),
                  "ffn_norm": self.vec(f"blk.{i}.ffn_norm.weight")}
            for kind in ("attn", "ffn"):
                lw[f"hc_{kind}"] = (self.mat(f"blk.{i}.hc_{kind}_fn.weight"),
                                    self.vec(f"blk.{i}.hc_{kind}_base.weight"),
                                    self.vec(f"blk.{i}.hc_{kind}_scale.weight"))
            p = f"blk.{i}."
            if hp.dsa_layers[i]:
                H, L = hp.head_count, hp.kv_lora_rank
                for name in ("attn_q_a", "attn_q_b", "attn_kv_a_mqa", "attn_output", "indexer.attn_k",
                             "indexer.attn_q_b", "indexer.proj", "indexer_compressor_gate"):
                    lw[name] = self.mat(p + name + ".weight")
                for name in ("attn_q_a_norm", "attn_kv_a_norm", "indexer.k_norm"):
                    lw[name] = self.vec(p + name + ".weight")
                lw["indexer.k_norm.bias"] = self.vec(p + "indexer.k_norm.bias")
                lw["ape"] = self.vec(p + "indexer_compressor_ape.weight").reshape(
                    hp.indexer_kpool, hp.indexer_key_length)
                lw["k_b"] = self.mat(p + "attn_k_b.weight").reshape(H, L, hp.key_length_mla)
                lw["v_b"] = self.mat(p + "attn_v_b.weight").reshape(H, hp.value_length_mla, L)
            else:
                W, K = hp.kda_head_dim * hp.head_count, hp.conv_kernel
                for name in ("attn_q", "attn_k", "attn_v", "attn_output", "ssm_beta", "ssm_f_a", "ssm_f_b",
                             "ssm_g_a", "ssm_g_b"):
                    lw[name] = self.mat(p + name + ".weight")
                lw["conv"] = [self.vec(p + f"ssm_conv1d_{c}.weight").reshape(W, K) for c in "qkv"]
                lw["ssm_dt"] = self.vec(p + "ssm_dt.bias")
                lw["ssm_a"] = self.vec(p + "ssm_a")
                lw["ssm_norm"] = self.vec(p + "ssm_norm.weight")
            if i < hp.leading_dense_block_count:
                for name in ("ffn_gate", "ffn_up", "ffn_down"):
                    lw[name] = self.mat(p + name + ".weight")
            else:
                N, Fe = hp.expert_count, hp.expert_feed_forward_length
                lw["ffn_gate_inp"] = self.mat(p + "ffn_gate_inp.weight")
                lw["exp_probs_b"] = self.vec(p + "exp_probs_b.bias")
                lw["gate_exps"] = self.mat(p + "ffn_gate_exps.weight").reshape(N, Fe, hp.embedding_length)
                lw["up_exps"] = self.mat(p + "ffn_up_exps.weight").reshape(N, Fe, hp.embedding_length)
                lw["down_exps"] = self.mat(p + "ffn_down_exps.weight").reshape(N, hp.embedding_length, Fe)
                for name in ("ffn_gate_shexp", "ffn_up_shexp", "ffn_down_shexp"):
                    lw[name] = self.mat(p + name + ".weight")
            self.layers.append(lw)
        self.reset()

    # weights: the matrix scale (a one-value F32 companion "{stem}.scale") folded in
    def _scale(self, name):
        if not name.endswith(".weight"):
            return 1.0
        c = self.gf.tensors.get(name[:-len(".weight")] + ".scale")
        if c is None or c.ggml_type != ggufread.F32 or len(c.data) != 4:
            return 1.0
        return float(np.frombuffer(bytes(c.data), "<f4")[0])

    def mat(self, name):
        t = self.gf.tensors[name]
        m = t.dequantize().astype(F64)
        s = self._scale(name)
        return m if s == 1.0 else m * s

    def vec(self, name):
        return self.mat(name).ravel()

    def reset(self):
        hp = self.hp
        self.tokens = []
        self.states = [dict() for _ in range(hp.layer_count)]
        self.last_routes = [[] for _ in range(hp.layer_count)]
        self.expert_usage = np.zeros(hp.layer_count * hp.expert_count, dtype=np.int64)

    def dump(self, name, layer, values):
        if self.dump_dir is None:
            return
        fn = f"{name}-{layer}.f32" if layer >= 0 else f"{name}.f32"
        with open(os.path.join(self.dump_dir, fn), "wb") as f:
            f.write(np.asarray(values, dtype="<f4").tobytes())

    def embed(self, token):
        t = self.token_embd
        if token >= self.hp.vocab_size:
            raise GlmError(f"token id {token} is out of range (the vocabulary has {self.hp.vocab_size} ids)")
        _, bs, bb = ggufread.TYPES[t.ggml_type]
        rb = t.ne0 // bs * bb
        row = ggufread.dequantize(t.ggml_type, bytes(t.data[token * rb:(token + 1) * rb]), t.ne0)
        row = np.asarray(row, dtype=F64)
        return row if self.embd_scale == 1.0 else row * self.embd_scale

    def hc_mix(self, site, streams):
        fn, base, scale = site
        x = streams.ravel()
        r = 1.0 / math.sqrt(self.hp.rms_norm_eps + float(np.dot(x, x)) / len(x))
        logits = fn @ (x * r)
        return sinkhorn_mix(logits, scale, base, self.hp.hc_epsilon, self.hp.hc_sinkhorn_iterations)

    # -------------------------------------------------------------- DSA
    def dsa(self, l, x):
        hp, w, st = self.hp, self.layers[l], self.states[l]
        eps, eps2 = hp.rms_norm_eps, hp.layer_norm_eps
        H, L, Dk, Dv = hp.head_count, hp.kv_lora_rank, hp.key_length_mla, hp.value_length_mla
        Hi, Di, T, Wp = hp.indexer_head_count, hp.indexer_key_length, hp.indexer_top_k, hp.indexer_kpool
        if not st:
            st.update(latent=[], keys=[], gates=[], pooled=[])
        qa = w["attn_q_a"] @ x
        ckv = w["attn_kv_a_mqa"] @ x
        ik = w["indexer.attn_k"] @ x
        ig = w["indexer_compressor_gate"] @ x
        qn = rms_norm(qa, w["attn_q_a_norm"], eps)
        q = (w["attn_q_b"] @ qn).reshape(H, Dk)
        c = rms_norm(ckv, w["attn_kv_a_norm"], eps)
        self.dump("kv_cmpr", l, c)
        mu = ik.mean()
        var = float(((ik - mu) ** 2).mean())
        k = (ik - mu) / math.sqrt(var + eps2) * w["indexer.k_norm"] + w["indexer.k_norm.bias"]
        st["latent"].append(c)
        st["keys"].append(k)
        st["gates"].append(ig)
        n = len(st["latent"])
        if n % Wp == 0:
            s = n - Wp
            st["pooled"].append(pool_block(np.array(st["gates"][s:n]), np.array(st["keys"][s:n]), w["ape"]))

        def block_scores():
            qi = (w["indexer.attn_q_b"] @ qn).reshape(Hi, Di)
            wi = w["indexer.proj"] @ x
            pooled = np.array(st["pooled"])            # B x Di
            dots = np.maximum(0.0, qi @ pooled.T)      # Hi x B
            return list((wi @ dots) / math.sqrt(Hi * Di))

        P = select_positions(n, T, Wp, block_scores)
        u = np.einsum("hld,hd->hl", w["k_b"], q)       # H x L
        o = np.zeros((H, L))
        if P:
            rows = np.array([st["latent"][p] for p in P])   # |P| x L
            for h in range(H):
                a = softmax_nan_max(rows @ u[h] / math.sqrt(Dk))
                o[h] = a @ rows
        v = np.einsum("hvl,hl->hv", w["v_b"], o).ravel()    # H*Dv
        return w["attn_output"] @ v

    # -------------------------------------------------------------- KDA
    def kda(self, l, x):
        hp, w, st = self.hp, self.layers[l], self.states[l]
        H, D, K = hp.head_count, hp.kda_head_dim, hp.conv_kernel
        W = H * D
        if not st:
            st["hist"] = [np.zeros((K - 1, W)) for _ in range(3)]
            st["S"] = np.zeros((H, D, D))
        proj = [w["attn_q"] @ x, w["attn_k"] @ x, w["attn_v"] @ x]
        fa, ga, bl = w["ssm_f_a"] @ x, w["ssm_g_a"] @ x, w["ssm_beta"] @ x
        conv = []
        for part in range(3):
            taps, hist, xt = w["conv"][part], st["hist"][part], proj[part]
            s = (taps[:, :K - 1] * hist.T).sum(axis=1) + taps[:, K - 1] * xt
            conv.append(silu(s))
            st["hist"][part] = np.vstack([hist[1:], xt[None, :]])
        q, k, v = (a.reshape(H, D) for a in conv)
        q = q / np.maximum(np.sqrt((q * q).sum(axis=1, keepdims=True)), 1e-6)
        k = k / np.maximum(np.sqrt((k * k).sum(axis=1, keepdims=True)), 1e-6)
        self.dump("kda_q_conv", l, q.ravel())
        f = w["ssm_f_b"] @ fa
        g = w["ssm_g_b"] @ ga
        a_h = np.repeat(w["ssm_a"], D)
        with np.errstate(over="ignore"):
            gamma = (hp.kda_gate_lower_bound / (1.0 + np.exp((f + w["ssm_dt"]) * a_h))).reshape(H, D)
        beta = sigmoid(bl)
        o = np.empty((H, D))
        for h in range(H):
            o[h] = kda_head_step(st["S"][h], q[h], k[h], v[h], gamma[h], beta[h]) / math.sqrt(D)
        self.dump("kda_scan_out", l, o.ravel())
        on = np.vstack([rms_norm(o[h], w["ssm_norm"], hp.rms_norm_eps) for h in range(H)]).ravel()
        return w["attn_output"] @ (on * sigmoid(g))

    # -------------------------------------------------------------- FFN
    def ffn(self, l, x):
        hp, w = self.hp, self.layers[l]
        if l < hp.leading_dense_block_count:
            return w["ffn_down"] @ (silu(w["ffn_gate"] @ x) * (w["ffn_up"] @ x))
        logits = w["ffn_gate_inp"] @ x
        self.dump("ffn_moe_logits", l, logits)
        routes = route_experts(logits, w["exp_probs_b"], hp.expert_used_count, hp.expert_weights_norm,
                               hp.expert_weights_scale)
        self.dump("ffn_moe_topk", l, [e for e, _ in routes])
        self.last_routes[l] = [e for e, _ in routes]
        lim = hp.swiglu_clamp_exp[l]
        y = np.zeros(hp.embedding_length)
        for e, weight in routes:
            self.expert_usage[l * hp.expert_count + e] += 1
            a = expert_act(w["gate_exps"][e] @ x, w["up_exps"][e] @ x, lim)
            y = y + weight * (w["down_exps"][e] @ a)
        self.dump("ffn_moe_out", l, y)
        s = w["ffn_down_shexp"] @ (silu(w["ffn_gate_shexp"] @ x) * (w["ffn_up_shexp"] @ x))
        self.dump("ffn_shexp", l, s)
        return y + s

    # -------------------------------------------------------------- step
    def context_limit(self, ctx=None):
        if ctx:
            return ctx
        env = parse_unsigned(os.environ.get("TORVEX_GLM_CTX"))
        return env if env is not None else self.hp.context_length

    def step(self, token, want_logits=True, ctx=None):
        hp = self.hp
        limit = self.context_limit(ctx)
        if len(self.tokens) >= limit:
            raise GlmError(f"GLM context is limited to {limit} tokens ")
        emb = self.embed(token)
        self.tokens.append(token)
        streams = np.tile(emb, (4, 1))
        self.dump("hc_init", -1, streams.ravel())
        for l, w in enumerate(self.layers):
            res, pre, post = self.hc_mix(w["hc_attn"], streams)
            x = pre @ streams
            self.dump("hc_attn_pre", l, x)
            n = rms_norm(x, w["attn_norm"], hp.rms_norm_eps)
            self.dump("attn_norm", l, n)
            a = self.dsa(l, n) if hp.dsa_layers[l] else self.kda(l, n)
            self.dump("attn_out", l, a)
            streams = post_mix(a, streams, res, post)
            self.dump("hc_attn_post", l, streams.ravel())
            res, pre, post = self.hc_mix(w["hc_ffn"], streams)
            x = pre @ streams
            self.dump("hc_ffn_pre", l, x)
            n = rms_norm(x, w["ffn_norm"], hp.rms_norm_eps)
            self.dump("ffn_norm", l, n)
            f = self.ffn(l, n)
            self.dump("ffn_out", l, f)
            streams = post_mix(f, streams, res, post)
            self.dump("l_out", l, streams.ravel())
        if not want_logits:
            return None
        h = streams.mean(axis=0)
        self.dump("hc_head", -1, h)
        n = rms_norm(h, self.output_norm, hp.rms_norm_eps)
        self.dump("result_norm", -1, n)
        logits = self.output @ n
        self.dump("result_output", -1, logits)
        return logits


def greedy_pick(logits):
    """The largest logit's id; equal largest values go to the highest id."""
    lg = np.asarray(logits)
    m = np.max(lg)
    return int(np.nonzero(lg == m)[0][-1])


_PRE_STOPS = {"inkling2": ["<|content_model_end_sampling|>"], "zodudozu4": ["<|message_sep|>"],
              "flint": ["<|user|>", "<|observation|>"]}


def tokenizer_stop_ids(md):
    """The ids that end a reply as the tokenizer lists them: the end-of-sequence
    id, and for a gpt2 vocabulary the end-of-generation ids, "<|im_end|>",
    "<|endoftext|>" and the end tokens of its pre-tokenizer, when present."""
    stops = set()
    eos = ggufread.as_count(md.get("tokenizer.ggml.eos_token_id"))
    if eos is not None:
        stops.add(eos)
    if md.get("tokenizer.ggml.model") != "gpt2":
        return stops
    eog = md.get("tokenizer.ggml.eog_token_ids")
    if isinstance(eog, list):
        stops.update(v for v in map(ggufread.as_count, eog) if v is not None)
    tokens = md.get("tokenizer.ggml.tokens")
    index = {t: i for i, t in enumerate(tokens)} if isinstance(tokens, list) else {}
    names = ["<|im_end|>", "<|endoftext|>"] + _PRE_STOPS.get(md.get("tokenizer.ggml.pre"), [])
    stops.update(index[t] for t in names if t in index)
    return stops


def generate(model, logits, count, stop_ids, forced=(), ctx=None):
    out = []
    for i in range(count):
        t = greedy_pick(logits)
        if i < len(forced):
            t = forced[i]
        if t in stop_ids:
            break
        out.append(t)
        if i + 1 < count:
            logits = model.step(t, True, ctx)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="glm5-next NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", default="")
    ap.add_argument("--out")
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--force", default="")
    ap.add_argument("--stop", default="")
    ap.add_argument("--ctx", type=int, default=0)
    ap.add_argument("--dump-dir")
    ap.add_argument("--any-shape", action="store_true")
    args = ap.parse_args(argv)
    try:
        tokens = [int(t) for t in args.tokens.split(",") if t.strip()]
    except ValueError:
        print(f"error: --tokens wants comma-separated ids, got '{args.tokens}'", file=sys.stderr)
        return 2
    try:
        gf = ggufread.open_model(args.model)
        model = Model(gf, args.any_shape, args.dump_dir)
        rows = []
        for i, t in enumerate(tokens):
            rows.append(model.step(t, True, args.ctx))
        if args.out:
            with open(args.out, "wb") as f:
                for r in rows:
                    f.write(np.asarray(r, dtype="<f8").tobytes())
        if args.generate:
            if not rows:
                raise GlmError("--generate needs at least one prompt token")
            stops = tokenizer_stop_ids(gf.metadata) | set(parse_forced(args.stop))
            ids = generate(model, rows[-1], args.generate, stops, parse_forced(args.force), args.ctx)
            print(",".join(str(t) for t in ids))
    except (OSError, ggufread.GgufError, GlmError) as e:
        print(f"error: {args.model}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
