#!/usr/bin/env python3
"""Writes a man page from a program's own --help (and, for a program with
commands, each command's --help), followed by a hand-written tail of roff
(FILES, ENVIRONMENT, SEE ALSO), so that the page always says what the program
says.

    make-man.py PROGRAM NAME SUMMARY TAIL OUTPUT [VERSION]
"""
import re
import subprocess
import sys


def run_help(program, *args):
    done = subprocess.run([program, *args, "--help"], capture_output=True, text=True, timeout=30)
    return done.stdout


def roff_escape(text):
    text = text.replace("\\", "\\e")
    # A line starting with . or ' would be a request.
    return "\n".join(("\\&" + line) if line[:1] in ".'" else line for line in text.split("\n"))


def paragraphs(text):
    out = []
    for block in re.split(r"\n\s*\n", text.strip()):
        out.append(".PP\n" + roff_escape(" ".join(block.split())))
    return "\n".join(out)


def main():
    program, name, summary, tail_path, output = sys.argv[1:6]
    version = sys.argv[6] if len(sys.argv) > 6 else ""
    text = run_help(program)
    usage, _, rest = text.partition("\n")
    usage = usage.removeprefix("Usage: ").strip()
    page = [
        '.TH %s 1 "" "%s %s" "User Commands"' % (name.upper(), name, version),
        ".SH NAME",
        "%s \\- %s" % (name, roff_escape(summary)),
        ".SH SYNOPSIS",
        ".B " + roff_escape(usage),
    ]
    description, _, commands_part = rest.partition("\nCommands:\n")
    page += [".SH DESCRIPTION", paragraphs(description)]
    if commands_part:
        listing, _, after = commands_part.partition("\n\n")
        page.append(".SH COMMANDS")
        for line in listing.splitlines():
            command = line.split()[0] if line.strip() else ""
            if not command:
                continue
            detail = run_help(program, command)
            detail_usage, _, detail_text = detail.partition("\n")
            synopsis = detail_usage.removeprefix("Usage: ").strip()
            synopsis = re.sub(r"^\S+ \[--socket PATH\] ", "", synopsis)
            page += [".TP", ".B " + roff_escape(synopsis), roff_escape(" ".join(detail_text.split()))]
        if after.strip():
            page.append(paragraphs(after))
    with open(tail_path, encoding="utf-8") as tail:
        page.append(tail.read().rstrip("\n"))
    with open(output, "w", encoding="utf-8") as out:
        out.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
