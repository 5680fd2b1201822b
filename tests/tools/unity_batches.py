#!/usr/bin/env python3
"""Splits one test program's source files into unity batches whose files can share one scope.

Usage: unity_batches.py SIZE FILE...  Prints one line per file: "BATCH FILE", batches numbered from 0,
each file of a batch after the one before it in the order given (a file with a using-directive last).

Two files go to different batches when one declares at file scope (an anonymous namespace's too) a name
the other declares as well, or defines a macro whose name the other uses anywhere: in one unit the first
would be a redefinition, the second a silent change of the other's code. A using-directive at file scope
would change the lookup of every file after it: the files that have any come last in their batch, and all
of them name the same namespaces. The names are found as the tree's style lays them out (namespace contents
unindented): what a line at column 0 declares. A name inside a named namespace is that namespace's (the close
carries its "// namespace" comment, as clang-format writes it): two files whose helpers have the same names
share a unit when each keeps them in a namespace of its own. A name it misses shows itself as a redefinition
when the unit compiles.
"""
import re
import sys

WORD = re.compile(r"[A-Za-z_]\w*")
# Names every file may declare: overloads told apart by their own (distinct) types, and keywords.
SHARED = {"PrintTo", "operator", "static_assert", "decltype", "alignas", "sizeof", "main", "void", "const", "auto",
          # A fuzz target's entry points, declared by its replay's registration beside it: each replay's
          # build renames them after its target, so no two definitions meet in one unit.
          "LLVMFuzzerTestOneInput", "LLVMFuzzerInitialize"}
# GoogleTest's macros: the names they make are a program's own already (one link).
GTEST = re.compile(r"^(TEST|TEST_F|TEST_P|TYPED_TEST\w*|INSTANTIATE_\w+|REGISTER_\w+|GTEST_\w+)\b")
NAMESPACE_OPEN = re.compile(r"^(?:inline\s+)?namespace\s*([\w:]*)\s*{")
NAMESPACE_CLOSE = re.compile(r"^}\s*//\s*namespace\b")
SKIP = re.compile(r"^(namespace\b|}|extern \"C\"\s*{|template\b|public:|private:|protected:|#)")


def declarators(stmt):
    """The names a declaration at file scope declares: each identifier at depth 0 before = , ; [ {"""
    names, depth, skip, last = set(), 0, False, None
    for tok in re.findall(r"[A-Za-z_]\w*|::|\S", stmt):
        if tok in "([{<":
            if depth == 0 and not skip and last and tok in "[{":
                names.add(last)
            depth += 1
        elif tok in ")]}>":
            depth = max(depth - 1, 0)
        elif depth == 0 and tok in "=,;":
            if not skip and last:
                names.add(last)
            skip = tok == "="
            if tok == ",":
                skip = False
        last = tok if WORD.fullmatch(tok) else None
    return names


def scan(path):
    """(names declared at file scope, macros defined, identifiers used, namespaces of its using-directives)"""
    text = open(path, encoding="utf-8", errors="replace").read()
    raw_lines = text.split("\n")
    lines = [re.sub(r"//.*", "", raw).rstrip() for raw in raw_lines]
    names, macros, using = set(), set(), set()
    scope = []   # the namespaces open at this line ("" for an anonymous one, whose names are the file's)
    before = set()

    def qualified():
        """The names so far, those the last line declared inside the named namespaces open around it."""
        prefix = "".join(n + "::" for n in scope if n)
        return {n if not prefix or n in before else prefix + n for n in names}

    i = 0
    while i < len(lines):
        names = qualified()
        before = set(names)
        line = lines[i]
        i += 1
        m = NAMESPACE_OPEN.match(line)
        if m:
            scope.append(m.group(1))
            continue
        if NAMESPACE_CLOSE.match(raw_lines[i - 1]):
            if scope:
                scope.pop()
            continue
        m = re.match(r"#\s*define\s+(\w+)", line)
        if m:
            macros.add(m.group(1))
            continue
        if not line or not (line[0].isalpha() or line[0] == "_") or SKIP.match(line) or GTEST.match(line):
            continue
        if line.startswith("using namespace"):
            using.add(line.split()[2].rstrip(";"))
            continue
        m = re.match(r"using\s+(\w+)\s*=", line)
        if m:
            names.add(m.group(1))
            continue
        m = re.match(r"(?:typedef\s+)?(?:static\s+)?(?:(enum)(\s+class|\s+struct)?|struct|class|union)\b\s*(\w*)", line)
        if m:
            if m.group(3):
                names.add(m.group(3))
            if m.group(1) and not m.group(2):
                body = line
                while "}" not in body and i < len(lines):
                    body += " " + lines[i]
                    i += 1
                inner = body.split("{", 1)[1] if "{" in body else ""
                names.update(WORD.findall(re.sub(r"=[^,}]*", "", inner.split("}", 1)[0])))
            continue
        # A pointer to a function: "void (*name)(...)".
        m = re.match(r"[^(=;]*\(\s*\*\s*(?:(?:const|volatile)\s+)*(\w+)\s*\)", line)
        if m:
            names.add(m.group(1))
            continue
        # Template arguments hold no declaration ("std::function<void()> name;").
        line = re.sub(r"(?<=\w)\s*<[^<>;=]*(?:<[^<>;=]*(?:<[^<>;=]*>[^<>;=]*)*>[^<>;=]*)*>", " ", line)
        m = re.search(r"[(=\[{;,]", line)
        if m and m.group(0) == "(":
            name = (WORD.findall(line[: m.start()]) or [None])[-1]
            # A macro's call at file scope (ALL_CAPS(...)): its first argument is what it declares.
            if name and name.isupper() and len(name) > 1:
                arg = WORD.findall(line[m.start() :])
                if arg:
                    names.add(arg[0])
            if name:
                names.add(name)
            continue
        # A variable (or several): the statement up to its ';', across lines.
        stmt = line
        while not stmt.rstrip().endswith(";") and i < len(lines) and not lines[i][:1].isalpha():
            stmt += " " + lines[i]
            i += 1
        names |= declarators(stmt)
    return qualified() - SHARED, macros, set(WORD.findall(text)), frozenset(using)


def main():
    size = int(sys.argv[1])
    files = sys.argv[2:]
    info = {f: scan(f) for f in files}

    def clash(a, b):
        na, ma, wa, ua = info[a]
        nb, mb, wb, ub = info[b]
        return bool(na & nb or ma & wb or mb & wa) or bool(ua and ub and ua != ub)

    batches = []
    for f in files:
        for b in batches:
            if len(b) < size and not any(clash(f, g) for g in b):
                b.append(f)
                break
        else:
            batches.append([f])
    for i, b in enumerate(batches):
        for f in sorted(b, key=lambda f: bool(info[f][3])):
            print(i, f)


if __name__ == "__main__":
    main()
