#!/usr/bin/env python3
"""Writes the licences of the open-source parts the program ships, as Markdown.

The page: every package the page's lock file installs for running it (not the build and test tools,
which the lock marks "dev"), with the licence its package.json names and its licence files, read
from the installed node_modules. The program: the Debian package of each library it is built
against (found from a pkg-config module or a header), with /usr/share/doc/<package>/copyright.
Nothing is fetched; a part whose licence cannot be found stops the build.

usage: third_party_notices.py OUT UI_DIR [--pkg-config MODULE...] [--header PATH...]
"""
import json
import os
import re
import subprocess
import sys

LICENCE_FILE = re.compile(r"^(LICEN[CS]E|COPYING|NOTICE)([.-].*)?$", re.I)


def fenced(text):
    """The text as a code block whose fence no run of backticks in it can close."""
    longest = max((len(run) for run in re.findall(r"`+", text)), default=0)
    fence = "`" * max(3, longest + 1)
    return f"{fence}text\n{text.rstrip()}\n{fence}\n"


def page_packages(ui_dir):
    with open(os.path.join(ui_dir, "package-lock.json"), encoding="utf-8") as f:
        packages = json.load(f)["packages"]
    seen = {}
    for where, entry in sorted(packages.items()):
        if not where or entry.get("dev") or entry.get("devOptional"):
            continue
        folder = os.path.join(ui_dir, where)
        if not os.path.isdir(folder):
            if entry.get("optional"):
                continue  # a package for another platform, never installed here
            raise SystemExit(f"{where} is in the lock file but not installed: run npm ci")
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        name, version = manifest["name"], manifest.get("version", "")
        if (name, version) in seen:
            continue
        licence = manifest.get("license") or entry.get("license") or ""
        if isinstance(licence, dict):
            licence = licence.get("type", "")
        texts = []
        for file in sorted(os.listdir(folder)):
            path = os.path.join(folder, file)
            if LICENCE_FILE.match(file) and os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read())
        if not licence and not texts:
            raise SystemExit(f"{name} {version} names no licence")
        seen[(name, version)] = (licence, texts)
    return seen


def debian_package_of(path):
    found = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if found.returncode != 0:
        raise SystemExit(f"no Debian package holds {path}: {found.stderr.strip()}")
    # "libgtk-3-dev:amd64: /usr/lib/.../gtk+-3.0.pc"; the architecture is not part of the name.
    return found.stdout.splitlines()[0].split(": ", 1)[0].split(":", 1)[0]


def pkg_config_file(module):
    folder = subprocess.run(["pkg-config", "--variable=pcfiledir", module], capture_output=True, text=True)
    if folder.returncode != 0 or not folder.stdout.strip():
        raise SystemExit(f"pkg-config does not know {module}")
    return os.path.join(folder.stdout.strip(), module + ".pc")


def library_packages(modules, headers):
    files = [pkg_config_file(m) for m in modules] + [os.path.join("/usr/include", h) for h in headers]
    packages = {}
    for file in files:
        package = debian_package_of(file)
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if not os.path.isfile(copyright_file):
            raise SystemExit(f"{copyright_file} is missing")
        with open(copyright_file, encoding="utf-8", errors="replace") as f:
            packages[package] = f.read()
    return dict(sorted(packages.items()))


def notices(page, libraries):
    out = ["# Third-party notices\n",
           "Ambervault is built with the open-source parts below, each under its own licence.\n",
           "## The page\n"]
    for (name, version), (licence, texts) in page.items():
        out.append(f"### {name} {version}\n")
        if licence:
            out.append(f"License: {licence}\n")
        out.extend(fenced(text) for text in texts)
    out.append("## The program\n")
    # Packages built from one source (WebKit and its JavaScript engine) share one copyright file.
    by_text = {}
    for package, text in libraries.items():
        by_text.setdefault(text, []).append(package)
    for text, packages in by_text.items():
        out.append(f"### {', '.join(packages)}\n")
        out.append(fenced(text))
    return "\n".join(out)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    out, ui_dir, rest = argv[1], argv[2], argv[3:]
    lists = {"--pkg-config": [], "--header": []}
    current = None
    for arg in rest:
        if arg in lists:
            current = lists[arg]
        elif current is None:
            print(f"unexpected argument {arg}", file=sys.stderr)
            return 2
        else:
            current.append(arg)
    text = notices(page_packages(ui_dir), library_packages(lists["--pkg-config"], lists["--header"]))
    temp = out + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
