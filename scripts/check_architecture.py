#!/usr/bin/python3
"""Checks the module dependency rules of docs/ARCHITECTURE.md against the build.

    check_architecture.py [SOURCE_DIR]

Reads the "Modules and dependencies" table: a row whose first cell is a
module name alone (`name`) is that module's row; its "depends on" cell lists
the modules it links, comma-separated, as `other`; an item `other/file.hpp`
is a header of a module used without linking it; items without backticks
are outside libraries and are not checked. Rows whose first cell says more
(`model` (runner)) describe a part of a module: what they list must be
among that module's own entries.

Fails (exit status 1, one line per finding) when
- a module folder (src/NAME/CMakeLists.txt) has no row, or a row names no folder;
- the modules a row lists differ from the torvex_ libraries its torvex_module()
  call links (DEPS and PRIVATE_DEPS);
- the links form a cycle;
- a source of a module includes a header of another module that it does not
  reach through its links (directly or through theirs), unless its row lists
  that header as used without linking.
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
        m = re.fullmatch(r"`([a-z0-9_]+)`", head)
        if m:
            if m.group(1) in rows:
                problems.append(f"module `{m.group(1)}` has two rows")
            rows[m.group(1)] = deps
            continue
        m = re.match(r"`([a-z0-9_]+)[`/]", head)
        if not m:
            problems.append(f"row '{head}' does not start with a module name in backticks")
            continue
        parts.append((m.group(1), head, deps))
    return rows, parts, problems


def parse_cell(cell):
    """(linked modules, {module: [headers used without linking]}) of a depends-on cell."""
    links, headers = set(), {}
    for item in re.findall(r"`([^`]+)`", cell):
        if "/" in item:
            module = item.split("/", 1)[0]
            headers.setdefault(module, []).append(item)
        else:
            links.add(item)
    return links, headers


def read_links(src):
    """{module: set of linked modules} from src/*/CMakeLists.txt."""
    out = {}
    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = f.read()
        m = re.search(r"torvex_module\(\s*" + re.escape(name) + r"\b(.*?)\)", text, re.S)
        if not m:
            out[name] = None
            continue
        body = m.group(1)
        linked = set()
        for section in re.findall(r"\b(?:DEPS|PRIVATE_DEPS)\b((?:\s+(?!SOURCES\b|DEPS\b|PRIVATE_DEPS\b)\S+)*)", body):
            linked |= {t[len("torvex_"):] for t in section.split() if t.startswith("torvex_")}
        out[name] = linked
    return out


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


INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.M)


def check(root):
    src = os.path.join(root, "src")
    doc = os.path.join(root, "docs", "ARCHITECTURE.md")
    rows, parts, problems = read_table(doc)
    links = read_links(src)
    modules = set(links)

    for name in sorted(modules - set(rows)):
        problems.append(f"src/{name} has no row in the module table of docs/ARCHITECTURE.md")
    for name in sorted(set(rows) - modules):
        problems.append(f"the module table has a row for `{name}` but there is no src/{name}/CMakeLists.txt")
    for name in sorted(modules):
        if links[name] is None:
            problems.append(f"src/{name}/CMakeLists.txt has no torvex_module({name} ...) call")

    documented = {}
    for name in sorted(modules & set(rows)):
        wanted, headers = parse_cell(rows[name])
        documented[name] = (wanted, headers)
        if links[name] is None:
            continue
        for d in sorted(wanted - links[name]):
            problems.append(f"docs/ARCHITECTURE.md: `{name}` depends on `{d}`, but torvex_{name} does not link torvex_{d}")
        for d in sorted(links[name] - wanted):
            problems.append(f"torvex_{name} links torvex_{d}, but the row of `{name}` in docs/ARCHITECTURE.md "
                            f"does not list `{d}`")
        for d in sorted((wanted | set(headers)) - modules):
            problems.append(f"the row of `{name}` names `{d}`, which is no module")
    for name, label, cell in parts:
        if name not in documented:
            problems.append(f"row '{label}' belongs to `{name}`, which has no row of its own")
            continue
        wanted, headers = parse_cell(cell)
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

    for name in sorted(modules):
        allowed = reach(graph, name) | {name}
        headers = documented.get(name, (set(), {}))[1]
        folder = os.path.join(src, name)
        for dirpath, _, files in os.walk(folder):
            for fn in sorted(files):
                if not fn.endswith((".cpp", ".hpp", ".inc", ".h")):
                    continue
                path = os.path.join(dirpath, fn)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for module, rest in INCLUDE.findall(text):
                    if module not in modules or module in allowed:
                        continue
                    if f"{module}/{rest}" in headers.get(module, []):
                        continue
                    rel = os.path.relpath(path, root)
                    problems.append(f'{rel} includes "{module}/{rest}", but `{name}` does not depend on `{module}`')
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
