#!/usr/bin/python3
"""A small OpenStack cloud for the tests: the identity (Keystone v3), compute (Nova) and image
(Glance) calls the program makes, over TLS on two loopback listeners ("trusted" shows a certificate
the tests' roots hold, "selfsigned" one they do not). Every request is appended to a JSON-lines log.

Servers and their images: "web-raw" snapshots to the raw image file, "db-qcow2" to the qcow2 one;
two servers are named "twin". Server ids match in either case, as the cloud's own database does.
Fault knobs are read from FOLDER/knobs.json at each request:
  "sign_in_401": true   the sign-in answers 401 with a Keystone error body
  "image_state": TEXT   the snapshot image's state stays TEXT (for example "killed" or "saving")
  "short": true         the image download ends 10 bytes before the image's size
  "disk_format": TEXT   the snapshot image's format is TEXT (its bytes stay those of its server)
  "volume": true        the snapshot is a volume snapshot: size 0 and a block_device_mapping
  "location_only": true the snapshot answer has no body, only the image id as its Location
  "extra": N            the image download sends N bytes more than the image's size
  "overrun": N          the image download announces the image's size but sends N bytes more
  "endless": true       the image download has no length and never ends (until the client leaves)
  "stall": true         the image download sends half the image, then nothing for two minutes
  "silent": TEXT        the snapshot request ("snapshot") or a state poll of its image ("poll")
                        is taken and answered only after two minutes
  "flip": true          one byte of the image download is changed (the published hashes are not)
  "hashes": TEXT        the hashes the image record publishes: "all" (default: os_hash_algo sha512,
                        os_hash_value and the md5 checksum), "md5" (the checksum only) or "none"
  "delete_status": N    deleting an image answers status N and keeps the image
  "size": N             the image record announces N bytes (its download stays the image)
"""
import argparse
import hashlib
import json
import os
import re
import ssl
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CREDENTIAL_ID = "cred-1"
SECRET = "credential-secret"
TOKEN = "gAAAAAB-test-token"
SERVERS = [
    {"id": "0b5d7c1e-1f2a-4c3b-9d8e-1a2b3c4d5e6f", "name": "web-raw", "status": "ACTIVE", "image": "raw"},
    {"id": "1c6e8d2f-2a3b-4d4c-8e9f-2b3c4d5e6f70", "name": "db-qcow2", "status": "SHUTOFF", "image": "qcow2"},
    {"id": "2d7f9e30-3b4c-4e5d-9fa0-3c4d5e6f7081", "name": "twin", "image": "raw"},
    {"id": "3e80af41-4c5d-4f6e-a0b1-4d5e6f708192", "name": "twin", "image": "raw"},
]


class Cloud:
    def __init__(self, folder, log_path, images):
        self.folder = folder
        self.log_path = log_path
        self.images = images  # kind -> (path, disk_format)
        self.lock = threading.Lock()
        self.snapshots = {}  # image id -> {"kind", "polls"}

    def knobs(self):
        try:
            with open(os.path.join(self.folder, "knobs.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        with self.lock, open(self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    cloud = None

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def base(self):
        return "https://" + self.headers.get("Host", "127.0.0.1")

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("latin-1")
        self.cloud.record({"method": self.command, "path": self.path, "body": body,
                           "headers": {k.lower(): v for k, v in self.headers.items()}})
        knobs = self.cloud.knobs()
        path = self.path
        if self.command == "POST" and path == "/identity/v3/auth/tokens":
            return self.sign_in(body, knobs)
        if self.headers.get("X-Auth-Token") != TOKEN:
            return self.reply(401, {"error": {"code": 401, "message": "No valid token."}})
        m = re.fullmatch(r"/compute/v2\.1/servers/detail", path)
        if m and self.command == "GET":
            return self.reply(200, {"servers": [{k: v for k, v in s.items() if k != "image"} for s in SERVERS]})
        m = re.fullmatch(r"/compute/v2\.1/servers\?name=(.*)", path)
        if m and self.command == "GET":
            from urllib.parse import unquote
            pattern = re.compile(unquote(m.group(1)))
            found = [{"id": s["id"], "name": s["name"]} for s in SERVERS if pattern.search(s["name"])]
            return self.reply(200, {"servers": found})
        m = re.fullmatch(r"/compute/v2\.1/servers/([^/?]+)", path)
        if m and self.command == "GET":
            server = next((s for s in SERVERS if s["id"] == m.group(1).lower()), None)
            if not server:
                return self.reply(404, {"itemNotFound": {"code": 404, "message": "Instance could not be found."}})
            return self.reply(200, {"server": {"id": server["id"], "name": server["name"]}})
        m = re.fullmatch(r"/compute/v2\.1/servers/([^/?]+)/action", path)
        if m and self.command == "POST":
            server = next((s for s in SERVERS if s["id"] == m.group(1).lower()), None)
            if not server:
                return self.reply(404, {"itemNotFound": {"code": 404, "message": "Instance could not be found."}})
            image_id = str(uuid.uuid4())
            with self.cloud.lock:
                self.cloud.snapshots[image_id] = {"kind": server["image"], "polls": 0}
            if knobs.get("silent") == "snapshot":
                time.sleep(120)
            if knobs.get("location_only"):
                return self.reply(202, headers={"Location": image_id})
            return self.reply(202, {"image_id": image_id})
        m = re.fullmatch(r"/image/v2/images/([^/?]+)(/file)?", path)
        if m:
            with self.cloud.lock:
                snapshot = self.cloud.snapshots.get(m.group(1))
            if not snapshot:
                return self.reply(404, "<html>404 Not Found</html>", content_type="text/html")
            if self.command == "DELETE":
                if knobs.get("delete_status"):
                    return self.reply(knobs["delete_status"], {"message": "The image is in use."})
                with self.cloud.lock:
                    self.cloud.snapshots.pop(m.group(1), None)
                return self.reply(204)
            image_path, disk_format = self.cloud.images[snapshot["kind"]]
            with open(image_path, "rb") as f:
                data = f.read()
            size = len(data)
            if m.group(2):
                return self.download(data, knobs)
            if knobs.get("silent") == "poll":
                time.sleep(120)
            with self.cloud.lock:
                snapshot["polls"] += 1
                polls = snapshot["polls"]
            state = knobs.get("image_state") or ("queued", "saving", "active")[min(polls - 1, 2)]
            image = {"id": m.group(1), "status": state, "size": knobs.get("size", size),
                     "disk_format": knobs.get("disk_format", disk_format)}
            hashes = knobs.get("hashes", "all")
            if hashes in ("all", "md5"):
                image["checksum"] = hashlib.md5(data).hexdigest()
            if hashes == "all":
                image.update(os_hash_algo="sha512", os_hash_value=hashlib.sha512(data).hexdigest())
            if knobs.get("volume"):
                image.update(size=0, block_device_mapping='[{"source_type": "snapshot"}]')
            return self.reply(200, image)
        return self.reply(404, {"error": {"message": "No route for " + path}})

    def download(self, data, knobs):
        if knobs.get("short"):
            data = data[:-10]
        if knobs.get("flip"):
            data = data[:100] + bytes([data[100] ^ 1]) + data[101:]
        data += b"\x01" * knobs.get("extra", 0)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if knobs.get("endless"):
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                self.wfile.write(data)
                while True:
                    self.wfile.write(b"\x02" * 65536)
            except OSError:
                return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        data += b"\x03" * knobs.get("overrun", 0)
        if knobs.get("stall"):
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            time.sleep(120)
            self.close_connection = True
            return
        self.wfile.write(data)

    def sign_in(self, body, knobs):
        try:
            credential = body["auth"]["identity"]["application_credential"]
            good = credential["id"] == CREDENTIAL_ID and credential["secret"] == SECRET
        except (KeyError, TypeError):
            good = False
        if knobs.get("sign_in_401") or not good:
            return self.reply(401, {"error": {"code": 401, "title": "Unauthorized",
                                              "message": "The request you have made requires authentication."}})
        base = self.base()
        catalog = [
            {"type": "identity", "endpoints": [{"interface": "public", "region_id": "RegionOne",
                                                "url": base + "/identity/v3"}]},
            {"type": "compute", "endpoints": [
                {"interface": "internal", "region_id": "RegionOne", "url": "https://internal.invalid/compute"},
                {"interface": "public", "region_id": "RegionOne", "url": base + "/compute/v2.1/"}]},
            {"type": "image", "endpoints": [
                {"interface": "public", "region_id": "RegionOne", "url": base + "/image/v2/"}]},
        ]
        return self.reply(201, {"token": {"methods": ["application_credential"], "catalog": catalog}},
                          headers={"X-Subject-Token": TOKEN})

    do_GET = do_POST = do_DELETE = handle_any


def serve(cloud, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    handler = type("BoundHandler", (Handler,), {"cloud": cloud})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    for name in ("folder", "cert", "key", "other-cert", "other-key", "raw", "qcow2"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    cloud = Cloud(args.folder, os.path.join(args.folder, "requests.jsonl"),
                  {"raw": (args.raw, "raw"), "qcow2": (args.qcow2, "qcow2")})
    ports = {"trusted": serve(cloud, args.cert, args.key), "selfsigned": serve(cloud, args.other_cert, args.other_key)}
    ready = os.path.join(args.folder, "ports.json")
    with open(ready + ".tmp", "w") as f:
        json.dump(ports, f)
    os.rename(ready + ".tmp", ready)
    threading.Event().wait()


if __name__ == "__main__":
    main()
