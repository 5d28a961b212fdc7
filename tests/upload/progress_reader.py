#!/usr/bin/env python3
"""Reads a progress file the way the main app does, under the shared lock, until
told to stop. Prints "ready" once it runs, then "reads N" at the end; exits 1 on
the first file that is not a whole progress record, or whose sequence number
goes backwards."""
import fcntl
import os
import plistlib
import sys

lock_path, progress_path, stop_path = sys.argv[1:4]
print("ready", flush=True)
reads = 0
last = -1
while not os.path.exists(stop_path):
    with open(lock_path, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        try:
            with open(progress_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            continue
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    try:
        record = plistlib.loads(data)
        sequence = int(record["sequence"])
        if record["QAgentUploadUUIDKey"] != "m1" or len(record["padding"]) != 65536:
            raise ValueError("fields")
    except Exception as error:  # a partial or foreign file
        print(f"bad read after {reads} reads: {error!r} ({len(data)} bytes)", flush=True)
        sys.exit(1)
    if sequence < last:
        print(f"sequence went back from {last} to {sequence}", flush=True)
        sys.exit(1)
    last = sequence
    reads += 1
print(f"reads {reads}", flush=True)
