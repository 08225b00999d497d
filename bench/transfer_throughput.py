#!/usr/bin/env python3
"""Throughput of a 1 GiB upload and download through the transfer manager (the command driver
avcall: queue_upload / queue_download with --wait-idle), side by side with boto3's transfer manager
the AWS CLI and rclone (when the build fetched it, or one is on PATH), in one run against the same
local S3 server, with 4 and 16 parts in flight.
Every client runs as a process of its own, so that its peak memory (max RSS) and its CPU time
are its own.

    bench/transfer_throughput.py BUILD_DIR [--server moto|ceph] [--size-mib 1024] [--parts 4 16]
                                 [--repeats 1]
ceph starts a one-node Ceph with radosgw through scripts/peers/ceph-rgw.sh (root, about 15 s).
Before the first timed run a small multipart upload warms the server up: radosgw creates its data
pools at the first object written, which costs the first upload seconds. Each repeat takes the
clients in another order, and each object is deleted once its download is timed, so that no client
always meets the server in the same state.
Prints every run and, with repeats, the median and range of each case; writes
bench/results/transfer_throughput.json.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PART = 128 * 1024 * 1024  # the transfer manager's part size for files up to 1.25 TiB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed_child(args, env=None, stdin=None):
    """Runs a process to its end: (seconds, peak RSS in MiB, CPU seconds, stdout)."""
    started = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdin:
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (args[0], proc.returncode, err.decode()[-2000:]))
    return seconds, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime, out.decode()


class Server:
    def __init__(self, kind, work):
        self.kind = kind
        self.port = free_port()
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.work = work
        self.access, self.secret = ("testing", "testing") if kind == "moto" else ("testkey", "testsecret")
        if kind == "moto":
            self.proc = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(self.port)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            subprocess.run([os.path.join(ROOT, "scripts", "peers", "ceph-rgw.sh"), "start", str(self.port),
                            os.path.join(work, "ceph")], check=True)
        for _ in range(600):
            try:
                urllib.request.urlopen(self.endpoint, timeout=1)
                break
            except urllib.error.HTTPError:
                break
            except Exception:
                time.sleep(0.1)

    def thread_times(self):
        """CPU seconds of each thread of the Ceph OSD, the one process every byte passes through."""
        if self.kind != "ceph":
            return {}
        with open(os.path.join(self.work, "ceph", "run", "osd.pid")) as f:
            tasks = "/proc/%s/task" % f.read().strip()
        ticks = os.sysconf("SC_CLK_TCK")
        times = {}
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "stat")) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            times[tid] = (int(fields[11]) + int(fields[12])) / ticks
        return times

    def stop(self):
        if self.kind == "moto":
            self.proc.terminate()
            self.proc.wait()
        else:
            subprocess.run([os.path.join(ROOT, "scripts", "peers", "ceph-rgw.sh"), "stop", os.path.join(self.work, "ceph")])


BOTO3 = r"""
import json, sys, time, boto3
from boto3.s3.transfer import TransferConfig
from botocore.config import Config
spec = json.load(sys.stdin)
s3 = boto3.client("s3", endpoint_url=spec["endpoint"], region_name="us-east-1",
                  aws_access_key_id=spec["access"], aws_secret_access_key=spec["secret"],
                  config=Config(s3={"addressing_style": "path"}, max_pool_connections=32))
config = TransferConfig(multipart_threshold=100 * 1024 * 1024, multipart_chunksize=spec["part"],
                        max_concurrency=spec["parts"], use_threads=True)
if spec["op"] == "upload":
    s3.upload_file(spec["file"], spec["bucket"], spec["key"], Config=config)
else:
    s3.download_file(spec["bucket"], spec["key"], spec["file"], Config=config)
"""


def warm_up(s3):
    """A small multipart upload and its deletion: the server makes what its first write needs."""
    upload = s3.create_multipart_upload(Bucket="bench", Key="warm-up")["UploadId"]
    parts = []
    for number, body in ((1, b"w" * (5 * 1024 * 1024)), (2, b"w")):
        etag = s3.upload_part(Bucket="bench", Key="warm-up", UploadId=upload, PartNumber=number, Body=body)["ETag"]
        parts.append({"PartNumber": number, "ETag": etag})
    s3.complete_multipart_upload(Bucket="bench", Key="warm-up", UploadId=upload, MultipartUpload={"Parts": parts})
    s3.delete_object(Bucket="bench", Key="warm-up")


def summarise(results):
    """Median and range of the throughput of each client, operation and width, in the order first run."""
    cases = {}
    for r in results:
        cases.setdefault((r["client"], r["op"], r["parts"]), []).append(r)
    summary = []
    for (client, op, parts), runs in sorted(cases.items(), key=lambda c: (c[0][2], c[0][0], c[0][1])):
        speeds = [r["mib_per_s"] for r in runs]
        # Uploads pass every byte through one OSD thread; the time beyond its CPU is the client's share.
        beyond = [r["seconds"] - r["server_thread_s"] for r in runs if op == "upload" and r["server_thread_s"] is not None]
        summary.append({"client": client, "op": op, "parts": parts, "runs": len(runs),
                        "median_mib_per_s": round(statistics.median(speeds), 1),
                        "min_mib_per_s": min(speeds), "max_mib_per_s": max(speeds),
                        "peak_rss_mib": max(r["peak_rss_mib"] for r in runs),
                        "median_cpu_s": round(statistics.median(r["cpu_s"] for r in runs), 2),
                        "median_seconds_beyond_server_thread":
                            round(statistics.median(beyond), 2) if beyond else None})
    return summary


def run_avcall(avcall, storage, calls):
    args = [avcall, "--storage", storage, "--wait-idle"]
    for name, value in calls:
        args += [name, json.dumps(value)]
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    return timed_child(args, env=env)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--server", choices=["moto", "ceph"], default="moto")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--parts", type=int, nargs="+", default=[4, 16])
    parser.add_argument("--repeats", type=int, default=1)
    opts = parser.parse_args()
    avcall = os.path.join(os.path.abspath(opts.build_dir), "avcall")
    size = opts.size_mib * 1024 * 1024

    work = tempfile.mkdtemp(prefix="av-throughput-")
    server = Server(opts.server, work)
    results = []
    try:
        import boto3
        from botocore.config import Config
        s3 = boto3.client("s3", endpoint_url=server.endpoint, region_name="us-east-1",
                          aws_access_key_id=server.access, aws_secret_access_key=server.secret,
                          config=Config(s3={"addressing_style": "path"}))
        s3.create_bucket(Bucket="bench")
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            for _ in range(opts.size_mib):
                f.write(os.urandom(1024 * 1024))

        storage = os.path.join(work, "storage")
        os.makedirs(storage)
        _, _, _, out = run_avcall(avcall, storage, [("add_profile", {"profile": {
            "name": "bench", "region": "us-east-1", "is_default": True,
            "credential_type": {"type": "CustomEndpoint", "endpoint_url": server.endpoint,
                                "access_key_id": server.access, "secret_access_key": server.secret}}}),
            ("get_active_profile", {})])
        profile = json.loads(out.splitlines()[-1])["ok"]["id"]

        aws_config = os.path.join(work, "aws-config")
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID=server.access, AWS_SECRET_ACCESS_KEY=server.secret,
                       AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=aws_config)
        aws = shutil.which("aws")

        def record(client, op, parts, run):
            before = server.thread_times()
            seconds, rss, cpu, _ = run()
            after = server.thread_times()
            busiest = max((after[t] - before.get(t, 0.0) for t in after), default=None)
            results.append({"client": client, "op": op, "parts": parts, "seconds": round(seconds, 3),
                            "mib_per_s": round(size / seconds / 1048576, 1), "peak_rss_mib": round(rss, 1),
                            "cpu_s": round(cpu, 2),
                            "server_thread_s": None if busiest is None else round(busiest, 2)})

        def ambervault(parts, key, target):
            record("ambervault", "upload", parts, lambda: run_avcall(avcall, storage, [
                ("set_transfer_part_concurrency", {"parts": parts}),
                ("queue_upload", {"bucketName": "bench", "key": key, "localPath": source, "totalBytes": size,
                                  "expectedProfileId": profile})]))
            record("ambervault", "download", parts, lambda: run_avcall(avcall, storage, [
                ("set_transfer_part_concurrency", {"parts": parts}),
                ("queue_download", {"bucketName": "bench", "key": key, "localPath": target, "totalBytes": size,
                                    "overwrite": False, "expectedProfileId": profile})]))

        def boto3_client(parts, key, target):
            for op, path in (("upload", source), ("download", target)):
                spec = {"endpoint": server.endpoint, "access": server.access, "secret": server.secret,
                        "part": PART, "parts": parts, "op": op, "file": path, "bucket": "bench", "key": key}
                record("boto3", op, parts, lambda: timed_child([sys.executable, "-c", BOTO3], stdin=json.dumps(spec)))

        def aws_cli(parts, key, target):
            with open(aws_config, "w") as f:
                f.write("[default]\ns3 =\n  multipart_chunksize = %d\n  max_concurrent_requests = %d\n"
                        "  multipart_threshold = 104857600\n  addressing_style = path\n" % (PART, parts))
            for op, args in (("upload", [source, "s3://bench/" + key]), ("download", ["s3://bench/" + key, target])):
                record("aws-cli", op, parts, lambda: timed_child([aws, "--endpoint-url", server.endpoint, "s3", "cp",
                                                                 "--only-show-errors"] + args, env=aws_env))

        # rclone as the build places it beside the program, or as scripts/fetch-engines.sh fetched it, else
        # on PATH.
        placed = [os.path.join(os.path.abspath(opts.build_dir), "ambrel-rclone"),
                  os.path.join(ROOT, ".cache", "engines", "rclone")]
        rclone = next((p for p in placed if os.access(p, os.X_OK)), None) or shutil.which("rclone")
        rclone_conf = os.path.join(work, "rclone.conf")
        open(rclone_conf, "w").close()
        rclone_env = dict(os.environ, RCLONE_CONFIG=rclone_conf, RCLONE_CONFIG_BENCH_TYPE="s3",
                          RCLONE_CONFIG_BENCH_PROVIDER="Other", RCLONE_CONFIG_BENCH_ENDPOINT=server.endpoint,
                          RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=server.access,
                          RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=server.secret,
                          RCLONE_CONFIG_BENCH_REGION="us-east-1", RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE="true")

        def rclone_client(parts, key, target):
            flags = ["--s3-chunk-size", "%dM" % (PART // 1048576), "--s3-upload-concurrency", str(parts),
                     "--multi-thread-streams", str(parts)]
            for op, args in (("upload", [source, "bench:bench/" + key]), ("download", ["bench:bench/" + key, target])):
                record("rclone", op, parts, lambda: timed_child([rclone, "copyto", "-q"] + flags + args, env=rclone_env))

        clients = [("ambervault", ambervault), ("boto3", boto3_client)] + ([("aws", aws_cli)] if aws else []) + (
            [("rclone", rclone_client)] if rclone else [])
        warm_up(s3)
        for parts in opts.parts:
            for repeat in range(opts.repeats):
                turn = repeat % len(clients)
                for name, run in clients[turn:] + clients[:turn]:
                    key = "%s-%d-%d" % (name, parts, repeat)
                    target = os.path.join(work, "down-" + key)
                    run(parts, key, target)
                    if os.path.getsize(target) != size:
                        raise RuntimeError("the download of %s is incomplete" % key)
                    os.remove(target)
                    s3.delete_object(Bucket="bench", Key=key)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("%-11s %-9s %5s %9s %10s %13s %8s %16s" % ("client", "op", "parts", "seconds", "MiB/s", "peak RSS MiB",
                                                      "CPU s", "server thread s"))
    for r in results:
        busiest = "-" if r["server_thread_s"] is None else "%.2f" % r["server_thread_s"]
        print("%-11s %-9s %5d %9.2f %10.1f %13.1f %8.2f %16s" % (r["client"], r["op"], r["parts"], r["seconds"],
                                                                 r["mib_per_s"], r["peak_rss_mib"], r["cpu_s"], busiest))
    summary = summarise(results)
    if opts.repeats > 1:
        print("\n%-11s %-9s %5s %12s %18s %13s %8s %15s" % ("client", "op", "parts", "median MiB/s", "range MiB/s",
                                                            "peak RSS MiB", "CPU s", "beyond server s"))
        for r in summary:
            beyond = r["median_seconds_beyond_server_thread"]
            print("%-11s %-9s %5d %12.1f %8.1f .. %6.1f %13.1f %8.2f %15s" % (
                r["client"], r["op"], r["parts"], r["median_mib_per_s"], r["min_mib_per_s"], r["max_mib_per_s"],
                r["peak_rss_mib"], r["median_cpu_s"], "-" if beyond is None else "%.2f" % beyond))
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "transfer_throughput.json"), "w") as f:
        json.dump({"server": opts.server, "size_mib": opts.size_mib, "repeats": opts.repeats, "summary": summary,
                   "results": results}, f, indent=2)


if __name__ == "__main__":
    main()
