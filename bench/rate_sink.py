"""The loopback sink of bench/rate.sh: bench/sink.py, which also stamps every
piece of body it reads with the monotonic clock, so that the bytes that
arrived in any stretch of time can be counted.

    python3 bench/rate_sink.py PORT LOG

Each body's pieces are appended to LOG when the body is done, one
"SECONDS BYTES" line each, SECONDS on CLOCK_MONOTONIC.
"""
import os
import sys
import threading
import time
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sink import Sink  # noqa: E402

log_lock = threading.Lock()


class TimedSink(Sink):
    def drain(self):
        left = int(self.headers.get("Content-Length", "0"))
        pieces = []
        while left > 0:
            # read1: what has arrived (up to 64 KiB), not a full buffer's worth.
            chunk = self.rfile.read1(min(left, 1 << 16))
            if not chunk:
                break
            pieces.append("%.6f %d\n" % (time.monotonic(), len(chunk)))
            left -= len(chunk)
        with log_lock, open(sys.argv[2], "a") as log:
            log.writelines(pieces)


ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), TimedSink).serve_forever()
