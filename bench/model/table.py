#!/usr/bin/env python3
"""The CPU speed table of the five benchmark models, in one window.

Usage (from the repository, after `ninja -C build/release pelmorotorvex bench_model_speed`):

    python3 bench/model/table.py [--build build/release] [--models DIR] [--reps 3] [--exact-reps 2]

Writes the benchmark models that are missing from DIR first (default
BUILD/bench/model/models; about 6 GB, a few minutes; outside the measured
window). Then, in one window with /proc/loadavg before and after:
- the machine's bounds: int8 multiply-add peak and read bandwidth at 1, 2, 4,
  6 and 8 threads (bench_model_speed --bounds);
- per model the bench command at pp512 / tg128, fast road (--fast-cpu) and
  exact road, at 8 and 6 threads (the better mean of the two is kept), and
  pp4096 / tg128 on both roads at 8 threads (the long prompt's prefill and
  the decode at a depth of 4096); each pp512 run's decode is
  held against the read bandwidth at its thread count measured just before
  and just after it (their mean), so that a neighbour's load that comes or
  goes within the window weighs on the run and on its bound alike;
- per model at 8 threads (bench_model_speed --figures): repack time and
  resident memory before and after the fast road's load, decode waits and
  allocations per token, the shares of pp512 and pp4096 prefill time
  (products, attention, delta rule, rest), the pool's idle share of worker
  time in pp512 and in decode (the target is under 10%);
- the batched row product alone at the models' prefill shapes (Q8_0 and
  Q4_0 rows of 1024 and 3072 values against a tile of 64 inputs, rows kept
  repacked) in every instruction form the processor runs, at 1 and 8
  threads, against the int8 peak of that form's instructions
  (bench_model_speed --products);
- sampled against greedy decode through `generate` on the dense Q8_0 model
  at 8 threads, fast road, a prompt of about 480 tokens and 128 decoded:
  greedy, --temp 0.7 --top-p 0.95, --temp 0.7 and --temp 0.7 --top-k 40,
  alternated over --gen-reps rounds.
Prints the tables as markdown on standard output; the commands run go to
standard error. About 10 minutes on 8 idle cores.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from runs import cpu_name, json_lines, loadavg, log, mark, pct, run  # noqa: E402

# name, description, decode / prefill tok/s targets (the speed work's goals
# on its reference machine: 8 vCPUs with AVX-512 VNNI, 131-151 GB/s).
MODELS = [
    ("hybrid_q8_0", "0.81B hybrid Q8_0", 103.0, 909.0),
    ("hybrid_q4_0", "0.81B hybrid Q4_0", 150.6, 1038.0),
    ("dense_q8_0", "0.75B dense Q8_0, 28 layers", 132.6, 1249.0),
    ("moe_q4_0", "hybrid MoE Q4_0, 3.0B / 0.73B active", 100.2, 744.0),
    ("next_q4_0", "hybrid MoE Q4_0, interleaved key heads", 100.8, 584.0),
]
# Fast-road decode as a share of the read bound, per model: what the fastest
# CPU engine reached on the AVX-512 machine the speed work measured.
DECODE_SHARE_TARGETS = {"hybrid_q8_0": 0.73, "hybrid_q4_0": 0.50, "dense_q8_0": 0.67, "moe_q4_0": 0.41,
                        "next_q4_0": 0.30}


def prefill_share_target(sequence):
    """Dense Q8_0 pp512 as a share of the int8 peak: 20% of the 512-bit VNNI
    peak where the processor has it, 40% of the AVX2 peak otherwise."""
    return 0.2 if sequence.startswith("AVX-512") else 0.4
THREADS = (8, 6)


def read_bandwidth(tool, threads):
    """Read bandwidth in GB/s at a thread count, measured now (bench_model_speed --bounds)."""
    return json_lines(run([tool, "--bounds", f"--threads={threads}"]))[0]["read_gb_s"]


def paired_bench(exe, tool, model, threads, fast, reps):
    """A pp512 bench run with the mean of the read bandwidth just before and just after it."""
    before = read_bandwidth(tool, threads)
    r = bench(exe, model, 512, threads, fast, reps)
    r["read_gb_s"] = (before + read_bandwidth(tool, threads)) / 2
    return r


def bench(exe, model, pp, threads, fast, reps):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [exe, "bench", "--model", model, "--pp", str(pp), "--tg", "128", "--reps", str(reps),
               "--threads", str(threads), "--json-out", out.name]
        if fast:
            cmd.append("--fast-cpu")
        run(cmd)
        r = json.load(open(out.name))["results"][0]
    return {"prefill": r["prefill_tok_s"]["mean"], "decode": r["decode_tok_s"]["mean"], "threads": threads}


# The sampling settings of the sampled-against-greedy rows; the first is greedy.
SAMPLINGS = [
    ("greedy", []),
    ("--temp 0.7 --top-p 0.95", ["--temp", "0.7", "--top-p", "0.95"]),
    ("--temp 0.7", ["--temp", "0.7"]),
    ("--temp 0.7 --top-k 40", ["--temp", "0.7", "--top-k", "40"]),
]
# A prompt of a few hundred tokens (485 with the bench models' tokenizer), so
# that decode runs at a chat's depth rather than where attention over a long
# prompt dominates the step. The table's heading gives the count generate read.
GEN_PROMPT = " ".join(["The river ran past the old mill, and the miller counted the sacks he had filled that day."] * 6) \
    + " The miller shut the door and walked home."


def generate_decode(exe, model, sampling, threads, tokens):
    """Decode tok/s and prompt tokens of one `generate` run (its stats line on standard error)."""
    cmd = [exe, "generate", "--model", model, "--prompt", GEN_PROMPT, "-n", str(tokens), "--threads", str(threads),
           "--fast-cpu", "--seed", "7"] + sampling
    log("+ " + " ".join(cmd[:5]) + " <prompt> " + " ".join(cmd[6:]))
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"generate failed ({p.returncode}):\n{p.stderr}")
    m = re.findall(r"prompt (\d+) tok [0-9.]+ tok/s \| gen (\d+) tok ([0-9.]+) tok/s", p.stderr)
    if not m:
        sys.exit(f"generate printed no stats line:\n{p.stderr}")
    return float(m[-1][2]), int(m[-1][0])


def sampled_against_greedy(exe, model, reps, tokens=128, threads=8):
    """Mean decode tok/s per sampling setting, the settings alternated each
    round, and the prompt's token count."""
    runs = {name: [] for name, _ in SAMPLINGS}
    prompt_tokens = 0
    for _ in range(reps):
        for name, flags in SAMPLINGS:
            tok_s, prompt_tokens = generate_decode(exe, model, flags, threads, tokens)
            runs[name].append(tok_s)
    return {name: sum(v) / len(v) for name, v in runs.items()}, prompt_tokens


def best(runs, key):
    return max(runs, key=lambda r: r[key])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--models", default=None)
    ap.add_argument("--reps", type=int, default=3, help="repetitions of a fast-road bench run")
    ap.add_argument("--exact-reps", type=int, default=2, help="repetitions of an exact-road bench run")
    ap.add_argument("--gen-reps", type=int, default=3, help="rounds of the sampled-against-greedy generate runs")
    args = ap.parse_args()
    exe = os.path.join(args.build, "src/main/pelmorotorvex")
    tool = os.path.join(args.build, "bench/model/bench_model_speed")
    models_dir = args.models or os.path.join(args.build, "bench/model/models")
    for p in (exe, tool):
        if not os.access(p, os.X_OK):
            sys.exit(f"{p} is missing: build it with ninja -C {args.build} pelmorotorvex bench_model_speed")
    path = {name: os.path.join(models_dir, name + ".gguf") for name, *_ in MODELS}
    missing = [name for name, *_ in MODELS if not os.path.exists(path[name])]
    if missing:
        run([tool, "--write=" + models_dir] + missing)

    load_before, t0 = loadavg(), time.time()
    bounds = {b["threads"]: b for b in json_lines(run([tool, "--bounds"]))}
    speed = {}
    for name, *_ in MODELS:
        fast = [paired_bench(exe, tool, path[name], t, True, args.reps) for t in THREADS]
        exact = [paired_bench(exe, tool, path[name], t, False, args.exact_reps) for t in THREADS]
        deep = bench(exe, path[name], 4096, 8, True, 1)
        exact_deep = bench(exe, path[name], 4096, 8, False, 1)
        speed[name] = (fast, exact, deep, exact_deep)
    # One process per model, so that each load starts from a fresh process's memory.
    figures = {}
    for name, *_ in MODELS:
        for f in json_lines(run([tool, "--figures", "--threads=8", path[name]])):
            figures[f["model"]] = f
    products = json_lines(run([tool, "--products"]))
    sampling, gen_prompt_tokens = sampled_against_greedy(exe, path["dense_q8_0"], args.gen_reps)
    load_after, minutes = loadavg(), (time.time() - t0) / 60

    seq = bounds[8]["sequence"]
    print(f"# CPU speed table\n\n{cpu_name()}, {os.cpu_count()} logical processors; one window of {minutes:.1f} min.\n")
    print(f"- /proc/loadavg before: `{load_before}`\n- /proc/loadavg after: `{load_after}`\n")
    print(f"## Bounds ({seq})\n\n| threads | int8 multiply-add peak G/s | read bandwidth GB/s |\n|---|---|---|")
    for t in sorted(bounds):
        print(f"| {t} | {bounds[t]['int8_peak_g']:.1f} | {bounds[t]['read_gb_s']:.1f} |")

    print("\n## Speed (bench --pp 512 --tg 128; decode / prefill tok/s, better of 8 and 6 threads, its count in "
          "brackets)\n")
    print("| model | weights | fast road | exact road | fast pp4096 (x pp512), 8 thr | fast decode at depth 4096 "
          "| exact pp4096 (x pp512), 8 thr | exact decode at depth 4096 | decode target | prefill target |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, desc, dec_t, pre_t in MODELS:
        fast, exact, deep, exact_deep = speed[name]
        fd, fp, ed, ep = best(fast, "decode"), best(fast, "prefill"), best(exact, "decode"), best(exact, "prefill")
        w = figures[name]["weights"] / 1e9
        print(f"| {desc} | {w:.2f}B | {fd['decode']:.1f} [{fd['threads']}] / {fp['prefill']:.1f} [{fp['threads']}] "
              f"| {ed['decode']:.1f} [{ed['threads']}] / {ep['prefill']:.1f} [{ep['threads']}] "
              f"| {deep['prefill']:.1f} ({deep['prefill'] / fp['prefill']:.2f}) | {deep['decode']:.1f} "
              f"| {exact_deep['prefill']:.1f} ({exact_deep['prefill'] / ep['prefill']:.2f}) "
              f"| {exact_deep['decode']:.1f} | {dec_t:.1f} | {pre_t:.0f} |")

    print("\n## Against the bounds and targets\n")
    print("Read bound: read bandwidth at the run's thread count, measured just before and after the run (in "
          "brackets), over the bytes a token reads; compute bound: the 8-thread int8 peak over the multiply-adds "
          "a token needs.\n")
    print("| model | MB/token | fast decode / read bound | exact decode / read bound | pp512 / compute bound "
          "| exact / fast prefill | pp4096 / pp512 | decode vs target | prefill vs target |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, desc, dec_t, pre_t in MODELS:
        fast, exact, deep, _ = speed[name]
        f = figures[name]
        fd, fp, ed, ep = best(fast, "decode"), best(fast, "prefill"), best(exact, "decode"), best(exact, "prefill")
        read_bound = lambda r: r["read_gb_s"] * 1e9 / f["bytes_per_token"]
        compute_bound = bounds[8]["int8_peak_g"] * 1e9 / f["weights_per_token"]
        q8 = name.endswith("q8_0")
        exact_share = ed["decode"] / read_bound(ed)
        pp_share = fp["prefill"] / compute_bound
        cells = [
            f"{f['bytes_per_token'] / 1e6:.0f}",
            pct(fd["decode"] / read_bound(fd)) + f" [{fd['read_gb_s']:.1f} GB/s]"
            + f" ({mark(fd['decode'] / read_bound(fd) >= DECODE_SHARE_TARGETS[name])})",
            pct(exact_share) + f" [{ed['read_gb_s']:.1f} GB/s]" + (f" ({mark(exact_share >= 0.5)})" if q8 else ""),
            pct(pp_share) + (f" ({mark(pp_share >= prefill_share_target(seq))})" if name == "dense_q8_0" else ""),
            f"{ep['prefill'] / fp['prefill']:.2f} ({mark(ep['prefill'] >= 0.5 * fp['prefill'])})",
            f"{deep['prefill'] / fp['prefill']:.2f} ({mark(deep['prefill'] >= 0.8 * fp['prefill'])})",
            f"{fd['decode'] / dec_t:.2f} ({mark(fd['decode'] >= dec_t)})",
            f"{fp['prefill'] / pre_t:.2f} ({mark(fp['prefill'] >= pre_t)})",
        ]
        print(f"| {desc} | " + " | ".join(cells) + " |")

    print("\n## Where the time goes (fast road, 8 threads, default chunk)\n")
    print("| model | pp512: products / attention / delta rule / rest | pp4096: same | pool idle: pp512 / decode "
          "| decode waits / token | allocations / token | repack | resident MB before / after load |")
    print("|---|---|---|---|---|---|---|---|")
    for name, desc, *_ in MODELS:
        f = figures[name]
        sh = lambda s: " / ".join(pct(s[k]) for k in ("products", "attention", "delta", "rest"))
        idle = f"{pct(f['prefill_idle'])} ({mark(f['prefill_idle'] < 0.1)}) / {pct(f['decode_idle'])} " \
            f"({mark(f['decode_idle'] < 0.1)})"
        print(f"| {desc} | {sh(f['pp512_shares'])} | {sh(f['pp4096_shares'])} | {idle} | {f['waits_per_token']:.1f} "
              f"| {f['allocs_per_token']:.2f} | {f['repack_s']:.2f} s, {f['repack_mb']:.0f} MB for "
              f"{f['file_rows_mb']:.0f} MB of file rows | {f['rss_before_mb']:.0f} / {f['rss_after_mb']:.0f} |")


    print("\n## The batched product alone (rows kept repacked, 64 inputs, cache-resident)\n")
    print("Multiply-adds per second against the int8 peak of the same instructions at the same thread count; "
          "Q4_0 also against its lane step (a quad sum, its conversion and a fused multiply-add per four products "
          "of a row: the most its bits allow in that form).\n")
    print("| form | instructions | type | row values | threads | product G/s | peak G/s | share | lane step G/s | share |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in products:
        bound = f"{r['bound_g']:.1f} | {pct(r['bound_share'])}" if "bound_g" in r else "- | -"
        print(f"| {r['form']} | {r['sequence']} | {r['type']} | {r['cols']} | {r['threads']} | {r['product_g']:.1f} "
              f"| {r['peak_g']:.1f} | {pct(r['share'])} | {bound} |")

    print(f"\n## Sampled against greedy decode (generate, dense Q8_0, fast road, 8 threads, "
          f"{gen_prompt_tokens}-token prompt, 128 tokens)\n")
    print("| sampling | decode tok/s | x greedy |\n|---|---|---|")
    greedy = sampling["greedy"]
    for name, _ in SAMPLINGS:
        ratio = sampling[name] / greedy
        target = f" ({mark(ratio >= 0.97)})" if name == "--temp 0.7 --top-p 0.95" else ""
        print(f"| {name} | {sampling[name]:.1f} | {ratio:.2f}{target} |")


if __name__ == "__main__":
    main()
