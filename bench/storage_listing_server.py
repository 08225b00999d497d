#!/usr/bin/env python3
"""A fast ListObjectsV2 peer for the listing benchmark: one bucket "bench" whose folder "dir/" holds
N objects, served from pre-rendered pages so that the clients' own cost is what is measured.

    storage_listing_server.py PORT COUNT
Prints "ready" when it listens.
"""
import random
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

PAGE = 1000


def render_pages(count):
    rng = random.Random(7)
    classes = ["STANDARD", "STANDARD_IA", "GLACIER"]
    pages = []
    for start in range(0, count, PAGE):
        end = min(count, start + PAGE)
        rows = []
        for i in range(start, end):
            rows.append(
                "<Contents><Key>dir/Report-%06d.DAT</Key><LastModified>2024-%02d-%02dT10:%02d:00.000Z</LastModified>"
                "<ETag>&quot;%032x&quot;</ETag><Size>%d</Size><StorageClass>%s</StorageClass></Contents>"
                % (i, 1 + i % 12, 1 + i % 28, i % 60, i, rng.randrange(1, 10**9), classes[i % 3]))
        more = end < count
        tail = ("<IsTruncated>true</IsTruncated><NextContinuationToken>%d</NextContinuationToken>" % end
                if more else "<IsTruncated>false</IsTruncated>")
        body = ('<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                "<Name>bench</Name><Prefix>dir/</Prefix><KeyCount>%d</KeyCount><MaxKeys>1000</MaxKeys>%s%s"
                "</ListBucketResult>" % (end - start, "".join(rows), tail))
        pages.append(body.encode())
    return pages


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    pages = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        query = parse_qs(urlparse(self.path).query)
        token = int(query.get("continuation-token", ["0"])[0])
        body = self.pages[token // PAGE]
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    Handler.pages = render_pages(count)
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
