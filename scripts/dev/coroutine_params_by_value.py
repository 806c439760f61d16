#!/usr/bin/env python3
"""Rewrites the coroutine parameters named in corvo/tests/lint/coroutine_reference_params.txt to
take their argument by value, and the same parameters of the overrides in corvo/tests.

    scripts/dev/coroutine_params_by_value.py [--keep FILE] [--only PATH_PREFIX]...

It finds each function the way the lint test does (an awaitable return type, the name after it,
its parentheses) and rewrites the listed parameter's text: `const T& x` and `T&& x` become `T x`,
`std::string_view x` becomes `std::string x`, `std::span<const T> x` becomes `std::vector<T> x`.
Entries named in the keep file ("path | function | parameter" lines) are left as they are. The
list itself is not touched: the lint test says which entries no longer match.
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIST = os.path.join(ROOT, "corvo/tests/lint/coroutine_reference_params.txt")


def strip(s):
    out = list(s)
    n = len(s)

    def blank(a, b):
        for k in range(a, min(b, n)):
            if out[k] != "\n":
                out[k] = " "

    i = 0
    while i < n:
        if s.startswith("//", i):
            j = s.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif s.startswith("/*", i):
            j = s.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif s[i] == '"' and i > 0 and s[i - 1] == "R":
            op = s.find("(", i)
            end = ")" + s[i + 1:op] + '"'
            j = s.find(end, op)
            j = n if j < 0 else j + len(end)
            blank(i + 1, j - 1)
            i = j
        elif s[i] == '"' or (s[i] == "'" and (i == 0 or not s[i - 1].isalnum())):
            q = s[i]
            j = i + 1
            while j < n and s[j] != q:
                j += 2 if s[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def closing(t, op, o, c):
    depth = 0
    for j in range(op, len(t)):
        if t[j] == o:
            depth += 1
        elif t[j] == c:
            depth -= 1
            if depth == 0:
                return j
    return -1


def split_params(text, base):
    """(start, end) offsets of each parameter of the list `text` that starts at `base`."""
    out = []
    depth = 0
    start = 0
    for k, ch in enumerate(text):
        if ch in "<([{":
            depth += 1
        if ch in ">)]}":
            depth -= 1
        if ch == "," and depth == 0:
            out.append((base + start, base + k))
            start = k + 1
    out.append((base + start, base + len(text)))
    return out


def squeeze(s):
    return re.sub(r"\s+", " ", s).strip()


def outer(p):
    out = []
    depth = 0
    for ch in p:
        if ch in "<([":
            depth += 1
        elif ch in ">)]":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return "".join(out)


def binds_temporary(p):
    o = outer(p)
    return bool(re.search(r"\bconst\b[^&]*&(?!&)", o) or "&&" in o or re.search(r"\b(string_view|span)\b", o))


def by_value(p):
    """The by-value form of the squeezed parameter `p`, or None when the script has no rule."""
    m = re.fullmatch(r"(?:const )?(.*?) ?(?:const ?)?&&? ?(\w*)", p)
    if m and "&" not in outer(m.group(1)):
        t, name = m.group(1), m.group(2)
        if re.fullmatch(r"(?:std::)?string_view", t):
            t = "std::string"
        return f"{t} {name}" if name else t
    m = re.fullmatch(r"(?:const )?(?:std::)?string_view ?(\w*)", p)
    if m:
        return f"std::string {m.group(1)}".strip()
    m = re.fullmatch(r"(?:const )?std::span<(?:const )?(.*)> ?(\w*)", p)
    if m:
        return f"std::vector<{m.group(1)}> {m.group(2)}".strip()
    return None


def aliases_of(texts):
    aliases = {"awaitable"}
    for text in texts:
        for m in re.finditer(r"using\s+(\w+)\s*=\s*[\w:]*awaitable<", text):
            aliases.add(m.group(1))
    return aliases


FUNCTION_NAME = re.compile(r"\s*((?:[~\w]+::)*[~\w]+)\s*\(")


def functions(text, aliases):
    """(name, [(start, end, squeezed)]) of each awaitable-returning function in stripped `text`."""
    uses = []
    for a in aliases:
        for m in re.finditer(r"(?<![\w])" + re.escape(a) + "<", text):
            uses.append((m.start(), m.end() - 1))
    uses.sort()
    for start, lt in uses:
        gt = closing(text, lt, "<", ">")
        if gt < 0:
            continue
        if "using" in text[max(0, start - 8):start]:
            continue
        m = FUNCTION_NAME.match(text, gt + 1)
        if not m or m.end() - gt - 1 > 400:
            continue
        name = m.group(1)
        if name in ("co_await", "co_return", "return"):
            continue
        op = m.end() - 1
        cl = closing(text, op, "(", ")")
        if cl < 0:
            continue
        params = []
        for a, b in split_params(text[op + 1:cl], op + 1):
            seg = text[a:b]
            eq = seg.find("=")
            if eq >= 0:
                b = a + eq
                seg = seg[:eq]
            params.append((a, b, squeeze(seg)))
        yield name, params


def read_keys(path):
    keys = set()
    if not path:
        return keys
    with open(path) as f:
        for line in f:
            s = squeeze(line.split(" # ")[0])
            if s and not s.startswith("#"):
                keys.add(s)
    return keys


def type_key(param):
    """The parameter's type without const, reference, name and leading namespaces."""
    p = re.sub(r"\b(const)\b|&", " ", param)
    p = squeeze(p)
    p = re.sub(r" \w+$", "", p) if " " in outer(p).strip() else p
    return re.sub(r"^(?:\w+::)+", "", squeeze(p))


def rewrite(path, text, wanted, report):
    """`text` with the wanted parameters rewritten; wanted(name, squeezed) says which."""
    stripped = strip(text)
    edits = []
    for name, params in functions(stripped, ALIASES):
        for a, b, sq in params:
            if not sq or not binds_temporary(sq) or not wanted(name, sq):
                continue
            new = by_value(sq)
            if new is None:
                report.append(f"no rule: {path} | {name} | {sq}")
                continue
            lead = len(text[a:b]) - len(text[a:b].lstrip())
            trail = len(text[a:b]) - len(text[a:b].rstrip())
            edits.append((a + lead, b - trail, new))
    for a, b, new in sorted(set(edits), reverse=True):
        text = text[:a] + new + text[b:]
    return text, len(set(edits))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keep")
    ap.add_argument("--only", action="append", default=[])
    args = ap.parse_args()
    keep = read_keys(args.keep)

    listed = {}
    with open(LIST) as f:
        for line in f:
            s = squeeze(line.split(" # ")[0])
            if not s or s.startswith("#"):
                continue
            path, name, param = [x.strip() for x in s.split(" | ")]
            if s in keep:
                continue
            if args.only and not any(path.startswith(o) for o in args.only):
                continue
            listed.setdefault(path, set()).add((name, param))

    global ALIASES
    texts = []
    for tree in ("corvo/src", "libs", "corvo/tests"):
        for d, _, fs in os.walk(os.path.join(ROOT, tree)):
            for fn in fs:
                if fn.endswith((".hpp", ".cpp", ".h")):
                    with open(os.path.join(d, fn)) as f:
                        texts.append(strip(f.read()))
    ALIASES = aliases_of(texts)

    report = []
    # overrides in the tests: the same short name and a parameter of the same type
    by_short = {}
    for path, entries in listed.items():
        for name, param in entries:
            by_short.setdefault(name.split("::")[-1], set()).add(type_key(param))

    total = 0
    for path, entries in sorted(listed.items()):
        full = os.path.join(ROOT, path)
        with open(full) as f:
            text = f.read()
        new, n = rewrite(path, text, lambda name, sq: (name, sq) in entries, report)
        total += n
        if new != text:
            with open(full, "w") as f:
                f.write(new)

    for d, _, fs in os.walk(os.path.join(ROOT, "corvo/tests")):
        for fn in fs:
            if not fn.endswith((".hpp", ".cpp", ".h")):
                continue
            full = os.path.join(d, fn)
            with open(full) as f:
                text = f.read()
            new, n = rewrite(os.path.relpath(full, ROOT), text,
                             lambda name, sq: type_key(sq) in by_short.get(name.split("::")[-1], ()), report)
            total += n
            if new != text:
                with open(full, "w") as f:
                    f.write(new)

    print(f"{total} parameters rewritten", file=sys.stderr)
    for r in report:
        print(r, file=sys.stderr)


if __name__ == "__main__":
    main()
