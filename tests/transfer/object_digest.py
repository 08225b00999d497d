#!/usr/bin/env python3
"""What boto3 reads of stored objects, for cross-checks of uploads and downloads.

Reads {"endpoint", "objects": [{"bucket", "key", "file"?, "part_size"?}]} on stdin and writes one
result per object: {"size", "sha256", "etag", "content_type", "metadata", "headers"}, or {"error"}.
With "file" and "part_size", also "file_etag": the ETag S3 gives a multipart upload of that file
in parts of that size (MD5 of the parts' MD5s, then "-" and the part count).
"""
import hashlib
import json
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError


def multipart_etag(path, part_size):
    digests = []
    with open(path, "rb") as f:
        while True:
            part = f.read(part_size)
            if not part:
                break
            digests.append(hashlib.md5(part).digest())
    return '"%s-%d"' % (hashlib.md5(b"".join(digests)).hexdigest(), len(digests))


def main():
    spec = json.load(sys.stdin)
    s3 = boto3.client("s3", endpoint_url=spec["endpoint"], region_name="us-east-1",
                      aws_access_key_id="testing", aws_secret_access_key="testing",
                      config=Config(s3={"addressing_style": "path"}))
    results = []
    for obj in spec["objects"]:
        try:
            answer = s3.get_object(Bucket=obj["bucket"], Key=obj["key"])
            digest = hashlib.sha256()
            size = 0
            for chunk in answer["Body"].iter_chunks(1 << 20):
                digest.update(chunk)
                size += len(chunk)
            result = {"size": size, "sha256": digest.hexdigest(), "etag": answer.get("ETag"),
                      "content_type": answer.get("ContentType"), "metadata": answer.get("Metadata", {}),
                      "headers": {k: answer.get(k) for k in ("CacheControl", "ContentDisposition",
                                                             "ContentEncoding", "ContentLanguage")}}
            if "file" in obj and "part_size" in obj:
                result["file_etag"] = multipart_etag(obj["file"], obj["part_size"])
            results.append(result)
        except ClientError as e:
            results.append({"error": e.response.get("Error", {}).get("Code", str(e))})
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
