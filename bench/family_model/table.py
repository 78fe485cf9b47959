#!/usr/bin/env python3
"""The CPU speed table of the eight family engines' bench models, in one window.

Usage (from the repository, after
`ninja -C build/release pelmorotorvex bench_model_speed bench_family_model`):

    python3 bench/family_model/table.py [--build build/release] [--models DIR] [--quant q8_0|q4_0]
                                        [--reps 2] [--threads 8] [--families glm,hy4,...] [--keep]

Writes the family bench models that are missing from DIR first (default
BUILD/bench/family_model/models; 0.5-0.8 GB each in Q8_0, about 5 GB in all,
about a minute; outside the measured window) and deletes the ones it wrote at
the end unless --keep is given. Then, in one window with /proc/loadavg before
and after:
- the machine's bounds at the thread count: int8 multiply-add peak and read
  bandwidth (bench_model_speed --bounds);
- per family `pelmorotorvex bench --pp 512 --tg 128` at the thread count,
  its decode held against the read bandwidth over the bytes a decode token
  reads and its pp512 against the int8 peak over the multiply-adds a prompt
  token needs (both counts from bench_family_model), each bound measured
  just before and just after the run (their mean), so that a neighbour's
  load that comes or goes within the window weighs on the run and on its
  bounds alike.
Targets: decode at 50% of the read bound or more; pp512 at 15% of the int8
peak or more on AVX2, 8% on AVX-512. Prints the table as markdown on
standard output; the commands run go to standard error.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from runs import cpu_name, json_lines, loadavg, log, mark, pct, run  # noqa: E402

DECODE_SHARE_TARGET = 0.5


def prefill_share_target(sequence):
    """pp512 as a share of the int8 peak: 8% on the 512-bit sequences, 15% otherwise."""
    return 0.08 if sequence.startswith("AVX-512") else 0.15


def bounds(tool, threads):
    """The int8 peak and read bandwidth at a thread count, measured now."""
    return json_lines(run([tool, "--bounds", f"--threads={threads}"]))[0]


def bench(exe, model, threads, reps):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run([exe, "bench", "--model", model, "--pp", "512", "--tg", "128", "--reps", str(reps), "--threads",
             str(threads), "--json-out", out.name])
        r = json.load(open(out.name))["results"][0]
    return {"prefill": r["prefill_tok_s"]["mean"], "decode": r["decode_tok_s"]["mean"]}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--models", default=None)
    ap.add_argument("--quant", default="q8_0", choices=("q8_0", "q4_0"))
    ap.add_argument("--reps", type=int, default=2, help="repetitions of a bench run")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--families", default=None, help="comma-separated subset (default: all eight)")
    ap.add_argument("--keep", action="store_true", help="keep the models this run wrote")
    args = ap.parse_args()
    exe = os.path.join(args.build, "src/main/pelmorotorvex")
    tool = os.path.join(args.build, "bench/model/bench_model_speed")
    writer = os.path.join(args.build, "bench/family_model/bench_family_model")
    for p in (exe, tool, writer):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: build it with ninja -C {args.build} pelmorotorvex bench_model_speed "
                     "bench_family_model")
    families = run([writer, "--list"]).split()
    if args.families:
        wanted = args.families.split(",")
        unknown = [f for f in wanted if f not in families]
        if unknown:
            sys.exit(f"unknown families: {', '.join(unknown)} (known: {', '.join(families)})")
        families = wanted
    models_dir = args.models or os.path.join(args.build, "bench/family_model/models")
    os.makedirs(models_dir, exist_ok=True)

    # Writing a model also gives its per-token counts, so every model is
    # written when its file is missing and its counts are read back from a
    # side file otherwise.
    models, written = {}, []
    for f in families:
        path = os.path.join(models_dir, f"{f}_{args.quant}.gguf")
        side = path + ".json"
        if os.path.exists(path) and os.path.exists(side):
            models[f] = json.load(open(side))
            continue
        models[f] = json_lines(run([writer, f, path, "--quant", args.quant]))[0]
        with open(side, "w") as out:
            json.dump(models[f], out)
        written += [path, side]

    try:
        load_before, t0 = loadavg(), time.time()
        machine = bounds(tool, args.threads)
        rows = {}
        for f in families:
            before = bounds(tool, args.threads)
            r = bench(exe, models[f]["path"], args.threads, args.reps)
            after = bounds(tool, args.threads)
            for k in ("read_gb_s", "int8_peak_g"):
                r[k] = (before[k] + after[k]) / 2
            r["load"] = loadavg().split()[0]
            rows[f] = r
        load_after, seconds = loadavg(), time.time() - t0
    finally:
        if not args.keep:
            for p in written:
                os.remove(p)

    seq = machine["sequence"]
    print(f"# Family speed table\n\n{cpu_name()}, {os.cpu_count()} logical processors; {args.threads} threads; "
          f"one window of {seconds:.0f} s.\n")
    print(f"- /proc/loadavg before: `{load_before}`\n- /proc/loadavg after: `{load_after}`\n")
    print(f"Bounds ({seq}, {args.threads} threads): int8 multiply-add peak {machine['int8_peak_g']:.1f} G/s, "
          f"read bandwidth {machine['read_gb_s']:.1f} GB/s at the window's start.\n")
    print("Read bound: the read bandwidth over the bytes a decode token reads; compute bound: the int8 peak over "
          "the multiply-adds of a prompt token; both bounds are the mean of the figures measured just before and "
          "just after the family's run (in brackets) "
          f"(bench --pp 512 --tg 128 --reps {args.reps}, {args.quant}).\n")
    print("| family | architecture | file MB | MB/token | decode tok/s | read bound tok/s | decode / read bound "
          "| pp512 tok/s | compute bound tok/s | pp512 / int8 peak | 1-min load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    pre_target = prefill_share_target(seq)
    for f in families:
        m, r = models[f], rows[f]
        read_bound = r["read_gb_s"] * 1e9 / m["bytes_per_token"]
        compute_bound = r["int8_peak_g"] * 1e9 / m["macs_per_token"]
        dec, pre = r["decode"] / read_bound, r["prefill"] / compute_bound
        print(f"| {f} | {m['arch']} | {m['file_bytes'] / 1e6:.0f} | {m['bytes_per_token'] / 1e6:.0f} "
              f"| {r['decode']:.1f} | {read_bound:.0f} [{r['read_gb_s']:.1f} GB/s] "
              f"| {pct(dec)} ({mark(dec >= DECODE_SHARE_TARGET)}) | {r['prefill']:.1f} "
              f"| {compute_bound:.0f} [{r['int8_peak_g']:.0f} G/s] "
              f"| {pct(pre)} ({mark(pre >= pre_target)}) | {r['load']} |")


if __name__ == "__main__":
    main()
