#!/usr/bin/env python3
"""Reads a progress file the way the main app does, under the shared lock, until
told to stop. Prints "ready" once it runs, then "records N" at the end (how many
different records it saw). Exits 1 on the first file that is not a whole
progress record, on a sequence number that goes backwards, or when a file it
read before has changed since: records must be replaced, never rewritten in place."""
import fcntl
import os
import plistlib
import sys

lock_path, progress_path, stop_path = sys.argv[1:4]
print("ready", flush=True)
seen = set()
last = -1
previous = None  # (open file, bytes read from it)


def fail(message):
    print(message, flush=True)
    sys.exit(1)


while not os.path.exists(stop_path):
    with open(lock_path, "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_SH)
        try:
            current = open(progress_path, "rb")
        except FileNotFoundError:
            continue
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
    data = current.read()
    try:
        record = plistlib.loads(data)
        sequence = int(record["sequence"])
        if record["QAgentUploadUUIDKey"] != "m1" or len(record["padding"]) != 65536:
            raise ValueError("fields")
    except Exception as error:  # a partial or foreign file
        fail(f"bad read after {len(seen)} records: {error!r} ({len(data)} bytes)")
    if sequence < last:
        fail(f"sequence went back from {last} to {sequence}")
    if previous is not None:
        old_file, old_data = previous
        old_file.seek(0)
        if old_file.read() != old_data:
            fail(f"the file of record {last} was rewritten in place")
        old_file.close()
    previous = (current, data)
    last = sequence
    seen.add(sequence)
print(f"records {len(seen)}", flush=True)
