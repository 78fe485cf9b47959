#!/usr/bin/python3
"""NumPy oracle of the raon1 family, written from its definitions alone.

A raon1 model carries hc_n hyper-connection streams per token. Every block
mixes them down to one branch input at a site (weights from the streams: a
sigmoid "pre" and "post" per stream and a residual matrix kept doubly
stochastic by a correction built in the zero-sum subspace, scaled so no entry
turns negative), RMS-normalises it and runs its token mixer: an RDA block
(short causal convolutions of q, k and v, a gated delta rule per head with a
per-channel decay, a per-head output norm and a sigmoid gate) or an MLA block
(latent attention over a cache of normalised latents plus shared key values,
with no positional rotation). A second site wraps the feed-forward network:
dense SiTU blocks first, then mixtures of experts (sigmoid scores, selection
by score + bias, SiTU experts, an optional shared expert, and the
reasoning-effort steering vector). The head averages the streams.

Everything is computed in float64 from the dequantised weights (times their
".scale" companions); the two hyper-connection constant matrices are formed in
float32 as the loader forms them. Positions run one token at a time unless
--chunk is given.

    raon.py MODEL.gguf --tokens 1,2,3 --out LOGITS.f64 [--generate K]

Switches:
  --tokens IDS      comma-separated prompt ids, run at positions 0..n-1.
  --out FILE        the logits of every position, float64 little-endian,
                    position after position (n_vocab values each).
  --chunk N         run the prompt through the chunk formulation in pieces
                    of N tokens (logits of every position still written);
                    without it every token goes through the token step.
  --generate K      after the prompt, print the K greedy ids (largest logit,
                    equal largest logits to the lowest id) comma-separated;
                    a stop id ends the list early and is not printed. The
                    last printed id is not run through the model.
  --stop IDS        stop ids for --generate; without it the tokenizer's own
                    (its end-of-sequence id; for a gpt2 vocabulary also its
                    end-of-generation ids and end tokens).
  --effort TEXT     choose the steering strength from the effort table as
                    the chat handler does for a request's reasoning effort.
  --thinking on|off the thinking switch that goes with --effort (or, alone,
                    selects the default effort (on) or the "none" one (off)).
  --alpha X         the steering strength itself (overrides both above).
                    Without any of these three the loaded strength is used:
                    that of the default effort, 0 without one.
  --capture LIST    comma-separated block indices whose streams are captured
                    after each position (as for an attached drafter).
  --capture-out F   the captured rows, float64 little-endian, position after
                    position (len(unique valid LIST) * hc_n * n_embd values).
  --capture-f32 F   the same rows as float32 (the feature rows a drafter is
                    handed).
  --ctx N           the context limit of --generate (as --ctx of the
                    commands); else the model's context_length, else 32768.
                    With --generate a prompt of n_ctx tokens or more fails
                    with the command's message, and at most n_ctx - n ids
                    are generated.

Tensors are checked against the widths the forward reads (the expert width
against expert_feed_forward_length included); a mis-shaped one is refused, as
is a SiTU constant that is not a positive finite number.

Exits 1 with "error: ..." on a file it cannot read or a model it refuses.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import family_ops as fo  # noqa: E402
import ggufread  # noqa: E402

ARCH = "raon1"
F64 = np.float64
F32 = np.float32


class RaonError(Exception):
    pass


# ------------------------------------------------------------ hyper-parameters

def _key(k):
    return f"{ARCH}.{k}"


def _int_rule(v, err):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, int) and v >= 0:
        return v
    raise RaonError(err)


def _float_rule(v, err):
    if isinstance(v, bool):
        return float(v)
    if isinstance(v, int):
        if v < 0:
            raise RaonError(err)
        return float(F32(v))
    if isinstance(v, float):
        return float(F32(v))
    raise RaonError(err)


def _require(md, k):
    key = _key(k)
    if key not in md:
        raise RaonError(f"missing GGUF key {key}")
    return md[key]


def _u64(md, k):
    return _int_rule(_require(md, k), _key(k))


def _f32(md, k):
    return _float_rule(_require(md, k), _key(k))


def _int_array(md, k):
    v = _require(md, k)
    if not isinstance(v, list):
        raise RaonError(_key(k))
    return [_int_rule(x, _key(k)) for x in v]


def read_hparams(gf, explicit_ctx=0):
    """The configuration record, with the checks of the loader in its order."""
    md = gf.metadata
    hp = {}
    hp["n_layer"] = _u64(md, "block_count")
    hp["n_embd"] = _u64(md, "embedding_length")
    hp["n_head"] = _u64(md, "attention.head_count")
    kinds = _int_array(md, "attention.head_count_kv")
    if len(kinds) != hp["n_layer"]:
        raise RaonError(f"raon1.attention.head_count_kv len {len(kinds)} != {hp['n_layer']}")
    for i, v in enumerate(kinds):
        if v not in (0, 1):
            raise RaonError(f"raon1 layer {i} head_count_kv must be 0 (RDA) or 1 (MLA), got {v}")
    n_rda = sum(1 for v in kinds if v == 0)
    if n_rda < 1 or n_rda >= hp["n_layer"]:
        raise RaonError(f"raon1 requires both RDA and MLA layers (got {n_rda}/{hp['n_layer']} RDA)")
    hp["is_rda"] = [v == 0 for v in kinds]
    hp["ssm_conv"] = _u64(md, "ssm.conv_kernel")
    if hp["ssm_conv"] != 4:
        raise RaonError(f"raon1 ssm.conv_kernel must be 4, got {hp['ssm_conv']}")
    hp["ssm_dt_rank"] = _u64(md, "ssm.time_step_rank")
    d = _u64(md, "kda.head_dim")
    if d not in (16, 32, 64, 128):
        raise RaonError(f"unsupported raon1 kda.head_dim {d}")
    hp["kda_head_dim"] = d
    lb = md.get(_key("kda.gate_lower_bound"))
    hp["kda_gate_lower_bound"] = None
    if lb is not None and not isinstance(lb, (str, list)):
        f = float(F32(float(lb)))
        if math.isfinite(f):
            hp["kda_gate_lower_bound"] = f
    hp["q_lora_rank"] = _u64(md, "attention.q_lora_rank")
    hp["kv_lora_rank"] = _u64(md, "attention.kv_lora_rank")
    hp["n_rot"] = _u64(md, "rope.dimension_count")
    hp["mla_key_len"] = _u64(md, "attention.key_length_mla")
    hp["mla_value_len"] = _u64(md, "attention.value_length_mla")
    if hp["mla_key_len"] <= hp["n_rot"]:
        raise RaonError(f"raon1 MLA key_len {hp['mla_key_len']} <= rope dim {hp['n_rot']}")
    hp["hc_n"] = _u64(md, "hyper_connection.count")
    if not 2 <= hp["hc_n"] <= 8:
        raise RaonError(f"raon1 hyper_connection.count {hp['hc_n']} not in 2..=8")
    hp["n_dense"] = _u64(md, "leading_dense_block_count")
    if hp["n_dense"] > hp["n_layer"]:
        raise RaonError(f"raon1 leading_dense_block_count {hp['n_dense']} > {hp['n_layer']}")
    v = _require(md, "expert_weights_norm")
    hp["expert_weights_norm"] = v if isinstance(v, bool) else _int_rule(v, _key("expert_weights_norm")) != 0
    v = _require(md, "expert_feed_forward_length")
    if isinstance(v, list):
        first = ggufread.as_count(v[0]) if v else None
        if first is None:
            raise RaonError("empty expert_feed_forward_length")
        hp["n_ff_exp"] = first
    else:
        hp["n_ff_exp"] = _int_rule(v, _key("expert_feed_forward_length"))
    _read_effort(md, hp)
    hp["n_expert"] = _u64(md, "expert_count")
    hp["n_expert_used"] = _u64(md, "expert_used_count")
    if 0 in (hp["n_embd"], hp["n_head"], hp["ssm_dt_rank"], hp["q_lora_rank"], hp["kv_lora_rank"]):
        raise RaonError("raon1 has a zero dimension")
    if hp["n_dense"] != hp["n_layer"] and not 1 <= hp["n_expert_used"] <= hp["n_expert"]:
        raise RaonError(f"raon1 expert_used_count {hp['n_expert_used']} not in 1..={hp['n_expert']}")
    te = gf.tensors.get("token_embd.weight")
    if te is None:
        raise RaonError("missing token_embd.weight")
    if len(te.dims) < 2:
        raise RaonError("token_embd.weight has fewer than two dimensions")
    hp["n_vocab"] = te.dims[1]
    ctx = ggufread.as_count(md.get(_key("context_length")))
    hp["n_ctx"] = explicit_ctx or (ctx if ctx is not None else 32768)
    hp["eps"] = _f32(md, "attention.layer_norm_rms_epsilon")
    hp["latent_eps"] = _f32(md, "attention.latent_norm_rms_epsilon")
    hp["hc_eps"] = _f32(md, "hyper_connection.epsilon")
    hp["hc_magnitude"] = _f32(md, "hyper_connection.magnitude")
    hp["situ_beta"] = _f32(md, "activation.situ_beta")
    hp["situ_linear_beta"] = _f32(md, "activation.situ_linear_beta")
    for k in ("situ_beta", "situ_linear_beta"):
        if not (math.isfinite(hp[k]) and hp[k] > 0):
            raise RaonError(f"raon1 activation.{k} must be a positive finite number, got {hp[k]}")
    hp["n_ff"] = _u64(md, "feed_forward_length")
    hp["n_expert_shared"] = _u64(md, "expert_shared_count")
    hp["expert_weights_scale"] = _f32(md, "expert_weights_scale")
    return hp


def _read_effort(md, hp):
    n_layer = hp["n_layer"]
    hp["effort_alphas"], hp["effort_names"], hp["effort_default"] = [], [], None
    hp["effort_layers"] = [False] * n_layer
    alpha = md.get(_key("reasoning_effort.alpha"))
    if _key("reasoning_effort.alpha") not in md:
        return
    if not isinstance(alpha, list):
        raise RaonError("reasoning_effort.alpha")
    alphas = []
    for x in alpha:
        if isinstance(x, float):
            alphas.append(float(F32(x)))
        else:
            alphas.append(_float_rule(x, "reasoning_effort.alpha entry"))
    names_key = _key("reasoning_effort.names")
    if names_key not in md:
        names = ["low", "medium", "high"]
    else:
        v = md[names_key]
        if not isinstance(v, list):
            raise RaonError("reasoning_effort.names")
        for x in v:
            if not isinstance(x, str):
                raise RaonError("reasoning_effort.names entry")
        names = list(v)
    if not alphas or len(alphas) != len(names):
        raise RaonError("raon1 reasoning_effort mismatch")
    default = md.get(_key("reasoning_effort.default"))
    if isinstance(default, str) and default in names:
        hp["effort_default"] = names.index(default)
    for e in _int_array(md, "reasoning_effort.layers"):
        if not hp["n_dense"] <= e < n_layer:
            raise RaonError(f"raon1 reasoning_effort layer {e} out of MoE range")
        hp["effort_layers"][e] = True
    hp["effort_alphas"], hp["effort_names"] = alphas, names


def effort_alpha(hp, effort, thinking):
    """The steering strength of one request."""
    if not hp["effort_alphas"]:
        return 0.0
    if effort is not None:
        e = effort.strip()
        if e and e in hp["effort_names"]:
            return hp["effort_alphas"][hp["effort_names"].index(e)]
    if thinking:
        d = hp["effort_default"]
        return hp["effort_alphas"][d] if d is not None else 0.0
    if "none" in hp["effort_names"]:
        return hp["effort_alphas"][hp["effort_names"].index("none")]
    return 0.0


# ------------------------------------------------------------------ the maths

def sigmoid(x):
    x = np.asarray(x, dtype=F64)
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return np.asarray(x, dtype=F64) * sigmoid(x)


def softplus(y):
    """y above 20, e^y below -20, ln(1 + e^y) between."""
    y = np.asarray(y, dtype=F64)
    with np.errstate(over="ignore"):
        mid = np.log1p(np.exp(np.clip(y, -20.0, 20.0)))
    return np.where(y > 20.0, y, np.where(y < -20.0, np.exp(np.minimum(y, 0.0)), mid))


def situ(g, u, beta, lbeta):
    """(beta tanh(g/beta) sigmoid(g)) * (lbeta tanh(u/lbeta))."""
    g = np.asarray(g, dtype=F64)
    u = np.asarray(u, dtype=F64)
    return (beta * np.tanh(g / beta) * sigmoid(g)) * (lbeta * np.tanh(u / lbeta))


def rms_scaled(x, w, eps):
    """x / sqrt(mean(x^2) + eps), times w where w reaches (entries past a
    shorter weight keep the normalised value)."""
    x = np.asarray(x, dtype=F64)
    nu = 1.0 / math.sqrt(float(np.dot(x, x)) / len(x) + eps)
    y = x * nu
    if w is not None:
        m = min(len(y), len(w))
        y[:m] = y[:m] * w[:m]
    return y


def hc_basis(n):
    """n x (n-1) orthonormal basis of the zero-sum vectors, formed in f32."""
    r = np.zeros((n, n - 1), dtype=F32)
    for j in range(1, n):
        c = F32(1.0) / np.sqrt(F32(j * (j + 1)))
        r[:j, j - 1] = c
        r[j, j - 1] = F32(-F32(j) * c)
    return r.astype(F64)


def hc_base_mix(n):
    v = np.full((n, n), F32(0.5) / F32(n), dtype=F32)
    v[np.arange(n), np.arange(n)] += F32(0.5)
    return v.astype(F64)


def hc_weights(logits, base, scale, n, magnitude, R, V):
    """(pre, post, res) of one site from its m logits."""
    l = np.asarray(logits, dtype=F64)
    b = np.asarray(base, dtype=F64)
    s0, s1, s2, s3 = (float(x) for x in scale[:4])
    pre = sigmoid(s0 * l[:n] + b[:n])
    post = magnitude * sigmoid(s1 * l[n:2 * n] + b[n:2 * n])
    k = n - 1
    B = (s2 * l[2 * n:2 * n + k * k] + b[2 * n:2 * n + k * k]).reshape(k, k)
    M = R @ B @ R.T
    o = 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        for q in (-M / V).ravel():
            if not math.isnan(q) and q > o:
                o = float(q)
    F = 1.0 / (1.0 + o)
    g = float(sigmoid(s3))
    eye = np.eye(n)
    res = eye + g * (F * M + V - eye)
    return pre, post, res


def hc_post(streams, y, post, res):
    """new_i = post_i * y + sum_k res[i][k] * old_k."""
    return np.outer(post, y) + res @ streams


def select_experts(logits, bias, k, norm, scale):
    """[(expert, weight)] best first: sigmoid scores ranked by score + bias
    (IEEE total order, stable), weights the scores, normalised and scaled."""
    p = sigmoid(logits)
    n = len(p)
    keys = p + np.asarray(bias[:n], dtype=F64)
    order = sorted(range(n), key=lambda i: (-_total_order(keys[i]), i))
    chosen = order[:min(int(k), n)]
    w = [float(p[i]) for i in chosen]
    if norm:
        s = 0.0
        for x in w:
            s += x
        s += 1e-20
        w = [x / s for x in w]
    if not (scale == 1.0 or scale == 0.0):
        w = [x * scale for x in w]
    return list(zip(chosen, w))


def _total_order(x):
    """A sort key giving the IEEE 754 total order of a float64."""
    bits = int(np.array([x], dtype=F64).view(np.uint64)[0])
    return -(bits & 0x7FFFFFFFFFFFFFFF) - 1 if bits >> 63 else bits


# ------------------------------------------------------------------ the model

def _shape(name, a, rows, cols, at_least=False):
    r, c = a.shape
    if c != cols or (rows is not None and (r < rows if at_least else r != rows)):
        want = f"{'at least ' if at_least else ''}{rows if rows is not None else 'any'} rows"
        raise RaonError(f"tensor {name} is {r} rows of {c} values, expected {want} of {cols}")


def _length(name, v, n):
    if len(v) < n:
        raise RaonError(f"tensor {name} holds {len(v)} values, expected at least {n}")


class RaonModel:
    def __init__(self, gf, explicit_ctx=0):
        self.gf = gf
        self.hp = hp = read_hparams(gf, explicit_ctx)
        n_layer, H = hp["n_layer"], hp["n_head"]
        self.layers = []
        for i in range(n_layer):
            p = f"blk.{i}."
            L = {}
            if hp["is_rda"][i]:
                for s in ("attn_q", "attn_k", "attn_v", "ssm_f_a", "ssm_f_b", "ssm_beta", "ssm_rda",
                          "ssm_g", "attn_output"):
                    L[s] = self.mat(p + s + ".weight")
                for s in ("q", "k", "v"):
                    L["conv_" + s] = self.vec(p + f"ssm_conv1d_{s}.weight")
                L["ssm_a"] = self.vec(p + "ssm_a")
                L["dt_bias"] = self.vec(p + "ssm_dt.bias")
                L["ssm_norm"] = self.vec(p + "ssm_norm.weight")
            else:
                kb = self.mat(p + "attn_k_b.weight")
                vb = self.mat(p + "attn_v_b.weight")
                rk, rv = kb.shape[0] // H, vb.shape[0] // H
                L["k_b"] = [kb[h * rk:(h + 1) * rk] for h in range(H)]
                L["v_b"] = [vb[h * rv:(h + 1) * rv] for h in range(H)]
                for s in ("attn_q_a", "attn_q_b", "attn_kv_a_mqa", "attn_gate", "attn_output"):
                    L[s] = self.mat(p + s + ".weight")
                L["q_a_norm"] = self.vec(p + "attn_q_a_norm.weight")
                L["kv_a_norm"] = self.vec(p + "attn_kv_a_norm.weight")
            if i < hp["n_dense"]:
                L["dense"] = True
                for s in ("ffn_gate", "ffn_up", "ffn_down"):
                    L[s] = self.mat(p + s + ".weight")
            else:
                L["dense"] = False
                L["shared"] = None
                if hp["n_expert_shared"]:
                    L["shared"] = tuple(self.mat(p + s + ".weight")
                                        for s in ("ffn_gate_shexp", "ffn_up_shexp", "ffn_down_shexp"))
                L["effort_steer"] = self.vec(p + "ffn_effort_steer.weight") if hp["effort_layers"][i] else None
                L["ffn_gate_inp"] = self.mat(p + "ffn_gate_inp.weight")
                L["exp_probs_b"] = self.vec(p + "exp_probs_b.bias")
                for s in ("ffn_gate_exps", "ffn_up_exps", "ffn_down_exps"):
                    L[s] = self.mat(p + s + ".weight")
                # Q8_0 experts of whole 32-value blocks: the CPU kernels read
                # their inputs as 8-bit activation blocks.
                L["exp_q8"] = self._q8_blocks(p + "ffn_gate_exps.weight") and self._q8_blocks(p + "ffn_up_exps.weight")
                L["exp_q8_down"] = self._q8_blocks(p + "ffn_down_exps.weight")
            for site in ("hc_attn", "hc_ffn"):
                L[site] = (self.mat(p + site + "_fn.weight"), self.vec(p + site + "_base.weight"),
                           self.vec(p + site + "_scale.weight"))
            L["attn_norm"] = self.vec(p + "attn_norm.weight")
            L["ffn_norm"] = self.vec(p + "ffn_norm.weight")
            self._check_layer(i, L)
            self.layers.append(L)
        self.R = hc_basis(hp["hc_n"])
        self.V = hc_base_mix(hp["hc_n"])
        te = gf.tensors["token_embd.weight"]
        self.token_embd = te  # rows read on demand, scale 1.0
        self.output_norm = self.vec("output_norm.weight")
        self.output = self.mat("output.weight")
        # A head of 512 rows or more takes the quantised kernels.
        self.output_q8 = self._q8_blocks("output.weight") and self.output.shape[0] >= 512
        if te.dims[0] != hp["n_embd"]:
            raise RaonError(f"tensor token_embd.weight has rows of {te.dims[0]} values, expected {hp['n_embd']}")
        _shape("output.weight", self.output, None, hp["n_embd"])
        self.effort_alpha = 0.0
        if hp["effort_alphas"] and hp["effort_default"] is not None:
            self.effort_alpha = hp["effort_alphas"][hp["effort_default"]]
        self.capture_layers = []
        self.reset()

    def _check_layer(self, i, L):
        """The widths the forward reads; a tensor that does not have them is
        refused here instead of misbehaving in the forward."""
        hp = self.hp
        E, H, d = hp["n_embd"], hp["n_head"], hp["kda_head_dim"]
        W = H * d
        p = f"blk.{i}."
        if hp["is_rda"][i]:
            for s in ("attn_q", "attn_k", "attn_v"):
                _shape(p + s + ".weight", L[s], W, E)
            _shape(p + "ssm_g.weight", L["ssm_g"], W, E, at_least=True)
            r = L["ssm_f_a"].shape[0]
            _shape(p + "ssm_f_a.weight", L["ssm_f_a"], r, E)
            _shape(p + "ssm_f_b.weight", L["ssm_f_b"], W, r)
            _shape(p + "ssm_beta.weight", L["ssm_beta"], H, E)
            _shape(p + "ssm_rda.weight", L["ssm_rda"], H, E)
            _shape(p + "attn_output.weight", L["attn_output"], E, W)
            for name, key, n in ((p + "ssm_conv1d_q.weight", "conv_q", 4 * W), (p + "ssm_conv1d_k.weight", "conv_k", 4 * W),
                                 (p + "ssm_conv1d_v.weight", "conv_v", 4 * W), (p + "ssm_a", "ssm_a", H),
                                 (p + "ssm_norm.weight", "ssm_norm", d)):
                _length(name, L[key], n)
        else:
            Q, Lr, R = hp["q_lora_rank"], hp["kv_lora_rank"], hp["n_rot"]
            K, V = hp["mla_key_len"], hp["mla_value_len"]
            _shape(p + "attn_q_a.weight", L["attn_q_a"], Q, E)
            _shape(p + "attn_q_b.weight", L["attn_q_b"], H * K, Q)
            _shape(p + "attn_kv_a_mqa.weight", L["attn_kv_a_mqa"], Lr + R, E)
            _shape(p + "attn_k_b.weight", np.concatenate(L["k_b"]), H * Lr, K - R)
            _shape(p + "attn_v_b.weight", np.concatenate(L["v_b"]), H * V, Lr)
            _shape(p + "attn_gate.weight", L["attn_gate"], H * V, E)
            _shape(p + "attn_output.weight", L["attn_output"], E, H * V)
        if L["dense"]:
            f = L["ffn_gate"].shape[0]
            _shape(p + "ffn_gate.weight", L["ffn_gate"], f, E)
            _shape(p + "ffn_up.weight", L["ffn_up"], f, E)
            _shape(p + "ffn_down.weight", L["ffn_down"], E, f)
        else:
            X, F = hp["n_expert"], hp["n_ff_exp"]
            _shape(p + "ffn_gate_inp.weight", L["ffn_gate_inp"], X, E)
            _length(p + "exp_probs_b.bias", L["exp_probs_b"], X)
            _shape(p + "ffn_gate_exps.weight", L["ffn_gate_exps"], X * F, E)
            _shape(p + "ffn_up_exps.weight", L["ffn_up_exps"], X * F, E)
            _shape(p + "ffn_down_exps.weight", L["ffn_down_exps"], X * E, F)
            if L["shared"] is not None:
                g, u, dn = L["shared"]
                S = g.shape[0]
                _shape(p + "ffn_gate_shexp.weight", g, S, E)
                _shape(p + "ffn_up_shexp.weight", u, S, E)
                _shape(p + "ffn_down_shexp.weight", dn, E, S)
            if L["effort_steer"] is not None:
                _length(p + "ffn_effort_steer.weight", L["effort_steer"], E)
        N = hp["hc_n"]
        M = 2 * N + (N - 1) ** 2
        for site in ("hc_attn", "hc_ffn"):
            fn, base, scale = L[site]
            _shape(p + site + "_fn.weight", fn, M, N * E)
            _length(p + site + "_base.weight", base, M)
            _length(p + site + "_scale.weight", scale, 4)

    # weights
    def _tensor(self, name):
        t = self.gf.tensors.get(name)
        if t is None:
            raise RaonError(f"missing tensor {name}")
        if t.ggml_type not in ggufread.TYPES:
            raise RaonError(f"tensor {name}: unsupported type id {t.ggml_type}")
        return t

    def _scale(self, name):
        if len(name) >= 7 and name.endswith(".weight"):
            c = self.gf.tensors.get(name[:-7] + ".scale")
            if c is not None and c.ggml_type == ggufread.F32 and len(c.data) == 4:
                return float(np.frombuffer(bytes(c.data), "<f4")[0])
        return 1.0

    def _q8_blocks(self, name):
        """Whether a Q8_0 tensor's rows are whole 32-value blocks."""
        t = self._tensor(name)
        return t.ggml_type == ggufread.Q8_0 and t.ne0 % 32 == 0

    def mat(self, name):
        """rows x cols float64 with the companion scale folded in."""
        t = self._tensor(name)
        a = t.dequantize().astype(F64)
        s = self._scale(name)
        if s != 1.0:
            a = a * F64(F32(s))
        return a

    def vec(self, name):
        """The tensor's values in row order, as load_f32_tensor gives them
        (rounded to f32 after the scale)."""
        t = self._tensor(name)
        a = t.dequantize().ravel()
        s = self._scale(name)
        if s != 1.0:
            a = (a * F32(s)).astype(F32)
        return a.astype(F64)

    def embed(self, token):
        hp = self.hp
        if not 0 <= token < hp["n_vocab"]:
            raise RaonError(f"token id {token} is outside the vocabulary ({hp['n_vocab']} entries)")
        t = self.token_embd
        _, bs, bb = ggufread.TYPES[t.ggml_type]
        E = hp["n_embd"]
        rb = (E // bs) * bb
        raw = bytes(t.data[token * rb:(token + 1) * rb])
        return ggufread.dequantize(t.ggml_type, raw, E).astype(F64)

    # state
    def reset(self):
        hp = self.hp
        H, d = hp["n_head"], hp["kda_head_dim"]
        W = H * d
        self.rda = [None] * hp["n_layer"]
        for i in range(hp["n_layer"]):
            if hp["is_rda"][i]:
                self.rda[i] = {"conv_q": np.zeros((3, W)), "conv_k": np.zeros((3, W)),
                               "conv_v": np.zeros((3, W)), "S": np.zeros((H, d, d))}
        self.cache = [[] for _ in range(hp["n_layer"])]
        self.tokens = []
        self.captured = []

    # sites
    def hc_pre(self, streams, site):
        hp = self.hp
        fn, base, scale = site
        n = hp["hc_n"]
        r = 1.0 / math.sqrt(float(np.sum(streams * streams)) / streams.size + hp["hc_eps"])
        logits = (fn @ streams.ravel()) * r
        pre, post, res = hc_weights(logits, base, scale, n, hp["hc_magnitude"], self.R, self.V)
        x = pre @ streams
        return x, post, res

    # token mixers
    def rda_prepare(self, L, st, q, k, v, g, xb, pr, f):
        """One token of an RDA block from its projections: convolutions, head
        preparation, the recurrence, the gated head norm. Returns W values."""
        hp = self.hp
        H, d = hp["n_head"], hp["kda_head_dim"]
        W = H * d
        f = f.copy()
        m = min(len(f), len(L["dt_bias"]))
        f[:m] = f[:m] + L["dt_bias"][:m]

        def conv(x, name):
            taps = L["conv_" + name][:4 * W].reshape(W, 4)
            hist = st["conv_" + name]
            out = silu(taps[:, 0] * hist[0] + taps[:, 1] * hist[1] + taps[:, 2] * hist[2] + taps[:, 3] * x)
            st["conv_" + name] = np.stack([hist[1], hist[2], x])
            return out

        qc, kc, vc = conv(q[:W], "q"), conv(k[:W], "k"), conv(v[:W], "v")
        out = np.zeros(W)
        lb = hp["kda_gate_lower_bound"]
        for h in range(H):
            sl = slice(h * d, (h + 1) * d)
            x_h, p_h = float(xb[h]), float(pr[h])
            beta = float(sigmoid(x_h))
            rho = math.exp(float(softplus(-x_h)) - float(softplus(-(x_h + p_h))))
            qh, kh, vh = qc[sl], kc[sl], vc[sl] * rho
            y = -float(L["ssm_a"][h]) * f[sl]
            gamma = lb * sigmoid(y) if lb is not None else -softplus(y)
            decay = np.exp(gamma)
            qh = qh * (1.0 / math.sqrt(d)) / max(math.sqrt(float(np.dot(qh, qh))), 1e-6)
            kh = kh / max(math.sqrt(float(np.dot(kh, kh))), 1e-6)
            S = st["S"][h]
            S *= decay[None, :]
            u = beta * (vh - S @ kh)
            S += np.outer(u, kh)
            o = S @ qh
            nu = 1.0 / math.sqrt(float(np.dot(o, o)) / d + hp["eps"])
            o = o * nu
            mw = min(d, len(L["ssm_norm"]))
            o[:mw] = o[:mw] * L["ssm_norm"][:mw]
            out[sl] = o * sigmoid(g[sl])
        return out

    def rda_step(self, i, h):
        L, st = self.layers[i], self.rda[i]
        W = self.hp["n_head"] * self.hp["kda_head_dim"]
        q, k, v, g = L["attn_q"] @ h, L["attn_k"] @ h, L["attn_v"] @ h, L["ssm_g"] @ h
        xb, pr = L["ssm_beta"] @ h, L["ssm_rda"] @ h
        f = L["ssm_f_b"] @ (L["ssm_f_a"] @ h)
        out = self.rda_prepare(L, st, q, k, v, g[:W], xb, pr, f)
        return L["attn_output"] @ out

    def mla_row(self, L, b):
        hp = self.hp
        Lr, R = hp["kv_lora_rank"], hp["n_rot"]
        c = rms_scaled(b[:Lr], L["kv_a_norm"], hp["latent_eps"])
        return np.concatenate([c, b[Lr:Lr + R]])

    def mla_attend(self, L, q, gate, rows):
        """The attention of one token over cache rows (T x (L + R))."""
        hp = self.hp
        H, K, Lr, R = hp["n_head"], hp["mla_key_len"], hp["kv_lora_rank"], hp["n_rot"]
        P = K - R
        lam = 1.0 / math.sqrt(K)
        C, Kr = rows[:, :Lr], rows[:, Lr:Lr + R]
        us = []
        for h in range(H):
            qh = q[h * K:(h + 1) * K]
            qt = L["k_b"][h] @ qh[:P]
            s = (C @ qt + Kr @ qh[P:]) * lam
            e = np.exp(s - np.max(s))
            w = e * (1.0 / np.sum(e))
            us.append(L["v_b"][h] @ (w @ C))
        u = np.concatenate(us)
        m = min(len(u), len(gate))
        u[:m] = sigmoid(gate[:m]) * u[:m]
        return L["attn_output"] @ u

    def mla_step(self, i, h):
        hp = self.hp
        L = self.layers[i]
        Q, Lr, R = hp["q_lora_rank"], hp["kv_lora_rank"], hp["n_rot"]
        a = L["attn_q_a"] @ h
        b = L["attn_kv_a_mqa"] @ h
        gate = L["attn_gate"] @ h
        a = rms_scaled(a[:Q], L["q_a_norm"], hp["latent_eps"])
        q = L["attn_q_b"] @ a
        self.cache[i].append(self.mla_row(L, b[:Lr + R]))
        return self.mla_attend(L, q, gate, np.array(self.cache[i]))

    # feed-forward
    def ffn(self, i, x):
        hp = self.hp
        L = self.layers[i]
        beta, lbeta = hp["situ_beta"], hp["situ_linear_beta"]
        if L["dense"]:
            return L["ffn_down"] @ situ(L["ffn_gate"] @ x, L["ffn_up"] @ x, beta, lbeta)
        X = hp["n_expert"]
        routes = select_experts(L["ffn_gate_inp"] @ x, L["exp_probs_b"], hp["n_expert_used"],
                                hp["expert_weights_norm"], hp["expert_weights_scale"])
        Wg, Wu, Wd = L["ffn_gate_exps"], L["ffn_up_exps"], L["ffn_down_exps"]
        F = Wg.shape[0] // X
        Eo = Wd.shape[0] // X
        z = np.zeros(hp["n_embd"])
        xq = _q8k(x) if L["exp_q8"] else x
        for e, w in routes:
            a = situ(Wg[e * F:(e + 1) * F] @ xq, Wu[e * F:(e + 1) * F] @ xq, beta, lbeta)
            z = z + w * (Wd[e * Eo:(e + 1) * Eo] @ (_q8k(a) if L["exp_q8_down"] else a))
        if L["shared"] is not None:
            g, u, dn = L["shared"]
            z = z + dn @ situ(g @ x, u @ x, beta, lbeta)
        a = self.effort_alpha
        if a != 0.0 and L["effort_steer"] is not None:
            z = z + a * L["effort_steer"][:hp["n_embd"]]
        return z

    def head(self, streams):
        hp = self.hp
        n = hp["hc_n"]
        m = np.zeros(hp["n_embd"])
        w = float(F32(1.0) / F32(n))
        for s in range(n):
            m = m + w * streams[s]
        f = rms_scaled(m, self.output_norm, hp["eps"])
        return self.output @ (_q8k(f) if self.output_q8 else f)

    # passes
    def step(self, token, want_logits=True):
        """The token step: one position, its logits when asked."""
        hp = self.hp
        x0 = self.embed(token)
        self.tokens.append(token)
        streams = np.tile(x0, (hp["hc_n"], 1))
        cap = []
        for i, L in enumerate(self.layers):
            x, post, res = self.hc_pre(streams, L["hc_attn"])
            h = rms_scaled(x, L["attn_norm"], hp["eps"])
            y = self.rda_step(i, h) if hp["is_rda"][i] else self.mla_step(i, h)
            streams = hc_post(streams, y, post, res)
            x, post, res = self.hc_pre(streams, L["hc_ffn"])
            h = rms_scaled(x, L["ffn_norm"], hp["eps"])
            streams = hc_post(streams, self.ffn(i, h), post, res)
            if i in self.capture_layers:
                cap.append(streams.ravel().copy())
        if self.capture_layers:
            self.captured.append(np.concatenate(cap) if cap else np.zeros(0))
        return self.head(streams) if want_logits else None

    def batch(self, tokens, want_logits=True):
        """The chunk formulation: every projection once over the chunk's
        rows, the sequential parts per token in order, causal attention over
        the cache that already holds the whole chunk. Logits per position."""
        hp = self.hp
        n = len(tokens)
        E, N = hp["n_embd"], hp["hc_n"]
        embs = [self.embed(t) for t in tokens]
        self.tokens.extend(tokens)
        streams = [np.tile(e, (N, 1)) for e in embs]
        caps = [[] for _ in range(n)]
        for i, L in enumerate(self.layers):
            rows, sites = self._site_chunk(streams, L["hc_attn"], L["attn_norm"])
            Y = self.rda_chunk(i, rows) if hp["is_rda"][i] else self.mla_chunk(i, rows)
            streams = [hc_post(streams[t], Y[t], *sites[t]) for t in range(n)]
            rows, sites = self._site_chunk(streams, L["hc_ffn"], L["ffn_norm"])
            Y = self.ffn_chunk(i, rows)
            streams = [hc_post(streams[t], Y[t], *sites[t]) for t in range(n)]
            if i in self.capture_layers:
                for t in range(n):
                    caps[t].append(streams[t].ravel().copy())
        if self.capture_layers:
            for t in range(n):
                self.captured.append(np.concatenate(caps[t]) if caps[t] else np.zeros(0))
        if not want_logits:
            return None
        w = float(F32(1.0) / F32(N))
        Hs = np.array([sum(w * s[k] for k in range(N)) for s in streams])
        Hs = np.array([rms_scaled(h, self.output_norm, hp["eps"]) for h in Hs])
        return (_q8k_rows(Hs) if self.output_q8 else Hs) @ self.output.T

    def _site_chunk(self, streams, site, norm_w):
        hp = self.hp
        fn, base, scale = site
        flat = np.array([s.ravel() for s in streams])
        logits = flat @ fn.T
        rows, sites = [], []
        for t, s in enumerate(streams):
            r = 1.0 / math.sqrt(float(np.sum(s * s)) / s.size + hp["hc_eps"])
            pre, post, res = hc_weights(logits[t] * r, base, scale, hp["hc_n"], hp["hc_magnitude"],
                                        self.R, self.V)
            rows.append(rms_scaled(pre @ s, norm_w, hp["eps"]))
            sites.append((post, res))
        return np.array(rows), sites

    def rda_chunk(self, i, rows):
        L, st = self.layers[i], self.rda[i]
        W = self.hp["n_head"] * self.hp["kda_head_dim"]
        Qp, Kp, Vp, G = rows @ L["attn_q"].T, rows @ L["attn_k"].T, rows @ L["attn_v"].T, rows @ L["ssm_g"].T
        X, Rr = rows @ L["ssm_beta"].T, rows @ L["ssm_rda"].T
        Fm = (rows @ L["ssm_f_a"].T) @ L["ssm_f_b"].T
        O = np.array([self.rda_prepare(L, st, Qp[t], Kp[t], Vp[t], G[t][:W], X[t], Rr[t], Fm[t])
                      for t in range(len(rows))])
        return O @ L["attn_output"].T

    def mla_chunk(self, i, rows):
        hp = self.hp
        L = self.layers[i]
        Q, Lr, R = hp["q_lora_rank"], hp["kv_lora_rank"], hp["n_rot"]
        A, B, G = rows @ L["attn_q_a"].T, rows @ L["attn_kv_a_mqa"].T, rows @ L["attn_gate"].T
        A = np.array([rms_scaled(a[:Q], L["q_a_norm"], hp["latent_eps"]) for a in A])
        Qm = A @ L["attn_q_b"].T
        s = len(self.cache[i])
        for t in range(len(rows)):
            self.cache[i].append(self.mla_row(L, B[t][:Lr + R]))
        cache = np.array(self.cache[i])
        return np.array([self.mla_attend(L, Qm[t], G[t], cache[:s + t + 1]) for t in range(len(rows))])

    def ffn_chunk(self, i, rows):
        """The chunk dispatch: routes grouped by expert, ascending, each
        expert applied to its tokens at once; shared expert after them."""
        hp = self.hp
        L = self.layers[i]
        beta, lbeta = hp["situ_beta"], hp["situ_linear_beta"]
        if L["dense"]:
            return situ(rows @ L["ffn_gate"].T, rows @ L["ffn_up"].T, beta, lbeta) @ L["ffn_down"].T
        X = hp["n_expert"]
        logits = rows @ L["ffn_gate_inp"].T
        emap = {}
        for t in range(len(rows)):
            for e, w in select_experts(logits[t], L["exp_probs_b"], hp["n_expert_used"],
                                       hp["expert_weights_norm"], hp["expert_weights_scale"]):
                emap.setdefault(e, []).append((t, w))
        Wg, Wu, Wd = L["ffn_gate_exps"], L["ffn_up_exps"], L["ffn_down_exps"]
        F = Wg.shape[0] // X
        Eo = Wd.shape[0] // X
        Y = np.zeros((len(rows), hp["n_embd"]))
        q8_in = _q8k_rows if L["exp_q8"] else (lambda m: m)
        q8_down = _q8k_rows if L["exp_q8_down"] else (lambda m: m)
        for e in sorted(emap):
            ts = [t for t, _ in emap[e]]
            xs = q8_in(rows[ts])
            a = situ(xs @ Wg[e * F:(e + 1) * F].T, xs @ Wu[e * F:(e + 1) * F].T, beta, lbeta)
            D = q8_down(a) @ Wd[e * Eo:(e + 1) * Eo].T
            for r, (t, w) in enumerate(emap[e]):
                Y[t] += w * D[r]
        if L["shared"] is not None:
            g, u, dn = L["shared"]
            Y += situ(rows @ g.T, rows @ u.T, beta, lbeta) @ dn.T
        if self.effort_alpha != 0.0 and L["effort_steer"] is not None:
            Y += self.effort_alpha * L["effort_steer"][:hp["n_embd"]]
        return Y


def _q8k(v):
    """A row as the quantised kernels read it (8-bit blocks of 256 values)."""
    return fo.q8k_values(np.asarray(v, dtype=np.float32)).astype(F64)


def _q8k_rows(m):
    return np.array([_q8k(r) for r in m])


# ------------------------------------------------------------------ driving

def greedy_pick(logits):
    """Index of the largest logit in the IEEE total order, lowest on ties."""
    best, key = 0, None
    for i, v in enumerate(np.asarray(logits, dtype=F64)):
        k = _total_order(float(v))
        if key is None or k > key:
            best, key = i, k
    return best


_PRE_STOPS = {"inkling2": ["<|content_model_end_sampling|>"], "zodudozu4": ["<|message_sep|>"],
              "flint": ["<|user|>", "<|observation|>"]}


def tokenizer_stop_ids(md):
    """The tokenizer's stop ids: end-of-sequence, and for a gpt2 vocabulary
    the end-of-generation ids and its end tokens; for gemma4 its end tokens."""
    stops = []

    def add(v):
        if v is not None and v not in stops:
            stops.append(v)

    add(ggufread.as_count(md.get("tokenizer.ggml.eos_token_id")))
    kind = md.get("tokenizer.ggml.model")
    tokens = md.get("tokenizer.ggml.tokens")
    index = {}
    if isinstance(tokens, list):
        for j, t in enumerate(tokens):
            index.setdefault(t, j)
    if kind == "gpt2":
        eog = md.get("tokenizer.ggml.eog_token_ids")
        if isinstance(eog, list):
            for v in eog:
                if not isinstance(v, float):
                    add(ggufread.as_count(v))
        for t in ["<|im_end|>", "<|endoftext|>"] + _PRE_STOPS.get(md.get("tokenizer.ggml.pre"), []):
            add(index.get(t))
    elif kind == "gemma4":
        for t in ("<turn|>", "<eos>"):
            add(index.get(t))
    return stops


def run_prompt(model, tokens, chunk=None):
    """Logits of every position of the prompt (n x n_vocab)."""
    out = []
    if not chunk or chunk < 1:
        for t in tokens:
            out.append(model.step(t))
        return np.array(out)
    for at in range(0, len(tokens), chunk):
        out.extend(model.batch(tokens[at:at + chunk]))
    return np.array(out)


def generate(model, logits, count, stops):
    ids = []
    while len(ids) < count:
        t = greedy_pick(logits)
        if t in stops:
            break
        ids.append(t)
        if len(ids) >= count:
            break
        logits = model.step(t)
    return ids


def parse_ids(text):
    try:
        return [int(x) for x in text.split(",") if x.strip() != ""]
    except ValueError:
        raise RaonError(f"bad id list {text!r}")


def main(argv=None):
    ap = argparse.ArgumentParser(description="raon1 NumPy oracle")
    ap.add_argument("model")
    ap.add_argument("--tokens", required=True)
    ap.add_argument("--out")
    ap.add_argument("--chunk", type=int)
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--stop")
    ap.add_argument("--effort")
    ap.add_argument("--thinking", choices=("on", "off"))
    ap.add_argument("--alpha", type=float)
    ap.add_argument("--capture")
    ap.add_argument("--capture-out")
    ap.add_argument("--capture-f32")
    ap.add_argument("--ctx", type=int, default=0)
    a = ap.parse_args(argv)
    try:
        try:
            gf = ggufread.open_model(a.model)
        except (OSError, ggufread.GgufError) as e:
            raise RaonError(f"cannot read {a.model}: {e}")
        if gf.metadata.get("general.architecture") != ARCH:
            raise RaonError(f"{a.model}: architecture is {gf.metadata.get('general.architecture')!r}, not raon1")
        model = RaonModel(gf, a.ctx)
        if a.alpha is not None:
            model.effort_alpha = float(F32(a.alpha))
        elif a.effort is not None or a.thinking is not None:
            model.effort_alpha = effort_alpha(model.hp, a.effort, a.thinking != "off")
        if a.capture:
            model.capture_layers = parse_ids(a.capture)
        tokens = parse_ids(a.tokens)
        if not tokens:
            raise RaonError("no tokens given")
        logits = run_prompt(model, tokens, a.chunk)
        if a.out:
            np.asarray(logits, dtype="<f8").tofile(a.out)
        if a.capture_out:
            rows = [np.asarray(r, dtype="<f8") for r in model.captured]
            with open(a.capture_out, "wb") as f:
                for r in rows:
                    f.write(r.tobytes())
        if a.capture_f32:
            with open(a.capture_f32, "wb") as f:
                for r in model.captured:
                    f.write(np.asarray(r, dtype="<f4").tobytes())
        if a.generate:
            n, n_ctx = len(tokens), model.hp["n_ctx"]
            if n >= n_ctx:
                raise RaonError(f"prompt is too long: {n} tokens, the limit is {n_ctx} (the request exceeds "
                                "the available context size; raise --ctx)")
            stops = parse_ids(a.stop) if a.stop is not None else tokenizer_stop_ids(gf.metadata)
            print(",".join(str(t) for t in generate(model, logits[-1], min(a.generate, n_ctx - n), stops)))
    except RaonError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except (ValueError, IndexError) as e:
        print(f"error: the model does not fit its configuration: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
