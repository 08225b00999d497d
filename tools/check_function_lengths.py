#!/usr/bin/python3
# The functions of the C++ sources longer than a limit, longest first:
#   tools/check_function_lengths.py [FOLDER [LIMIT]]      (default: src 100; exit 1 when any)
# A definition starts at a line in column 0 (not a namespace, type or macro) and ends at its
# matching brace; its length counts from the first line of the signature to the closing brace.
# Literals and comments are blanked first, so braces inside them do not count.
import os
import re
import sys

from check_co_await import strip_comments_and_strings

def scan(path):
    text = strip_comments_and_strings(open(path, encoding='utf-8', errors='replace').read())
    lines = text.split('\n')
    out = []
    i = 0
    n = len(lines)
    while i < n:
        l = lines[i]
        if l and not l[0].isspace() and not l.startswith(('#', '//', '}', 'namespace', 'class ', 'struct ', 'enum ', 'extern', 'using ', 'template', 'static_assert')) and '(' in l:
            # find the opening brace of the body
            j = i
            sig = ''
            while j < n and '{' not in lines[j] and ';' not in lines[j]:
                sig += lines[j]; j += 1
            if j < n and '{' in lines[j] and ';' not in lines[j].split('{')[0]:
                depth = 0; k = j; started = False
                while k < n:
                    for ch in lines[k]:
                        if ch == '{': depth += 1; started = True
                        elif ch == '}': depth -= 1
                    if started and depth == 0: break
                    k += 1
                name = re.search(r'([\w:~<>]+)\s*\(', l + sig)
                if name and name.group(1).isupper():  # a macro's table, not a function
                    i = k + 1
                    continue
                out.append((k - i + 1, path, i + 1, name.group(1) if name else l[:40]))
                i = k + 1
                continue
        i += 1
    return out

def main():
    res = []
    folder = sys.argv[1] if len(sys.argv) > 1 else 'src'
    for root, _, files in os.walk(folder):
        for f in files:
            if f.endswith('.cpp'):
                res += scan(os.path.join(root, f))
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    long = [r for r in sorted(res, reverse=True) if r[0] > limit]
    for r in long:
        print(r[0], f'{r[1]}:{r[2]}', r[3])
    return 1 if long else 0


if __name__ == "__main__":
    sys.exit(main())
