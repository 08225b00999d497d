#!/usr/bin/env python3
"""Throughput of a 1 GiB upload and download through the transfer manager (the command driver
avcall: queue_upload / queue_download with --wait-idle), side by side with boto3's transfer manager
and the AWS CLI, in one run against the same local S3 server, with 4 and 16 parts in flight.
Every client runs as a process of its own, so that its peak memory (max RSS) is its own.

    bench/transfer_throughput.py BUILD_DIR [--server moto|ceph] [--size-mib 1024] [--parts 4 16]
                                 [--repeats 1]
ceph starts a one-node Ceph with radosgw through scripts/ceph-rgw.sh (root, about 15 s).
Prints a table and writes bench/results/transfer_throughput.json.
"""
import argparse
import json
import os
import shutil
import socket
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
    """Runs a process to its end: (seconds, peak RSS in MiB, stdout)."""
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
    return seconds, usage.ru_maxrss / 1024.0, out.decode()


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
            subprocess.run([os.path.join(ROOT, "scripts", "ceph-rgw.sh"), "start", str(self.port),
                            os.path.join(work, "ceph")], check=True)
        for _ in range(600):
            try:
                urllib.request.urlopen(self.endpoint, timeout=1)
                break
            except urllib.error.HTTPError:
                break
            except Exception:
                time.sleep(0.1)

    def stop(self):
        if self.kind == "moto":
            self.proc.terminate()
            self.proc.wait()
        else:
            subprocess.run([os.path.join(ROOT, "scripts", "ceph-rgw.sh"), "stop", os.path.join(self.work, "ceph")])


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
        _, _, out = run_avcall(avcall, storage, [("add_profile", {"profile": {
            "name": "bench", "region": "us-east-1", "is_default": True,
            "credential_type": {"type": "CustomEndpoint", "endpoint_url": server.endpoint,
                                "access_key_id": server.access, "secret_access_key": server.secret}}}),
            ("get_active_profile", {})])
        profile = json.loads(out.splitlines()[-1])["ok"]["id"]

        aws_config = os.path.join(work, "aws-config")
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID=server.access, AWS_SECRET_ACCESS_KEY=server.secret,
                       AWS_DEFAULT_REGION="us-east-1", AWS_CONFIG_FILE=aws_config)
        aws = shutil.which("aws")

        def record(client, op, parts, seconds, rss):
            results.append({"client": client, "op": op, "parts": parts, "seconds": round(seconds, 3),
                            "mib_per_s": round(size / seconds / 1048576, 1), "peak_rss_mib": round(rss, 1)})

        for parts in opts.parts:
            for repeat in range(opts.repeats):
                key = "ours-%d-%d" % (parts, repeat)
                seconds, rss, _ = run_avcall(avcall, storage, [
                    ("set_transfer_part_concurrency", {"parts": parts}),
                    ("queue_upload", {"bucketName": "bench", "key": key, "localPath": source, "totalBytes": size,
                                      "expectedProfileId": profile})])
                record("ambervault", "upload", parts, seconds, rss)
                target = os.path.join(work, "down-" + key)
                seconds, rss, _ = run_avcall(avcall, storage, [
                    ("queue_download", {"bucketName": "bench", "key": key, "localPath": target, "totalBytes": size,
                                        "overwrite": False, "expectedProfileId": profile})])
                record("ambervault", "download", parts, seconds, rss)
                if os.path.getsize(target) != size:
                    raise RuntimeError("the download is incomplete")
                os.remove(target)

                key = "boto3-%d-%d" % (parts, repeat)
                for op in ("upload", "download"):
                    target = source if op == "upload" else os.path.join(work, "down-" + key)
                    spec = {"endpoint": server.endpoint, "access": server.access, "secret": server.secret,
                            "part": PART, "parts": parts, "op": op, "file": target, "bucket": "bench", "key": key}
                    seconds, rss, _ = timed_child([sys.executable, "-c", BOTO3], stdin=json.dumps(spec))
                    record("boto3", op, parts, seconds, rss)
                os.remove(os.path.join(work, "down-" + key))

                if aws:
                    with open(aws_config, "w") as f:
                        f.write("[default]\ns3 =\n  multipart_chunksize = %d\n  max_concurrent_requests = %d\n"
                                "  multipart_threshold = 104857600\n  addressing_style = path\n" % (PART, parts))
                    key = "aws-%d-%d" % (parts, repeat)
                    target = os.path.join(work, "down-" + key)
                    for op, args in (("upload", [source, "s3://bench/" + key]),
                                     ("download", ["s3://bench/" + key, target])):
                        seconds, rss, _ = timed_child([aws, "--endpoint-url", server.endpoint, "s3", "cp",
                                                       "--only-show-errors"] + args, env=aws_env)
                        record("aws-cli", op, parts, seconds, rss)
                    os.remove(target)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("%-11s %-9s %5s %9s %10s %13s" % ("client", "op", "parts", "seconds", "MiB/s", "peak RSS MiB"))
    for r in results:
        print("%-11s %-9s %5d %9.2f %10.1f %13.1f" % (r["client"], r["op"], r["parts"], r["seconds"], r["mib_per_s"],
                                                     r["peak_rss_mib"]))
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "transfer_throughput.json"), "w") as f:
        json.dump({"server": opts.server, "size_mib": opts.size_mib, "results": results}, f, indent=2)


if __name__ == "__main__":
    main()
