#!/usr/bin/python3
"""Draft checkpoints for the converter tests, and the check of converted files.

Written from the safetensors layout (8-byte little-endian header length, JSON
header, data section) with json and struct only, independent of the C++
reader. The check reads the converted GGUF file with ggufread.py and compares
every tensor with what the checkpoint holds: F32 norms exactly, BF16 matrices
against a narrowing done here in integer arithmetic, Q8_0/Q4_0 matrices
within one quantisation step, d2t as absolute 32-bit ids.

  checkpoints.py write dflash|eagle3 DIR [options]
  checkpoints.py check dflash|eagle3 DIR GGUF [options]

  checkpoints.py batch FILE   (one "check" argument list a line)

Options: --dtype F32|F16|BF16 (matrices), --d2t I64|I32, --layers N (DFlash
drafter layers), --cols N (row length of fc.weight), --conv, --selector,
--prefix midlayer|layers.0 (EAGLE3 layer names), --quant Q8_0|Q4_0|BF16
(what the check expects of DFlash matrices).
"""

import argparse
import json
import math
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

WIDTH = {"F32": 4, "F16": 2, "BF16": 2, "I32": 4, "I64": 8}


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def bits_f32(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def narrow_bf16(bits):
    """f32 bit pattern to bf16: round to nearest, ties to even; NaN quiet."""
    if (bits & 0x7FFFFFFF) > 0x7F800000:
        return ((bits >> 16) | 0x40) & 0xFFFF
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF


def encode(values, dtype):
    if dtype == "F32":
        return struct.pack(f"<{len(values)}f", *values)
    if dtype == "F16":
        return struct.pack(f"<{len(values)}e", *values)
    if dtype == "BF16":
        return b"".join(struct.pack("<H", narrow_bf16(f32_bits(v))) for v in values)
    if dtype == "I32":
        return b"".join(struct.pack("<i", v) for v in values)
    if dtype == "I64":
        return b"".join(struct.pack("<q", v) for v in values)
    raise ValueError(dtype)


def write_safetensors(path, tensors):
    """tensors: list of (name, dtype, shape, raw bytes)."""
    header, data = {"__metadata__": {"format": "pt"}}, b""
    for name, dtype, shape, raw in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [len(data), len(data) + len(raw)]}
        data += raw
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + data)


def read_safetensors(path):
    with open(path, "rb") as f:
        buf = f.read()
    n = struct.unpack_from("<Q", buf, 0)[0]
    header = json.loads(buf[8:8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, end = e["data_offsets"]
        out[name] = (e["dtype"], e["shape"], buf[8 + n + b:8 + n + end])
    return out


def values(rng, count):
    return [rng.uniform(-2, 2) for _ in range(count)]


def dflash_tensors(a, rng, cfg):
    d, ff, hd, nh, nkv = cfg["hidden_size"], cfg["intermediate_size"], cfg["head_dim"], cfg["num_attention_heads"], cfg["num_key_value_heads"]
    t = []

    def add(name, shape, dtype):
        n = math.prod(shape)
        t.append((name, dtype, shape, encode(values(rng, n), dtype)))

    add("fc.weight", [d, a.cols], a.dtype)
    add("hidden_norm.weight", [d], "F32")
    add("norm.weight", [d], "F32")
    for i in range(a.layers):
        p = f"layers.{i}."
        add(p + "input_layernorm.weight", [d], "F32")
        add(p + "post_attention_layernorm.weight", [d], "F32")
        add(p + "self_attn.q_norm.weight", [hd], "F32")
        add(p + "self_attn.k_norm.weight", [hd], "F32")
        add(p + "self_attn.q_proj.weight", [nh * hd, d], a.dtype)
        add(p + "self_attn.k_proj.weight", [nkv * hd, d], a.dtype)
        add(p + "self_attn.v_proj.weight", [nkv * hd, d], a.dtype)
        add(p + "self_attn.o_proj.weight", [d, nh * hd], a.dtype)
        add(p + "mlp.gate_proj.weight", [ff, d], a.dtype)
        add(p + "mlp.up_proj.weight", [ff, d], a.dtype)
        add(p + "mlp.down_proj.weight", [d, ff], a.dtype)
        if a.conv:
            add(p + "attention_conv.base_kernel", [2, 3, d], "F32")
            add(p + "attention_conv.kernel_projection.weight", [2 * 3 * 4, d], a.dtype)
            add(p + "mlp_conv.base_kernel", [2, 3, d], "F32")
            add(p + "mlp_conv.kernel_projection.weight", [2 * 3 * 4, d], a.dtype)
    if a.selector:
        add("candidate_selector.hidden_projection.weight", [32, d], a.dtype)
        add("candidate_selector.predecessor_codebook", [48, 32], a.dtype)
        add("candidate_selector.successor_codebook", [48, 32], a.dtype)
    return t


def dflash_config(a):
    cfg = {"architectures": ["DFlashDraftModel"], "num_hidden_layers": a.layers, "hidden_size": 64,
           "intermediate_size": 96, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
           "rms_norm_eps": 1e-5, "rope_theta": 500000.0,
           "layer_types": ["sliding_attention" if i % 2 == 0 else "full_attention" for i in range(a.layers)],
           "dflash_config": {"mask_token_id": 7, "block_size": 8}}
    if a.conv:
        cfg["dflash_config"].update({"conv_kernel_size": 3, "conv_group_size": 16})
    if a.selector:
        cfg["dflash_config"].update({"selector_rank": 32, "selector_top_k": 4})
    return cfg


def eagle3_config(a):
    return {"architectures": ["LlamaForCausalLMEagle3"], "hidden_size": 64, "intermediate_size": 96,
            "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "rope_theta": 500000.0,
            "draft_vocab_size": 6, "norm_before_residual": True,
            "eagle_aux_hidden_state_layer_ids": [1, 2, 3]}


EAGLE3_NAMES = [
    ("fc.weight", "fc.weight", "m"),
    ("midlayer.input_layernorm.weight", "blk.0.attn_norm.weight", "n"),
    ("midlayer.hidden_norm.weight", "blk.0.attn_norm_2.weight", "n"),
    ("midlayer.self_attn.q_proj.weight", "blk.0.attn_q.weight", "m"),
    ("midlayer.self_attn.k_proj.weight", "blk.0.attn_k.weight", "m"),
    ("midlayer.self_attn.v_proj.weight", "blk.0.attn_v.weight", "m"),
    ("midlayer.self_attn.o_proj.weight", "blk.0.attn_output.weight", "m"),
    ("midlayer.post_attention_layernorm.weight", "blk.0.ffn_norm.weight", "n"),
    ("midlayer.mlp.gate_proj.weight", "blk.0.ffn_gate.weight", "m"),
    ("midlayer.mlp.up_proj.weight", "blk.0.ffn_up.weight", "m"),
    ("midlayer.mlp.down_proj.weight", "blk.0.ffn_down.weight", "m"),
    ("norm.weight", "output_norm.weight", "n"),
    ("lm_head.weight", "output.weight", "m"),
]

D2T_OFFSETS = [0, 5, 5, 5, 6, 9]  # draft id i -> target id i + offset


def eagle3_tensors(a, rng, cfg):
    d, ff = cfg["hidden_size"], cfg["intermediate_size"]
    hd = d // cfg["num_attention_heads"]
    shapes = {"fc.weight": [d, 3 * d], "midlayer.input_layernorm.weight": [d], "midlayer.hidden_norm.weight": [d],
              "midlayer.self_attn.q_proj.weight": [4 * hd, 2 * d], "midlayer.self_attn.k_proj.weight": [2 * hd, 2 * d],
              "midlayer.self_attn.v_proj.weight": [2 * hd, 2 * d], "midlayer.self_attn.o_proj.weight": [d, 4 * hd],
              "midlayer.post_attention_layernorm.weight": [d], "midlayer.mlp.gate_proj.weight": [ff, d],
              "midlayer.mlp.up_proj.weight": [ff, d], "midlayer.mlp.down_proj.weight": [d, ff],
              "norm.weight": [d], "lm_head.weight": [6, d]}
    t = []
    for ck, _, kind in EAGLE3_NAMES:
        dtype = a.dtype if kind == "m" else "F32"
        name = ck.replace("midlayer.", a.prefix + ".") if ck.startswith("midlayer.") else ck
        t.append((name, dtype, shapes[ck], encode(values(rng, math.prod(shapes[ck])), dtype)))
    t.append(("d2t", a.d2t, [len(D2T_OFFSETS)], encode(D2T_OFFSETS, a.d2t)))
    return t


def write(a):
    os.makedirs(a.dir, exist_ok=True)
    rng = random.Random(1234)
    cfg = dflash_config(a) if a.kind == "dflash" else eagle3_config(a)
    tensors = dflash_tensors(a, rng, cfg) if a.kind == "dflash" else eagle3_tensors(a, rng, cfg)
    with open(os.path.join(a.dir, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_safetensors(os.path.join(a.dir, "model.safetensors"), tensors)


class Mismatch(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Mismatch(what)


def stored_f32(raw, dtype, np):
    """Stored values as float32 (exact widening)."""
    if dtype == "F32":
        return np.frombuffer(raw, "<f4")
    if dtype == "F16":
        return np.frombuffer(raw, "<f2").astype(np.float32)
    h = np.frombuffer(raw, "<u2").astype(np.uint32)
    h = np.where((h & 0x7FFF) > 0x7F80, h | 0x40, h)
    return (h << 16).astype(np.uint32).view(np.float32)


def narrow_bf16_array(bits, np):
    """narrow_bf16 over a uint32 array, in integer arithmetic."""
    bits = bits.astype(np.uint64)
    nan = (bits & 0x7FFFFFFF) > 0x7F800000
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF
    return np.where(nan, ((bits >> 16) | 0x40) & 0xFFFF, rounded).astype(np.uint16)


def check_tensor(g, gname, src, want):
    """want: 'F32', 'BF16', 'Q8_0', 'Q4_0', 'D2T'."""
    import numpy as np
    dtype, shape, raw = src
    expect(gname in g.tensors, f"missing {gname}")
    t = g.tensors[gname]
    expect(list(t.dims) == list(reversed(shape)) or want == "D2T", f"{gname}: dims {t.dims} for shape {shape}")
    type_ids = {"F32": 0, "BF16": 30, "Q8_0": 8, "Q4_0": 2, "D2T": 26}
    expect(t.ggml_type == type_ids[want], f"{gname}: type {t.ggml_type}, expected {want}")
    if want == "D2T":
        width = WIDTH[dtype]
        fmt = "<q" if width == 8 else "<i"
        offs = [struct.unpack_from(fmt, raw, width * i)[0] for i in range(len(raw) // width)]
        ids = [((o + i) & 0xFFFFFFFF) for i, o in enumerate(offs)]
        got = [struct.unpack_from("<I", t.data, 4 * i)[0] for i in range(len(ids))]
        expect(got == ids, f"d2t {got} != {ids}")
        return
    src_vals = stored_f32(raw, dtype, np)
    if want == "F32":
        got = np.frombuffer(bytes(t.data), "<f4")
        expect(np.array_equal(got.view(np.uint32), src_vals.view(np.uint32)), f"{gname}: F32 values differ")
        return
    if want == "BF16":
        got = np.frombuffer(bytes(t.data), "<u2")
        if dtype == "BF16":
            wanted = np.frombuffer(raw, "<u2")
        else:
            wanted = narrow_bf16_array(src_vals.view(np.uint32), np)
        expect(np.array_equal(got, wanted), f"{gname}: BF16 values differ")
        return
    # One quantisation step, plus the rounding of the block scale to f16.
    deq = t.dequantize().reshape(-1, 32).astype(np.float64)
    x = src_vals.astype(np.float64).reshape(-1, 32)
    amax = np.abs(x).max(axis=1, keepdims=True)
    if want == "Q8_0":
        tol = amax / 127 * (0.5 + 127 / 1024) + 1e-6
    else:
        tol = amax / 8 * (1.0 + 8 / 1024) + 1e-6
    bad = np.argwhere(np.abs(deq - x) > tol)
    expect(len(bad) == 0, f"{gname}: {len(bad)} values beyond one step" +
           (f", first block {bad[0][0]}: {deq[tuple(bad[0])]} vs {x[tuple(bad[0])]}" if len(bad) else ""))


def check(a):
    import ggufread  # needs NumPy; writing does not
    src = read_safetensors(os.path.join(a.dir, "model.safetensors"))
    cfg = json.load(open(os.path.join(a.dir, "config.json")))
    g = ggufread.parse(a.gguf)
    names = list(g.tensors)
    if a.kind == "dflash":
        m = a.quant
        plan = [("fc.weight", "dflash.fc.weight", "Q8_0"), ("hidden_norm.weight", "dflash.hidden_norm.weight", "F32"),
                ("norm.weight", "dflash.norm.weight", "F32")]
        for i in range(a.layers):
            c, q = f"layers.{i}.", f"dflash.blk.{i}."
            plan += [(c + "input_layernorm.weight", q + "attn_norm.weight", "F32"),
                     (c + "post_attention_layernorm.weight", q + "ffn_norm.weight", "F32"),
                     (c + "self_attn.q_norm.weight", q + "attn_q_norm.weight", "F32"),
                     (c + "self_attn.k_norm.weight", q + "attn_k_norm.weight", "F32")]
            plan += [(c + s, q + t, m) for s, t in [
                ("self_attn.q_proj.weight", "attn_q.weight"), ("self_attn.k_proj.weight", "attn_k.weight"),
                ("self_attn.v_proj.weight", "attn_v.weight"), ("self_attn.o_proj.weight", "attn_output.weight"),
                ("mlp.gate_proj.weight", "ffn_gate.weight"), ("mlp.up_proj.weight", "ffn_up.weight"),
                ("mlp.down_proj.weight", "ffn_down.weight")]]
            if a.conv:
                plan += [(c + "attention_conv.base_kernel", q + "attn_conv_base.weight", "F32"),
                         (c + "attention_conv.kernel_projection.weight", q + "attn_conv_proj.weight", m),
                         (c + "mlp_conv.base_kernel", q + "mlp_conv_base.weight", "F32"),
                         (c + "mlp_conv.kernel_projection.weight", q + "mlp_conv_proj.weight", m)]
        if a.selector:
            plan += [("candidate_selector.hidden_projection.weight", "dflash.selector.hidden_proj.weight", "Q8_0"),
                     ("candidate_selector.predecessor_codebook", "dflash.selector.pred_codebook.weight", "Q8_0"),
                     ("candidate_selector.successor_codebook", "dflash.selector.succ_codebook.weight", "Q8_0")]
        # Rows that do not split into blocks of 32 stay BF16.
        plan = [(c, t, "BF16" if w in ("Q8_0", "Q4_0") and src[c][1][-1] % 32 else w) for c, t, w in plan]
        md = g.metadata
        keys = list(md)
        want_keys = ["general.architecture", "general.alignment", "dflash.block_count", "dflash.block_size",
                     "dflash.mask_token_id", "dflash.embedding_length", "dflash.feed_forward_length",
                     "dflash.attention.head_count", "dflash.attention.head_count_kv", "dflash.attention.key_length",
                     "dflash.attention.layer_norm_rms_epsilon", "dflash.attention.sliding_window",
                     "dflash.rope.dimension_count", "dflash.rope.freq_base", "dflash.input_embedding_scale",
                     "dflash.output_multiplier"]
        if a.conv:
            want_keys += ["dflash.conv_kernel_size", "dflash.conv_group_size"]
        if a.selector:
            want_keys += ["dflash.selector_rank", "dflash.selector_top_k"]
        want_keys += ["dflash.target_layers", "dflash.attention.sliding_window_pattern"]
        expect(keys == want_keys, f"keys {keys}")
        expect(md["general.architecture"] == "dflash", "architecture")
        expect(md["dflash.block_count"] == a.layers and md["dflash.block_size"] == 8 and md["dflash.mask_token_id"] == 7,
               "counts")
        expect(md["dflash.attention.key_length"] == 16 and md["dflash.rope.dimension_count"] == 16, "head width")
        expect(md["dflash.rope.freq_base"] == 500000.0, "rope base")
        n_target = 40
        derived = [n_target // 2] if a.layers == 1 else [1 + i * (n_target - 4) // (a.layers - 1) for i in range(a.layers)]
        expect(md["dflash.target_layers"] == derived, f"target layers {md['dflash.target_layers']} != {derived}")
        expect(md["dflash.attention.sliding_window_pattern"] == [1 if i % 2 == 0 else 0 for i in range(a.layers)],
               "pattern")
    else:
        plan = []
        for ck, gg, kind in EAGLE3_NAMES:
            name = ck.replace("midlayer.", a.prefix + ".") if ck.startswith("midlayer.") else ck
            plan.append((name, gg, "BF16" if kind == "m" else "F32"))
        plan.append(("d2t", "d2t", "D2T"))
        md = g.metadata
        want_keys = ["general.architecture", "general.alignment", "eagle3.block_count", "eagle3.embedding_length",
                     "eagle3.feed_forward_length", "eagle3.attention.head_count", "eagle3.attention.head_count_kv",
                     "eagle3.attention.key_length", "eagle3.attention.layer_norm_rms_epsilon",
                     "eagle3.rope.dimension_count", "eagle3.rope.freq_base", "eagle3.rope.neox",
                     "eagle3.norm_before_residual", "eagle3.target_layers"]
        expect(list(md) == want_keys, f"keys {list(md)}")
        expect(md["general.architecture"] == "eagle3", "architecture")
        expect(md["eagle3.attention.key_length"] == 16 and md["eagle3.rope.neox"] is True, "heads")
        expect(md["eagle3.norm_before_residual"] is True, "norm_before_residual")
        expect(md["eagle3.target_layers"] == cfg["eagle_aux_hidden_state_layer_ids"], "target layers")
        expect(g.tensors["d2t"].dims == [len(D2T_OFFSETS)], "d2t dims")
    expect(names == [t for _, t, _ in plan], f"tensor order {names}")
    for c, t, w in plan:
        check_tensor(g, t, src[c], w)


def main(argv):
    if len(argv) == 3 and argv[1] == "batch":
        # One check per line of the file (the arguments after "check"), in one process.
        status = 0
        with open(argv[2]) as f:
            for line in f:
                if line.strip():
                    status |= main([argv[0], "check"] + line.split())
        return status
    p = argparse.ArgumentParser()
    p.add_argument("verb", choices=["write", "check"])
    p.add_argument("kind", choices=["dflash", "eagle3"])
    p.add_argument("dir")
    p.add_argument("gguf", nargs="?")
    p.add_argument("--dtype", default="F32", choices=["F32", "F16", "BF16"])
    p.add_argument("--d2t", default="I64", choices=["I64", "I32"])
    p.add_argument("--layers", type=int, default=2)
    p.add_argument("--cols", type=int, default=96)
    p.add_argument("--conv", action="store_true")
    p.add_argument("--selector", action="store_true")
    p.add_argument("--prefix", default="midlayer", choices=["midlayer", "layers.0"])
    p.add_argument("--quant", default="Q4_0", choices=["Q8_0", "Q4_0", "BF16"])
    a = p.parse_args(argv[1:])
    if a.verb == "write":
        write(a)
        return 0
    try:
        check(a)
    except Mismatch as e:
        print(f"mismatch: {a.gguf}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
