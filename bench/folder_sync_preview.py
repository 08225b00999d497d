#!/usr/bin/env python3
"""Folder-sync preview of 10,000 files already in the bucket (the command driver avcall with
preview_folder_sync: scan and hash of the folder, listing of the prefix, one HEAD per listed file)
beside `rclone check` of the same folder and prefix, in turns, against moto_server and, when it
starts, a one-node Ceph radosgw (scripts/peers/ceph-rgw.sh, root).

    bench/folder_sync_preview.py BUILD_DIR [--server moto ceph] [--files 10000] [--repeats 3] [--delay-ms 50]

avcall's own start (a get_active_profile call alone) is timed too and taken off the preview's time;
the rate is files per second of the preview without it, which is the HEAD rate plus the scan and the
listing. rclone check compares the listing's MD5 ETags with the local files' MD5 (no HEADs).
With --delay-ms, the preview (not rclone) reaches the server through a loopback proxy that holds
every request that long before forwarding it, as a distant service's round trip would.
Writes bench/results/folder_sync_preview.json.
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from transfer_throughput import ROOT, Server, run_avcall, timed_child


def rclone_program(build_dir):
    placed = os.path.join(build_dir, "ambrel-rclone")
    return placed if os.access(placed, os.X_OK) else shutil.which("rclone")


class DelayProxy:
    """Forwards every request to 127.0.0.1:upstream after `delay_ms`, one upstream connection per
    client connection."""

    def __init__(self, upstream, delay_ms):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                time.sleep(delay_ms / 1000.0)
                if not hasattr(self, "upstream"):
                    self.upstream = http.client.HTTPConnection("127.0.0.1", upstream, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "expect")}
                self.upstream.request(self.command, self.path, body, headers)
                answer = self.upstream.getresponse()
                data = answer.read()
                self.send_response(answer.status)
                chunked = False
                for name, value in answer.getheaders():
                    if name.lower() in ("connection", "transfer-encoding", "date", "server"):
                        chunked = chunked or name.lower() == "transfer-encoding"
                        continue
                    self.send_header(name, value)
                if chunked:
                    self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            do_GET = do_HEAD = do_PUT = do_POST = do_DELETE = forward

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.endpoint = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def measure_server(kind, opts, avcall, rclone, folder, work):
    server = Server(kind, os.path.join(work, kind))
    proxy = None
    try:
        conf = os.path.join(work, "rclone.conf")
        open(conf, "w").close()
        env = dict(os.environ, RCLONE_CONFIG=conf, RCLONE_CONFIG_BENCH_TYPE="s3",
                   RCLONE_CONFIG_BENCH_PROVIDER="Other", RCLONE_CONFIG_BENCH_ENDPOINT=server.endpoint,
                   RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=server.access,
                   RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=server.secret,
                   RCLONE_CONFIG_BENCH_REGION="us-east-1", RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE="true")
        timed_child([rclone, "mkdir", "bench:preview"], env=env)
        seconds, _, _, _ = timed_child([rclone, "copy", folder, "bench:preview/dest", "--transfers", "16"], env=env)
        print("%s: %d files uploaded in %.1f s" % (kind, opts.files, seconds), flush=True)

        storage = os.path.join(work, kind + "-storage")
        os.makedirs(storage)
        endpoint = server.endpoint
        if opts.delay_ms:
            proxy = DelayProxy(server.port, opts.delay_ms)
            endpoint = proxy.endpoint
        _, _, _, out = run_avcall(avcall, storage, [("add_profile", {"profile": {
            "name": "bench", "region": "us-east-1", "is_default": True,
            "credential_type": {"type": "CustomEndpoint", "endpoint_url": endpoint,
                                "access_key_id": server.access, "secret_access_key": server.secret}}}),
            ("get_active_profile", {})])
        profile = json.loads(out.splitlines()[-1])["ok"]["id"]
        preview_args = {"localPath": folder, "bucketName": "preview", "bucketRegion": None, "prefix": "dest/",
                        "expectedProfileId": profile, "options": None}

        rows = []
        for repeat in range(opts.repeats):
            row = {}

            def avcall_preview():
                start, _, _, _ = run_avcall(avcall, storage, [("get_active_profile", {})])
                seconds, rss, cpu, out = run_avcall(avcall, storage, [("preview_folder_sync", preview_args)])
                preview = json.loads(out.splitlines()[-1])["ok"]
                if preview["unchanged_files"] != opts.files:
                    raise RuntimeError("the preview found %s unchanged files" % preview["unchanged_files"])
                row.update(preview_s=seconds, avcall_start_s=start, preview_rss_mib=rss, preview_cpu_s=cpu)

            def rclone_check():
                seconds, rss, cpu, _ = timed_child([rclone, "check", folder, "bench:preview/dest", "--one-way"],
                                                   env=env)
                row.update(check_s=seconds, check_rss_mib=rss, check_cpu_s=cpu)

            for step in ((avcall_preview, rclone_check) if repeat % 2 == 0 else (rclone_check, avcall_preview)):
                step()
            row["files_per_s"] = opts.files / (row["preview_s"] - row["avcall_start_s"])
            row["load"] = os.getloadavg()[0]
            print(kind, json.dumps({k: round(v, 3) for k, v in row.items()}), flush=True)
            rows.append(row)
        return {key: statistics.median(r[key] for r in rows) for key in rows[0]}
    finally:
        if proxy:
            proxy.stop()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--server", nargs="+", choices=["moto", "ceph"], default=["moto", "ceph"])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--delay-ms", type=int, default=0, help="hold each of the preview's requests this long")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build_dir)
    avcall = os.path.join(build, "avcall")
    rclone = rclone_program(build)

    work = tempfile.mkdtemp(prefix="av-preview-")
    try:
        folder = os.path.join(work, "files")
        for i in range(opts.files):
            sub = os.path.join(folder, "d%d" % (i // 500))
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, "f%d.txt" % i), "wb") as f:
                f.write(os.urandom(4096))
        summary = {}
        for kind in opts.server:
            try:
                summary[kind] = measure_server(kind, opts, avcall, rclone, folder, work)
            except Exception as err:  # a server that does not start leaves the other's figures
                print("%s: %s" % (kind, err), file=sys.stderr, flush=True)
        print(json.dumps(summary, indent=2))
        os.makedirs(os.path.join(ROOT, "bench", "results"), exist_ok=True)
        name = "folder_sync_preview_delay%d.json" % opts.delay_ms if opts.delay_ms else "folder_sync_preview.json"
        with open(os.path.join(ROOT, "bench", "results", name), "w") as f:
            json.dump(summary, f, indent=2)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
