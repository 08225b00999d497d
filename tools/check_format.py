#!/usr/bin/env python3
"""Checks that the C++ sources are laid out as .clang-format says.

Every .cpp and .hpp under the folders below (or those named) is run through
`clang-format --dry-run -Werror`; a file that would change is listed, with the command that fixes
it.

usage: check_format.py CLANG_FORMAT REPO_DIR [FOLDER...]
"""
import os
import subprocess
import sys

FORMATTED = ["bench", "src", "tests"]


def sources(repo, folders):
    for folder in folders:
        for root, dirs, files in os.walk(os.path.join(repo, folder)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".hpp")):
                    yield os.path.join(root, name)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    clang_format, repo, folders = argv[1], argv[2], argv[3:] or FORMATTED
    files = list(sources(repo, folders))
    if not files:
        print("no C++ sources under " + ", ".join(folders), file=sys.stderr)
        return 2
    unformatted = set()
    # One clang-format run per batch; each file that would change is named in its warnings.
    for start in range(0, len(files), 100):
        batch = files[start:start + 100]
        try:
            result = subprocess.run([clang_format, "--dry-run", "-Werror", "--style=file"] + batch,
                                    cwd=repo, capture_output=True, text=True)
        except FileNotFoundError:
            print(f"{clang_format} is not installed: scripts/setup installs it", file=sys.stderr)
            return 1
        if result.returncode == 0:
            continue
        named = {path for path in batch if path + ":" in result.stderr}
        if not named:
            print(result.stderr, file=sys.stderr)
            return 2
        unformatted |= named
    unformatted = sorted(os.path.relpath(path, repo) for path in unformatted)
    if unformatted:
        for path in unformatted:
            print(f"{path}: not laid out as .clang-format says")
        print(f"fix with: clang-format -i --style=file {' '.join(unformatted)}")
        return 1
    print(f"{len(files)} files laid out as .clang-format says")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
