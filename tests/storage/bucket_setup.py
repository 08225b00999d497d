#!/usr/bin/env python3
"""Prepares and inspects buckets with boto3, the independent client of these tests.

Reads {"endpoint", "steps": [...]} as JSON on stdin and prints one answer per step as a JSON list:
  {"do": "bucket", "name", "region"?, "versioned"?}     -> {}
  {"do": "put", "bucket", "key", "text"}                -> {"version_id"}
  {"do": "delete", "bucket", "key"}                     -> {"version_id"}  (a delete marker when versioned)
  {"do": "pages", "bucket", "prefix", "delimiter", "page_size"}
                                                        -> [{"keys", "prefixes"}]  (boto3's paginator)
  {"do": "start_upload", "bucket", "key"}               -> {"upload_id"}
  {"do": "open_uploads", "bucket"}                      -> ["key upload_id", ...]
"""
import json
import sys

import boto3
from botocore.config import Config


def client(endpoint, region="us-east-1"):
    return boto3.client("s3", endpoint_url=endpoint, region_name=region, aws_access_key_id="testing",
                        aws_secret_access_key="testing", config=Config(s3={"addressing_style": "path"}))


def step(s3, endpoint, s):
    what = s["do"]
    if what == "bucket":
        region = s.get("region", "us-east-1")
        if region == "us-east-1":
            s3.create_bucket(Bucket=s["name"])
        else:
            client(endpoint, region).create_bucket(
                Bucket=s["name"], CreateBucketConfiguration={"LocationConstraint": region})
        if s.get("versioned"):
            s3.put_bucket_versioning(Bucket=s["name"], VersioningConfiguration={"Status": "Enabled"})
        return {}
    if what == "put":
        r = s3.put_object(Bucket=s["bucket"], Key=s["key"], Body=s["text"].encode())
        return {"version_id": r.get("VersionId")}
    if what == "delete":
        r = s3.delete_object(Bucket=s["bucket"], Key=s["key"])
        return {"version_id": r.get("VersionId")}
    if what == "pages":
        pages = []
        for page in s3.get_paginator("list_objects_v2").paginate(
                Bucket=s["bucket"], Prefix=s.get("prefix", ""), Delimiter=s.get("delimiter", ""),
                PaginationConfig={"PageSize": s.get("page_size", 1000)}):
            pages.append({"keys": [o["Key"] for o in page.get("Contents", [])],
                          "prefixes": [p["Prefix"] for p in page.get("CommonPrefixes", [])]})
        return pages
    if what == "start_upload":
        return {"upload_id": s3.create_multipart_upload(Bucket=s["bucket"], Key=s["key"])["UploadId"]}
    if what == "open_uploads":
        r = s3.list_multipart_uploads(Bucket=s["bucket"])
        return [u["Key"] + " " + u["UploadId"] for u in r.get("Uploads", [])]
    raise ValueError("unknown step " + what)


def main():
    job = json.load(sys.stdin)
    s3 = client(job["endpoint"])
    json.dump([step(s3, job["endpoint"], s) for s in job["steps"]], sys.stdout)


if __name__ == "__main__":
    main()
