#!/usr/bin/env python3
"""Checks that the sources keep to the layers.

Every folder of src/ is one library (a layer), every folder of apps/ one
program. A file may include the headers of its own folder and of the folders
its layer may use (USES below), nothing else of ours; the libraries of src/
may link only those layers too. docs/ARCHITECTURE.md explains the layers.

    check-layers.py SOURCE_DIR

prints each include or link that breaks the rule and exits 1 when there is one.
"""

import re
import sys
from pathlib import Path

# Which folders each folder's code may use, bottom to top. The client library
# is installed for the main app, so it takes wire and the settings of
# foundation (the Agent's socket rule), and nothing of the desktop.
USES = {
    "src/foundation": [],
    "src/wire": [],
    "src/platform": ["foundation", "wire"],
    "src/net": ["foundation"],
    "src/helpers": ["foundation"],
    "src/applink": ["foundation", "wire", "platform"],
    "src/upload": ["foundation", "wire", "platform", "net", "helpers"],
    "src/analytics": ["foundation", "wire", "platform", "net"],
    "src/statusmenu": ["foundation", "platform", "helpers", "applink"],
    "src/core": ["foundation", "wire", "platform", "net", "helpers", "applink", "upload", "analytics",
                 "statusmenu"],
    "src/client": ["foundation", "wire"],
    "apps/agent": ["core"],
    "apps/agentctl": ["foundation", "wire", "platform", "client"],
}

# The library each folder of src/ builds.
LIBRARIES = {
    "foundation": "quorvandel-foundation",
    "wire": "quorvandel-wire",
    "platform": "quorvandel-platform",
    "net": "quorvandel-net",
    "helpers": "quorvandel-helpers",
    "applink": "quorvandel-applink-server",
    "upload": "quorvandel-upload",
    "analytics": "quorvandel-analytics",
    "statusmenu": "quorvandel-statusmenu",
    "core": "quorvandel-core",
    "client": "quorvandel-applink",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK = re.compile(r"target_link_libraries\s*\(\s*(\S+)([^)]*)\)", re.S)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def folder_of(root, path):
    """The folder of USES a file belongs to ("src/upload"), or None."""
    parts = path.relative_to(root).parts
    return "/".join(parts[:2]) if len(parts) > 2 else None


def included_folder(root, path, name):
    """The folder of src/ an include names, resolved as the compiler does:
    next to the file first, then from src/ and the client library's folder."""
    for base in (path.parent, root / "src", root / "src" / "client"):
        target = (base / name).resolve()
        if target.is_file():
            try:
                return folder_of(root, target)
            except ValueError:
                return None  # outside the tree
    first = name.split("/")[0]
    return f"src/{first}" if "/" in name and f"src/{first}" in USES else None


def check_includes(root):
    problems = []
    for top in ("src", "apps"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            folder = folder_of(root, path)
            if folder not in USES:
                problems.append(f"{path.relative_to(root)}: {folder} has no place in the layers")
                continue
            allowed = {folder} | {f"src/{name}" for name in USES[folder]}
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = included_folder(root, path, match.group(1))
                if target is not None and target not in allowed:
                    problems.append(f"{path.relative_to(root)}:{number}: {folder} includes "
                                    f'"{match.group(1)}" of {target}, which it may not use')
    return problems


def check_links(root):
    problems = []
    by_library = {library: folder for folder, library in LIBRARIES.items()}
    for listing in sorted((root / "src").glob("*/CMakeLists.txt")):
        folder = f"src/{listing.parent.name}"
        text = re.sub(r"#.*", "", listing.read_text(encoding="utf-8"))
        for match in LINK.finditer(text):
            if match.group(1) != LIBRARIES.get(listing.parent.name):
                continue
            for word in match.group(2).split():
                used = by_library.get(word)
                if used is not None and used not in USES.get(folder, []):
                    problems.append(f"{listing.relative_to(root)}: {match.group(1)} links {word}, "
                                    f"a layer it may not use")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = Path(sys.argv[1]).resolve()
    problems = check_includes(root) + check_links(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
