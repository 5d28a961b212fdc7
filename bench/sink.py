"""A loopback sink for the upload benchmarks: HTTP/1.1 with keep-alive; it
reads every body in 1 MiB pieces into one buffer and throws it away, and
answers the object store's requests (PUT, the multipart POSTs, DELETE) as a
bucket would.

    python3 bench/sink.py PORT
"""
import sys
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Sink(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def drain(self):
        # Into one buffer for the whole body, so that the sink costs little
        # per byte beside the clients it measures.
        buffer = memoryview(bytearray(1 << 20))
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            got = self.rfile.readinto(buffer[:min(left, len(buffer))])
            if not got:
                break
            left -= got

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        self.drain()
        self.answer(200, headers=[("ETag", '"%s"' % uuid.uuid4().hex)])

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


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
