#!/usr/bin/python3
"""Reference forward pass on a model file.

    forward.py MODEL.gguf --tokens 1,2,3 [--chunk N[,N...]] [--out logits.npy|logits.json|logits.f64]
               [--q8-activations]
    forward.py MODEL.gguf --tokens 1,2,3 --generate K
    forward.py MODEL.gguf --tokens 1,2,3 --score
    forward.py MODEL.gguf --score-input INPUT.json
    forward.py MODEL.gguf --tokens 1,2,...,64 --perplexity 16 [--max-chunks N]

--chunk 0 (the default) runs one decode step per token; N > 0 runs batched
chunks of N tokens; several sizes separated by commas run the tokens once per
size on a fresh state. --out writes the logits of every position (.npy:
float64 array of shape (tokens, n_vocab), or (sizes, tokens, n_vocab) for
several sizes; .json: {"logits": the same as nested lists}; any other name:
raw little-endian float64, run after run, position after position); without it
a summary line per position goes to standard output. --generate prints the
greedy continuation as comma-separated ids; --score prints the log-probability
of every next token and the perplexity as JSON. --score-input reads
{"prompt": [ids], "continuation": [ids]} and prints {"argmax": [...], "top5":
[[[id, logprob], ...], ...]} for every continuation position; --perplexity L
scores chunks of L tokens from an empty context over their second half and
prints {"ppl", "chunks", "scored", "running"}. --q8-activations multiplies
the block-encoded weights whose rows the fast CPU path's kernels take with the
input as its 8-bit activation blocks hold it (every mode).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # keep the source folder clean

import numpy as np  # noqa: E402

import refmodel  # noqa: E402


def parse_tokens(text):
    return [int(t) for t in text.split(",") if t.strip()]


def main(argv=None):
    ap = argparse.ArgumentParser(description="NumPy reference forward pass")
    ap.add_argument("model")
    ap.add_argument("--tokens", type=parse_tokens, default=[])
    ap.add_argument("--chunk", type=parse_tokens, default=[0],
                    help="chunk size, or several separated by commas (one run each)")
    ap.add_argument("--out")
    ap.add_argument("--generate", type=int, default=0)
    ap.add_argument("--score", action="store_true")
    ap.add_argument("--score-input")
    ap.add_argument("--perplexity", type=int, default=0, metavar="CTX_LEN")
    ap.add_argument("--max-chunks", type=int)
    ap.add_argument("--q8-activations", action="store_true",
                    help="quantise the inputs of kernel products into 8-bit blocks first")
    args = ap.parse_args(argv)

    try:
        model = refmodel.Model.load(args.model, args.q8_activations)
    except Exception as e:  # a refused file is an error message, not a trace
        print(f"error: {e}", file=sys.stderr)
        return 1
    if args.score_input:
        with open(args.score_input) as f:
            doc = json.load(f)
        out = refmodel.score_positions(model, doc["prompt"], doc["continuation"], args.chunk[0])
        print(json.dumps(out, separators=(",", ":")))
        return 0
    if args.perplexity:
        print(json.dumps(refmodel.perplexity_chunks(model, args.tokens, args.perplexity, args.max_chunks,
                                                    args.chunk[0])))
        return 0
    if not args.tokens:
        ap.error("--tokens is required")
    if args.generate:
        print(",".join(str(t) for t in refmodel.generate(model, args.tokens, args.generate, args.chunk[0])))
        return 0
    runs = np.stack([model.forward(model.new_state(), args.tokens, chunk) for chunk in args.chunk])
    logits = runs[0]
    if args.score:
        s = refmodel.score(logits, args.tokens)
        print(json.dumps({"logprobs": s.tolist(), "perplexity": refmodel.perplexity(logits, args.tokens)}))
    if args.out:
        if args.out.endswith(".json"):
            with open(args.out, "w") as f:
                json.dump({"logits": (runs if len(runs) > 1 else logits).tolist()}, f)
        elif args.out.endswith(".npy"):
            np.save(args.out, runs if len(runs) > 1 else logits)
        else:
            runs.astype("<f8").tofile(args.out)
    elif not args.score:
        for t, row in zip(args.tokens, logits):
            print(f"token {t}: argmax {int(np.argmax(row))} max {float(np.max(row)):.6g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
