"""A loopback sink for the upload benchmarks: HTTP/1.1 with keep-alive; it
reads every body in 1 MiB pieces into one buffer and throws it away, and
answers the object store's requests (PUT, the multipart POSTs, DELETE) as a
bucket would.

    python3 bench/sink.py PORT [ADDRESS] [--md5]

ADDRESS is 127.0.0.1 unless given (bench/wan.sh binds it inside a network
namespace of its own). With --md5 the ETag of a PUT is the body's MD5, as
clients that check it (s3cmd) want, and GET and HEAD answer an empty listing.
"""
import hashlib
import sys
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def drain(self):
        # Into one buffer for the whole body, so that the sink costs little
        # per byte beside the clients it measures.
        buffer = memoryview(bytearray(1 << 20))
        digest = hashlib.md5() if md5 else None
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            got = self.rfile.readinto(buffer[:min(left, len(buffer))])
            if not got:
                break
            if digest:
                digest.update(buffer[:got])
            left -= got
        return digest.hexdigest() if digest else uuid.uuid4().hex

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        etag = self.drain() or uuid.uuid4().hex
        self.answer(200, headers=[("ETag", '"%s"' % etag)])

    def do_GET(self):
        self.answer(200, b"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")

    def do_HEAD(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        self.drain()
        if self.path.endswith("?uploads"):
            upload_id = uuid.uuid4().hex.encode()
            self.answer(200, b"<InitiateMultipartUploadResult><UploadId>%s</UploadId>"
                             b"</InitiateMultipartUploadResult>" % upload_id)
        else:
            self.answer(200, b"<CompleteMultipartUploadResult><ETag>\"x-1\"</ETag>"
                             b"</CompleteMultipartUploadResult>")

    def do_DELETE(self):
        self.answer(204)

    def log_message(self, *args):
        pass


md5 = False

if __name__ == "__main__":
    arguments = [a for a in sys.argv[1:] if a != "--md5"]
    md5 = "--md5" in sys.argv[1:]
    address = arguments[1] if len(arguments) > 1 else "127.0.0.1"
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer((address, int(arguments[0])), Sink).serve_forever()
