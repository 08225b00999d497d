#!/usr/bin/env python3
"""Sorted listing and search over 100,000 keys: the storage browser's commands against boto3 doing
the same listing and sort (or filter), in one run, on the same local listing peer.

    bench/storage_listing.py BUILD_DIR [--keys 100000] [--repeats 3]
BUILD_DIR is a build folder configured with -DAV_BUILD_BENCH=ON that holds bench_storage_listing.
Prints a table and writes bench/results/storage_listing.json.
"""
import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def boto3_worker(endpoint, mode, repeats):
    """Runs in its own process so that its peak memory is its own."""
    import boto3
    from botocore.config import Config
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="bench",
                      aws_secret_access_key="bench", config=Config(s3={"addressing_style": "path"}))
    baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best, count = 1e9, 0
    for _ in range(repeats):
        start = time.perf_counter()
        objects = []
        for page in s3.get_paginator("list_objects_v2").paginate(Bucket="bench", Prefix="dir/", Delimiter="/"):
            objects.extend(page.get("Contents", []))
        if mode == "sort":
            objects.sort(key=lambda o: (o["Size"], o["Key"]), reverse=True)
            count = len(objects)
        else:
            needle = "report-0123"
            count = len([o for o in objects if needle in o["Key"].lower()])
        best = min(best, time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": round(best, 4), "peak_rss_kib": peak, "baseline_rss_kib": baseline, "count": count}))


def run_json(command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("--keys", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--boto3-worker", nargs=2, metavar=("ENDPOINT", "MODE"))
    args = parser.parse_args()
    if args.boto3_worker:
        boto3_worker(args.boto3_worker[0], args.boto3_worker[1], args.repeats)
        return

    port = free_port()
    server = subprocess.Popen([sys.executable, os.path.join(HERE, "storage_listing_server.py"), str(port),
                               str(args.keys)], stdout=subprocess.PIPE, text=True)
    try:
        if server.stdout.readline().strip() != "ready":
            sys.exit("the listing peer did not start")
        endpoint = "http://127.0.0.1:%d" % port
        program = os.path.join(args.build_dir, "bench", "bench_storage_listing")
        rows = []
        for mode in ("sort", "search"):
            ours = run_json([program, endpoint, mode, str(args.repeats)])
            theirs = run_json([sys.executable, os.path.abspath(__file__), "--repeats", str(args.repeats),
                               "--boto3-worker", endpoint, mode])
            if ours["count"] != theirs["count"]:
                sys.exit("%s: %d results against boto3's %d" % (mode, ours["count"], theirs["count"]))
            rows.append({"mode": mode, "keys": args.keys, "ambervault": ours, "boto3": theirs,
                         "time_ratio": round(ours["seconds"] / theirs["seconds"], 3),
                         "peak_ratio": round(ours["peak_rss_kib"] / theirs["peak_rss_kib"], 3)})
    finally:
        server.kill()
        server.wait()

    print("%-7s %10s %10s %7s %14s %14s %7s" % ("mode", "ours s", "boto3 s", "ratio", "ours peak MiB",
                                               "boto3 peak MiB", "ratio"))
    for r in rows:
        print("%-7s %10.3f %10.3f %7.2f %14.1f %14.1f %7.2f" % (
            r["mode"], r["ambervault"]["seconds"], r["boto3"]["seconds"], r["time_ratio"],
            r["ambervault"]["peak_rss_kib"] / 1024, r["boto3"]["peak_rss_kib"] / 1024, r["peak_ratio"]))
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    with open(os.path.join(HERE, "results", "storage_listing.json"), "w") as f:
        json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
