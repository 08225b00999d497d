#!/usr/bin/env python3
"""IPC round trips through the real web view, against loopback HTTP round trips made by the same
web view, and the time from process start to the page's first paint.

    python3 bench/ipc/ipc_bench.py BUILD_DIR [--runs N] [--calls N]

BUILD_DIR must hold the program (ambrel-data) and the window tests' probe module
(tests/libav_window_probe.so, built with the tests), which runs the timing scripts in the page.
The program runs on a private display and session bus (xvfb-run, dbus-run-session) with
temporary user folders, exactly as the window tests start it.
"""
import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FRAME_PAGE = """<!doctype html><script>
(async () => {
  const calls = CALLS;
  const call = () => fetch('/call').then((r) => r.json());
  for (let i = 0; i < 50; i++) await call();
  let t = performance.now();
  for (let i = 0; i < calls; i++) await call();
  const sequential = performance.now() - t;
  t = performance.now();
  await Promise.all(Array.from({ length: calls }, call));
  const concurrent = performance.now() - t;
  parent.postMessage({ sequential, concurrent }, '*');
})();
</script>"""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this, delayed ACKs add ~40 ms to every call.
    disable_nagle_algorithm = True
    calls = 1000

    def do_GET(self):
        if self.path == "/call":
            body, kind = b'"en"', "application/json"
        elif self.path == "/frame.html":
            body, kind = FRAME_PAGE.replace("CALLS", str(self.calls)).encode(), "text/html"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def ipc_steps(calls, base):
    timed = """
const host = window.__AMBERVAULT__;
const call = () => host.invoke(COMMAND, ARGS);
for (let i = 0; i < 50; i++) await call();
let t = performance.now();
for (let i = 0; i < CALLS; i++) await call();
const sequential = performance.now() - t;
t = performance.now();
await Promise.all(Array.from({ length: CALLS }, call));
return { sequential, concurrent: performance.now() - t };
"""
    first_paint = """
const paints = performance.getEntriesByType('paint');
const first = paints.find((p) => p.name === 'first-contentful-paint') || paints[0];
return { timeOrigin: performance.timeOrigin, paint: first ? first.startTime : null,
         loaded: performance.now() };
"""
    http_frame = """
const result = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
const frame = document.createElement('iframe');
frame.src = BASE + '/frame.html';
document.body.appendChild(frame);
return await result;
"""
    steps = [first_paint]
    for command, args in (("get_system_language", "{}"), ("set_ui_language", "{ language: 'en' }")):
        steps.append(timed.replace("COMMAND", json.dumps(command)).replace("ARGS", args).replace("CALLS", str(calls)))
    steps.append(http_frame.replace("BASE", json.dumps(base)))
    return "\n//--- step\n".join(steps) + "\n"


def start_session(work):
    keeper = subprocess.Popen(
        ["xvfb-run", "--auto-servernum", "--server-args=-screen 0 1600x1000x24 -nolisten tcp",
         "dbus-run-session", "--", "sh", "-c",
         'printf "%s\\n%s\\n%s\\n" "$DISPLAY" "$XAUTHORITY" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "session.log"), "w"),
        text=True, start_new_session=True)
    display, xauthority, bus = (keeper.stdout.readline().strip() for _ in range(3))
    return keeper, {"DISPLAY": display, "XAUTHORITY": xauthority, "DBUS_SESSION_BUS_ADDRESS": bus}


def run_program(program, probe, session_env, steps):
    with tempfile.TemporaryDirectory(prefix="av-ipc-bench-") as home:
        for d in ("home", "data", "config", "cache", "run"):
            os.makedirs(os.path.join(home, d), mode=0o700)
        script = os.path.join(home, "probe.js")
        with open(script, "w") as f:
            f.write(steps)
        env = {"PATH": os.environ["PATH"], "HOME": f"{home}/home", "XDG_DATA_HOME": f"{home}/data",
               "XDG_CONFIG_HOME": f"{home}/config", "XDG_CACHE_HOME": f"{home}/cache",
               "XDG_RUNTIME_DIR": f"{home}/run", "LANG": "C.UTF-8", "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
               "GTK_MODULES": probe, "AV_PROBE_SCRIPT": script, **session_env}
        started = time.time()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        results = {}
        try:
            for line in proc.stdout:
                if not line.startswith("AVPROBE step "):
                    if line.startswith("AVPROBE done"):
                        break
                    continue
                _, _, n, rest = line.rstrip("\n").split(" ", 3)
                if rest.startswith("ERROR"):
                    raise RuntimeError(f"step {n}: {rest}")
                results[int(n)] = json.loads(rest)
        finally:
            proc.terminate()
            proc.wait(10)
        paint = results[0]
        paint_at = paint["paint"] if paint["paint"] is not None else paint["loaded"]
        results["first_paint_ms"] = paint["timeOrigin"] + paint_at - started * 1000.0
        return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()
    # GTK loads a module by absolute path only.
    build_dir = os.path.abspath(args.build_dir)
    program = os.path.join(build_dir, "ambrel-data")
    probe = os.path.join(build_dir, "tests", "libav_window_probe.so")
    for path in (program, probe):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build the program and the tests first")

    Handler.calls = args.calls
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"

    with tempfile.TemporaryDirectory(prefix="av-ipc-session-") as work:
        keeper, session_env = start_session(work)
        try:
            runs = [run_program(program, probe, session_env, ipc_steps(args.calls, base)) for _ in range(args.runs)]
        finally:
            keeper.stdin.close()
            keeper.wait(20)
    server.shutdown()

    def per_call(step, key):
        return statistics.median(r[step][key] for r in runs) * 1000.0 / args.calls

    rows = [
        ("sync command (get_system_language)", per_call(1, "sequential"), per_call(1, "concurrent")),
        ("async command (set_ui_language)", per_call(2, "sequential"), per_call(2, "concurrent")),
        ("loopback HTTP fetch (baseline)", per_call(3, "sequential"), per_call(3, "concurrent")),
    ]
    print(f"{args.calls} calls each, median of {args.runs} program runs; microseconds per call")
    print(f"{'':40} {'sequential':>12} {'concurrent':>12}")
    for name, seq, conc in rows:
        print(f"{name:40} {seq:12.1f} {conc:12.1f}")
    paints = [r["first_paint_ms"] for r in runs]
    listed = ", ".join(f"{p:.0f}" for p in paints)
    print(f"process start to first paint: median {statistics.median(paints):.0f} ms (runs: {listed})")


if __name__ == "__main__":
    main()
