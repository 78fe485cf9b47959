#!/usr/bin/python3
"""Greedy generation from a prompt with one image, on the reference model.

    vision_generate.py MODEL.gguf PROJECTOR.gguf --rgb IMAGE.rgb --size WxH \\
        --tokens IDS --markers VS,IP,VE --generate K

IDS is the tokenized prompt holding one vision-start token followed by one
image-pad token per image. The image is prepared and encoded by vision.py's
reference; the prompt is expanded here (grid_w x grid_h image-pad tokens with
positions (s, s + row, s + column, 0), the token after the image at
s + max(grid_w, grid_h)), run through the model with the image rows in place
of the image-pad embeddings, and K greedy tokens follow from the next
position. Prints the generated ids, comma-separated.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import refmodel  # noqa: E402
import vision  # noqa: E402


def ids(text):
    return [int(t) for t in text.split(",") if t.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("projector")
    ap.add_argument("--rgb", required=True)
    ap.add_argument("--size", required=True)
    ap.add_argument("--tokens", type=ids, required=True)
    ap.add_argument("--markers", type=ids, required=True)
    ap.add_argument("--generate", type=int, default=8)
    args = ap.parse_args(argv)
    vs, ip, _ = args.markers
    w, h = (int(s) for s in args.size.split("x"))
    pj = vision.Projector(args.projector)
    px = np.fromfile(args.rgb, dtype=np.uint8)
    vals, pw, ph = vision.prepare(pj, px, w, h)
    rows, (gw, gh) = vision.TOWERS[pj.type](pj, vals.astype(np.float64), pw, ph)

    steps = []  # (token, embedding or None, position)
    p, i, toks = 0, 0, args.tokens
    while i < len(toks):
        t = toks[i]
        if t == vs and i + 1 < len(toks) and toks[i + 1] == ip:
            steps.append((t, None, (p, p, p, p)))
            s = p + 1
            for k in range(gw * gh):
                steps.append((ip, rows[k], (s, s + k // gw, s + k % gw, 0)))
            p = s + max(gw, gh)
            i += 2
            continue
        steps.append((t, None, (p, p, p, p)))
        p += 1
        i += 1

    model = refmodel.Model.load(args.model)
    state = model.new_state()
    logits = None
    for t, emb, pos in steps:
        logits = model.step(state, t, embedding=emb, pos=pos)
    out = []
    for _ in range(args.generate):
        t = int(np.argmax(logits))
        out.append(t)
        logits = model.step(state, t, pos=(p, p, p, p))
        p += 1
    print(",".join(str(t) for t in out))


if __name__ == "__main__":
    main()
