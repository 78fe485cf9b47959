#!/usr/bin/python3
"""Gives every family folder the same file skeleton and every family one name.

    scripts/family_skeleton.py        (from the repository root)

A family folder src/families/<family>/ holds
    <family>.hpp   the loaded model's records and the family's declarations
    hparams.cpp    the hyper-parameter reader (inside load.cpp where the
                   reader and the loader share their key helpers)
    load.cpp       the loader
    forward.cpp    the forward pass (more forward_* / device_* units beside it)
    entries.cpp    the command entries (chat, generate, serve, bench, check,
                   score, perplexity) and the family's FamilyEngine class,
                   declared in entries.hpp
plus units of their own where a family has more (kernels, speculative).

The folder name is the family's name in code: identifiers named after an
architecture key instead (zodudozu4_*, Zodudozu4*) take the folder name, and
the entries are named <family>_chat, <family>_generate, <family>_serve,
<family>_bench, <family>_check, <family>_score, <family>_perplexity.
Architecture keys, metadata key prefixes, switch names and message texts are
strings and stay as they are: C++ string literals are never rewritten.

The script merges the units the tables below name, moves files with `git mv`,
and rewrites include paths, CMake source lists, folder READMEs and
identifiers across the tracked text files. Only what it finds still under an
old name is changed, so a second run changes nothing.
"""

import pathlib
import re
import subprocess
import sys

# Units folded into another before the moves: (folder, unit, into). The unit's
# includes join the other's and its body goes before the closing namespace.
MERGES = [
    ("src/families/gigachat4", "entries.cpp", "chat.cpp"),
    ("src/families/hy4", "run.cpp", "chat.cpp"),
]

# File moves, in order (a name freed by one move may be taken by a later one).
MOVES = [
    ("src/families/deepseek", "model.cpp", "load.cpp"),
    ("src/families/deepseek", "model.hpp", "deepseek.hpp"),
    ("src/families/gemma4", "gemma4.hpp", "entries.hpp"),
    ("src/families/gemma4", "model.hpp", "gemma4.hpp"),
    ("src/families/gemma4", "run.cpp", "entries.cpp"),
    ("src/families/gigachat4", "model.cpp", "load.cpp"),
    ("src/families/gigachat4", "model.hpp", "gigachat4.hpp"),
    ("src/families/gigachat4", "chat.cpp", "entries.cpp"),
    ("src/families/glm", "run.cpp", "entries.cpp"),
    ("src/families/glm", "run.hpp", "entries.hpp"),
    ("src/families/hy4", "chat.cpp", "entries.cpp"),
    ("src/families/hy4", "chat.hpp", "entries.hpp"),
    ("src/families/inkling2", "model.cpp", "load.cpp"),
    ("src/families/inkling2", "model.hpp", "inkling2.hpp"),
    ("src/families/inkling2", "chat.cpp", "entries.cpp"),
    ("src/families/inkling2", "chat.hpp", "entries.hpp"),
    ("src/families/kolibri", "mod.cpp", "load.cpp"),
    ("src/families/kolibri", "mod.hpp", "kolibri.hpp"),
    ("src/families/kolibri", "chat.cpp", "entries.cpp"),
    ("src/families/kolibri", "chat.hpp", "entries.hpp"),
    ("src/families/raon", "commands.cpp", "entries.cpp"),
    ("src/families/raon", "commands.hpp", "entries.hpp"),
    ("src/family_chat", "zodudozu4.cpp", "gigachat4.cpp"),
    ("tests/families/gigachat4", "model_test.cpp", "load_test.cpp"),
]

# Whole identifiers renamed.
IDENTIFIERS = {
    "deepseek_run_chat": "deepseek_chat",
    "deepseek_serve_engine": "deepseek_serve",
    "gemma4_chat_entry": "gemma4_chat",
    "gemma4_generate_entry": "gemma4_generate",
    "gemma4_serve_entry": "gemma4_serve",
    "gemma4_bench_entry": "gemma4_bench",
    "glm_run_chat": "glm_chat",
    "glm_serve_engine": "glm_serve",
    "hy4_run_chat": "hy4_chat",
    "hy4_serve_engine": "hy4_serve",
    "inkling2_run_chat": "inkling2_chat",
    "inkling2_serve_engine": "inkling2_serve",
    "kolibri_run_chat": "kolibri_chat",
    "kolibri_serve_engine": "kolibri_serve",
    "raon_run_chat": "raon_chat",
    "raon_serve_engine": "raon_serve",
    "zodudozu4_run_chat": "gigachat4_chat",
    "zodudozu4_serve_engine": "gigachat4_serve",
}

# Parts of identifiers renamed wherever an identifier holds them. The bare
# architecture key (zodudozu4) is not an identifier part and stays.
IDENTIFIER_PARTS = [
    ("zodudozu4_", "gigachat4_"),
    ("Zodudozu4", "Gigachat4"),
]

# Where the rewrites look: tracked files below these folders (and the root's
# own files) with these suffixes.
ROOTS = ("src/", "tests/", "bench/", "fuzz/", "docs/", "cmake/", "scripts/")
SUFFIXES = {".cpp", ".hpp", ".h", ".cu", ".cuh", ".comp", ".glsl", ".txt", ".cmake", ".md", ".py", ".sh"}
CPP_SUFFIXES = {".cpp", ".hpp", ".h", ".cu", ".cuh"}
SELF = "scripts/family_skeleton.py"


def git(*args):
    subprocess.run(["git", *args], check=True)


def tracked_files():
    out = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True).stdout.decode()
    files = []
    for name in out.split("\0"):
        if not name or name == SELF:
            continue
        path = pathlib.Path(name)
        if path.suffix not in SUFFIXES and path.name != "CMakeLists.txt":
            continue
        if "/" in name and not name.startswith(ROOTS):
            continue
        if path.is_file():
            files.append(name)
    return files


NAMESPACE_OPEN = "namespace torvex {\n"
NAMESPACE_CLOSE = "}  // namespace torvex"
INCLUDE = re.compile(r"^#include [<\"].*[>\"]\n", re.M)


def is_skeleton_name(folder, name):
    """Whether a file of that name is where one of the moves puts a file."""
    return any(f == folder and new == name for f, _, new in MOVES)


def merge_unit(folder, unit, into):
    """Folds `unit` into `into` (both in `folder`); returns True if it did."""
    src = pathlib.Path(folder, unit)
    dst = pathlib.Path(folder, into)
    if not (src.is_file() and dst.is_file()):
        if src.is_file() and not is_skeleton_name(folder, unit):
            print(f"family_skeleton: kept {src}: no {dst} to merge it into", file=sys.stderr)
        return False
    s = src.read_text()
    d = dst.read_text()
    if NAMESPACE_OPEN not in s or NAMESPACE_CLOSE not in s or NAMESPACE_CLOSE not in d:
        sys.exit(f"{src} or {dst}: no torvex namespace to merge")
    body = s[s.index(NAMESPACE_OPEN) + len(NAMESPACE_OPEN):s.rindex(NAMESPACE_CLOSE)].strip("\n")
    have = set(INCLUDE.findall(d))
    for inc in INCLUDE.findall(s):
        if inc in have:
            continue
        angled = inc.startswith("#include <")
        same_kind = [m for m in INCLUDE.finditer(d) if m.group().startswith("#include <") == angled]
        later = [m for m in same_kind if m.group() > inc]
        first = INCLUDE.search(d)
        if later:
            anchor = later[0].start()
        elif same_kind:
            anchor = same_kind[-1].end()
        else:
            anchor = first.end() if first else 0
        d = d[:anchor] + inc + d[anchor:]
        have.add(inc)
    close = d.rindex(NAMESPACE_CLOSE)
    d = d[:close].rstrip("\n") + "\n\n" + body + "\n\n" + d[close:]
    dst.write_text(d)
    git("rm", "-q", str(src))
    drop_from_cmake(folder, unit)
    return True


def drop_from_cmake(folder, unit):
    cmake = pathlib.Path(folder, "CMakeLists.txt")
    text = cmake.read_text()
    new = re.sub(r"[ \t]+" + re.escape(unit) + r"(?![\w.])", "", text)
    if new != text:
        cmake.write_text(new)


def move(folder, old, new):
    src = pathlib.Path(folder, old)
    dst = pathlib.Path(folder, new)
    if not src.is_file():
        return False
    if dst.exists():
        if not is_skeleton_name(folder, old):
            print(f"family_skeleton: kept {src}: {dst} exists", file=sys.stderr)
        return False
    git("mv", str(src), str(dst))
    return True


def module_path(path):
    return path[len("src/"):] if path.startswith("src/") else path


def alternation(names):
    return "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True))


def path_rewriter(moved):
    """Paths of moved files as written in includes and docs (src/ optional)."""
    table = {module_path(f"{folder}/{old}"): module_path(f"{folder}/{new}") for folder, old, new in moved}
    if not table:
        return lambda text: text
    pattern = re.compile(r"(?<![\w.-])(" + alternation(table) + r")(?![\w.])")
    return lambda text: pattern.sub(lambda m: table[m.group(1)], text)


def folder_rewriter(folder, names):
    """File names as a folder's own CMakeLists.txt and README.md write them."""
    star = {}
    for stem in {pathlib.Path(old).stem for old in names}:
        finals = []
        for ext in (".hpp", ".cpp"):
            old = f"{stem}{ext}"
            final = names.get(old, old if pathlib.Path(folder, old).is_file() else None)
            if final is not None:
                finals.append(final)
        final_stems = {pathlib.Path(n).stem for n in finals}
        if len(finals) == 2 and len(final_stems) == 1:
            star[f"{stem}.*"] = f"`{final_stems.pop()}.*`"
        else:
            star[f"{stem}.*"] = ", ".join(f"`{n}`" for n in finals)
    word = re.compile(r"(?<![\w./-])(" + alternation(names) + r")(?![\w.])")
    tick = re.compile(r"`(" + alternation(list(names) + list(star)) + r")`")

    def cmake(text):
        return word.sub(lambda m: names[m.group(1)], text)

    def readme(text):
        return tick.sub(lambda m: star[m.group(1)] if m.group(1) in star else f"`{names[m.group(1)]}`", text)

    return cmake, readme


IDENT = re.compile(r"\b[A-Za-z_]\w*\b")
# Raw strings, string literals and character literals are skipped in C++.
CPP_TOKENS = re.compile(r'R"([^()\\ ]{0,16})\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|\b[A-Za-z_]\w*\b')


def rename_identifier(name):
    if name in IDENTIFIERS:
        return IDENTIFIERS[name]
    for old, new in IDENTIFIER_PARTS:
        name = name.replace(old, new)
    return name


def rename_identifiers(text, cpp):
    if cpp:
        def one(m):
            tok = m.group(0)
            return tok if tok[0] in "\"'" or tok.startswith('R"') else rename_identifier(tok)
        return CPP_TOKENS.sub(one, text)
    return IDENT.sub(lambda m: rename_identifier(m.group(0)), text)


def main():
    if not pathlib.Path(".git").exists() or not pathlib.Path("src/families").is_dir():
        sys.exit("run from the repository root")
    merged = [(folder, unit, into) for folder, unit, into in MERGES if merge_unit(folder, unit, into)]
    moved = [(folder, old, new) for folder, old, new in MOVES if move(folder, old, new)]

    # Where each old name ends up: a merged unit goes where the unit it was
    # merged into goes.
    final = {(folder, old): new for folder, old, new in moved}
    renames = list(moved) + [(f, u, final.get((f, i), i)) for f, u, i in merged]
    rewrite_path = path_rewriter(renames)
    folders = {}
    for folder, old, new in renames:
        folders.setdefault(folder, {})[old] = new
    per_folder = {folder: folder_rewriter(folder, names) for folder, names in folders.items()}

    changed = 0
    for name in tracked_files():
        path = pathlib.Path(name)
        text = path.read_text()
        new = rewrite_path(text)
        folder = str(path.parent)
        if folder in per_folder:
            cmake, readme = per_folder[folder]
            if path.name == "CMakeLists.txt":
                new = cmake(new)
            elif path.name == "README.md":
                new = readme(new)
        new = rename_identifiers(new, path.suffix in CPP_SUFFIXES)
        if new != text:
            path.write_text(new)
            changed += 1
    print(f"family_skeleton: {len(merged)} merged, {len(moved)} moved, {changed} files rewritten")


if __name__ == "__main__":
    main()
