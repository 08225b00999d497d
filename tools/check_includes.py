#!/usr/bin/env python3
"""Keeps the back end's includes pointing down its tiers.

Every folder of src/ is listed below with the folders it may include besides itself. An include of a
folder that is not listed, or of a folder's detail/ from outside it, fails. A new module adds its row
here; a row that lets a lower tier reach up is the thing to avoid.

usage: check_includes.py SRC_DIR
"""
import os
import re
import sys

PLATFORM = ["platform/runtime", "platform/http", "platform/s3", "platform/keyring", "platform/process",
            "platform/ssh", "platform/grpc"]
LOWER = ["base"] + PLATFORM  # what every module above the platform may use
MODULES = ["app", "credentials", "storage", "transfer"]
BELOW_RUNS = LOWER + ["app", "credentials", "storage", "backup/plans", "backup/engines", "backup/sources", "agent",
                      "backup/connections"]
RUNS = ["backup/runs/engine", "backup/runs/steps", "backup/runs/restores"]

ALLOWED = {
    "base": [],
    "platform/runtime": ["base"],
    "platform/http": ["base", "platform/runtime"],
    "platform/s3": ["base", "platform/runtime", "platform/http"],
    "platform/keyring": ["base"],
    "platform/process": ["base", "platform/runtime"],
    "platform/ssh": ["base", "platform/runtime"],
    "platform/grpc": ["base", "platform/runtime", "platform/http"],
    "app": LOWER,
    "credentials": LOWER + ["app"],
    "storage": LOWER + ["app", "credentials"],
    "transfer": LOWER + ["app", "credentials", "storage"],
    "sync": LOWER + ["app", "credentials", "storage", "transfer"],
    "backup/plans": LOWER + ["app", "credentials", "storage"],
    "backup/engines": LOWER + ["app", "credentials", "storage", "backup/plans"],
    "backup/sources": LOWER + ["app", "credentials", "storage", "backup/plans", "backup/engines", "agent"],
    "backup/connections": LOWER + ["app", "credentials", "backup/plans", "backup/sources"],
    # The run engine's rooms: the engine runs the steps and the steps report to the engine; the
    # restores use both, and neither reaches into them.
    "backup/runs/engine": BELOW_RUNS + ["backup/runs/steps"],
    "backup/runs/steps": BELOW_RUNS + ["backup/runs/engine"],
    "backup/runs/restores": BELOW_RUNS + ["backup/runs/engine", "backup/runs/steps"],
    "agent": LOWER + ["app", "credentials", "backup/plans"],
    "account": LOWER + ["app", "credentials", "storage", "transfer"],
    "update": LOWER + ["app"],
    "commands": LOWER + MODULES + ["sync", "backup/plans", "backup/engines", "backup/sources",
                                   "backup/connections"] + RUNS + ["agent", "account", "update"],
    "setup": LOWER + MODULES + ["sync", "backup/plans", "backup/engines", "backup/sources",
                                "backup/connections"] + RUNS + ["agent", "account", "update", "commands"],
    "desktop": LOWER + MODULES + ["sync"] + RUNS + ["account", "update", "commands", "setup"],
    "main": LOWER + MODULES + RUNS + ["commands", "setup", "desktop"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The table's folder that holds `path` (relative to src/), the longest that matches."""
    best = None
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def check(src):
    problems = []
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".cpp", ".hpp", ".h")):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            own = folder_of(path)
            if own is None:
                problems.append(f"{path}: its folder has no row in tools/check_includes.py")
                continue
            with open(os.path.join(root, name), encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(src, target)):
                    continue  # a header beside the file or a generated one
                other = folder_of(target)
                if "/detail/" in target and not (path.startswith(target.split("/detail/")[0] + "/")):
                    problems.append(f"{path}: includes {target}, the inside of another folder")
                elif other is None:
                    problems.append(f"{path}: includes {target}, whose folder has no row")
                elif other != own and other not in ALLOWED[own]:
                    problems.append(f"{path}: {own} may not include {target} ({other})")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the tiers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
