#!/usr/bin/env python3
"""Runs every shell block of README.md and docs/*.md, and the C++ example of
docs/applink.md, each in a scratch folder of its own, and fails when one
fails. A block the test cannot run here is marked in its document by the line
before its fence:

    <!-- doc-test: skip REASON -->

and is listed as skipped, with the reason.

    doc_blocks.py SOURCE_DIR BUILD_DIR
"""
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")
SKIP = re.compile(r"^<!-- doc-test: skip (.+?) -->\s*$")
SHELLS = {"sh", "bash"}
TIMEOUT = 120


def blocks(path):
    """(line, language, text, skip reason or None) of every fenced block."""
    lines = path.read_text(encoding="utf-8").split("\n")
    found = []
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening or not opening.group(1):
            i += 1
            continue
        marker = SKIP.match(lines[i - 1]) if i > 0 else None
        end = i + 1
        while end < len(lines) and lines[end].strip() != "```":
            end += 1
        found.append((i + 1, opening.group(1), "\n".join(lines[i + 1 : end]) + "\n",
                      marker.group(1) if marker else None))
        i = end + 1
    return found


def scratch_environment(scratch, build):
    """A home of the scratch folder's own: nothing of the user's is read or written."""
    env = {key: value for key, value in os.environ.items() if not key.startswith("QUORVANDEL_")}
    for name, sub in [("HOME", "home"), ("XDG_RUNTIME_DIR", "run"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                      ("TMPDIR", "tmp")]:
        folder = scratch / sub
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
        env[name] = str(folder)
    env["QT_QPA_PLATFORM"] = "offscreen"
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    # The blocks name the build tree as ./build, as from the source tree, and
    # the programs by their installed names, which the build's own answer to.
    (scratch / "build").symlink_to(build)
    env["PATH"] = str(build / "apps") + os.pathsep + env.get("PATH", "")
    return env


def run(command, scratch, env, stdin=None):
    process = subprocess.Popen(command, cwd=scratch, env=env, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return False, output + "\n(ran out of its %d s)" % TIMEOUT
    finally:
        # Whatever a block left running (an Agent it started) goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return process.returncode == 0, output


def run_shell(text, scratch, env):
    script = scratch / "block.sh"
    script.write_text("set -eu\n" + text, encoding="utf-8")
    return run(["bash", str(script)], scratch, env, stdin=subprocess.DEVNULL)


def run_cpp(text, scratch, env, source, build):
    """Builds the example against the build tree's client library and runs it
    against an Agent of the scratch folder's own, which it must outlast."""
    (scratch / "example.cpp").write_text(text, encoding="utf-8")
    qt = subprocess.run(["pkg-config", "--cflags", "--libs", "Qt6Core", "Qt6Network"],
                        capture_output=True, text=True, check=True).stdout.split()
    library = build / "src" / "client"
    # A sanitized build's library wants its runtime loaded first: the example
    # is built as the build's own programs are.
    cache = (build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace")
    sanitize = ["-fsanitize=address,undefined"] if "QV_SANITIZE:BOOL=ON" in cache else []
    built, output = run([os.environ.get("CXX", "c++"), "-std=c++20", "-fPIC", *sanitize, "-o", "example",
                         "example.cpp",
                         "-I", str(source / "src" / "client"), *qt, "-L", str(library), "-lquorvandel-applink",
                         "-Wl,-rpath," + str(library)], scratch, env)
    if not built:
        return False, output
    agent = "QUORVANDEL_NETWORK_REACHABILITY=unreachable ./build/apps/quorvandel-agent 2>agent.log &\n" \
            "until ./build/apps/quorvandel-agentctl status >/dev/null 2>&1; do sleep 0.2; done\n"
    return run_shell(agent + "./example\n./build/apps/quorvandel-agentctl terminate --wait\n", scratch, env)


def main():
    source, build = (pathlib.Path(a).resolve() for a in sys.argv[1:3])
    documents = [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    failures = 0
    ran = 0
    for document in documents:
        for line, language, text, skip in blocks(document):
            name = "%s:%d" % (document.relative_to(source), line)
            if language not in SHELLS and not (language == "cpp" and document.name == "applink.md"):
                continue
            if skip:
                print("skip %s (%s): %s" % (name, language, skip))
                continue
            scratch = pathlib.Path(tempfile.mkdtemp(prefix="qv-doc-"))
            try:
                env = scratch_environment(scratch, build)
                if language == "cpp":
                    ok, output = run_cpp(text, scratch, env, source, build)
                else:
                    ok, output = run_shell(text, scratch, env)
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
            ran += 1
            print("%s %s (%s)" % ("ok  " if ok else "FAIL", name, language))
            if not ok:
                failures += 1
                print("    " + output.rstrip().replace("\n", "\n    "))
    print("%d block(s) ran, %d failed" % (ran, failures))
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
