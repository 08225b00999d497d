#!/usr/bin/env python3
"""Reference SigV4 values computed by botocore for the signing tests.

Reads {"cases": [...]} as JSON on stdin and writes one answer per case as a JSON list:
  {"kind": "sign", "method", "url", "headers": [[name, value]], "body", "unsigned", "region",
   "access_key", "secret_key", "time": "YYYYMMDDTHHMMSSZ"}  -> {"authorization", "canonical_request"}
  {"kind": "presign", "url", "expires", "region", "access_key", "secret_key", "time"} -> {"url"}
  {"kind": "key_path", "key"} -> {"path"}: the key as botocore writes it into a request path.
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
import botocore.utils
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def fixed_clock(text):
    moment = datetime.datetime.strptime(text, "%Y%m%dT%H%M%SZ")
    return mock.patch.object(botocore.auth, "get_current_datetime", lambda *a, **k: moment)


def sign(case):
    request = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode("utf-8"))
    for name, value in case["headers"]:
        request.headers[name] = value
    if case["unsigned"]:
        request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    auth = botocore.auth.S3SigV4Auth(
        Credentials(case["access_key"], case["secret_key"]), "s3", case["region"])
    with fixed_clock(case["time"]):
        auth.add_auth(request)
    authorization = request.headers["Authorization"]
    del request.headers["Authorization"]
    return {"authorization": authorization, "canonical_request": auth.canonical_request(request)}


def presign(case):
    request = AWSRequest(method="GET", url=case["url"])
    auth = botocore.auth.S3SigV4QueryAuth(
        Credentials(case["access_key"], case["secret_key"]), "s3", case["region"],
        expires=case["expires"])
    with fixed_clock(case["time"]):
        auth.add_auth(request)
    return {"url": request.url}


def key_path(case):
    return {"path": botocore.utils.percent_encode(case["key"], safe="/~")}


HANDLERS = {"sign": sign, "presign": presign, "key_path": key_path}

if __name__ == "__main__":
    cases = json.load(sys.stdin)["cases"]
    json.dump([HANDLERS[c["kind"]](c) for c in cases], sys.stdout)
