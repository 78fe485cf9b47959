#!/usr/bin/python3
"""NumPy oracle of the zodudozu4 (GigaChat 4) family, written from its
definitions: gated RMS norms around every sub-block, MLA attention in the
absorbed form over a half-precision latent cache with a rotary tail (YaRN
when the file asks for it), a sigmoid output gate and an optional sparse
indexer that keeps the top_k best earlier positions of a long window; gated
delta-net recurrent layers; dense SwiGLU blocks with a per-layer clamp and
mixture-of-experts blocks with the sigmoid, bias-chosen router and one
shared expert; an output head with an optional soft-cap; and the
multi-token-prediction (MTP) block with its own head.

    gigachat4.py MODEL.gguf --tokens 1,2,3 --out LOGITS.f64

runs the tokens one at a time as a decoder does (positions 0 .. n-1) and
writes the logits of every position as raw little-endian float64, position
after position. Everything is computed in float64 except the values the
engine stores narrower: latent-cache rows are kept as IEEE half precision
(rounded from f32), indexer keys and the recurrent layers' convolution
window and state as f32.

Switches:
  --out F            the logits of every position (.f64 raw, .npy or .json).
                     Without it a line per position is printed.
  --generate K       prints the greedy continuation (K ids, comma-separated;
                     the largest logit wins, ties to the lower id), fed back
                     one token at a time. With --stop it ends before a stop id.
  --stop IDS         comma-separated stop ids for --generate; "auto" takes the
                     tokenizer's: tokenizer.ggml.eos_token_id, the
                     tokenizer.ggml.eog_token_ids list and the ids of
                     "<|im_end|>", "<|endoftext|>" and "<|message_sep|>".
  --mtp              loads the MTP block ("blk.N.*" layer tensors with the
                     head under "blk.N.nextn.*", N = block_count -
                     nextn_predict_layers; a missing eh_proj means no MTP, as
                     the loader does). With --generate it also prints the
                     line "MTP drafts accepted A/D (P%)" of the terminal
                     decode loop, which drafts one token after each emitted
                     one while two more tokens fit, no stop id is drafted and
                     every recurrent layer can roll back (--mtp-rollback).
  --mtp-out F        (needs --mtp) the MTP head's logits of every position j
                     (from the normalised hidden state of j-1, zeros for j=0,
                     and token j), float64 like --out.
  --mtp-rollback     count recurrent layers as able to roll back a draft (the
                     engine drafts only when their state lives on device 0);
                     without it a model with recurrent layers drafts nothing.
  --score-input F    teacher-forces {"prompt": [...], "continuation": [...]}
                     and prints {"argmax": [...], "top5": [[[id, logprob]..]..]}
                     on one line (log-probabilities in float64).
  --l2-device        the recurrent layers' query and key L2 norm as the device
                     computes it, u / max(|u|, eps), instead of the host
                     u / sqrt(eps + sum u^2).
  --ssm-norm-per-head  head h of a recurrent read-out takes the weights
                     ssm_norm[h*d_v ...] when ssm_norm holds one value per
                     component of every head (the host reading applies the
                     first d_v weights to every head).

A file that cannot be read or that the loader refuses ends with "error: ..."
on standard error and exit status 1.
"""

import argparse
import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import family_ops  # noqa: E402
import ggufread  # noqa: E402

F32 = np.float32
ARCH = "zodudozu4"


class ModelError(Exception):
    pass


# ------------------------------------------------------------- small maths

def sigmoid(x):
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    x = np.asarray(x, dtype=np.float64)
    return x * sigmoid(x)


def softplus(x):
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore"):
        return np.where(x > 20.0, x, np.log1p(np.exp(np.minimum(x, 20.0))))


def to_f16(x):
    """f32 values as the latent cache keeps them: converted from f32 to binary16,
    round to nearest even."""
    return np.asarray(x, dtype=np.float64).astype(F32).astype(np.float16)


def to_f32(x):
    return np.asarray(x, dtype=np.float64).astype(F32).astype(np.float64)


def swiglu_clamped(g, u, c):
    """The dense blocks' and the shared expert's activation: with c > 1e-6,
    SiLU(min(g, c)) * clamp(u, -c, c), else SiLU(g) * u."""
    g = np.asarray(g, dtype=np.float64)
    u = np.asarray(u, dtype=np.float64)
    if c > 1e-6:
        return silu(np.minimum(g, c)) * np.minimum(c, np.maximum(-c, u))
    return silu(g) * u


def swiglu_experts(g, u, limit):
    """The routed experts' activation (NaN rules of the CPU expert routine):
    with a limit above 1e-6 a NaN gate becomes the limit, the gate is capped at
    it and the up value clamped to [-limit, limit] (NaN stays NaN)."""
    g = np.array(g, dtype=np.float64, ndmin=1)
    u = np.array(u, dtype=np.float64, ndmin=1)
    if limit > 1e-6:
        g = np.where(np.isnan(g), limit, np.minimum(g, limit))
        u = np.where(np.isnan(u), u, np.clip(u, -limit, limit))
    return silu(g) * u


def route_experts(logits, bias, k, normalise, scale):
    """Sigmoid scores; the k best of score + bias (equal keys to the lower
    index) are chosen; weight = scale * score / max(sum of the chosen scores,
    2^-14) when normalising, else scale * score. [(expert, weight)] best first."""
    return family_ops.route_sigmoid_floor(logits, k, bias, normalise, scale)


def yarn_rope(n_rot, freq_base, factor, orig_ctx, beta_fast, beta_slow):
    """The rotary record of the model: (corr_low, corr_high, n_rot, freq_base,
    freq_scale, ext_factor); the correction bounds in f32."""
    freq_scale = float(F32(1.0) / F32(factor))
    if factor > 1.0:
        ext = 1.0

        def d(beta):
            with np.errstate(all="ignore"):
                return F32(F32(n_rot) * F32(np.log(F32(orig_ctx) / (F32(2.0 * math.pi) * F32(beta))))) / \
                    F32(F32(2.0) * F32(np.log(F32(freq_base))))

        lo, hi = d(beta_fast), d(beta_slow)
        lo = float(np.floor(lo))
        hi = float(np.ceil(hi))
        corr_low = 0.0 if math.isnan(lo) else max(0.0, lo)
        corr_high = float(n_rot - 1) if math.isnan(hi) else min(float(n_rot - 1), hi)
    else:
        ext, corr_low, corr_high = 0.0, 0.0, 0.0
    return (corr_low, corr_high, n_rot, freq_base, freq_scale, ext)


def rope_angles(rope, p):
    """The angle of every pair j < n_rot/2 at position p."""
    corr_low, corr_high, n_rot, base, freq_scale, ext = rope
    j = np.arange(n_rot // 2, dtype=np.float64)
    theta = np.float64(base) ** (-2.0 * j / n_rot)
    a_ext = p * theta
    a = freq_scale * a_ext
    if ext != 0.0:
        r = np.clip((j - corr_low) / max(corr_high - corr_low, 0.001), 0.0, 1.0)
        m = ext * (1.0 - r)
        a = a_ext * m + a * (1.0 - m)
    return a


def rope_tail(x, rope, p):
    """Rotates the last n_rot values of x in interleaved pairs."""
    x = np.array(x, dtype=np.float64)
    n_rot = rope[2]
    if n_rot < 2:
        return x
    a = rope_angles(rope, p)
    c, s = np.cos(a), np.sin(a)
    base = len(x) - n_rot
    ev = x[base:base + 2 * len(a):2].copy()
    od = x[base + 1:base + 2 * len(a):2].copy()
    x[base:base + 2 * len(a):2] = ev * c - od * s
    x[base + 1:base + 2 * len(a):2] = ev * s + od * c
    return x


def rope_split(x, rope, p):
    """Rotates the first n_rot values of x in pairs (j, j + n_rot/2)."""
    x = np.array(x, dtype=np.float64)
    n_rot = rope[2]
    if n_rot < 2:
        return x
    a = rope_angles(rope, p)
    half = n_rot // 2
    c, s = np.cos(a), np.sin(a)
    lo, hi = x[:half].copy(), x[half:2 * half].copy()
    x[:half] = lo * c - hi * s
    x[half:2 * half] = lo * s + hi * c
    return x


def attention_scale(hp):
    """m^2 / sqrt(key_length_mla), m = 1 + ln(factor) * 0.1 * mscale_all_dim
    when the YaRN factor is above 1 (a NaN factor is not)."""
    m = 1.0
    if hp.rope_scaling_factor > 1.0:
        m = math.log(hp.rope_scaling_factor) * (0.1 * hp.mscale_all_dim) + 1.0
    return m * m / math.sqrt(hp.key_length_mla)


# ------------------------------------------------------------ hyper-parameters

def _key(name):
    return f"{ARCH}.{name}"


class Hparams:
    """The configuration of a zodudozu4 file, read in the loader's order with
    its messages."""

    def __init__(self, gguf, ctx_override=0):
        md = gguf.metadata

        def raw(name):
            k = _key(name)
            if k not in md:
                raise ModelError(f"missing GGUF key {k}")
            return md[k]

        def unsigned(name):
            v = ggufread.as_count(raw(name))
            if v is None:
                raise ModelError(_key(name))
            return v

        def real(name):
            v = ggufread.as_real(raw(name))
            if v is None:
                raise ModelError(_key(name))
            return v

        def real_list(name):
            v = raw(name)
            if not isinstance(v, list):
                raise ModelError(_key(name))
            out = []
            for e in v:
                r = ggufread.as_real(e)
                if r is None:
                    raise ModelError(_key(name))
                out.append(r)
            return out

        def optional_real(name, default):
            v = ggufread.as_real(md.get(_key(name)))
            return default if v is None else v

        block_count = unsigned("block_count")
        nextn = ggufread.as_count(md.get(_key("nextn_predict_layers"))) or 0
        if nextn > block_count:
            raise ModelError(f"{_key('nextn_predict_layers')} ({nextn}) is larger than "
                             f"{_key('block_count')} ({block_count})")
        self.n_layers = block_count - nextn
        rec = real_list("attention.recurrent_layers")
        if len(rec) < self.n_layers:
            raise ModelError(f"attention.recurrent_layers does not cover {self.n_layers} layers")
        self.recurrent = [not (v == 0.0) for v in rec[:self.n_layers]]
        if unsigned("expert_gating_func") != 2:
            raise ModelError("unsupported GigaChat 4 variant")
        if unsigned("expert_shared_count") != 1:
            raise ModelError("unsupported GigaChat 4 variant")
        if unsigned("attention.head_count_kv") != 1:
            raise ModelError("unsupported GigaChat 4 variant")
        self.key_length_mla = unsigned("attention.key_length_mla")
        self.value_length_mla = unsigned("attention.value_length_mla")
        self.kv_lora_rank = unsigned("attention.kv_lora_rank")
        self.n_rot = unsigned("rope.dimension_count")
        if unsigned("attention.key_length") != self.kv_lora_rank + self.n_rot:
            raise ModelError("unsupported GigaChat 4 attention shape")
        if unsigned("attention.value_length") != self.kv_lora_rank or not self.n_rot < self.key_length_mla:
            raise ModelError("unsupported GigaChat 4 attention shape")
        self.yarn = md.get(_key("rope.scaling.type")) == "yarn"
        ctx = unsigned("context_length")
        self.n_ctx = ctx_override or ctx
        self.n_embd = unsigned("embedding_length")
        emb = gguf.tensors.get("token_embd.weight")
        if emb is None:
            raise ModelError("missing token_embd.weight")
        if len(emb.dims) < 2:
            raise ModelError("token_embd.weight has fewer than two dimensions")
        self.n_vocab = emb.dims[1]
        self.rms_eps = real("attention.layer_norm_rms_epsilon")
        self.n_head = unsigned("attention.head_count")
        self.q_lora_rank = unsigned("attention.q_lora_rank")
        self.rope_freq_base = real("rope.freq_base")
        if self.yarn:
            self.rope_scaling_factor = real("rope.scaling.factor")
            self.rope_orig_ctx = unsigned("rope.scaling.original_context_length") & 0xFFFFFFFF
        else:
            self.rope_scaling_factor = 1.0
            self.rope_orig_ctx = unsigned("context_length") & 0xFFFFFFFF
        self.yarn_beta_fast = optional_real("rope.scaling.yarn_beta_fast", 32.0)
        self.yarn_beta_slow = optional_real("rope.scaling.yarn_beta_slow", 1.0)
        mult = ggufread.as_real(md.get(_key("rope.scaling.yarn_log_multiplier")))
        self.mscale_all_dim = 0.0 if mult is None else float(F32(mult) / F32(0.1))
        self.indexer_n_head = unsigned("attention.indexer.head_count")
        self.indexer_head_dim = unsigned("attention.indexer.key_length")
        self.indexer_top_k = unsigned("attention.indexer.top_k")
        self.ssm_conv_kernel = unsigned("ssm.conv_kernel")
        self.ssm_state_size = unsigned("ssm.state_size")
        self.ssm_group_count = unsigned("ssm.group_count")
        self.ssm_time_step_rank = unsigned("ssm.time_step_rank")
        self.ssm_inner_size = unsigned("ssm.inner_size")
        self.n_expert = unsigned("expert_count")
        self.n_expert_used = unsigned("expert_used_count")
        self.n_leading_dense = unsigned("leading_dense_block_count")
        self.expert_weights_scale = real("expert_weights_scale")
        self.expert_weights_norm = unsigned("expert_weights_norm") != 0
        self.swiglu_clamp_exp = real_list("swiglu_clamp_exp")
        self.swiglu_clamp_shexp = real_list("swiglu_clamp_shexp")
        self.final_logit_softcapping = optional_real("final_logit_softcapping", 0.0)

    def clamp(self, values, layer):
        return values[layer] if layer < self.n_layers and layer < len(values) else 0.0


# ------------------------------------------------------------------ weights

class Norm:
    """A gated RMS norm: weight (n), gate_up (r rows of n) and gate_down (the
    stored values regrouped: k rows of n from n rows of k)."""

    def __init__(self, weight, gate_up=(), gate_down_stored=()):
        self.weight = np.asarray(weight, dtype=np.float64).ravel()
        n = len(self.weight)
        if n == 0:
            raise ModelError("gated norm without weight values")
        up = np.asarray(gate_up, dtype=np.float64).ravel()
        k = len(up) // n
        self.gate_up = up[:k * n].reshape(k, n)
        stored = np.asarray(gate_down_stored, dtype=np.float64).ravel()
        flat = np.concatenate([stored[j::k] for j in range(k)]) if k else np.zeros(0)
        rows = len(flat) // n
        self.gate_down = flat[:rows * n].reshape(rows, n)

    def __call__(self, x, eps):
        x = np.asarray(x, dtype=np.float64)
        n = len(x)
        y = x * (1.0 / math.sqrt(eps + float(np.sum(x * x)) / n))
        m = min(n, len(self.weight))
        y[:m] = y[:m] * self.weight[:m]
        r = self.gate_up.shape[0] if self.gate_up.shape[1:] == (n,) else 0
        mrows = min(self.gate_down.shape[0], r) if self.gate_down.shape[1:] == (n,) else 0
        if mrows:
            a = silu(self.gate_up[:mrows] @ y)
            g = a @ self.gate_down[:mrows]
            y = y * 2.0 * sigmoid(g)
        return y


class Weights:
    """Tensor access: matrices as float64 (rows, cols) with their .scale
    companions applied, f32 lists, gated norms."""

    def __init__(self, gguf):
        self.g = gguf

    def has(self, name):
        return name in self.g.tensors

    def tensor(self, name):
        t = self.g.tensors.get(name)
        if t is None:
            raise ModelError(f"missing tensor {name}")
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
        try:
            m = t.dequantize().astype(np.float64)
        except ggufread.GgufError as e:
            raise ModelError(str(e))
        sc = self.scale(name)
        return m * sc if sc != 1.0 else m

    def f32_list(self, name):
        return self.mat(name).ravel()

    def norm(self, name):
        try:
            return Norm(self.f32_list(name + ".weight"), self.f32_list(name + "_gate_up.weight"),
                        self.f32_list(name + "_gate_down.weight"))
        except ModelError as e:
            if str(e) == "gated norm without weight values":
                raise ModelError(f"gated norm {name} has no weight values")
            raise


def _need(cond, message):
    if not cond:
        raise ModelError(message)


def _shape(m, rows, cols, name):
    _need(m.shape == (rows, cols), f"tensor {name}: expected {rows} x {cols}, found {m.shape[0]} x {m.shape[1]}")


class Layer:
    pass


class Model:
    def __init__(self, path, mtp=False, l2_device=False, ssm_norm_per_head=False):
        if isinstance(path, str):
            try:
                gguf = ggufread.open_model(path)
            except (OSError, ggufread.GgufError) as e:
                raise ModelError(f"{path}: {e}")
        else:
            gguf, path = path, "model"
        arch = gguf.metadata.get("general.architecture")
        if arch != ARCH:
            raise ModelError(f"{path}: general.architecture is {arch!r}, not {ARCH!r}")
        self.gguf = gguf
        hp = self.hp = Hparams(gguf)
        self.l2_device = l2_device
        self.ssm_norm_per_head = ssm_norm_per_head
        w = Weights(gguf)
        self._check(hp, mtp)
        self.layers = []
        n_load = hp.n_layers
        mtp_name = f"blk.{hp.n_layers}.nextn.eh_proj.weight"
        self.has_mtp = bool(mtp) and w.has(mtp_name)
        if self.has_mtp:
            n_load += 1
        for i in range(n_load):
            self.layers.append(self._load_layer(w, i))
        self.mtp = None
        if self.has_mtp:
            p = f"blk.{hp.n_layers}.nextn."
            m = Layer()
            m.eh_proj = w.mat(p + "eh_proj.weight")
            m.enorm = w.norm(p + "enorm")
            m.hnorm = w.norm(p + "hnorm")
            m.shared_head_norm = w.norm(p + "shared_head_norm")
            m.embed_tokens = w.mat(p + "embed_tokens.weight")
            m.shared_head_head = w.mat(p + "shared_head_head.weight")
            _shape(m.eh_proj, hp.n_embd, 2 * hp.n_embd, p + "eh_proj.weight")
            self.mtp = m
        self.token_embd = w.mat("token_embd.weight")
        _need(self.token_embd.shape[1] == hp.n_embd, "tensor token_embd.weight: rows are not embedding_length wide")
        self.output_norm = w.norm("output_norm")
        self.output = w.mat("output.weight")
        _need(self.output.shape[1] == hp.n_embd, "tensor output.weight: rows are not embedding_length wide")
        self.rope = yarn_rope(hp.n_rot, hp.rope_freq_base, hp.rope_scaling_factor, hp.rope_orig_ctx,
                              hp.yarn_beta_fast, hp.yarn_beta_slow)
        self.reset()

    @staticmethod
    def _check(hp, mtp):
        if not all(hp.recurrent) or mtp:
            for name, v in (("attention.q_lora_rank", hp.q_lora_rank), ("attention.head_count", hp.n_head),
                            ("attention.value_length_mla", hp.value_length_mla)):
                _need(v >= 1, f"{_key(name)} is 0")
            _need(hp.n_rot % 2 == 0, f"{_key('rope.dimension_count')} ({hp.n_rot}) is odd")
        if any(hp.recurrent):
            _need(hp.ssm_conv_kernel >= 2, f"{_key('ssm.conv_kernel')} is below 2")
            _need(hp.ssm_group_count >= 1, f"{_key('ssm.group_count')} is 0")
            _need(hp.ssm_time_step_rank >= hp.ssm_group_count and hp.ssm_time_step_rank % hp.ssm_group_count == 0,
                  f"{_key('ssm.time_step_rank')} is not a multiple of {_key('ssm.group_count')}")
            _need(hp.ssm_inner_size % hp.ssm_time_step_rank == 0,
                  f"{_key('ssm.inner_size')} is not a multiple of {_key('ssm.time_step_rank')}")

    def _load_layer(self, w, i):
        hp = self.hp
        mtp_block = i == hp.n_layers
        L = Layer()
        L.index = i
        L.recurrent = (not mtp_block) and hp.recurrent[i]

        def name(stem):
            # The MTP block's layer tensors are read as "blk.N.*"; a file that
            # keeps them under "blk.N.nextn.*" beside its head is read too.
            n = f"blk.{i}.{stem}"
            if mtp_block and not w.has(n) and w.has(f"blk.{i}.nextn.{stem}"):
                return f"blk.{i}.nextn.{stem}"
            return n

        def mat(stem):
            return w.mat(name(stem))

        def f32(stem):
            return w.f32_list(name(stem))

        def norm(stem):
            n = name(stem + ".weight")
            base = n[:-len(".weight")]
            return w.norm(base)

        E = hp.n_embd
        if L.recurrent:
            K, dk, G, H, I = (hp.ssm_conv_kernel, hp.ssm_state_size, hp.ssm_group_count,
                              hp.ssm_time_step_rank, hp.ssm_inner_size)
            C = I + 2 * G * dk
            L.attn_qkv = mat("attn_qkv.weight")
            L.attn_gate = mat("attn_gate.weight")
            L.ssm_alpha = mat("ssm_alpha.weight")
            L.ssm_beta = mat("ssm_beta.weight")
            L.ssm_a = f32("ssm_a")
            L.ssm_dt_bias = f32("ssm_dt.bias")
            L.ssm_conv1d = f32("ssm_conv1d.weight")
            L.ssm_norm = f32("ssm_norm.weight")
            L.ssm_out = mat("ssm_out.weight")
            _shape(L.attn_qkv, C, E, name("attn_qkv.weight"))
            _shape(L.attn_gate, I, E, name("attn_gate.weight"))
            _shape(L.ssm_alpha, H, E, name("ssm_alpha.weight"))
            _shape(L.ssm_beta, H, E, name("ssm_beta.weight"))
            _shape(L.ssm_out, E, I, name("ssm_out.weight"))
            _need(len(L.ssm_a) >= H, f"tensor {name('ssm_a')}: fewer than {H} values")
            _need(len(L.ssm_dt_bias) >= H, f"tensor {name('ssm_dt.bias')}: fewer than {H} values")
            _need(len(L.ssm_conv1d) >= C * K, f"tensor {name('ssm_conv1d.weight')}: fewer than {C * K} values")
        else:
            H, Rq, Rkv, Dq, Dv, P = (hp.n_head, hp.q_lora_rank, hp.kv_lora_rank, hp.key_length_mla,
                                     hp.value_length_mla, hp.n_rot)
            Dn = Dq - P
            kb = mat("attn_k_b.weight")
            vb = mat("attn_v_b.weight")
            _shape(kb, H * Rkv, Dn, name("attn_k_b.weight"))
            _shape(vb, H * Dv, Rkv, name("attn_v_b.weight"))
            L.attn_k_b = kb.reshape(H, Rkv, Dn)
            L.attn_v_b = vb.reshape(H, Dv, Rkv)
            L.attn_gate = mat("attn_gate.weight")
            L.attn_q_a = mat("attn_q_a.weight")
            L.attn_q_a_norm = norm("attn_q_a_norm")
            L.attn_q_b = mat("attn_q_b.weight")
            L.attn_kv_a_mqa = mat("attn_kv_a_mqa.weight")
            L.attn_kv_a_norm = norm("attn_kv_a_norm")
            L.attn_output = mat("attn_output.weight")
            _shape(L.attn_gate, H * Dv, E, name("attn_gate.weight"))
            _shape(L.attn_q_a, Rq, E, name("attn_q_a.weight"))
            _shape(L.attn_q_b, H * Dq, Rq, name("attn_q_b.weight"))
            _shape(L.attn_kv_a_mqa, Rkv + P, E, name("attn_kv_a_mqa.weight"))
            _shape(L.attn_output, E, H * Dv, name("attn_output.weight"))
            L.indexer = None
            if w.has(name("indexer.attn_q_b.weight")):
                Hi, Di = hp.indexer_n_head, hp.indexer_head_dim
                _need(Hi * Di >= 1, f"{_key('attention.indexer.head_count')} x "
                                    f"{_key('attention.indexer.key_length')} is 0")
                _need(P <= Di, f"{_key('rope.dimension_count')} ({P}) exceeds "
                               f"{_key('attention.indexer.key_length')} ({Di})")
                _need(hp.indexer_top_k >= 1, f"{_key('attention.indexer.top_k')} is 0")
                ix = Layer()
                ix.attn_q_b = mat("indexer.attn_q_b.weight")
                ix.attn_k = mat("indexer.attn_k.weight")
                ix.k_norm = f32("indexer.k_norm.weight")
                ix.proj = mat("indexer.proj.weight")
                _shape(ix.attn_q_b, Hi * Di, Rq, name("indexer.attn_q_b.weight"))
                _shape(ix.attn_k, Di, E, name("indexer.attn_k.weight"))
                _shape(ix.proj, Hi, E, name("indexer.proj.weight"))
                L.indexer = ix
        L.dense = mtp_block or i < hp.n_leading_dense
        if L.dense:
            L.ffn_gate = mat("ffn_gate.weight")
            L.ffn_up = mat("ffn_up.weight")
            L.ffn_down = mat("ffn_down.weight")
        else:
            L.ffn_gate_inp = mat("ffn_gate_inp.weight")
            L.exp_probs_b = f32("exp_probs_b.bias")
            L.ffn_gate_exps = mat("ffn_gate_exps.weight")
            L.ffn_up_exps = mat("ffn_up_exps.weight")
            L.ffn_down_exps = mat("ffn_down_exps.weight")
            L.ffn_gate_shexp = mat("ffn_gate_shexp.weight")
            L.ffn_up_shexp = mat("ffn_up_shexp.weight")
            L.ffn_down_shexp = mat("ffn_down_shexp.weight")
            N = hp.n_expert
            _need(N >= 1, f"{_key('expert_count')} is 0")
            for stem in ("ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"):
                _need(getattr(L, stem.split(".")[0]).shape[0] % N == 0,
                      f"tensor {name(stem)}: rows are not divisible by {_key('expert_count')}")
            _shape(L.ffn_gate_inp, N, E, name("ffn_gate_inp.weight"))
            _need(len(L.exp_probs_b) >= N, f"tensor {name('exp_probs_b.bias')}: fewer than {N} values")
        L.attn_norm = norm("attn_norm")
        L.post_attention_norm = norm("post_attention_norm")
        L.ffn_norm = norm("ffn_norm")
        L.post_ffw_norm = norm("post_ffw_norm")
        return L

    # ------------------------------------------------------------ state

    def reset(self):
        hp = self.hp
        self.tokens = []
        self.states = []
        for L in self.layers:
            s = Layer()
            if L.recurrent:
                C = hp.ssm_inner_size + 2 * hp.ssm_group_count * hp.ssm_state_size
                s.conv_window = np.zeros((hp.ssm_conv_kernel - 1, C))
                dv = hp.ssm_inner_size // hp.ssm_time_step_rank
                s.ssm_state = np.zeros((hp.ssm_time_step_rank, dv, hp.ssm_state_size))
            else:
                s.latent = []
                s.index_keys = []
            self.states.append(s)
        self.mtp_pos = 0
        self.mtp_prev_hidden = np.zeros(hp.n_embd)

    # -------------------------------------------------------------- mixers

    def attention(self, li, x, p):
        hp, L, st = self.hp, self.layers[li], self.states[li]
        E, H, Rq, Rkv, Dq, Dv, P = (hp.n_embd, hp.n_head, hp.q_lora_rank, hp.kv_lora_rank,
                                    hp.key_length_mla, hp.value_length_mla, hp.n_rot)
        Dn = Dq - P
        s_q = math.sqrt(E / Rq)
        s_kv = math.sqrt(E / Rkv)
        gate = L.attn_gate @ x
        qa = L.attn_q_a @ x
        kv = L.attn_kv_a_mqa @ x
        ql = L.attn_q_a_norm(qa, hp.rms_eps) * s_q
        Q = (L.attn_q_b @ ql).reshape(H, Dq)
        rot = rope_tail(kv[Rkv:], self.rope, p)
        lat = L.attn_kv_a_norm(kv[:Rkv], hp.rms_eps) * s_kv
        st.latent.append(to_f16(np.concatenate([lat, rot])))
        Q = np.stack([rope_tail(Q[h], self.rope, p) for h in range(H)])
        keys = list(range(p + 1))
        if L.indexer is not None:
            keys = self.indexer_select(L.indexer, st, x, ql, p)
        scale = attention_scale(hp)
        K = np.array([st.latent[j] for j in keys], dtype=np.float64)  # (nk, W)
        O = np.zeros((H, Dv))
        for h in range(H):
            qabs = np.concatenate([L.attn_k_b[h] @ Q[h][:Dn], Q[h][Dn:]])
            sc = scale * (K @ qabs)
            e = np.exp(sc - np.max(sc))
            prob = e / np.sum(e)
            out = prob @ K
            O[h] = L.attn_v_b[h] @ out[:Rkv]
        O = O.ravel() * sigmoid(gate)
        return L.attn_output @ O

    def indexer_select(self, ix, st, x, ql, p):
        """Appends position p's indexer key; returns the positions the query
        attends to: all of 0 .. p below the budget, else the top_k best."""
        hp = self.hp
        Hi, Di, k = hp.indexer_n_head, hp.indexer_head_dim, hp.indexer_top_k
        key = ix.attn_k @ x
        key = key * (1.0 / math.sqrt(float(np.sum(key * key)) / Di + 1e-6))
        m = min(Di, len(ix.k_norm))
        key[:m] = key[:m] * ix.k_norm[:m]
        st.index_keys.append(to_f32(rope_split(key, self.rope, p)))
        if p < k:
            return list(range(p + 1))
        q = (ix.attn_q_b @ ql).reshape(Hi, Di)
        q = np.stack([rope_split(q[h], self.rope, p) for h in range(Hi)])
        wts = (ix.proj @ x) * (1.0 / math.sqrt(float(F32(Hi * Di))))
        Kc = np.array(st.index_keys, dtype=np.float64)  # (p + 1, Di)
        dots = Kc @ q.T  # (p + 1, Hi)
        dots = np.where(np.isnan(dots), 0.0, np.maximum(dots, 0.0))
        scores = np.full(len(Kc), -0.0)  # summed in head order from -0
        for h in range(Hi):
            scores = scores + wts[h] * dots[:, h]
        return sorted(family_ops.select_top_k([(float(s), j) for j, s in enumerate(scores)], k))

    def deltanet(self, li, x):
        hp, L, st = self.hp, self.layers[li], self.states[li]
        K, dk, G, H, I = (hp.ssm_conv_kernel, hp.ssm_state_size, hp.ssm_group_count,
                          hp.ssm_time_step_rank, hp.ssm_inner_size)
        dv = I // H
        C = I + 2 * G * dk
        X = L.attn_qkv @ x
        Z = L.attn_gate @ x
        B = L.ssm_beta @ x
        A = L.ssm_alpha @ x
        beta = sigmoid(B)
        gamma = L.ssm_a[:H] * softplus(A + L.ssm_dt_bias[:H])
        w = L.ssm_conv1d[:C * K].reshape(C, K)
        y = X * w[:, K - 1] + np.sum(st.conv_window.T * w[:, :K - 1], axis=1)
        y = silu(y)
        st.conv_window = to_f32(np.vstack([st.conv_window[1:], X[None, :]]))
        q = y[:G * dk].reshape(G, dk)
        kk = y[G * dk:2 * G * dk].reshape(G, dk)
        v = y[2 * G * dk:].reshape(H, dv)
        eps = hp.rms_eps

        def l2(u):
            if self.l2_device:
                return u / max(math.sqrt(float(np.sum(u * u))), eps)
            return u * (1.0 / math.sqrt(eps + float(np.sum(u * u))))

        q = np.stack([l2(g) for g in q])
        kk = np.stack([l2(g) for g in kk])
        s = 1.0 / math.sqrt(dk)
        O = np.zeros((H, dv))
        per_group = H // G
        for h in range(H):
            g = h // per_group
            S = st.ssm_state[h] * math.exp(gamma[h])
            e = S @ kk[g]
            delta = (v[h] - e) * beta[h]
            S = S + np.outer(delta, kk[g])
            S = to_f32(S)
            st.ssm_state[h] = S
            r = (S @ q[g]) * s
            r = r * (1.0 / math.sqrt(float(np.mean(r * r)) + eps))
            wn = L.ssm_norm
            if self.ssm_norm_per_head and len(wn) == H * dv:
                r = r * wn[h * dv:(h + 1) * dv]
            else:
                mw = min(dv, len(wn))
                r[:mw] = r[:mw] * wn[:mw]
            O[h] = r * 2.0 * sigmoid(Z[h * dv:(h + 1) * dv])
        return L.ssm_out @ O.ravel()

    # --------------------------------------------------------------- ffn

    def ffn(self, li, x):
        hp, L = self.hp, self.layers[li]
        if L.dense:
            c = hp.clamp(hp.swiglu_clamp_shexp, li)
            return L.ffn_down @ swiglu_clamped(L.ffn_gate @ x, L.ffn_up @ x, c)
        N = hp.n_expert
        logits = L.ffn_gate_inp @ x
        routes = route_experts(logits, L.exp_probs_b[:N], hp.n_expert_used, hp.expert_weights_norm,
                               hp.expert_weights_scale)
        F = L.ffn_gate_exps.shape[0] // N
        Fu = L.ffn_up_exps.shape[0] // N
        D = L.ffn_down_exps.shape[0] // N
        lim = hp.clamp(hp.swiglu_clamp_exp, li)
        out = np.zeros(D)
        for e, wgt in routes:
            g = L.ffn_gate_exps[e * F:(e + 1) * F] @ x
            u = L.ffn_up_exps[e * Fu:(e + 1) * Fu] @ x
            out = out + wgt * (L.ffn_down_exps[e * D:(e + 1) * D] @ swiglu_experts(g, u, lim))
        lsh = hp.clamp(hp.swiglu_clamp_shexp, li)
        shared = L.ffn_down_shexp @ swiglu_clamped(L.ffn_gate_shexp @ x, L.ffn_up_shexp @ x, lsh)
        return out + shared

    def forward_layer(self, li, h, p):
        hp, L = self.hp, self.layers[li]
        a = L.attn_norm(h, hp.rms_eps)
        m = self.deltanet(li, a) if L.recurrent else self.attention(li, a, p)
        h = h + L.post_attention_norm(m, hp.rms_eps)
        b = L.ffn_norm(h, hp.rms_eps)
        o = self.ffn(li, b)
        return h + L.post_ffw_norm(o, hp.rms_eps)

    # ------------------------------------------------------------ driver

    def embed(self, table, t):
        _need(0 <= t < table.shape[0], f"token id {t} out of range (vocabulary has {table.shape[0]} tokens)")
        return table[t].copy()

    def step(self, token):
        """Feeds one token at the next position; returns the output-normalised
        hidden state and the logits."""
        hp = self.hp
        p = len(self.tokens)
        self.tokens.append(int(token))
        h = self.embed(self.token_embd, int(token))
        for li in range(hp.n_layers):
            h = self.forward_layer(li, h, p)
        hn = self.output_norm(h, hp.rms_eps)
        logits = self.output @ hn
        c = hp.final_logit_softcapping
        if c > 0:
            logits = c * np.tanh(logits / c)
        return hn, logits

    def mtp_step(self, prev_hidden, token):
        """The MTP block at its next position: the pair (normalised hidden state
        of the previous main position, token) gives the head's logits (no
        soft-cap)."""
        hp, m = self.hp, self.mtp
        e = self.embed(m.embed_tokens, int(token))
        inp = np.concatenate([m.enorm(e, hp.rms_eps), m.hnorm(prev_hidden, hp.rms_eps)])
        x = m.eh_proj @ inp
        x = self.forward_layer(hp.n_layers, x, self.mtp_pos)
        self.mtp_pos += 1
        return m.shared_head_head @ m.shared_head_norm(x, hp.rms_eps)

    def run(self, tokens, with_mtp=False):
        """Logits of every position (and the MTP logits of every position)."""
        self.reset()
        out, mtp_out = [], []
        for t in tokens:
            hn, logits = self.step(t)
            out.append(logits)
            if with_mtp:
                mtp_out.append(self.mtp_step(self.mtp_prev_hidden, t))
                self.mtp_prev_hidden = hn
        return np.array(out), (np.array(mtp_out) if with_mtp else None)

    def can_draft(self, rollback):
        return self.mtp is not None and (rollback or not any(L.recurrent for L in self.layers))


def stop_ids(gguf):
    """The tokenizer's stop ids: the end-of-sequence id, the end-of-generation
    list, and the ids of "<|im_end|>", "<|endoftext|>" and "<|message_sep|>"
    when the vocabulary has them."""
    md = gguf.metadata
    out = []

    def add(v):
        if isinstance(v, (int, bool)) and int(v) >= 0 and int(v) not in out:
            out.append(int(v))

    add(md.get("tokenizer.ggml.eos_token_id"))
    eog = md.get("tokenizer.ggml.eog_token_ids")
    if isinstance(eog, list):
        for v in eog:
            add(v)
    tokens = md.get("tokenizer.ggml.tokens")
    if isinstance(tokens, list):
        for text in ("<|im_end|>", "<|endoftext|>", "<|message_sep|>"):
            if text in tokens:
                add(tokens.index(text))
    return out


def greedy(logits):
    """The largest logit, ties to the lower id (NaN never wins)."""
    row = np.where(np.isnan(logits), -np.inf, logits)
    return int(np.argmax(row))


def generate(model, prompt, limit, stop=(), draft=False):
    """The terminal decode loop over a prefilled prompt: the generated ids and,
    with drafting, (drafted, accepted) of the MTP drafts it would verify."""
    model.reset()
    stop = set(stop)
    logits = None
    mtp_logits = []

    def feed(t):
        nonlocal logits
        hn, logits = model.step(t)
        if draft:
            mtp_logits.append(model.mtp_step(model.mtp_prev_hidden, t))
            model.mtp_prev_hidden = hn

    for t in prompt:
        feed(t)
    out, drafted, accepted = [], 0, 0
    pending = None
    i = 0
    while i < limit:
        if pending is not None:
            d, was_pending, pending = pending, True, None
        else:
            d, was_pending = greedy(logits), False
        if d in stop:
            break
        out.append(d)
        if was_pending:
            pass  # the verification has fed it already
        elif draft and i + 2 < limit:
            # The draft for d is the MTP head's pick from (hidden state before
            # d, d); the verification feeds d and keeps the draft when the
            # main model's own pick after d equals it (a rejected draft is
            # rolled back, so it is simply never fed here).
            feed(d)
            f = greedy(mtp_logits[-1])
            if f not in stop:
                drafted += 1
                if greedy(logits) == f:
                    accepted += 1
                    pending = f
                    feed(f)
        elif i + 1 < limit:
            feed(d)
        i += 1
    return out, drafted, accepted


def score_positions(model, prompt, continuation):
    logits, _ = model.run(list(prompt) + list(continuation[:-1]))
    rows = logits[len(prompt) - 1:]
    argmax, top5 = [], []
    for row in rows:
        mx = np.max(row)
        lse = mx + math.log(float(np.sum(np.exp(row - mx))))
        order = sorted(range(len(row)), key=lambda j: (-row[j], j))
        argmax.append(order[0])
        top5.append([[j, float(row[j] - lse)] for j in order[:5]])
    return {"argmax": argmax, "top5": top5}


def _write(path, arr):
    if path.endswith(".npy"):
        np.save(path, arr)
    elif path.endswith(".json"):
        with open(path, "w") as f:
            json.dump({"logits": arr.tolist()}, f)
    else:
        arr.astype("<f8").tofile(path)


def _ids(text):
    return [int(t) for t in text.split(",") if t.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser(description="zodudozu4 NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", type=_ids, default=[])
    ap.add_argument("--out")
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--stop", default="")
    ap.add_argument("--mtp", action="store_true")
    ap.add_argument("--mtp-out")
    ap.add_argument("--mtp-rollback", action="store_true")
    ap.add_argument("--score-input")
    ap.add_argument("--l2-device", action="store_true")
    ap.add_argument("--ssm-norm-per-head", action="store_true")
    args = ap.parse_args(argv)
    try:
        model = Model(args.model, mtp=args.mtp or bool(args.mtp_out), l2_device=args.l2_device,
                      ssm_norm_per_head=args.ssm_norm_per_head)
        if args.score_input:
            with open(args.score_input) as f:
                doc = json.load(f)
            if not doc.get("prompt") or not doc.get("continuation"):
                raise ModelError("empty prompt or continuation")
            print(json.dumps(score_positions(model, doc["prompt"], doc["continuation"]), separators=(",", ":")))
            return 0
        if not args.tokens:
            ap.error("--tokens is required")
        if args.generate:
            stop = stop_ids(model.gguf) if args.stop == "auto" else _ids(args.stop)
            ids, drafted, accepted = generate(model, args.tokens, args.generate, stop,
                                              model.can_draft(args.mtp_rollback))
            print(",".join(str(t) for t in ids))
            if drafted:
                print(f"MTP drafts accepted {accepted}/{drafted} ({100.0 * accepted / drafted:.1f}%)")
            return 0
        if args.mtp_out and model.mtp is None:
            raise ModelError(f"{args.model}: no MTP block (blk.{model.hp.n_layers}.nextn.eh_proj.weight)")
        logits, mtp_logits = model.run(args.tokens, with_mtp=bool(args.mtp_out))
    except (ModelError, ggufread.GgufError, OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    if args.out:
        _write(args.out, logits)
    if args.mtp_out:
        _write(args.mtp_out, mtp_logits)
    if not args.out and not args.mtp_out:
        for t, row in zip(args.tokens, logits):
            print(f"token {t}: argmax {greedy(row)} max {float(np.max(row)):.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
