#!/usr/bin/python3
"""A Python model of the n-gram lookup caches, the draft methods and the
n-gram drafter, and a differential test of the C++ drafter against it.

Usage: ngram_ref.py DRIVER   (the tests/ngram driver executable)

Random histories over 4 to 8 token ids; each scenario drives one drafter
through set_context, draft, accept and reset and compares every draft (type,
n-gram length, tokens) and the dynamic cache. Where the caches hold several
continuations with the same score, any of the tied tokens is accepted: the
model follows the C++ answer among them.
"""

import os
import random
import struct
import subprocess
import sys
import tempfile

SUFFIX, SIMPLE, MAP_K, MAP_K4V, MOD, CACHE = 1, 2, 3, 4, 5, 6
NONE = 255
MAP_SLOTS, MOD_SLOTS, HITS_MAX = 262144, 4194304, 16380


# ---- lookup caches: dict key (4-tuple) -> dict token -> count ----

def ngram_key(tokens):
    return tuple(list(tokens) + [-1] * (4 - len(tokens)))


def update_cache(cache, lo, hi, seq, n_new):
    if len(seq) < 2 or n_new == 0:
        return
    lo = min(max(lo, 1), 4)
    hi = max(min(hi, 4), lo)
    first = 0 if n_new > len(seq) else len(seq) - n_new
    for k in range(lo, hi + 1):
        for t in range(max(first, k), len(seq)):
            conts = cache.setdefault(ngram_key(seq[t - k:t]), {})
            conts[seq[t]] = min(conts.get(seq[t], 0) + 1, 2**31 - 1)


def merge_cache(dst, src):
    for k, conts in src.items():
        d = dst.setdefault(k, {})
        for tok, c in conts.items():
            d[tok] = min(d.get(tok, 0) + c, 2**31 - 1)


def write_cache(path, cache):
    with open(path, "wb") as f:
        for k, conts in cache.items():
            f.write(struct.pack("<5i", *k, len(conts)))
            for tok, c in conts.items():
                f.write(struct.pack("<2i", tok, c))


# ---- draft methods ----

def simple(h, t, n, m, mx, eog):
    n, m, L = max(n, 1), max(m, 1), len(h)
    if L < n + 2 or mx == 0:
        return []
    key = h[L - (n - 1):] + [t] if n > 1 else [t]
    chosen = dirty = None
    for p in range(L - n - 1, 0, -1):
        if h[p:p + n] != key:
            continue
        if not eog:
            chosen = p
            break
        f = p + n
        window = h[f:f + min(mx, m, L - f)]
        if not any(x in eog for x in window):
            chosen = p
            break
        if dirty is None:
            dirty = p
    if chosen is None:
        chosen = dirty
    if chosen is None:
        return []
    f = chosen + n
    a = min(L - f, m)
    if a < min(n, mx):
        return []
    return h[f:f + min(a, mx)]


def suffix(h, t, mx, eog):
    L = len(h)
    if mx == 0 or L < 6:
        return [], 0
    for n, need_len in ((16, 18), (12, 14), (8, 10), (6, 8), (4, 0)):
        if L < need_len:
            continue
        d = simple(h, t, n, 48, mx, eog)
        if d and len(d) >= min(mx, 4):
            return d, n
    if mx >= 4 and L >= 11:
        found = []
        for i in range(L - 7, 0, -1):
            if h[i] == h[L - 2] and h[i + 1] == h[L - 1] and h[i + 2] == t:
                found.append(i)
                if len(found) == 2:
                    break
        if len(found) == 2:
            a, b = found[0] + 3, found[1] + 3
            cap = min(L - a, L - b, mx)
            c = 0
            while c < cap and h[a + c] == h[b + c]:
                c += 1
            if c >= 4:
                return h[a:a + c], 3
    return [], 0


def map_slot(key):
    x = 0
    for tok in key:
        x = (x * 2654435761 + tok) & 0xFFFFFFFF
    return x % MAP_SLOTS


class MapIndex:
    def __init__(self, key_only, n, m, min_hits):
        self.key_only, self.n, self.m, self.min_hits = key_only, max(n, 1), max(m, 1), max(min_hits, 1)
        self.keys = []  # dicts: key_pos, stat_pos, hits, slots (list of [pos, count, accepted])
        self.table = {}  # slot -> position (absent = 0)
        self.indexed_upto = self.trunc_len = self.seen_len = 0
        self.last_created, self.last_key, self.last_slot = False, 0, 0

    def empty_slots(self):
        return [[0, 0, self.m] for _ in range(4)]

    def truncate(self, a):
        nm = self.n + self.m
        r = self.trunc_len
        if a < self.trunc_len:
            r = 0 if a < nm else a - nm
        if a < self.seen_len:
            self.table = {s: p for s, p in self.table.items() if p < r}
            self.indexed_upto = 0 if r == 0 else r - 1
            if self.key_only:
                self.keys = [k for k in self.keys if k["key_pos"] < r]
            else:
                for k in self.keys:
                    kept = [s for s in k["slots"] if s[0] != 0 and s[0] < r]
                    k["slots"] = kept + [[0, 0, self.m] for _ in range(4 - len(kept))]
                self.keys = [k for k in self.keys if k["key_pos"] < r and k["slots"][0][0] != 0]
        self.seen_len = self.trunc_len = a
        return r

    def enter(self, h, pos):
        s = map_slot(h[pos:pos + self.n])
        if self.table.get(s, 0) == 0:
            self.table[s] = pos

    def draft(self, h, t, mx):
        self.last_created, self.last_key, self.last_slot = False, 0, 0
        L, n, m = len(h), self.n, self.m
        if mx == 0 or L < m + 2 * n:
            return []
        if L < self.seen_len or L < self.trunc_len:
            self.truncate(L)
        self.seen_len = L
        key = (h[L - (n - 1):] if n > 1 else []) + [t]
        p = 0
        q = self.table.get(map_slot(key), 0)
        if q != 0 and q + n + m + 1 < L and h[q:q + n] == key:
            p = q
        range_b = list(range(self.trunc_len - n - m - 1, self.indexed_upto, -1)) if n + m + 1 < self.trunc_len else None
        range_c = list(range(L - n - m - 1, max(self.indexed_upto, self.trunc_len), -1)) if n + m + 1 < L else None
        for rng in (range_b, range_c):
            if p == 0 and rng is not None:
                for j in rng:
                    if h[j:j + n] == key:
                        p = j
                        break
        if range_b is not None:
            for j in range_b:
                self.enter(h, j)
        if range_c is not None:
            for j in range_c:
                self.enter(h, j)
            self.indexed_upto = max(L - n - m - 1, self.indexed_upto)
        if p == 0:
            return []
        rec = None
        for i, k in enumerate(self.keys):
            if k["key_pos"] + n <= L and h[k["key_pos"]:k["key_pos"] + n] == key:
                rec = i
                break
        if rec is None:
            self.keys.append({"key_pos": p, "stat_pos": 0, "hits": 1, "slots": self.empty_slots()})
            rec = len(self.keys) - 1
        else:
            self.keys[rec]["hits"] = min(self.keys[rec]["hits"] + 1, HITS_MAX)
        k = self.keys[rec]
        avail = L - (p + n)
        slot = 0
        if self.key_only:
            length = min(max(k["slots"][0][2], 0), m, mx, avail)
        else:
            if k["hits"] < self.min_hits:
                return []
            for j in range(k["stat_pos"], p + 1):
                if j + n + m > L or h[j:j + n] != key:
                    continue
                v = h[j + n:j + n + m]
                for s in k["slots"]:
                    if s[0] == 0:
                        s[0], s[1], s[2] = j + n, 1, m
                        break
                    if s[0] + m <= L and h[s[0]:s[0] + m] == v:
                        s[1] = min(s[1] + 1, HITS_MAX)
                        break
            k["stat_pos"] = p
            counts = [s[1] for s in k["slots"]]
            slot = counts.index(max(counts))
            others = sum(counts) - counts[slot]
            if others != 0 and counts[slot] < 2 * others:
                return []
            length = min(max(k["slots"][slot][2], 0), m, mx, avail)
        self.last_created, self.last_key, self.last_slot = length > 0, rec, slot
        return h[p + n:p + n + length]

    def feedback(self, accepted):
        if self.last_created and self.last_key < len(self.keys) and self.last_slot <= 3:
            self.keys[self.last_key]["slots"][self.last_slot][2] = min(accepted, 32767)


def mod_slot(key):
    x = 0
    for tok in key:
        x = (x * 0x5851F42D4C957F2D + tok) & 0xFFFFFFFFFFFFFFFF
    return x % MOD_SLOTS


class ModTable:
    def __init__(self, n, max_draft, min_draft):
        self.slots = {}
        self.n, self.max_draft, self.min_draft = max(n, 1), max_draft, min_draft
        self.used = self.indexed = self.offered = self.low_streak = 0

    def enter(self, h, c):
        s = mod_slot(h[c:c + self.n])
        if s not in self.slots:
            self.used += 1
        self.slots[s] = h[c + self.n]

    def wipe(self):
        self.slots, self.used = {}, 0

    def draft(self, h, t, mx):
        L, n = len(h), self.n
        self.offered = 0
        cap = min(self.max_draft, mx)
        if L < n or cap == 0:
            return []
        if n < L and self.indexed + 32 < L:
            for c in range(self.indexed, L - n):
                self.enter(h, c)
            self.indexed = L - n
        w = (h[L - (n - 1):] if n > 1 else []) + [t]
        out = []
        for j in range(cap):
            s = mod_slot(w[j:j + n])
            if s not in self.slots:
                if j >= min(self.min_draft, cap):
                    break
                return []
            w.append(self.slots[s])
            out.append(self.slots[s])
        self.offered = len(out)
        return out

    def rebuild(self, h):
        L, n = len(h), self.n
        self.indexed = self.offered = 0
        if n < L:
            for c in range(0, L - n):
                self.enter(h, c)
            self.indexed = L - n
        if self.used / MOD_SLOTS > 0.25:
            self.wipe()

    def feedback(self, accepted):
        if self.offered == 0:
            return
        if accepted / self.offered < 0.25:
            self.low_streak += 1
            if self.low_streak >= 5:
                self.wipe()
                self.low_streak = self.indexed = 0
        else:
            self.low_streak = 0


class Prefer:
    """The C++ draft, used to pick among tied tokens. Past its end, a tied
    token at or beyond n_vocab explains a draft the drafter cut there."""

    def __init__(self, tokens, n_vocab):
        self.tokens, self.n_vocab, self.at = tokens, n_vocab, 0

    def pick(self, tied):
        if self.at < len(self.tokens):
            want = self.tokens[self.at]
            return want if want in tied else min(tied)
        beyond = [x for x in tied if self.n_vocab and x >= self.n_vocab]
        return min(beyond) if beyond else min(tied)


def token_from_cache(cache, keys, static_part, samples, percents, prefer):
    if not keys or not cache:
        return None
    for key in reversed(keys):
        conts = cache.get(key)
        if conts is None:
            continue
        i = sum(1 for x in key if x != -1) - 1
        scores = {tok: c * (100 * static_part[tok] if static_part and tok in static_part else 1)
                  for tok, c in conts.items()}
        if not scores:
            continue
        best = max(scores.values())
        winner = prefer.pick([tok for tok, s in scores.items() if s == best])
        total = sum(conts.values())
        if total < samples[i] or 100 * conts[winner] < percents[i] * total:
            continue
        return winner
    return None


def from_lookup_caches(h, t, n_draft, lo, hi, ctx, dyn, stat, prefer):
    if not h or n_draft == 0:
        return []
    lo = min(max(lo, 1), 4)
    hi = max(min(hi, 4), lo)
    seq = h + [t]
    out = []
    while len(out) < n_draft:
        S = len(seq)
        static_part = stat.get(ngram_key(seq[S - 2:S])) if stat else None
        keys = [ngram_key(seq[S - k:]) for k in range(lo, hi + 1) if k <= S]
        tok = token_from_cache(ctx, keys, static_part, (2, 2, 1, 1), (66, 50, 50, 50), prefer)
        if tok is None:
            tok = token_from_cache(dyn, keys, static_part, (4, 3, 2, 2), (75, 66, 66, 66), prefer)
        if tok is None and static_part:
            best = max(static_part.values())
            total = sum(static_part.values())
            if total >= 2 and 100 * best >= 50 * total:
                tok = prefer.pick([x for x, c in static_part.items() if c == best])
        if tok is None:
            break
        out.append(tok)
        seq.append(tok)
        prefer.at += 1
    return out


class Drafter:
    def __init__(self, types, n, m, dmax, min_hits, n_vocab, eog, static, dynamic_path):
        self.types, self.n, self.m, self.dmax, self.n_vocab, self.eog = types, n, m, dmax, n_vocab, eog
        self.static, self.dynamic, self.dynamic_path = static, {}, dynamic_path
        self.history, self.context, self.folded = [], {}, 0
        self.map_k = MapIndex(True, n, m, min_hits) if MAP_K in types else None
        self.map_k4v = MapIndex(False, n, m, min_hits) if MAP_K4V in types else None
        self.mod = ModTable(n, dmax, 2) if MOD in types else None
        self.last_type, self.last_len, self.last_ngram, self.cooldown = NONE, 0, 0, 0

    def fold(self):
        if self.dynamic_path is None:
            return
        if self.folded < len(self.history):
            update_cache(self.context, 1, 4, self.history, len(self.history) - self.folded)
            self.folded = len(self.history)
        if self.context:
            merge_cache(self.dynamic, self.context)

    def set_context(self, tokens):
        if len(tokens) < len(self.history) or tokens[:len(self.history)] != self.history:
            self.fold()
            self.context, self.folded = {}, 0
        self.history = list(tokens)
        self.last_type, self.last_len, self.last_ngram, self.cooldown = NONE, 0, 0, 0
        for ix in (self.map_k, self.map_k4v):
            if ix:
                ix.truncate(len(self.history))
        if self.mod:
            self.mod.rebuild(self.history)

    def draft(self, t, room, prefer):
        mx = min(room, self.dmax)
        self.last_type, self.last_len, self.last_ngram = NONE, 0, 0
        if mx == 0:
            return []
        h, cool = self.history, self.cooldown > 0
        files_empty = not self.dynamic and not self.static
        out, kind, ngram = [], NONE, 0
        for st in self.types:
            ngram = 0
            if st == SUFFIX:
                if not cool:
                    out, ngram = suffix(h, t, mx, self.eog)
            elif st == SIMPLE:
                out, ngram = simple(h, t, self.n, self.m, mx, self.eog), max(self.n, 1)
                if not out and not cool and self.n >= 7:
                    out, ngram = simple(h, t, 6, self.m, mx, self.eog), 6
                if not out and not cool and self.n >= 5:
                    out, ngram = simple(h, t, 4, self.m, min(mx, 8), self.eog), 4
            elif st == MAP_K:
                out = self.map_k.draft(h, t, mx)
            elif st == MAP_K4V:
                out = self.map_k4v.draft(h, t, mx)
            elif st == MOD:
                out = self.mod.draft(h, t, mx)
            elif st == CACHE:
                s = h + [t]
                if self.folded < len(s):
                    update_cache(self.context, 1, 4, s, len(s) - self.folded)
                    self.folded = len(s)
                if not cool:
                    out = simple(h, t, 6, self.m, mx, self.eog)
                    if out:
                        ngram = 6
                if not out:
                    if files_empty:
                        if not cool:
                            out = from_lookup_caches(h, t, min(mx, 6), 2, 4, self.context, self.dynamic,
                                                     self.static, prefer)
                    else:
                        out = from_lookup_caches(h, t, mx, 2, 4, self.context, self.dynamic, self.static, prefer)
            if out:
                kind = st
                break
            ngram = 0
        if not out and CACHE not in self.types and not files_empty:
            out = from_lookup_caches(h, t, mx, 3, 4, {}, self.dynamic, self.static, prefer)
            if out:
                kind = CACHE
        for i, x in enumerate(out):
            if x in self.eog:
                out = out[:i + 1]
                break
        if self.n_vocab:
            for i, x in enumerate(out):
                if x >= self.n_vocab:
                    out = out[:i]
                    break
        self.last_type, self.last_ngram, self.last_len = kind, ngram, len(out)
        return out

    def accept(self, tokens):
        k = len(tokens)
        accepted = max(k - 1, 0)
        if self.cooldown > 0:
            self.cooldown -= 1
        if k <= 1 and self.last_len > 0:
            self.cooldown = 8
        if self.last_type == MAP_K and self.map_k:
            self.map_k.feedback(accepted)
        if self.last_type == MAP_K4V and self.map_k4v:
            self.map_k4v.feedback(accepted)
        if self.last_type == MOD and self.mod:
            self.mod.feedback(accepted)
        self.history += list(tokens)

    def reset(self):
        self.fold()
        self.history, self.context, self.folded = [], {}, 0
        self.last_type, self.last_len, self.last_ngram, self.cooldown = NONE, 0, 0, 0
        for ix in (self.map_k, self.map_k4v):
            if ix:
                ix.truncate(0)


# ---- the differential run ----

def repetitive(rng, n, vocab):
    """Text with repeats: random pieces copied from earlier."""
    out = [rng.randrange(vocab) for _ in range(3)]
    while len(out) < n:
        if rng.random() < 0.6 and len(out) > 4:
            a = rng.randrange(len(out) - 2)
            out += out[a:a + rng.randint(2, 12)]
        else:
            out.append(rng.randrange(vocab))
    return out[:n]


def scenario(rng, tmp, index):
    vocab = rng.randint(4, 8)
    all_types = [SUFFIX, SIMPLE, MAP_K, MAP_K4V, MOD, CACHE]
    if index < 6:
        types = [all_types[index]]  # each method alone first
    else:
        types = rng.sample(all_types, rng.randint(0, 4))
    n = rng.choice([1, 2, 3, 4, 5, 6, 8, 12])
    m = rng.choice([1, 2, 3, 4, 8, 48])
    dmax = rng.randint(1, 16)
    min_hits = rng.choice([1, 1, 2, 3])
    n_vocab = rng.choice([0, 0, vocab - 1])
    eog = rng.sample(range(vocab), rng.choice([0, 0, 1]))
    static, static_path = {}, "-"
    if rng.random() < 0.3:
        update_cache(static, 1, 4, repetitive(rng, 60, vocab), 60)
        static_path = os.path.join(tmp, f"static{index}.bin")
        write_cache(static_path, static)
        if n_vocab:  # the drafter prunes what it loads
            static = {k: {t: c for t, c in v.items() if t < n_vocab} for k, v in static.items()
                      if all(x == -1 or 0 <= x < n_vocab for x in k)}
            static = {k: v for k, v in static.items() if v}
    dyn_path = os.path.join(tmp, f"dynamic{index}.bin") if rng.random() < 0.4 else None
    new = (f"new {','.join(map(str, types)) or '-'} {n} {m} {dmax} {min_hits} {n_vocab} "
           f"{','.join(map(str, eog)) or '-'} {static_path} {dyn_path or '-'}")
    model = Drafter(types, n, m, dmax, min_hits, n_vocab, eog, static, dyn_path)
    ops = [("new", new)]
    text = repetitive(rng, 400, vocab)
    at = rng.randint(5, 60)
    ops.append(("ctx", text[:at]))
    for _ in range(rng.randint(20, 80)):
        r = rng.random()
        if r < 0.04:
            ops.append(("reset", None))
            at = 0
        elif r < 0.09:
            cut = rng.randint(0, at)
            ops.append(("ctx", text[:cut] if rng.random() < 0.5 else repetitive(rng, rng.randint(0, 50), vocab)))
            at = cut
        else:
            t = text[at % len(text)]
            room = rng.choice([0, 1, 3, 8, 16, 16])
            if os.environ.get("TORVEX_NGRAM_DEBUG"):
                ops.append(("context", None))
            ops.append(("draft", (t, room)))
            k = rng.choice([0, 1, 1, 2, 3, 8])
            ops.append(("accept", (t, k)))  # t then up to k accepted drafts
            at += 1
    ops.append(("context", None))
    ops.append(("dump", None))
    return model, ops


def main(argv):
    if len(argv) != 2:
        print("usage: ngram_ref.py DRIVER", file=sys.stderr)
        return 2
    driver = argv[1]
    seed = int(os.environ.get("TORVEX_NGRAM_SEED", "7"))
    count = int(os.environ.get("TORVEX_NGRAM_SCENARIOS", "120"))
    rng = random.Random(seed)
    failures = 0
    drafted = {}  # non-empty drafts per type, to show what the run covered
    with tempfile.TemporaryDirectory() as tmp:
        for index in range(count):
            model, ops = scenario(rng, tmp, index)
            proc = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            # Accepts depend on the drafts, so the script is fed step by step.
            def send(line):
                proc.stdin.write(line + "\n")
                proc.stdin.flush()

            def recv():
                return proc.stdout.readline().rstrip("\n")

            where = f"scenario {index} (seed {seed})"
            try:
                for op, arg in ops:
                    if op == "new":
                        send(arg)
                        reply = recv()
                        if reply != "ok":
                            raise AssertionError(f"new: {reply}")
                    elif op == "ctx":
                        send("ctx " + " ".join(map(str, arg)))
                        model.set_context(arg)
                    elif op == "reset":
                        send("reset")
                        model.reset()
                    elif op == "draft":
                        t, room = arg
                        send(f"draft {t} {room}")
                        head, _, body = recv().partition(":")
                        c_type, c_ngram, c_len = map(int, head.split())
                        c_draft = list(map(int, body.split()))
                        mine = model.draft(t, room, Prefer(c_draft, model.n_vocab))
                        got = (model.last_type, model.last_ngram, model.last_len, mine)
                        want = (c_type, c_ngram, c_len, c_draft)
                        if got != want:
                            raise AssertionError(f"draft {t} room {room}: C++ {want}, model {got}; "
                                                 f"history {model.history}")
                        last_draft = mine
                        if mine:
                            drafted[model.last_type] = drafted.get(model.last_type, 0) + 1
                    elif op == "accept":
                        t, k = arg
                        accepted = [t] + last_draft[:k] if k else [t]
                        send("accept " + " ".join(map(str, accepted)))
                        model.accept(accepted)
                    elif op in ("dump", "context"):
                        send(op)
                        lines = []
                        while True:
                            line = recv()
                            if line == "end" or line == "":
                                break
                            lines.append(line)
                        cache = model.dynamic if op == "dump" else model.context
                        mine = sorted(f"{k[0]},{k[1]},{k[2]},{k[3]} {t} {c}" for k, v in cache.items() for t, c in v.items())
                        if lines != mine:
                            raise AssertionError(f"{op} cache: C++ {len(lines)} entries, model {len(mine)}: "
                                                 f"{sorted(set(lines) ^ set(mine))[:6]}")
            except AssertionError as e:
                failures += 1
                print(f"{where}: {e}\n  {ops[0][1]}", file=sys.stderr)
            proc.stdin.close()
            proc.wait()
    if failures:
        print(f"{failures} of {count} scenarios differ", file=sys.stderr)
        return 1
    print(f"{count} scenarios agree; non-empty drafts by type: {dict(sorted(drafted.items()))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
