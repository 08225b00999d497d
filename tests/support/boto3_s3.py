#!/usr/bin/env python3
"""boto3 as an independent S3 client for cross-checks.

Reads {"endpoint", "region", "access_key", "secret_key", "ops": [...]} as JSON on stdin and writes
one result per op as a JSON list. Ops:
  {"op": "put", "bucket", "key", "body_b64"}          -> {"etag"}
  {"op": "get", "bucket", "key"}                      -> {"body_b64", "etag"}
  {"op": "keys", "bucket", "prefix"}                  -> {"keys": [...]}   (all pages)
  {"op": "enable_versioning", "bucket"}               -> {}
A failing op gives {"error": "<code or text>"}.
"""
import base64
import json
import sys

from boto3_calls import s3_client


def main():
    spec = json.load(sys.stdin)
    s3 = s3_client(spec)
    results = []
    for op in spec["ops"]:
        try:
            if op["op"] == "put":
                r = s3.put_object(Bucket=op["bucket"], Key=op["key"], Body=base64.b64decode(op["body_b64"]))
                results.append({"etag": r["ETag"]})
            elif op["op"] == "get":
                r = s3.get_object(Bucket=op["bucket"], Key=op["key"])
                results.append({"body_b64": base64.b64encode(r["Body"].read()).decode(), "etag": r["ETag"]})
            elif op["op"] == "keys":
                keys = []
                for page in s3.get_paginator("list_objects_v2").paginate(Bucket=op["bucket"], Prefix=op.get("prefix", "")):
                    keys += [o["Key"] for o in page.get("Contents", [])]
                results.append({"keys": keys})
            elif op["op"] == "enable_versioning":
                s3.put_bucket_versioning(Bucket=op["bucket"], VersioningConfiguration={"Status": "Enabled"})
                results.append({})
            else:
                results.append({"error": "unknown op " + op["op"]})
        except s3.exceptions.ClientError as e:
            results.append({"error": e.response.get("Error", {}).get("Code", str(e))})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
