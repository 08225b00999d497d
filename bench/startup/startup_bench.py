#!/usr/bin/env python3
"""Process start to first content of the program, side by side with a bare WebKitGTK window that
shows about:blank, and the memory (PSS) of each with its web processes once it has settled.

    python3 bench/startup/startup_bench.py BUILD_DIR [--runs N] [--settle SECONDS]

BUILD_DIR must hold the program (ambrel-data), the window tests' probe module
(tests/libav_window_probe.so) and the peer (bench/bench_bare_window). Each run starts the two in
turn on the same private display and session bus (xvfb-run, dbus-run-session) with fresh user
folders, as the window tests start the program. First content: the second animation frame since the
page's root first held content has begun, i.e. the frame with the content has been drawn; for the
peer, the second animation frame since its page loaded. For the program it also gives the page's own
milestones (navigation start, index.html received, DOMContentLoaded, first contentful paint), which
show how much of the start-up is the process and how much the page.
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ipc"))
from ipc_bench import start_session  # noqa: E402  the same private display and session bus

FIRST_CONTENT = """
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
// The first animation frame that finds content in the root draws it; the next one begins once it
// has been drawn, as the bare window's second frame after its load does.
do await frame(); while (!(document.getElementById('root')?.children.length > 0));
await frame();
const shown = performance.now();
const [page] = performance.getEntriesByType('navigation');
const painted = performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null;
return { timeOrigin: performance.timeOrigin, shown, page: page.responseEnd, ready: page.domContentLoadedEventEnd,
         loaded: page.loadEventEnd, painted };
"""


def process_tree(pid):
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        for children in glob.glob(f"/proc/{p}/task/*/children"):
            try:
                todo += [int(c) for c in open(children).read().split()]
            except OSError:
                pass
    return tree


def pss_mib(pid):
    total = 0
    for p in process_tree(pid):
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def run_one(argv, env_extra, session_env, settle, first_content):
    """Starts argv, waits for first_content(line) to give an epoch time in ms, settles, measures."""
    with tempfile.TemporaryDirectory(prefix="av-startup-bench-") as home:
        for d in ("home", "data", "config", "cache", "run"):
            os.makedirs(os.path.join(home, d), mode=0o700)
        env = {"PATH": os.environ["PATH"], "HOME": f"{home}/home", "XDG_DATA_HOME": f"{home}/data",
               "XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache",
               "XDG_RUNTIME_DIR": f"{home}/run", "LANG": "C.UTF-8", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
               **session_env, **env_extra(home)}
        started = time.time()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            shown = None
            for line in proc.stdout:
                shown = first_content(line)
                if shown is not None:
                    break
            if shown is None:
                raise RuntimeError(f"{argv[0]} ended before its first content")
            at, seen = shown
            result = {"first_content_ms": at - started * 1000.0}
            if seen:
                # The page's own milestones, from process start.
                navigation = seen["timeOrigin"] - started * 1000.0
                result["navigation_ms"] = navigation
            if seen and "shown" in seen:
                result.update(page_ms=navigation + seen["page"], ready_ms=navigation + seen["ready"],
                              loaded_ms=navigation + seen["loaded"])
                if seen["painted"] is not None:
                    result["painted_ms"] = navigation + seen["painted"]
            if settle > 0:
                time.sleep(settle)
                result["pss_mib"] = pss_mib(proc.pid)
            return result
        finally:
            # Its web processes still write into the user folders for a moment after it has ended.
            tree = process_tree(proc.pid)
            proc.terminate()
            proc.wait(10)
            until = time.monotonic() + 10
            while any(os.path.exists(f"/proc/{p}") for p in tree[1:]) and time.monotonic() < until:
                time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=0, help="seconds to wait before reading PSS (0: none)")
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    program = os.path.join(build_dir, "ambrel-data")
    probe = os.path.join(build_dir, "tests", "libav_window_probe.so")
    peer = os.path.join(build_dir, "bench", "bench_bare_window")
    for path in (program, probe, peer):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the program, the tests and the benchmarks first")

    def program_env(home):
        script = os.path.join(home, "probe.js")
        with open(script, "w") as f:
            f.write(FIRST_CONTENT)
        return {"GTK_MODULES": probe, "AV_PROBE_SCRIPT": script}

    def program_content(line):
        if not line.startswith("AVPROBE step 0 "):
            return None
        answer = line.rstrip("\n").split(" ", 3)[3]
        if answer.startswith("ERROR"):
            raise RuntimeError(f"the program's page: {answer}")
        seen = json.loads(answer)
        return seen["timeOrigin"] + seen["shown"], seen

    def peer_content(line):
        if not line.startswith("first-content "):
            return None
        shown, origin = (float(v) for v in line.split()[1:3])
        return shown, {"timeOrigin": origin}

    with tempfile.TemporaryDirectory(prefix="av-startup-session-") as work:
        keeper, session_env = start_session(work)
        try:
            runs = []
            for _ in range(args.runs):
                ours = run_one([program], program_env, session_env, args.settle, program_content)
                bare = run_one([peer], lambda home: {}, session_env, args.settle, peer_content)
                runs.append((ours, bare))
        finally:
            keeper.stdin.close()
            keeper.wait(20)

    def summary(index, key):
        values = [r[index][key] for r in runs if r[index].get(key) is not None]
        if not values:
            return "-"
        return f"median {statistics.median(values):.0f} (runs: {', '.join(f'{v:.0f}' for v in values)})"

    print(f"{args.runs} runs, the program and the bare window in turn")
    print(f"first content, ms:  program {summary(0, 'first_content_ms')}")
    print(f"                    bare window {summary(1, 'first_content_ms')}")
    print(f"navigation start:   bare window {summary(1, 'navigation_ms')}")
    print("the program's page, ms from process start:")
    for key, what in (("navigation_ms", "navigation starts"), ("page_ms", "index.html received"),
                      ("ready_ms", "DOMContentLoaded done"), ("loaded_ms", "load event done"),
                      ("painted_ms", "first contentful paint")):
        print(f"  {what:32} {summary(0, key)}")

    if args.settle > 0:
        print(f"PSS after {args.settle:.0f} s, MiB: program {summary(0, 'pss_mib')}")
        print(f"                    bare window {summary(1, 'pss_mib')}")


if __name__ == "__main__":
    main()
