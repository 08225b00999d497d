#!/usr/bin/env python3
"""A folder of 100,000 keys listed through the command driver (avcall `list_objects` sorted by size,
which reads the whole folder page by page) against boto3's paginator, in one run, on the same
moto_server.

    bench/listing_vs_boto3.py BUILD_DIR [--keys 100000] [--repeats 3]
BUILD_DIR holds avcall. Prints one line per client and the ratio; the avcall time has the driver's
own start-up (an `avcall get_endpoint_policy` run) taken off.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

BUCKET = "bench"
PREFIX = "dir/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def boto3_client(endpoint):
    import boto3
    from botocore.config import Config
    return boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="bench",
                        aws_secret_access_key="bench", config=Config(s3={"addressing_style": "path"},
                                                                      max_pool_connections=32))


def start_moto(folder):
    port = free_port()
    log = open(os.path.join(folder, "moto.log"), "w")
    server = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)], cwd=folder, stdout=log,
                              stderr=subprocess.STDOUT)
    endpoint = "http://127.0.0.1:%d" % port
    for _ in range(300):
        try:
            urllib.request.urlopen(endpoint + "/moto-api/", timeout=1)
            return server, endpoint
        except OSError:
            time.sleep(0.1)
    server.kill()
    sys.exit("moto_server did not start")


def fill(s3, keys):
    s3.create_bucket(Bucket=BUCKET)
    names = ["%s%06d.dat" % (PREFIX, i) for i in range(keys)]
    with ThreadPoolExecutor(max_workers=32) as pool:
        list(pool.map(lambda n: s3.put_object(Bucket=BUCKET, Key=n, Body=b"x" * (len(n) % 7)), names))


def boto3_listing(s3):
    count = 0
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, Prefix=PREFIX, Delimiter="/"):
        count += len(page.get("Contents", []))
    return count


def avcall(build_dir, storage, calls):
    args = [os.path.join(build_dir, "avcall"), "--storage", storage]
    for name, value in calls:
        args += [name, json.dumps(value)]
    env = dict(os.environ, AMBREL_DATA_PORTABLE="1")  # secrets stay in the bench's own folder
    out = subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout
    answers = [json.loads(line) for line in out.splitlines() if line.strip()]
    for answer in answers:
        if "err" in answer:
            sys.exit("avcall: " + answer["err"])
    return answers


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--keys", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        server, endpoint = start_moto(folder)
        try:
            s3 = boto3_client(endpoint)
            fill(s3, args.keys)
            storage = os.path.join(folder, "storage")
            profile = {"id": "bench", "name": "bench", "is_default": True,
                       "credential_type": {"type": "CustomEndpoint", "endpoint_url": endpoint,
                                           "access_key_id": "bench", "secret_access_key": "bench"}}
            avcall(args.build_dir, storage, [("add_profile", {"profile": profile})])
            listing = {"bucketName": BUCKET, "prefix": PREFIX, "sortField": "size", "sortDirection": "desc",
                       "bypassCache": True, "maxKeys": 1, "expectedProfileId": "bench"}

            ours, startup, theirs = [], [], []
            for _ in range(args.repeats):
                startup.append(timed(lambda: avcall(args.build_dir, storage, [("get_endpoint_policy", {})]))[0])
                seconds, answers = timed(lambda: avcall(args.build_dir, storage, [("list_objects", listing)]))
                ours.append(seconds)
                seconds, count = timed(lambda: boto3_listing(s3))
                if count != args.keys:
                    sys.exit("boto3 listed %d keys of %d" % (count, args.keys))
                theirs.append(seconds)
        finally:
            server.kill()
            server.wait()

    ours_net = min(ours) - min(startup)
    print("keys %d, best of %d" % (args.keys, args.repeats))
    print("avcall list_objects  %8.3f s  (driver start-up %.3f s taken off)" % (ours_net, min(startup)))
    print("boto3 paginator      %8.3f s" % min(theirs))
    print("ratio avcall/boto3   %8.2f" % (ours_net / min(theirs)))


if __name__ == "__main__":
    main()
