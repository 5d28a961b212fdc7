#!/usr/bin/env python3
"""A pointer for a wlroots compositor that has no input devices (sway on its
headless backend): a client of the virtual pointer protocol
(zwlr_virtual_pointer_v1), spoken directly over $WAYLAND_DISPLAY.

Reads commands from standard input, one a line, and answers "ok" to each once
the compositor has taken it in:
  move X Y WIDTH HEIGHT   the pointer to X,Y of an output of that size
  click                   the left button pressed and released
The device lives until standard input ends."""
import os
import socket
import struct
import sys

BTN_LEFT = 0x110


class Wayland:
    def __init__(self):
        display = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
        path = display if display.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], display)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.buffer = b""
        self.globals = {}

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b""):
        size = 8 + len(payload)
        self.sock.sendall(struct.pack("<II", obj, (size << 16) | opcode) + payload)

    @staticmethod
    def string(text):
        data = text.encode() + b"\0"
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if size < 8 or len(self.buffer) < size:
                    break
                body, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xFFFF, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("the compositor closed the connection")
            self.buffer += chunk

    def roundtrip(self, registry=None):
        callback = self.new_id()
        self.send(1, 0, struct.pack("<I", callback))  # wl_display.sync
        for obj, opcode, body in self.events():
            if obj == 1 and opcode == 0:  # wl_display.error
                _, code, length = struct.unpack_from("<III", body)
                raise SystemExit("protocol error %d: %s" % (code, body[12:12 + length - 1].decode()))
            if obj == registry and opcode == 0:  # wl_registry.global
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                (version,) = struct.unpack_from("<I", body, 8 + length + (-length % 4))
                self.globals[interface] = (name, version)
            if obj == callback and opcode == 0:
                return


def main():
    wl = Wayland()
    registry = wl.new_id()
    wl.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
    wl.roundtrip(registry)
    interface = "zwlr_virtual_pointer_manager_v1"
    if interface not in wl.globals:
        raise SystemExit("the compositor offers no " + interface)
    manager = wl.new_id()
    name, _ = wl.globals[interface]
    wl.send(registry, 0, struct.pack("<I", name) + wl.string(interface) + struct.pack("<II", 1, manager))
    pointer = wl.new_id()
    wl.send(manager, 0, struct.pack("<II", 0, pointer))  # create_virtual_pointer(default seat)
    wl.roundtrip()
    print("ok", flush=True)
    time = 1
    for line in sys.stdin:
        words = line.split()
        time += 10
        if words[:1] == ["move"] and len(words) == 5:
            x, y, width, height = (int(w) for w in words[1:])
            wl.send(pointer, 1, struct.pack("<IIIII", time, x, y, width, height))
            wl.send(pointer, 4)  # frame
        elif words == ["click"]:
            for state in (1, 0):
                wl.send(pointer, 2, struct.pack("<III", time, BTN_LEFT, state))
                wl.send(pointer, 4)
                time += 30
        else:
            print("unknown command: " + line.strip(), flush=True)
            continue
        wl.roundtrip()
        print("ok", flush=True)


if __name__ == "__main__":
    main()
