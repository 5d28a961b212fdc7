#!/usr/bin/python3
"""A tray host that keeps the menu's layout the way desktop panels do:
libdbusmenu's own client (DbusmenuClient, as Xfce's and other GTK panels use
it) watching one exported menu. It reads commands, one a line, on standard
input and answers each with one JSON line on standard output:

  open   what the host shows when the user opens the menu: the cached tree as
         it stands when the host announces the opening (about-to-show), then
         the tree once that announcement was answered ("shown", "after")
  quit   ends

    dbusmenu_host.py SERVICE PATH
"""
import json
import sys
import time

import gi

gi.require_version("Dbusmenu", "0.4")
from gi.repository import Dbusmenu, GLib  # noqa: E402

KEYS = ("label", "enabled", "visible", "type", "toggle-type", "toggle-state", "children-display")


def settle(context, quiet=0.3, limit=5.0):
    """Runs the main loop until nothing happened for `quiet` seconds."""
    end = time.monotonic() + limit
    calm_since = time.monotonic()
    while time.monotonic() < end:
        if context.iteration(False):
            calm_since = time.monotonic()
        elif time.monotonic() - calm_since >= quiet:
            return
        else:
            time.sleep(0.01)


def tree(item):
    node = {"id": item.get_id()}
    for key in KEYS:
        value = item.property_get_variant(key)
        if value is not None:
            node[key] = value.unpack()
    node["children"] = [tree(child) for child in item.get_children()]
    return node


def main():
    service, path = sys.argv[1], sys.argv[2]
    context = GLib.MainContext.default()
    client = Dbusmenu.Client.new(service, path)
    settle(context, quiet=0.5)
    print(json.dumps({"ready": client.get_root() is not None}), flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == "quit":
            break
        if command != "open":
            print(json.dumps({"error": "unknown command " + command}), flush=True)
            continue
        # Signals sent before the command are taken in first, as a panel
        # running all along would have.
        settle(context)
        root = client.get_root()
        if root is None:
            print(json.dumps({"error": "no menu"}), flush=True)
            continue
        shown = tree(root)
        # As libdbusmenu-gtk does when the menu opens: no waiting for the answer.
        root.send_about_to_show(None, None)
        # The submenus open too, as a user who looks into them does.
        for child in root.get_children():
            if child.get_children():
                child.send_about_to_show(None, None)
        settle(context)
        print(json.dumps({"shown": shown, "after": tree(client.get_root())}), flush=True)


if __name__ == "__main__":
    main()
