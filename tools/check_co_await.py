#!/usr/bin/env python3
"""Finds temporaries that g++ 12 destroys twice when they are made inside a co_await expression.

g++ 12 runs the destructor of an aggregate temporary (a braced struct, a lambda that captures by
value) made in a co_await expression twice, which corrupts the heap. Temporaries of classes with
constructors are not affected. Name such values in a statement of their own before the co_await.
A co_await in a branch of a conditional expression ("c ? co_await a : b") corrupts its operands the
same way: write an if statement instead.

Usage: check_co_await.py DIR...   (prints each offending place; exits 1 when there is one)
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(\([^()]*\)\s*)?(mutable\s*)?(->\s*[\w:<>, ]+\s*)?\{")


def strip_comments_and_strings(text):
    out, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            out.append("\n" * text.count("\n", i, n if j < 0 else j + 2))
            i = n if j < 0 else j + 2
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            stop = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + "\n" * text.count("\n", i, stop))
            i = stop
        elif text[i] == "'" and i > 0 and text[i - 1].isalnum():
            out.append(text[i])  # a digit separator, as in 20'480
            i += 1
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            out.append(quote * 2)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def expression_after(text, start):
    """The co_await operand up to the end of its statement or enclosing bracket."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


def lambda_body_end(expr, open_brace):
    depth = 0
    for i in range(open_brace, len(expr)):
        if expr[i] == "{":
            depth += 1
        elif expr[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(expr)


def problems_in(expr):
    found, i = [], 0
    while i < len(expr):
        m = LAMBDA.search(expr, i)
        brace = expr.find("{", i)
        if m and m.end() - 1 == brace or (m and brace < 0):
            captures = [c.strip() for c in m.group(1).split(",") if c.strip()]
            by_value = [c for c in captures if not c.startswith("&") and c not in ("this", "&")]
            if by_value:
                found.append("lambda capturing by value: [" + m.group(1) + "]")
            i = lambda_body_end(expr, m.end() - 1)
        elif brace >= 0:
            found.append("braced temporary")
            i = lambda_body_end(expr, brace)
        else:
            break
    return found


def main(dirs):
    bad = 0
    for root in dirs:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            text = strip_comments_and_strings(path.read_text(encoding="utf-8"))
            for m in re.finditer(r"[?:]\s*co_await\b", text):
                before = text[text.rfind("\n", 0, m.start()) + 1 : m.start()]
                if text[m.start()] == ":" and (before.endswith(":") or re.search(r"\b(case\b.*|default\s*)$", before)):
                    continue  # a qualified name or a switch label
                line = text.count("\n", 0, m.start()) + 1
                print(f"{path}:{line}: co_await in a branch of a conditional expression")
                bad += 1
            for m in re.finditer(r"\bco_await\b", text):
                for problem in problems_in(expression_after(text, m.end())):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"{path}:{line}: {problem} in a co_await expression")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
