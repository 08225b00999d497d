#!/usr/bin/env python3
"""SQL Server doubles for the client, written from the TDS formats (pre-login, login, SQL batch,
attention and the answer tokens).

One process, several loopback listeners, each with its own behaviour:
  plain    answers the pre-login without encryption (ENCRYPT_NOT_SUP) and refuses the login that
           follows with the server's "Login failed" error, as a server without TLS would
  tls      answers the pre-login with ENCRYPT_ON, then closes in the TLS handshake
  tlsok    answers with ENCRYPT_ON, completes the TLS handshake with --cert/--key (TLS records in
           pre-login packets, then TLS alone), and refuses the login inside TLS
  tlsother the same with --other-cert/--other-key
  close    closes the connection right after reading the pre-login
  server   a server without encryption that takes any login and answers the statements the
           program sends: the version and database queries, BACKUP DATABASE (refused WITH
           COMPRESSION, as an Express edition does; a database named "slow" never finishes until
           the client sends an attention) and anything else with an empty answer
  silent   accepts and never answers
and a UDP responder for SQL Server Browser instance requests (CLNT_UCAST_INST), answering with the
port of "plain" (no answer for an instance named MISSING).

Every pre-login read is recorded as one JSON line in --log: the listener, the ENCRYPTION byte and
the instance option. Every Browser request is recorded with the instance asked for, every batch
the "server" listener reads with its text. The ports are
written to --ready-file as one JSON object once all listeners are up.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import threading

PRELOGIN = 0x12
REPLY = 0x04
LOGIN7 = 0x10

log_lock = threading.Lock()
LOG = None


def record(path, entry):
    with log_lock, open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def record_batch(text):
    record(LOG, {"listener": "server", "batch": text})


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(conn):
    """One whole TDS message (packets up to the end-of-message bit): (type, payload) or None."""
    payload = b""
    while True:
        header = read_exact(conn, 8)
        if header is None:
            return None
        kind, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        body = read_exact(conn, length - 8)
        if body is None:
            return None
        payload += body
        if status & 0x01:
            return kind, payload


def packet(kind, payload):
    return struct.pack(">BBHHBB", kind, 0x01, len(payload) + 8, 0, 1, 0) + payload


def parse_prelogin(payload):
    options = {}
    at = 0
    while at < len(payload) and payload[at] != 0xFF:
        token, offset, length = payload[at], *struct.unpack(">HH", payload[at + 1:at + 5])
        options[token] = payload[offset:offset + length]
        at += 5
    encryption = options.get(1, b"")
    instance = options.get(2, b"").split(b"\0")[0].decode("latin-1")
    return (encryption[0] if encryption else None), instance


def prelogin_reply(encryption):
    opts = [(0, bytes([16, 0, 0x07, 0xD0, 0, 0])), (1, bytes([encryption])), (2, b"\0"), (3, b""), (4, b"\0")]
    header_len = 5 * len(opts) + 1
    header, data = b"", b""
    for token, value in opts:
        header += struct.pack(">BHH", token, header_len + len(data), len(value))
        data += value
    return packet(REPLY, header + b"\xFF" + data)


def us_varchar(text):
    raw = text.encode("utf-16-le")
    return struct.pack("<H", len(text)) + raw


def b_varchar(text):
    raw = text.encode("utf-16-le")
    return struct.pack("<B", len(text)) + raw


def login_failed(user):
    message = "Login failed for user '%s'." % user
    body = struct.pack("<iBB", 18456, 1, 14) + us_varchar(message) + b_varchar("double") + b_varchar("") + \
        struct.pack("<i", 1)
    error = b"\xAA" + struct.pack("<H", len(body)) + body
    done = b"\xFD" + struct.pack("<HHQ", 0x0002, 0, 0)
    return packet(REPLY, error + done)


def login_user(payload):
    # Login7: the user name's offset and length (in characters) follow the fixed part's first 40 bytes.
    try:
        offset, length = struct.unpack("<HH", payload[40:44])
        return payload[offset:offset + 2 * length].decode("utf-16-le")
    except Exception:
        return ""


def serve(conn, name, args):
    with conn:
        if name == "silent":
            # Holds the connection open without a word until the client gives up.
            while conn.recv(4096):
                pass
            return
        message = read_packet(conn)
        if message is None or message[0] != PRELOGIN:
            return
        encryption, instance = parse_prelogin(message[1])
        record(args.log, {"listener": name, "encryption": encryption, "instance": instance})
        if name == "close":
            return
        if name == "tls":
            conn.sendall(prelogin_reply(1))
            read_packet(conn)
            return
        if name in ("tlsok", "tlsother"):
            conn.sendall(prelogin_reply(1))
            if name == "tlsok":
                serve_tls(conn, args.cert, args.key)
            else:
                serve_tls(conn, args.other_cert, args.other_key)
            return
        conn.sendall(prelogin_reply(2))
        if encryption in (1, 3):
            # The client insists on encryption this server does not offer.
            read_packet(conn)
            return
        message = read_packet(conn)
        if message is None or message[0] != LOGIN7:
            return
        if name == "server":
            conn.sendall(packet(REPLY, login_ack() + done()))
            serve_statements(conn)
            return
        conn.sendall(login_failed(login_user(message[1])))
        read_packet(conn)


def serve_tls(conn, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    # The handshake travels in pre-login packets.
    while True:
        message = read_packet(conn)
        if message is None:
            return
        incoming.write(message[1])
        try:
            tls.do_handshake()
            done = True
        except ssl.SSLWantReadError:
            done = False
        except ssl.SSLError:
            return
        data = outgoing.read()
        if data:
            conn.sendall(packet(PRELOGIN, data))
        if done:
            break
    # Then TDS packets inside TLS records.
    plain = b""
    while len(plain) < 8 or len(plain) < struct.unpack(">H", plain[2:4])[0]:
        try:
            plain += tls.read(65536)
            continue
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            return
        chunk = conn.recv(65536)
        if not chunk:
            return
        incoming.write(chunk)
    if plain[0] != LOGIN7:
        return
    tls.write(login_failed(login_user(plain[8:])))
    conn.sendall(outgoing.read())
    conn.recv(65536)


SQL_BATCH = 0x01
ATTENTION = 0x06
DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x0002, 0x0010, 0x0020


def done(status=0, count=0):
    return b"\xFD" + struct.pack("<HHQ", status, 0, count)


def message_token(token, number, severity, text):
    body = struct.pack("<iBB", number, 1, severity) + us_varchar(text) + b_varchar("double") + b_varchar("") + \
        struct.pack("<i", 1)
    return bytes([token]) + struct.pack("<H", len(body)) + body


def login_ack():
    name = b_varchar("Microsoft SQL Server")
    body = b"\x01" + struct.pack(">I", 0x74000004) + name + bytes([16, 0, 0x03, 0xE8])
    return b"\xAD" + struct.pack("<H", len(body)) + body


def nvarchar_result(names, rows):
    meta = b"\x81" + struct.pack("<H", len(names))
    for name in names:
        meta += struct.pack("<IH", 0, 0x0001) + b"\xE7" + struct.pack("<H", 512) + b"\x09\x04\xD0\x00\x34" + \
            b_varchar(name)
    body = b""
    for row in rows:
        body += b"\xD1"
        for value in row:
            if value is None:
                body += b"\xFF\xFF"
            else:
                raw = value.encode("utf-16-le")
                body += struct.pack("<H", len(raw)) + raw
    return meta + body + done(DONE_COUNT, len(rows))


def batch_text(payload):
    # ALL_HEADERS (its total length first), then the statement in UTF-16.
    skip = struct.unpack("<I", payload[0:4])[0] if len(payload) >= 4 else 0
    return payload[skip:].decode("utf-16-le", "replace")


def answer_batch(conn, text):
    if "SERVERPROPERTY" in text:
        conn.sendall(packet(REPLY, nvarchar_result(["", "", ""], [["16.0.1000.6", "Express Edition (64-bit)", "16"]])))
    elif "sys.databases" in text:
        conn.sendall(packet(REPLY, nvarchar_result(["name"], [["crm"], ["sales"]])))
    elif text.startswith("BACKUP DATABASE [slow]"):
        # Nothing until the client gives up.
        while True:
            message = read_packet(conn)
            if message is None:
                return False
            if message[0] == ATTENTION:
                conn.sendall(packet(REPLY, done(DONE_ATTN)))
                return True
    elif text.startswith("BACKUP DATABASE") and "COMPRESSION," in text:
        conn.sendall(packet(REPLY, message_token(0xAA, 1844, 16,
                                                 "BACKUP DATABASE WITH COMPRESSION is not supported on Express "
                                                 "Edition (64-bit).") +
                            message_token(0xAA, 3013, 16, "BACKUP DATABASE is terminating abnormally.") +
                            done(DONE_ERROR)))
    elif text.startswith("BACKUP DATABASE"):
        path = text.split("N'", 1)[1].split("' WITH", 1)[0].replace("''", "'")
        with open(path, "w") as f:
            f.write(text)
        conn.sendall(packet(REPLY, message_token(0xAB, 3014, 0, "BACKUP DATABASE successfully processed.") + done()))
    else:
        conn.sendall(packet(REPLY, done()))
    return True


def serve_statements(conn):
    while True:
        message = read_packet(conn)
        if message is None:
            return
        if message[0] == SQL_BATCH:
            text = batch_text(message[1])
            record_batch(text)
            if not answer_batch(conn, text):
                return
        elif message[0] == ATTENTION:
            conn.sendall(packet(REPLY, done(DONE_ATTN)))


def tcp_listener(name, args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve, args=(conn, name, args), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return server.getsockname()[1]


def browser(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def loop():
        while True:
            data, peer = sock.recvfrom(2048)
            if not data or data[0] != 0x04:
                continue
            instance = data[1:].split(b"\0")[0].decode("latin-1")
            record(args.log, {"listener": "browser", "instance": instance})
            if instance.upper() == "MISSING":
                continue
            text = ("ServerName;DOUBLE;InstanceName;%s;IsClustered;No;Version;16.0.1000.6;tcp;%d;;" %
                    (instance, args.instance_port)).encode("ascii")
            sock.sendto(b"\x05" + struct.pack("<H", len(text)) + text, peer)

    threading.Thread(target=loop, daemon=True).start()
    return sock.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--other-cert", required=True)
    parser.add_argument("--other-key", required=True)
    args = parser.parse_args()
    global LOG
    LOG = args.log
    ports = {name: tcp_listener(name, args) for name in ("plain", "server", "tls", "tlsok", "tlsother", "close", "silent")}
    args.instance_port = ports["plain"]
    ports["browser"] = browser(args)
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, args.ready_file)
    threading.Event().wait()


if __name__ == "__main__":
    main()
