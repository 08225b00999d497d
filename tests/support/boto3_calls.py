#!/usr/bin/env python3
"""boto3 client calls by name, as an independent client for cross-checks.

Serves requests, one JSON document a line on stdin, each answered by one line on stdout: a test
program starts this once and keeps it (starting Python with boto3 costs about a second of CPU).
A request is {"endpoint", "region", "access_key", "secret_key", "calls": [{"call": name, "args": {...}}]};
its answer is one result per call as a JSON list. Each call is the boto3 S3 client method of that name
with the given keyword arguments; an argument "Body_b64" is passed as Body (the bytes). The result is
the method's answer without ResponseMetadata, dates as ISO text, a streamed Body read whole as
"Body_b64". A failing call gives {"error": code, "status": http status}; a request that cannot be
made at all (an unknown method, arguments boto3 refuses) is answered {"failed": text}.
"""
import base64
import datetime
import json
import sys

import boto3
from botocore.config import Config
from botocore.exceptions import ClientError
from botocore.response import StreamingBody


def plain(value):
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items() if k != "ResponseMetadata"}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, bytes):
        return base64.b64encode(value).decode()
    return value


def s3_client(spec):
    """The independent client the tests check against: path-style, one attempt, no extra checksums."""
    return boto3.client(
        "s3", endpoint_url=spec["endpoint"], region_name=spec.get("region", "us-east-1"),
        aws_access_key_id=spec.get("access_key", "testing"),
        aws_secret_access_key=spec.get("secret_key", "testing"),
        config=Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1},
                      request_checksum_calculation="when_required",
                      response_checksum_validation="when_required"))


def answer(s3, calls):
    results = []
    for call in calls:
        args = dict(call.get("args", {}))
        if "Body_b64" in args:
            args["Body"] = base64.b64decode(args.pop("Body_b64"))
        try:
            answer = getattr(s3, call["call"])(**args)
            if isinstance(answer, dict) and isinstance(answer.get("Body"), StreamingBody):
                answer["Body_b64"] = base64.b64encode(answer.pop("Body").read()).decode()
            results.append(plain(answer))
        except ClientError as e:
            results.append({"error": e.response.get("Error", {}).get("Code", str(e)),
                            "status": e.response.get("ResponseMetadata", {}).get("HTTPStatusCode", 0)})
    return results


def main():
    clients = {}
    for line in sys.stdin:
        spec = json.loads(line)
        key = tuple(spec.get(k) for k in ("endpoint", "region", "access_key", "secret_key"))
        try:
            if key not in clients:
                clients[key] = s3_client(spec)
            reply = answer(clients[key], spec["calls"])
        except Exception as e:  # the test fails with this text; the helper serves the next one
            reply = {"failed": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
