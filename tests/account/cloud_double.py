#!/usr/bin/env python3
"""A loopback stand-in for the maker's cloud: the identity API and the storage API over http, and
the storage link origin over https (a certificate the caller made with the openssl tool).

Faults are scripted per route through the control API on the identity port:
  POST /__double/script  {"route": "GET /api/v1/me", "answers": [{"status": 503}, ...]}
      each answer is used once, in order: "status", "body" (JSON), "headers", "stall" (seconds of
      silence before the body), "cut" (bytes sent before the connection is closed), "ignoreRange"
  POST /__double/reset   forget scripts, the log, users' sessions, objects and uploads
  GET  /__double/log     every request: method, path, authorization present, body (parsed, and
                         as sent: "text")
  GET  /__double/stats   refreshes, the most part uploads at once, aborted and completed uploads
  POST /__double/object  {"project","bucket","key","size"|"text"}: an object of repeatable bytes
  GET  /__double/object?project=&bucket=&key=  the stored object's sha256 and size
A route is matched by method and by the path (query left out) beginning with the given text.

The pages' routes: the user's organisations (identity API), and per organisation its projects, the
user's access (full in both) and the buckets with their objects (storage API). Buckets hold what
was created or written into them.

usage: cloud_double.py --cert C --key K --ready-file F   (writes the three ports to F as JSON)
"""
import argparse
import os
import shutil
import tempfile
import base64
import hashlib
import json
import socket
import ssl
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AUDIENCE = "ambrel-secure-cloud"
LOCK = threading.Lock()
STATE = {}
PORTS = {}


PART_DIR = tempfile.mkdtemp(prefix="av-cloud-parts-")


def reset():
    with LOCK:
        shutil.rmtree(PART_DIR, ignore_errors=True)
        os.makedirs(PART_DIR, exist_ok=True)
        STATE.clear()
        STATE.update(scripts={}, log=[], access={}, refresh={}, refreshes=0, counter=0, objects={},
                     uploads={}, aborted=[], completed=[], parts_now=0, parts_max=0, links={}, buckets={},
                     expire_links=False, access_ttl=3600)


def b64(data):
    return base64.urlsafe_b64encode(json.dumps(data).encode()).decode().rstrip("=")


def jwt(claims):
    return b64({"alg": "none"}) + "." + b64(claims) + ".sig"


USERS = {
    "plain@example.com": {"password": "Secret pass 1", "kind": "plain"},
    "mfa@example.com": {"password": "Secret pass 1", "kind": "mfa"},
    "enroll@example.com": {"password": "Secret pass 1", "kind": "enroll"},
    "change@example.com": {"password": "Secret pass 1", "kind": "change"},
    "foreign@example.com": {"password": "Secret pass 1", "kind": "foreign"},
}


ORGANIZATIONS = {
    "org-1": {"name": "Org org-1", "projects": [{"id": "p1", "name": "Main"}]},
    "org-2": {"name": "Org org-2", "projects": [{"id": "p2", "name": "Team"}]},
}
FULL_ACCESS = {"fullAccess": True, "enforced": True, "actions": [], "rules": []}


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def store_object(key, record):
    """Keeps an object (called under LOCK); its bucket exists from then on."""
    record.setdefault("lastModified", now_text())
    STATE["objects"][key] = record
    STATE["buckets"].setdefault(key[:2], record["lastModified"])


def object_size(obj):
    return len(obj["data"]) if "data" in obj else obj["size"]


def issue_tokens(email, org="org-1", audience=AUDIENCE):
    with LOCK:
        STATE["counter"] += 1
        n = STATE["counter"]
        exp = int(time.time()) + STATE["access_ttl"]
    access = jwt({"sub": "user-" + email, "email": email, "name": "Test User", "aud": audience, "exp": exp,
                  "org_id": org, "org_name": ORGANIZATIONS.get(org, {}).get("name", "Org " + org), "n": n})
    refresh = "refresh-%d-%s" % (n, uuid.uuid4().hex)
    with LOCK:
        STATE["access"][access] = {"email": email, "org": org}
        STATE["refresh"][refresh] = {"email": email, "org": org}
    return {"accessToken": access, "refreshToken": refresh}


def step_token(kind, email):
    return jwt({"step": kind, "email": email, "exp": int(time.time()) + 300})


def claims_of(token):
    try:
        payload = token.split(".")[1]
        return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
    except Exception:
        return {}


def object_bytes(seed, size):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_name = "iam"

    def log_message(self, *args):
        pass

    # ---- plumbing --------------------------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=None, headers=None, raw=None):
        data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-request-id", "req-%s" % uuid.uuid4().hex[:8])
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def scripted(self, path):
        key_candidates = [r for r in STATE["scripts"] if r.split(" ", 1)[0] == self.command and
                          path.startswith(r.split(" ", 1)[1])]
        with LOCK:
            for route in sorted(key_candidates, key=len, reverse=True):
                answers = STATE["scripts"][route]
                if answers:
                    return answers.pop(0)
        return None

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        return auth[7:] if auth.startswith("Bearer ") else None

    def handle_any(self):
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, urllib.parse.parse_qs(parsed.query)
        raw = self.read_body()
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        if not path.startswith("/__double/"):
            with LOCK:
                STATE["log"].append({"server": self.server_name, "method": self.command, "path": self.path,
                                     "auth": self.bearer() is not None, "body": body,
                                     "text": raw.decode("utf-8", "replace") if raw else None,
                                     "range": self.headers.get("Range"),
                                     "idempotencyKey": self.headers.get("Idempotency-Key")})
        fault = self.scripted(path)
        if fault is not None and "status" in fault:
            return self.answer(fault["status"], fault.get("body"), fault.get("headers"))
        try:
            self.route(path, query, body, fault or {})
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def route(self, path, query, body, fault):
        self.answer(404, {"error": {"code": "NOT_FOUND"}})


class ControlAndIam(Handler):
    server_name = "iam"

    def route(self, path, query, body, fault):
        if path == "/__double/reset":
            reset()
            return self.answer(200, {})
        if path == "/__double/script":
            with LOCK:
                STATE["scripts"].setdefault(body["route"], []).extend(body["answers"])
            return self.answer(200, {})
        if path == "/__double/settings":
            with LOCK:
                STATE.update(body)
            return self.answer(200, {})
        if path == "/__double/log":
            with LOCK:
                return self.answer(200, STATE["log"])
        if path == "/__double/stats":
            with LOCK:
                return self.answer(200, {"refreshes": STATE["refreshes"], "partsMax": STATE["parts_max"],
                                         "aborted": STATE["aborted"], "completed": STATE["completed"],
                                         "uploads": list(STATE["uploads"].keys()),
                                         "access": list(STATE["access"].keys())})
        if path == "/__double/revoke":
            with LOCK:
                STATE["access"].clear()
            return self.answer(200, {})
        if path == "/__double/object":
            if self.command == "POST":
                if "text" in body:
                    data = body["text"].encode()
                elif "base64" in body:
                    data = base64.b64decode(body["base64"])
                else:
                    data = object_bytes(body["key"], body["size"])
                with LOCK:
                    store_object((body["project"], body["bucket"], body["key"]),
                                 {"data": data, "contentType": body.get("contentType", "")})
                return self.answer(200, {})
            k = (query["project"][0], query["bucket"][0], query["key"][0])
            with LOCK:
                obj = STATE["objects"].get(k)
            if obj is None:
                return self.answer(404, {})
            if "data" not in obj:
                return self.answer(200, {"sha256": obj["sha256"], "size": obj["size"]})
            return self.answer(200, {"sha256": hashlib.sha256(obj["data"]).hexdigest(), "size": len(obj["data"])})
        return self.iam(path, body)

    def iam(self, path, body):
        body = body if isinstance(body, dict) else {}
        if path == "/api/v1/auth/login" and self.command == "POST":
            user = USERS.get(body.get("email"))
            if not user or user["password"] != body.get("password"):
                return self.answer(401, {"error": {"code": "INVALID_CREDENTIALS", "message": "Wrong e-mail or password"}})
            email, kind = body["email"], user["kind"]
            if kind == "mfa":
                return self.answer(200, {"mfaRequired": True, "mfaToken": step_token("mfa", email),
                                         "mfaMethods": ["totp", "recovery_code"]})
            if kind == "enroll":
                return self.answer(200, {"data": {"mfaEnrollmentRequired": True,
                                                  "mfaEnrollToken": step_token("enroll", email)}})
            if kind == "change":
                return self.answer(200, {"passwordChangeRequired": True, "changeToken": step_token("change", email)})
            org = body.get("organizationId") or "org-1"
            tokens = issue_tokens(email, org, "someone-else" if kind == "foreign" else AUDIENCE)
            return self.answer(200, {"token": tokens, "user": {"email": email, "name": "Test User",
                                                               "apiToken": "hidden", "prefs": {"theme": "dark",
                                                                                               "apiSecret": "x"}}})
        if path == "/api/v1/auth/mfa/verify":
            claims = claims_of(body.get("mfaToken", ""))
            if claims.get("step") != "mfa":
                return self.answer(401, {"error": {"code": "MFA_TOKEN_EXPIRED", "message": "Sign in again"}})
            if body.get("code") == "123456" or body.get("recoveryCode") == "ABCD-1234":
                return self.answer(200, {"data": {"token": issue_tokens(claims["email"])}})
            return self.answer(400, {"error": {"code": "INVALID_CODE", "message": "The code is wrong"}})
        if path == "/api/v1/auth/mfa/enroll:start":
            return self.answer(200, {"secret": "JBSWY3DPEHPK3PXP", "otpauth_url": "otpauth://totp/Ambrel?secret=JBSWY3DPEHPK3PXP"})
        if path == "/api/v1/auth/mfa/enroll:complete":
            if body.get("code") != "123456":
                return self.answer(400, {"error": {"code": "INVALID_CODE", "message": "The code is wrong"}})
            claims = claims_of(body.get("mfaEnrollToken", ""))
            answer = issue_tokens(claims.get("email", "enroll@example.com"))
            answer["recoveryCodes"] = ["AAAA-1111", 7, "BBBB-2222"]
            return self.answer(200, answer)
        if path == "/api/v1/auth/password/change-required":
            claims = claims_of(body.get("changeToken", ""))
            if len(body.get("newPassword", "")) < 8:
                return self.answer(400, {"error": {"code": "WEAK_PASSWORD", "message": "Choose a longer password"}})
            return self.answer(200, issue_tokens(claims.get("email", "change@example.com")))
        if path == "/api/v1/auth/password/forgot":
            return self.answer(202, {"sent": True})
        if path == "/api/v1/auth/password/reset":
            if body.get("code") != "654321":
                return self.answer(400, {"error": {"code": "INVALID_CODE"}})
            return self.answer(200, {"reset": True})
        if path == "/api/v1/auth/token":
            with LOCK:
                STATE["refreshes"] += 1
                known = STATE["refresh"].pop(body.get("refreshToken"), None)
            if body.get("grantType") != "refresh_token" or known is None:
                return self.answer(401, {"error": {"code": "INVALID_REFRESH_TOKEN"}})
            org = body.get("organizationId") or known["org"]
            return self.answer(200, {"data": issue_tokens(known["email"], org)})
        if path == "/api/v1/auth/logout":
            with LOCK:
                STATE["refresh"].pop((body or {}).get("refreshToken"), None)
            return self.answer(204, raw=b"")
        return self.authorised(path, body)

    def authorised(self, path, body):
        with LOCK:
            who = STATE["access"].get(self.bearer() or "")
        if who is None:
            return self.answer(401, {"error": {"code": "UNAUTHENTICATED"}})
        if path == "/api/v1/me":
            return self.answer(200, {"email": who["email"], "organizationId": who["org"]})
        if path == "/api/v1/me/organizations":
            return self.answer(200, {"memberships": [
                {"role": "admin", "organization": {"id": k, "name": v["name"], "slug": k, "status": "active"}}
                for k, v in ORGANIZATIONS.items()]})
        return self.answer(200, {"path": self.path, "method": self.command})


class Storage(Handler):
    server_name = "ambr"

    def route(self, path, query, body, fault):
        with LOCK:
            who = STATE["access"].get(self.bearer() or "")
        if who is None:
            return self.answer(401, {"error": {"code": "UNAUTHENTICATED"}})
        parts = path.split("/")
        projects = ORGANIZATIONS.get(who["org"], {}).get("projects", [])
        if path == "/api/v1/me/projects" and self.command == "GET":
            return self.answer(200, {"items": projects})
        # /api/v1/projects/{p}/my-access[/bucket/{b}]: the double's users are admins of their projects.
        if len(parts) >= 6 and parts[1:4] == ["api", "v1", "projects"] and parts[5] == "my-access":
            if urllib.parse.unquote(parts[4]) not in [p["id"] for p in projects]:
                return self.answer(404, {"error": {"code": "NOT_FOUND"}})
            return self.answer(200, FULL_ACCESS)
        # /api/v1/projects/{p}/object-storage/buckets[/{b}[/{op...}]]
        if len(parts) < 7 or parts[1:4] != ["api", "v1", "projects"] or parts[5:7] != ["object-storage", "buckets"]:
            return self.answer(200, {"path": self.path, "method": self.command, "org": who["org"]})
        project = urllib.parse.unquote(parts[4])
        if len(parts) == 7:
            return self.buckets(project, body)
        bucket = urllib.parse.unquote(parts[7])
        if len(parts) == 8 and self.command == "DELETE":
            with LOCK:
                if any(k[:2] == (project, bucket) for k in STATE["objects"]):
                    return self.answer(409, {"error": {"code": "CONFLICT", "details": {"reason": "BUCKET_NOT_EMPTY"}}})
                if STATE["buckets"].pop((project, bucket), None) is None:
                    return self.answer(404, {"error": {"code": "NOT_FOUND"}})
            return self.answer(204, raw=b"")
        if len(parts) < 9:
            return self.answer(404, {"error": {"code": "NOT_FOUND"}})
        op = "/".join(parts[8:])
        origin = "https://localhost:%d" % PORTS["storage"]
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if op == "objects" and self.command == "GET":
            prefix = q.get("prefix", [""])[0]
            objects, prefixes = [], set()
            with LOCK:
                found = sorted((k[2], v) for k, v in STATE["objects"].items()
                               if k[:2] == (project, bucket) and k[2].startswith(prefix) and k[2] != prefix)
            for k, obj in found:
                rest = k[len(prefix):]
                if "/" in rest:
                    prefixes.add(prefix + rest.split("/")[0] + "/")
                else:
                    record = {"key": k, "sizeBytes": str(object_size(obj)), "lastModified": obj["lastModified"]}
                    if obj["contentType"]:
                        record["contentType"] = obj["contentType"]
                    objects.append(record)
            return self.answer(200, {"objects": objects, "prefixes": sorted(prefixes), "nextPageToken": ""})
        if op == "objects:createFolder" and self.command == "POST":
            key = body.get("key", "")
            if not key.endswith("/"):
                return self.answer(400, {"error": {"code": "INVALID_ARGUMENT", "message": "A folder key ends with /"}})
            with LOCK:
                store_object((project, bucket, key), {"data": b"", "contentType": ""})
            return self.answer(200, {})
        if op == "objects:delete" and self.command == "POST":
            with LOCK:
                keys = [k for k in STATE["objects"] if k[:2] == (project, bucket) and (
                    k[2] in body["keys"] if "keys" in body else
                    body.get("allObjects") or ("prefix" in body and k[2].startswith(body["prefix"])))]
                for k in keys:
                    del STATE["objects"][k]
            return self.answer(200, {"succeeded": len(keys), "errors": [], "nextStartAfter": ""})
        if op == "objects:presignDownload":
            k = (project, bucket, body["key"])
            with LOCK:
                obj = STATE["objects"].get(k)
                token = uuid.uuid4().hex
                STATE["links"][token] = k
            if obj is None:
                return self.answer(404, {"error": {"code": "NOT_FOUND"}})
            return self.answer(200, {"url": origin + "/get/" + token,
                                     "object": {"sizeBytes": object_size(obj), "contentType": obj["contentType"]}})
        if op == "uploads":
            size = int(body["sizeBytes"])
            upload_id = uuid.uuid4().hex
            part = 8 * 1024 * 1024
            with LOCK:
                STATE["uploads"][upload_id] = {"key": (project, bucket, body["key"]), "parts": {}, "size": size}
            if size > part:
                return self.answer(200, {"mode": "multipart", "uploadId": upload_id, "partSizeBytes": part,
                                         "partCount": (size + part - 1) // part})
            return self.answer(200, {"mode": "single", "url": origin + "/put/" + upload_id,
                                     "headers": {"x-amz-meta-origin": "desktop"}})
        if op.startswith("uploads/"):
            upload_id, _, action = urllib.parse.unquote(op[len("uploads/"):]).partition(":")
            with LOCK:
                upload = STATE["uploads"].get(upload_id)
            if upload is None:
                return self.answer(404, {"error": {"code": "NO_SUCH_UPLOAD"}})
            if self.command == "DELETE":
                with LOCK:
                    STATE["uploads"].pop(upload_id, None)
                    STATE["aborted"].append(upload_id)
                return self.answer(204, raw=b"")
            if action == "presignParts":
                return self.answer(200, {"parts": [{"number": n, "url": "%s/part/%s/%d" % (origin, upload_id, n)}
                                                   for n in body["partNumbers"]]})
            if action == "complete":
                # Parts live on disk: a large upload is hashed, not kept in memory.
                digest, size = hashlib.sha256(), 0
                for p in body["parts"]:
                    with open(upload["parts"][p["number"]], "rb") as f:
                        for block in iter(lambda: f.read(1 << 20), b""):
                            digest.update(block)
                            size += len(block)
                with LOCK:
                    store_object(upload["key"], {"sha256": digest.hexdigest(), "size": size, "contentType": ""})
                    STATE["uploads"].pop(upload_id, None)
                    STATE["completed"].append({"uploadId": upload_id, "numbers": [p["number"] for p in body["parts"]]})
                return self.answer(200, {})
        return self.answer(404, {"error": {"code": "NOT_FOUND"}})

    def buckets(self, project, body):
        if self.command == "GET":
            with LOCK:
                items = []
                for (p, name), created in sorted(STATE["buckets"].items()):
                    if p != project:
                        continue
                    held = [o for k, o in STATE["objects"].items() if k[:2] == (p, name)]
                    items.append({"name": name, "objects": str(len(held)),
                                  "sizeBytes": str(sum(object_size(o) for o in held)), "createdAt": created})
            return self.answer(200, {"items": items})
        if self.command == "POST":
            name = (body or {}).get("name", "")
            with LOCK:
                if (project, name) in STATE["buckets"]:
                    return self.answer(409, {"error": {"code": "CONFLICT", "details": {"reason": "BUCKET_EXISTS"}}})
                STATE["buckets"][(project, name)] = now_text()
            return self.answer(201, {"name": name})
        return self.answer(405, {"error": {"code": "METHOD_NOT_ALLOWED"}})


class Links(Handler):
    server_name = "storage"

    def route(self, path, query, body, fault):
        if path.startswith("/get/"):
            with LOCK:
                k = STATE["links"].get(path[5:])
                obj = STATE["objects"].get(k) if k else None
            if obj is None:
                return self.answer(403, raw=b"expired")
            data, start, end = obj["data"], 0, len(obj["data"]) - 1
            rng = self.headers.get("Range")
            status = 200
            if rng and not fault.get("ignoreRange"):
                first, _, last = rng.split("=")[1].partition("-")
                start = int(first)
                if last:
                    end = min(end, int(last))
                status = 206
            chunk = data[start:end + 1]
            self.send_response(status)
            self.send_header("Content-Length", str(len(chunk)))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
            self.end_headers()
            if "cut" in fault:
                self.wfile.write(chunk[:fault["cut"]])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if "stall" in fault:
                self.wfile.write(chunk[:fault.get("after", 0)])
                self.wfile.flush()
                time.sleep(fault["stall"])
                self.close_connection = True
                return
            self.wfile.write(chunk)
            return
        if path.startswith("/put/") or path.startswith("/part/"):
            pieces = path.split("/")
            if fault.get("hold"):
                time.sleep(fault["hold"])
            data = self.last_raw
            with LOCK:
                upload = STATE["uploads"].get(pieces[2])
                if upload is None:
                    return self.answer(403, raw=b"expired")
                if pieces[1] == "put":
                    store_object(upload["key"], {"data": data, "contentType": self.headers.get("Content-Type", "")})
                    STATE["uploads"].pop(pieces[2], None)
                else:
                    name = os.path.join(PART_DIR, "%s-%s" % (pieces[2], pieces[3]))
                    with open(name, "wb") as f:
                        f.write(data)
                    upload["parts"][int(pieces[3])] = name
            return self.answer(200, raw=b"", headers={"ETag": '"%s"' % hashlib.md5(data).hexdigest()})
        return self.answer(404, raw=b"")

    def handle_any(self):
        # A PUT counts as in flight from its head to its answer.
        if self.command != "PUT":
            return Handler.handle_any(self)
        with LOCK:
            STATE["parts_now"] += 1
            STATE["parts_max"] = max(STATE["parts_max"], STATE["parts_now"])
        try:
            Handler.handle_any(self)
        finally:
            with LOCK:
                STATE["parts_now"] -= 1

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.last_raw = self.rfile.read(length) if length else b""
        return b""


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ready-file", required=True)
    ap.add_argument("--iam-port", type=int, default=0)
    ap.add_argument("--ambr-port", type=int, default=0)
    ap.add_argument("--storage-port", type=int, default=0)
    args = ap.parse_args()
    reset()
    ThreadingHTTPServer.daemon_threads = True
    iam = ThreadingHTTPServer(("127.0.0.1", args.iam_port), ControlAndIam)
    ambr = ThreadingHTTPServer(("127.0.0.1", args.ambr_port), Storage)
    links = ThreadingHTTPServer(("127.0.0.1", args.storage_port), Links)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    links.socket = context.wrap_socket(links.socket, server_side=True)
    PORTS.update(iam=iam.server_address[1], ambr=ambr.server_address[1], storage=links.server_address[1])
    for s in (iam, ambr, links):
        serve(s)
    with open(args.ready_file + ".tmp", "w") as f:
        json.dump(PORTS, f)
    import os
    os.rename(args.ready_file + ".tmp", args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
