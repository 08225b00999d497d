#!/usr/bin/python3
"""A test collector: the gRPC service ambreldata.collector.v1.Collector over HTTP/2 inside TLS 1.3,
accepting any client certificate and recording its fingerprint.

Run by scripts/peers/collector.sh. DIR holds cert.pem/key.pem (the collector's certificate),
state.json (the pairing secret, paired clients, settings in force), requests.jsonl (one line per
request: method, headers, client fingerprint, the port it came in on, ALPN protocol and TLS version,
the request as JSON; one line per keep-alive ping received; and one line each time a reply stream
has filled the window the client gave it, with the bytes sent on it so far), and
knobs.json, read again for every connection and request, which the tests write to make faults:
  refuse_tls       close each connection before the handshake
  slow_start       seconds to wait before answering the handshake
  ignore_pings     keep reading but never write again on a connection (pings go unanswered)
  status           {"Method": [code, "message"]}: answer that method with this status
  huge_reply       answer Info with a small zstd frame that expands to 9 MiB ("unsized": one
                   that does not state its size)
  reply_plain      answer without compression
  reply_encoding   "gzip" or "deflate": compress the replies so (else zstd when the client takes it)
  no_zstd          do not list zstd in grpc-accept-encoding (as grpcio does not)
  raw_reply        {"Method": hex}: answer that method with these message bytes, uncompressed
  garbage_reply    answer Info with bytes marked zstd-compressed that are no zstd frame
  raw_status       end every call with this grpc-status text, as it is
  delay            {"Method": seconds}: answer that method only after so long
  job_disks        StartImage and Watch: the job claims these disks instead of the ones asked for
  disk_size        StartImage and Watch: the job announces this size for each of its disks
  wrong_offset     ReadDisk: the second chunk claims a wrong offset
  early_end        ReadDisk: stop after the first chunk
  overlong         ReadDisk: send this many 4 KiB chunks past the disk's end
  stall_after      ReadDisk: after this many chunks send nothing more (logs {"stalled": stream id})
  count_bytes      log {"finished": stream id, "method", "sent": message bytes} as each call ends
  job_error        Watch: the job ends failed with this error text, and a ReadDisk of that job
                   then fails too, a second after Watch has told it
  collector_id, hostname, os, os_name, version: what Info and Pair report
The disks are the files DIR/disks/<id>.raw.
"""
import argparse
import gzip
import hashlib
import json
import os
import select
import socket
import threading
import time
import zlib

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import zstandard
from OpenSSL import SSL, crypto

import collector_fixture as fixture


class Double(fixture.Served):
    def __init__(self, directory, port):
        super().__init__(directory, port, ["protoc"])
        with open(os.path.join(directory, "cert.pem"), "rb") as f:
            cert_pem = f.read()
        cert = crypto.load_certificate(crypto.FILETYPE_PEM, cert_pem)
        self.fingerprint = hashlib.sha256(crypto.dump_certificate(crypto.FILETYPE_ASN1, cert)).hexdigest()
        self.listeners = {}
        self.listen(port)

    # ---- knobs -------------------------------------------------------------------------------
    def knobs(self):
        return fixture.read_knobs(self.dir)

    # ---- TLS ---------------------------------------------------------------------------------
    def tls_context(self):
        ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
        ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
        ctx.use_certificate_file(os.path.join(self.dir, "cert.pem"))
        ctx.use_privatekey_file(os.path.join(self.dir, "key.pem"))
        ctx.set_verify(SSL.VERIFY_PEER | SSL.VERIFY_FAIL_IF_NO_PEER_CERT, lambda *args: True)
        ctx.set_alpn_select_callback(lambda conn, protos: b"h2" if b"h2" in protos else SSL.NO_OVERLAPPING_PROTOCOLS)
        return ctx

    def listen(self, port):
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", port))
        sock.listen(16)
        self.listeners[port] = sock
        threading.Thread(target=self.accept_loop, args=(sock, port), daemon=True).start()

    def accept_loop(self, sock, port):
        while True:
            try:
                raw, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw, port), daemon=True).start()

    # ---- one connection ----------------------------------------------------------------------
    def serve(self, raw, port):
        knobs = self.knobs()
        if knobs.get("refuse_tls"):
            raw.close()
            return
        if knobs.get("slow_start"):
            time.sleep(float(knobs["slow_start"]))
        tls = SSL.Connection(self.tls_context(), raw)
        tls.set_accept_state()
        try:
            tls.do_handshake()
        except SSL.Error:
            raw.close()
            return
        peer = tls.get_peer_certificate()
        client = hashlib.sha256(crypto.dump_certificate(crypto.FILETYPE_ASN1, peer)).hexdigest() if peer else ""
        session = Session(self, tls, raw, client, port)
        session.alpn = (tls.get_alpn_proto_negotiated() or b"").decode()
        session.tls_version = tls.get_protocol_version_name()
        session.run()


class Session:
    def __init__(self, double, tls, raw, client, port):
        self.d = double
        self.tls = tls
        self.raw = raw
        self.client = client
        self.port = port
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = {}   # stream id -> (headers, body)
        self.outgoing = {}   # stream id -> generator of (kind, value)
        self.silent = False
        self.sent = {}       # stream id -> message bytes sent
        self.methods = {}    # stream id -> method
        self.blocked = set()  # streams waiting for the client to open their window

    def write(self):
        data = self.conn.data_to_send()
        if self.d.knobs().get("ignore_pings"):
            self.silent = True
        if data and not self.silent:
            self.tls.sendall(data)

    def run(self):
        self.conn.initiate_connection()
        self.write()
        try:
            while True:
                self.pump()
                ready = [self.raw] if self.tls.pending() else select.select([self.raw], [], [], 1.0)[0]
                if not ready:
                    continue
                try:
                    data = self.tls.recv(65536)
                except SSL.WantReadError:
                    continue
                except (SSL.ZeroReturnError, SSL.SysCallError, SSL.Error):
                    return
                if not data:
                    return
                for event in self.conn.receive_data(data):
                    self.handle(event)
                self.write()
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            try:
                self.raw.close()
            except OSError:
                pass

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            self.requests[event.stream_id] = (dict(event.headers), b"")
        elif isinstance(event, h2.events.DataReceived):
            headers, body = self.requests[event.stream_id]
            self.requests[event.stream_id] = (headers, body + event.data)
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            headers, body = self.requests.pop(event.stream_id)
            call = Call(self, event.stream_id, headers, body)
            self.methods[event.stream_id] = call.method
            self.outgoing[event.stream_id] = [call.run(), None]
        elif isinstance(event, h2.events.PingReceived):
            self.d.log({"ping": self.client, "port": self.port})
        elif isinstance(event, h2.events.StreamReset):
            self.outgoing.pop(event.stream_id, None)
            self.d.log({"reset": event.stream_id, "port": self.port})

    # Sends what the flow-control windows allow. Each call is a generator of ("headers", list),
    # ("message", bytes), ("trailers", list) or ("wait", None) (nothing to send yet: ask again at
    # the next turn), advanced only as far as its window lets it go, so a disk is read from its
    # file no faster than the client takes it.
    def pump(self):
        for sid in list(self.outgoing):
            entry = self.outgoing[sid]
            while True:
                if entry[1] is None:
                    try:
                        entry[1] = next(entry[0])
                    except StopIteration:
                        del self.outgoing[sid]
                        if self.d.knobs().get("count_bytes"):
                            self.d.log({"finished": sid, "method": self.methods.get(sid), "sent": self.sent.get(sid, 0),
                                        "port": self.port})
                        break
                kind, value = entry[1]
                if kind == "wait":
                    entry[1] = None
                    break
                try:
                    if kind == "message":
                        window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
                        if window <= 0:
                            if sid not in self.blocked:
                                self.blocked.add(sid)
                                self.d.log({"blocked": sid, "sent": self.sent.get(sid, 0), "port": self.port})
                            break
                        self.blocked.discard(sid)
                        self.sent[sid] = self.sent.get(sid, 0) + min(window, len(value))
                        self.conn.send_data(sid, value[:window])
                        entry[1] = ("message", value[window:]) if len(value) > window else None
                    else:
                        self.conn.send_headers(sid, value, end_stream=(kind == "trailers"))
                        entry[1] = None
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    del self.outgoing[sid]
                    break
                self.write()
        self.write()


class Call:
    def __init__(self, session, sid, headers, body):
        self.s = session
        self.sid = sid
        self.d = session.d
        self.pb = session.d.pb
        self.headers = headers
        self.body = body
        self.method = headers.get(":path", "").rsplit("/", 1)[-1]
        self.knobs = self.d.knobs()
        self.zstd = "zstd" in headers.get("grpc-accept-encoding", "") and not self.knobs.get("reply_plain")

    def frame(self, message, raw=None):
        raw_reply = self.knobs.get("raw_reply", {}).get(self.method)
        if raw_reply is not None:
            payload = bytes.fromhex(raw_reply)
            return ("message", bytes([0]) + len(payload).to_bytes(4, "big") + payload)
        payload = raw if raw is not None else message.SerializeToString()
        flag = 0
        encoding = self.knobs.get("reply_encoding")
        if encoding and raw is None:
            payload = gzip.compress(payload) if encoding == "gzip" else zlib.compress(payload)
            flag = 1
        elif self.zstd and raw is None:
            payload = zstandard.ZstdCompressor().compress(payload)
            flag = 1
        elif raw is not None:
            flag = 1
        return ("message", bytes([flag]) + len(payload).to_bytes(4, "big") + payload)

    def decode(self, cls):
        msg = cls()
        if len(self.body) < 5:
            return msg
        flag, size = self.body[0], int.from_bytes(self.body[1:5], "big")
        payload = self.body[5:5 + size]
        if flag:
            payload = zstandard.ZstdDecompressor().decompress(payload, max_output_size=16 << 20)
        msg.ParseFromString(payload)
        return msg

    def run(self):
        request_types = {"Pair": self.pb.PairRequest, "Info": self.d.empty.Empty, "SetConfig": self.pb.Config,
                         "Check": self.pb.ImageRequest, "StartImage": self.pb.ImageRequest,
                         "ReadDisk": self.pb.DiskRequest, "Watch": self.pb.JobRequest, "Finish": self.pb.JobRequest,
                         "Cancel": self.pb.JobRequest, "RemoveClient": self.pb.RemoveClientRequest}
        cls = request_types.get(self.method)
        request = self.decode(cls) if cls else None
        self.d.log({"method": self.method, "headers": self.headers, "client": self.s.client, "port": self.s.port,
                    "alpn": self.s.alpn, "tls": self.s.tls_version,
                    "compressed": bool(self.body[:1] == b"\x01"),
                    "request": self.d.json_format.MessageToDict(request, preserving_proto_field_name=True)
                    if request is not None else None})
        response_headers = [(":status", "200"), ("content-type", "application/grpc"),
                            ("grpc-accept-encoding", "identity" if self.knobs.get("no_zstd") else "identity, zstd")]
        if self.knobs.get("reply_encoding"):
            response_headers.append(("grpc-encoding", self.knobs["reply_encoding"]))
        elif self.zstd:
            response_headers.append(("grpc-encoding", "zstd"))
        yield ("headers", response_headers)
        until = time.time() + float(self.knobs.get("delay", {}).get(self.method, 0))
        while time.time() < until:
            yield ("wait", None)
        if self.knobs.get("raw_status") is not None:
            yield ("trailers", [("grpc-status", self.knobs["raw_status"])])
            return
        forced = self.knobs.get("status", {}).get(self.method)
        if cls is None:
            forced = [12, "unknown method"]
        if forced:
            trailers = [("grpc-status", str(forced[0]))]
            if forced[1]:
                trailers.append(("grpc-message", forced[1]))
            yield ("trailers", trailers)
            return
        try:
            yield from getattr(self, "do_" + self.method)(request)
        except GrpcError as e:
            yield ("trailers", [("grpc-status", str(e.code)), ("grpc-message", e.message)])
            return
        yield ("trailers", [("grpc-status", "0")])

    # ---- methods -------------------------------------------------------------------------------
    def host_info(self):
        return fixture.host_info(self.pb, self.knobs, self.d.state, self.d.dir)

    def do_Pair(self, request):
        with self.d.lock:
            if request.secret != self.d.state["secret"]:
                raise GrpcError(16, "This pairing code is not the current one.")
            clients = [c for c in self.d.state["clients"] if c["fingerprint"] != self.s.client]
            clients.append({"fingerprint": self.s.client, "name": request.name, "paired_at": int(time.time())})
            self.d.state["clients"] = clients
            self.d.save_state()
        if self.knobs.get("huge_reply"):
            yield self.huge()
            return
        yield self.frame(self.pb.PairReply(info=self.host_info()))

    def huge(self):
        # "unsized": the frame does not state its size, so only decompressing finds it too large.
        sized = self.knobs.get("huge_reply") != "unsized"
        return self.frame(None, raw=zstandard.ZstdCompressor(write_content_size=sized).compress(b"\0" * (9 << 20)))

    def check_client(self):
        if not any(c["fingerprint"] == self.s.client for c in self.d.state["clients"]):
            raise GrpcError(16, "This computer is not paired with the collector.")

    def do_Info(self, request):
        self.check_client()
        if self.knobs.get("huge_reply"):
            yield self.huge()
            return
        if self.knobs.get("garbage_reply"):
            yield self.frame(None, raw=b"this is not a zstd frame")
            return
        yield self.frame(self.host_info())

    def do_SetConfig(self, request):
        self.check_client()
        with self.d.lock:
            c = self.d.state["config"]
            old = c["port"]
            c["listen"], c["work_dir"] = request.listen, request.work_dir
            if request.HasField("limits"):
                c["limits"] = {"cpu_percent": request.limits.cpu_percent,
                               "memory_bytes": request.limits.memory_bytes,
                               "min_free_percent": request.limits.min_free_percent}
            if request.port and request.port != old:
                self.d.listen(request.port)
                stopped = self.d.listeners.pop(old)
                # Wakes its accept loop, which would otherwise keep the port listening.
                stopped.shutdown(socket.SHUT_RDWR)
                stopped.close()
                c["port"] = request.port
            self.d.save_state()
        answer = self.pb.Config(port=c["port"], listen=c["listen"], work_dir=c["work_dir"])
        if c.get("limits"):
            answer.limits.cpu_percent = c["limits"]["cpu_percent"]
            answer.limits.memory_bytes = c["limits"]["memory_bytes"]
            answer.limits.min_free_percent = c["limits"]["min_free_percent"]
        yield self.frame(answer)

    def do_RemoveClient(self, request):
        with self.d.lock:
            self.d.state["clients"] = [c for c in self.d.state["clients"] if c["fingerprint"] != request.fingerprint]
            self.d.save_state()
        reply = self.pb.ClientList()
        for c in self.d.state["clients"]:
            reply.clients.add(fingerprint=c["fingerprint"], name=c["name"], paired_at=c["paired_at"])
        yield self.frame(reply)

    def do_Check(self, request):
        self.check_client()
        yield self.frame(fixture.check_reply(self.pb, self.knobs, self.d.state, self.d.dir, request))

    def job(self, job_id, state, phase="", error=""):
        return fixture.job(self.pb, self.knobs, self.d.dir, self.d.jobs.get(job_id, []), job_id, state, phase, error)

    def do_StartImage(self, request):
        self.check_client()
        with self.d.lock:
            job_id = "job-%d" % (len(self.d.jobs) + 1)
            self.d.jobs[job_id] = list(request.disks)
        yield self.frame(self.job(job_id, "running", "Taking snapshots"))

    def do_Watch(self, request):
        self.check_client()
        if self.knobs.get("job_error"):
            yield self.frame(self.job(request.job_id, "failed", error=self.knobs["job_error"]))
            self.d.failed_jobs[request.job_id] = time.time()
            return
        yield self.frame(self.job(request.job_id, "running", "Taking snapshots"))
        yield self.frame(self.job(request.job_id, "ready", "Ready"))

    def do_Finish(self, request):
        yield self.frame(self.job(request.job_id, "done", "Done"))

    def do_Cancel(self, request):
        yield self.frame(self.job(request.job_id, "cancelled", "Cancelled"))

    def do_ReadDisk(self, request):
        self.check_client()
        path = os.path.join(self.d.dir, "disks", request.disk_id + ".raw")
        if request.disk_id not in self.d.jobs.get(request.job_id, []) or not os.path.exists(path):
            raise GrpcError(5, "No such disk in this job.")
        if self.knobs.get("job_error"):
            # A real collector aborts the disk streams of a job that failed.
            while time.time() < self.d.failed_jobs.get(request.job_id, float("inf")) + 1:
                yield ("wait", None)
            raise GrpcError(13, "the snapshot is gone")
        for kind, chunk in fixture.disk_chunks(self.pb, path, self.knobs):
            if kind == "stalled":
                self.d.log({"stalled": self.sid, "port": self.s.port})
                while True:
                    yield ("wait", None)
            yield self.frame(chunk)


class GrpcError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    double = Double(args.dir, args.port)
    with open(os.path.join(args.dir, "ready.tmp"), "w") as f:
        json.dump({"fingerprint": double.fingerprint}, f)
    os.replace(os.path.join(args.dir, "ready.tmp"), os.path.join(args.dir, "ready"))
    threading.Event().wait()


if __name__ == "__main__":
    main()
