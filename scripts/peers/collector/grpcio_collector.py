#!/usr/bin/python3
"""A test collector on a stock gRPC server nobody here wrote: Debian's grpcio, TLS with required
client certificates (the one in --trust: grpcio checks client certificates against a CA list, and
the client's self-signed certificate is its own CA) and ALPN h2, serving the messages generated
from src/agent/proto/collector.proto with grpc_tools.protoc.

Run by scripts/peers/collector.sh (COLLECTOR_SERVER=grpcio). DIR as for collector_double.py:
cert.pem/key.pem, state.json, requests.jsonl (one line per request: method, metadata, client
fingerprint, port, the request as JSON; one line {"finished": method, "sent": messages} as each
call ends, and {"stalled": method} when a stream stalls) and knobs.json, read for every request:
  status, delay, raw_reply, job_disks, job_error, wrong_offset, early_end, overlong, stall_after,
  collector_id, hostname, os, os_name, version   as for collector_double.py
  reply_encoding   "gzip" or "deflate": compress the replies so
  bomb             ReadDisk: this many chunks of 8 MiB of zeros (a few KiB each on the wire)
  restart_during   "ReadDisk": after the stream's first chunk the server stops gracefully
                   (server.stop(30): a GOAWAY, the calls it runs finish) and a new one serves the
                   same collector on the same port; logs {"restarted": method}
GRPCIO_MIN_PING_MS sets the server's least ping interval without data (grpc's default 300000).
GRPCIO_OPTIONS, a JSON object, adds server options ("grpc.max_connection_age_ms", ...).
"""
import argparse
import hashlib
import json
import os
import ssl
import sys
import threading
import time
from concurrent import futures

import grpc

import collector_fixture as fixture

SERVICE = "ambreldata.collector.v1.Collector"


class Aborted(Exception):
    pass


class Collector(fixture.Served):
    def __init__(self, directory, port, trust):
        super().__init__(directory, port, [sys.executable, "-m", "grpc_tools.protoc"])
        self.port = port
        with open(trust, "rb") as f:
            self.trust = f.read()
        self.server = None

    # ---- the server ----------------------------------------------------------------------------
    def serve(self):
        """A started server of this collector on its port (SO_REUSEPORT: beside one that stops)."""
        options = [("grpc.http2.min_ping_interval_without_data_ms", int(os.environ.get("GRPCIO_MIN_PING_MS", 300000)))]
        options += list(json.loads(os.environ.get("GRPCIO_OPTIONS") or "{}").items())
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=options)
        server.add_generic_rpc_handlers((self.methods(),))
        with open(os.path.join(self.dir, "key.pem"), "rb") as k, open(os.path.join(self.dir, "cert.pem"), "rb") as c:
            credentials = grpc.ssl_server_credentials([(k.read(), c.read())], root_certificates=self.trust,
                                                      require_client_auth=True)
        server.add_secure_port("[::]:%d" % self.port, credentials)
        server.start()
        return server

    def restart_gracefully(self, method):
        old, self.server = self.server, self.serve()
        old.stop(30)
        self.log({"restarted": method})

    # ---- serving -------------------------------------------------------------------------------
    def methods(self):
        pb = self.pb
        unary = {"Pair": pb.PairRequest, "Info": self.empty.Empty, "SetConfig": pb.Config, "Check": pb.ImageRequest,
                 "StartImage": pb.ImageRequest, "Finish": pb.JobRequest, "Cancel": pb.JobRequest,
                 "RemoveClient": pb.RemoveClientRequest}
        streams = {"ReadDisk": pb.DiskRequest, "Watch": pb.JobRequest}
        handlers = {}
        for name, cls in unary.items():
            handlers[name] = grpc.unary_unary_rpc_method_handler(
                self.unary(name), request_deserializer=cls.FromString, response_serializer=serialize)
        for name, cls in streams.items():
            handlers[name] = grpc.unary_stream_rpc_method_handler(
                self.stream(name), request_deserializer=cls.FromString, response_serializer=serialize)
        return grpc.method_handlers_generic_handler(SERVICE, handlers)

    def begin(self, name, request, context):
        """Logs the request and applies the knobs every method shares; the knobs."""
        knobs = fixture.read_knobs(self.dir)
        auth = context.auth_context()
        pem = (auth.get("x509_pem_cert") or [b""])[0]
        client = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem.decode())).hexdigest() if pem else ""
        self.log({"method": name, "headers": {k: v for k, v in context.invocation_metadata() if isinstance(v, str)},
                  "client": client, "port": self.port,
                  "request": self.json_format.MessageToDict(request, preserving_proto_field_name=True)})
        if knobs.get("reply_encoding"):
            context.set_compression(grpc.Compression.Gzip if knobs["reply_encoding"] == "gzip"
                                    else grpc.Compression.Deflate)
        until = time.time() + float(knobs.get("delay", {}).get(name, 0))
        while time.time() < until:
            if not context.is_active():
                self.log({"gone": name})
                raise Aborted()
            time.sleep(0.02)
        forced = knobs.get("status", {}).get(name)
        if forced:
            abort(context, forced[0], forced[1])
        return knobs, client

    def unary(self, name):
        def handle(request, context):
            try:
                knobs, client = self.begin(name, request, context)
            except Aborted:
                return b""
            raw = knobs.get("raw_reply", {}).get(name)
            if raw is not None:
                return bytes.fromhex(raw)
            return getattr(self, "do_" + name)(request, context, knobs, client)
        return handle

    def stream(self, name):
        def handle(request, context):
            try:
                knobs, client = self.begin(name, request, context)
            except Aborted:
                return
            sent = 0
            for message in getattr(self, "do_" + name)(request, context, knobs, client):
                yield message
                sent += 1
            self.log({"finished": name, "sent": sent})
        return handle

    # ---- methods -------------------------------------------------------------------------------
    def check_client(self, context, client):
        if not any(c["fingerprint"] == client for c in self.state["clients"]):
            abort(context, 16, "This computer is not paired with the collector.")

    def host_info(self, knobs):
        return fixture.host_info(self.pb, knobs, self.state, self.dir)

    def do_Pair(self, request, context, knobs, client):
        with self.lock:
            if request.secret != self.state["secret"]:
                abort(context, 16, "This pairing code is not the current one.")
            clients = [c for c in self.state["clients"] if c["fingerprint"] != client]
            clients.append({"fingerprint": client, "name": request.name, "paired_at": int(time.time())})
            self.state["clients"] = clients
            self.save_state()
        return self.pb.PairReply(info=self.host_info(knobs))

    def do_Info(self, request, context, knobs, client):
        self.check_client(context, client)
        return self.host_info(knobs)

    def do_SetConfig(self, request, context, knobs, client):
        self.check_client(context, client)
        with self.lock:
            c = self.state["config"]
            c["listen"], c["work_dir"] = request.listen, request.work_dir
            if request.HasField("limits"):
                c["limits"] = {"cpu_percent": request.limits.cpu_percent, "memory_bytes": request.limits.memory_bytes,
                               "min_free_percent": request.limits.min_free_percent}
            self.save_state()
        answer = self.pb.Config(port=c["port"], listen=c["listen"], work_dir=c["work_dir"])
        if c.get("limits"):
            answer.limits.cpu_percent = c["limits"]["cpu_percent"]
            answer.limits.memory_bytes = c["limits"]["memory_bytes"]
            answer.limits.min_free_percent = c["limits"]["min_free_percent"]
        return answer

    def do_RemoveClient(self, request, context, knobs, client):
        with self.lock:
            self.state["clients"] = [c for c in self.state["clients"] if c["fingerprint"] != request.fingerprint]
            self.save_state()
        reply = self.pb.ClientList()
        for c in self.state["clients"]:
            reply.clients.add(fingerprint=c["fingerprint"], name=c["name"], paired_at=c["paired_at"])
        return reply

    def do_Check(self, request, context, knobs, client):
        self.check_client(context, client)
        return fixture.check_reply(self.pb, knobs, self.state, self.dir, request)

    def job(self, knobs, job_id, state, phase="", error=""):
        return fixture.job(self.pb, knobs, self.dir, self.jobs.get(job_id, []), job_id, state, phase, error)

    def do_StartImage(self, request, context, knobs, client):
        self.check_client(context, client)
        with self.lock:
            job_id = "job-%d" % (len(self.jobs) + 1)
            self.jobs[job_id] = list(request.disks)
        return self.job(knobs, job_id, "running", "Taking snapshots")

    def do_Finish(self, request, context, knobs, client):
        return self.job(knobs, request.job_id, "done", "Done")

    def do_Cancel(self, request, context, knobs, client):
        return self.job(knobs, request.job_id, "cancelled", "Cancelled")

    def do_Watch(self, request, context, knobs, client):
        self.check_client(context, client)
        if knobs.get("job_error"):
            yield self.job(knobs, request.job_id, "failed", error=knobs["job_error"])
            self.failed_jobs[request.job_id] = time.time()
            return
        yield self.job(knobs, request.job_id, "running", "Taking snapshots")
        yield self.job(knobs, request.job_id, "ready", "Ready")
        while context.is_active():  # a real job's watch stays open until the job ends
            time.sleep(0.05)

    def do_ReadDisk(self, request, context, knobs, client):
        self.check_client(context, client)
        if knobs.get("restart_during") == "ReadDisk":
            chunks = self.disk_stream(request, context, knobs)
            yield next(chunks)
            self.restart_gracefully("ReadDisk")
            yield from chunks
            return
        yield from self.disk_stream(request, context, knobs)

    def disk_stream(self, request, context, knobs):
        if knobs.get("bomb"):
            yield from fixture.bomb_chunks(self.pb, int(knobs["bomb"]))
            return
        path = os.path.join(self.dir, "disks", request.disk_id + ".raw")
        if request.disk_id not in self.jobs.get(request.job_id, []) or not os.path.exists(path):
            abort(context, 5, "No such disk in this job.")
        if knobs.get("job_error"):
            # A real collector aborts the disk streams of a job that failed.
            while time.time() < self.failed_jobs.get(request.job_id, float("inf")) + 1 and context.is_active():
                time.sleep(0.02)
            abort(context, 13, "the snapshot is gone")
        for kind, chunk in fixture.disk_chunks(self.pb, path, knobs):
            if kind == "stalled":
                self.log({"stalled": "ReadDisk"})
                while context.is_active():
                    time.sleep(0.05)
                return
            yield chunk


def serialize(message):
    return message if isinstance(message, bytes) else message.SerializeToString()


def abort(context, code, message):
    status = next(s for s in grpc.StatusCode if s.value[0] == code)
    context.abort(status, message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--trust", required=True)
    args = parser.parse_args()
    collector = Collector(args.dir, args.port, args.trust)
    collector.server = collector.serve()
    with open(os.path.join(args.dir, "ready.tmp"), "w") as f:
        json.dump({"port": args.port}, f)
    os.replace(os.path.join(args.dir, "ready.tmp"), os.path.join(args.dir, "ready"))
    threading.Event().wait()  # servers come and go (restart_during); the process ends when stopped


if __name__ == "__main__":
    main()
