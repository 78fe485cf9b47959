#!/usr/bin/python3
"""Checks the module dependency rules of docs/ARCHITECTURE.md against the build.

    check_architecture.py [SOURCE_DIR]

A module is a folder under src/ with a CMakeLists.txt that calls
torvex_module(); its name is the folder's path below src/. Most are one level
deep (src/mat is `mat`). A module folder may hold module folders of its own,
one level down: src/families/gemma4 is the module `families/gemma4`, beside
the sources of `families` itself. The library of a module is torvex_ and the
last part of its name (torvex_gemma4), so those last parts are unique across
the tree; the checker maps each torvex_ library back to its module.

Reads the "Modules and dependencies" table: a row whose first cell is a
module name alone (`name`, `families/gemma4`) is that module's row; its
"depends on" cell lists the modules it links, comma-separated, by their
names; an item that is a module's name and a file below it
(`other/file.hpp`, `families/gemma4/gemma4.hpp`) is a header of that module
used without linking it; items without backticks are outside libraries and
are not checked. Rows whose first cell says more (`model` (runner)) describe
a part of a module: what they list must be among that module's own entries.

Fails (exit status 1, one line per finding) when
- a module folder (src/NAME/CMakeLists.txt, or src/NAME/SUB/CMakeLists.txt
  below a module folder) has no row, or a row names no folder;
- a module's torvex_module() call names another library than torvex_ and the
  last part of its name;
- the modules a row lists differ from the torvex_ libraries its torvex_module()
  call links (DEPS and PRIVATE_DEPS);
- the links form a cycle;
- a source of a module includes a header of another module that it does not
  reach through its links (directly or through theirs), unless its row lists
  that header as used without linking;
- a family engine (a module folder below src/families) reaches `serve` or
  `calib`, through its links or as a header its row lists: the family engines
  sit below the server and the bench, which wrap them.
"""

import os
import re
import sys

SECTION = "## Modules and dependencies"


def read_table(doc_path):
    """(module rows, part rows): {name: cell}, [(name, label, cell)]."""
    with open(doc_path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(SECTION)
    except ValueError:
        raise SystemExit(f"{doc_path}: no '{SECTION}' section")
    rows, parts, problems = {}, [], []
    in_table = False
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if not line.startswith("|"):
            if in_table:
                break
            continue
        in_table = True
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or cells[0] in ("module", "---") or set(cells[0]) <= set("-: "):
            continue
        head, deps = cells[0], cells[-1]
        m = re.fullmatch(r"`([a-z0-9_]+(?:/[a-z0-9_]+)?)`", head)
        if m:
            if m.group(1) in rows:
                problems.append(f"module `{m.group(1)}` has two rows")
            rows[m.group(1)] = deps
            continue
        m = re.match(r"`([a-z0-9_]+(?:/[a-z0-9_]+)*)", head)
        if not m:
            problems.append(f"row '{head}' does not start with a module name in backticks")
            continue
        parts.append((m.group(1), head, deps))
    return rows, parts, problems


def owner(path, modules):
    """The module whose name is the longest leading part of path (a/b/c.hpp), or None."""
    parts = path.split("/")
    for n in range(len(parts) - 1, 0, -1):
        name = "/".join(parts[:n])
        if name in modules:
            return name
    return None


def parse_cell(cell, modules):
    """(linked modules, {module: [headers used without linking]}) of a depends-on cell."""
    links, headers = set(), {}
    for item in re.findall(r"`([^`]+)`", cell):
        if item in modules or "/" not in item:
            links.add(item)
            continue
        module = owner(item, modules) or item.split("/", 1)[0]
        headers.setdefault(module, []).append(item)
    return links, headers


def module_folders(src):
    """Module names (folder paths below src) with a CMakeLists.txt: one level deep, and one
    level below those."""
    out = []
    for name in sorted(os.listdir(src)):
        if not os.path.isfile(os.path.join(src, name, "CMakeLists.txt")):
            continue
        out.append(name)
        for sub in sorted(os.listdir(os.path.join(src, name))):
            if os.path.isfile(os.path.join(src, name, sub, "CMakeLists.txt")):
                out.append(f"{name}/{sub}")
    return out


def read_links(src):
    """({module: set of linked modules, or None without its torvex_module call}, findings)."""
    raw, problems = {}, []
    for name in module_folders(src):
        leaf = name.rsplit("/", 1)[-1]
        with open(os.path.join(src, name, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        m = re.search(r"torvex_module\(\s*" + re.escape(leaf) + r"\b(.*?)\)", text, re.S)
        if not m:
            raw[name] = None
            continue
        body = m.group(1)
        linked = set()
        for section in re.findall(r"\b(?:DEPS|PRIVATE_DEPS)\b((?:\s+(?!SOURCES\b|DEPS\b|PRIVATE_DEPS\b)\S+)*)", body):
            linked |= {t[len("torvex_"):] for t in section.split() if t.startswith("torvex_")}
        raw[name] = linked
    by_library = {}
    for name in raw:
        leaf = name.rsplit("/", 1)[-1]
        if leaf in by_library:
            problems.append(f"src/{by_library[leaf]} and src/{name} both build torvex_{leaf}")
        by_library.setdefault(leaf, name)
    out = {name: (None if libs is None else {by_library.get(lib, lib) for lib in libs})
           for name, libs in raw.items()}
    return out, problems


def find_cycle(graph):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(graph.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                c = visit(d)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(graph):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def reach(graph, n):
    seen, todo = set(), [n]
    while todo:
        for d in graph.get(todo.pop(), ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


# Floors the table's arrows alone do not hold: the modules below a folder and
# the modules they never reach.
BELOW = (("families/", ("serve", "calib")),)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+/[^"]+)"', re.M)


def lib(name):
    """The library a module builds: torvex_ and the last part of its name."""
    return "torvex_" + name.rsplit("/", 1)[-1]


def check(root):
    src = os.path.join(root, "src")
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    rows, parts, problems = read_table(doc)
    links, link_problems = read_links(src)
    problems += link_problems
    modules = set(links)

    for name in sorted(modules - set(rows)):
        problems.append(f"src/{name} has no row in the module table of docs/ARCHITECTURE.md")
    for name in sorted(set(rows) - modules):
        problems.append(f"the module table has a row for `{name}` but there is no src/{name}/CMakeLists.txt")
    for name in sorted(modules):
        if links[name] is None:
            leaf = name.rsplit("/", 1)[-1]
            problems.append(f"src/{name}/CMakeLists.txt has no torvex_module({leaf} ...) call")

    documented = {}
    for name in sorted(modules & set(rows)):
        wanted, headers = parse_cell(rows[name], modules)
        documented[name] = (wanted, headers)
        if links[name] is None:
            continue
        for d in sorted(wanted - links[name]):
            problems.append(f"docs/ARCHITECTURE.md: `{name}` depends on `{d}`, but {lib(name)} does not link {lib(d)}")
        for d in sorted(links[name] - wanted):
            problems.append(f"{lib(name)} links {lib(d)}, but the row of `{name}` in docs/ARCHITECTURE.md "
                            f"does not list `{d}`")
        for d in sorted((wanted | set(headers)) - modules):
            problems.append(f"the row of `{name}` names `{d}`, which is no module")
    for path, label, cell in parts:
        name = path if path in modules else (owner(path, modules) or path)
        if name not in documented:
            problems.append(f"row '{label}' belongs to `{name}`, which has no row of its own")
            continue
        wanted, headers = parse_cell(cell, modules)
        own, own_headers = documented[name]
        for d in sorted(wanted - own - {name}):
            problems.append(f"row '{label}' lists `{d}`, which the row of `{name}` does not")
        for module, hs in headers.items():
            for h in hs:
                if h not in own_headers.get(module, []) and module not in own | {name}:
                    problems.append(f"row '{label}' lists `{h}`, which the row of `{name}` does not")

    graph = {n: (l or set()) & modules for n, l in links.items()}
    cycle = find_cycle(graph)
    if cycle:
        problems.append("the module links form a cycle: " + " -> ".join(cycle))

    for prefix, above in BELOW:
        for name in sorted(m for m in modules if m.startswith(prefix)):
            reached = reach(graph, name)
            headers = documented.get(name, (set(), {}))[1]
            for a in above:
                if a in reached:
                    problems.append(f"`{name}` reaches `{a}` through its links; the modules below {prefix} sit below `{a}`")
                if a in headers:
                    problems.append(f"the row of `{name}` uses a header of `{a}`; the modules below {prefix} sit below `{a}`")

    for name in sorted(modules):
        allowed = reach(graph, name) | {name}
        headers = documented.get(name, (set(), {}))[1]
        folder = os.path.join(src, name)
        for dirpath, dirs, files in os.walk(folder):
            # A module folder inside this one is a module of its own.
            dirs[:] = [d for d in dirs
                       if os.path.relpath(os.path.join(dirpath, d), src).replace(os.sep, "/") not in modules]
            for fn in sorted(files):
                if not fn.endswith((".cpp", ".hpp", ".inc", ".h")):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    module = owner(included, modules)
                    if module is None or module in allowed:
                        continue
                    if included in headers.get(module, []):
                        continue
                    rel = os.path.relpath(path, root)
                    problems.append(f'{rel} includes "{included}", but `{name}` does not depend on `{module}`')
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} finding(s): keep docs/ARCHITECTURE.md, the CMake link lists and the includes in step")
        return 1
    print("module dependencies agree with docs/ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
