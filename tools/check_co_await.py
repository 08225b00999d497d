#!/usr/bin/env python3
"""Finds temporaries that g++ 12 destroys twice when they are made inside a co_await expression.

g++ 12 runs the destructor of an aggregate temporary (a braced struct, a lambda that captures by
value) made in a co_await expression twice, which corrupts the heap. Temporaries of classes with
constructors are not affected. Name such values in a statement of their own before the co_await.
A co_await in a branch of a conditional expression ("c ? co_await a : b") corrupts its operands the
same way: write an if statement instead. An aggregate returned by a function called inside the
co_await expression ("co_await connect(limits(app).channel)") is such a temporary too: the check
knows the structs without constructors whose destruction frees something, and the functions that
return them by value.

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


STRUCT = re.compile(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")
ENUM = re.compile(r"\benum\s+(?:class\s+)?(\w+)")
# Member types whose destruction does nothing, so a second one does no harm.
TRIVIAL = re.compile(r"^(?:const\s+)?(?:bool|char|int|unsigned|long|short|double|float|std::u?int\d+_t|u?int\d+_t|"
                     r"std::size_t|size_t|std::chrono::[\w:]+|std::uintmax_t|pid_t|mode_t)\b")
DECLARATION = re.compile(r"^(?:static\s+|inline\s+|constexpr\s+|const\s+)*([\w:<>, ]+?)\s+\w+\s*(?:=|\{|;|\[)")


NAMESPACE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")


def struct_bodies(texts):
    """Each struct's body, and the namespaces (innermost name) it is declared in."""
    bodies, homes = {}, {}
    for text in texts:
        for m in STRUCT.finditer(text):
            bodies[m.group(1)] = text[m.end() : lambda_body_end(text, m.end() - 1) - 1]
            opened = NAMESPACE.findall(text, 0, m.start())
            homes.setdefault(m.group(1), set()).add(opened[-1].split("::")[-1] if opened else "")
    return bodies, homes


def member_types(body):
    """The types of a struct body's data members (nested braces and functions left out)."""
    flat, depth = [], 0
    for c in body:
        depth += c == "{"
        if depth == 0:
            flat.append(c)
        depth -= c == "}" and depth > 0
    types = []
    for statement in "".join(flat).split(";"):
        declarator = re.split(r"[={]", statement.strip(), maxsplit=1)[0].strip()
        if not declarator or "(" in declarator or declarator.startswith(("using", "static", "friend", "enum", "struct")):
            continue
        m = DECLARATION.match(declarator + ";")
        if m:
            types.append(m.group(1).strip())
    return types


def harmful_aggregates(texts):
    """Structs without constructors or virtual functions whose destruction frees something."""
    bodies, homes = struct_bodies(texts)
    enums = set().union(*(ENUM.findall(t) for t in texts))
    aggregates = {name for name, body in bodies.items()
                  if not re.search(r"\b" + name + r"\s*\(", body) and "virtual" not in body}

    def trivial(type_name, seen):
        last = type_name.split("::")[-1]
        if TRIVIAL.match(type_name) or last in enums:
            return True
        if last in aggregates and last not in seen:
            return all(trivial(t, seen | {last}) for t in member_types(bodies[last]))
        return False

    harmful = {name for name in aggregates if not all(trivial(t, {name}) for t in member_types(bodies[name]))}
    return {name: homes[name] for name in harmful}


def functions_returning(texts, aggregates):
    """Function names that every declaration (at namespace level, or a member in a header) gives
    one of `aggregates` (name: namespaces it is declared in) as its return type by value."""
    returns = {}
    for path, text in texts.items():
        indent = r"(?: {4})?" if path.suffix == ".hpp" else ""
        pattern = r"^" + indent + r"(?:static\s+|inline\s+|const\s+|virtual\s+)*((?:\w+::)*\w+)\s*([&*]?)\s+(\w+)\s*\("
        for m in re.finditer(pattern, text, re.M):
            *qualifier, name = m.group(1).split("::")
            harmful = not m.group(2) and name in aggregates and (not qualifier or qualifier[-1] in aggregates[name])
            returns.setdefault(m.group(3), set()).add(harmful)
    return {name for name, kinds in returns.items() if kinds == {True}}


def without_lambda_bodies(expr):
    out, i = [], 0
    for m in LAMBDA.finditer(expr):
        if m.start() < i:
            continue
        out.append(expr[i : m.end()])
        i = lambda_body_end(expr, m.end() - 1) - 1
    out.append(expr[i:])
    return "".join(out)


def aggregate_calls_in(expr, returning):
    """Calls in the co_await operand, other than the awaited call itself, of functions that return
    an aggregate."""
    expr = without_lambda_bodies(expr)  # a lambda's body runs later, not in the expression
    head = re.match(r"\s*[\w:.>-]*?(\w+)\s*\(", expr)
    found = []
    for m in re.finditer(r"(?<![\w.])(?:[\w]+::)*(\w+)\s*\(", expr):
        if head and m.start(1) == head.start(1):
            continue
        if m.group(1) in returning:
            found.append("aggregate returned by " + m.group(1) + "()")
    return found


def main(dirs):
    bad = 0
    texts = {}
    for root in dirs:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                texts[path] = strip_comments_and_strings(path.read_text(encoding="utf-8"))
    returning = functions_returning(texts, harmful_aggregates(list(texts.values())))
    for path, text in texts.items():
        if True:
            for m in re.finditer(r"[?:]\s*co_await\b", text):
                before = text[text.rfind("\n", 0, m.start()) + 1 : m.start()]
                if text[m.start()] == ":" and (before.endswith(":") or re.search(r"\b(case\b.*|default\s*)$", before)):
                    continue  # a qualified name or a switch label
                line = text.count("\n", 0, m.start()) + 1
                print(f"{path}:{line}: co_await in a branch of a conditional expression")
                bad += 1
            for m in re.finditer(r"\bco_await\b", text):
                operand = expression_after(text, m.end())
                for problem in problems_in(operand) + aggregate_calls_in(operand, returning):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"{path}:{line}: {problem} in a co_await expression")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
