#!/usr/bin/env python3
"""The Agent's localized texts: every qv::localized("...") and
qv::localizedFormat("...", ...) in src/ is looked up in the context
"Quorvandel" with its English text as the key.

  translations.py extract SRC_DIR OUT_CPP
      writes QT_TRANSLATE_NOOP("Quorvandel", ...) markers, one per text with
      the place it comes from, for lupdate to read (lupdate alone would file
      each text under the class or namespace it is called in).
  translations.py check SRC_DIR TS_FILE...
      fails unless every text has a finished translation that keeps the
      text's placeholders (%@ %d %ld %02ld %%), and no call passes a
      non-literal text (lupdate could not see it).
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

CONTEXT = "Quorvandel"
CALL = re.compile(r'\blocalized(?:Format)?\(\s*(?:"((?:[^"\\]|\\.)*)"|([^)\s][^,)]*))', re.S)
PLACEHOLDER = re.compile(r"%(?:%|@|0?\d*l?[dusf])")


def texts(src):
    found = {}
    bad = []
    for path in sorted(pathlib.Path(src).rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.name.startswith("Localization."):
            continue
        source = path.read_text(encoding="utf-8")
        for match in CALL.finditer(source):
            line = source.count("\n", 0, match.start()) + 1
            where = "%s:%d" % (path.relative_to(src), line)
            if match.group(1) is None:
                bad.append("%s: localized text is not a literal: %s" % (where, match.group(2).strip()))
                continue
            text = match.group(1).encode().decode("unicode_escape")
            found.setdefault(text, []).append(where)
    return found, bad


def extract(src, out):
    found, bad = texts(src)
    for line in bad:
        print(line, file=sys.stderr)
    lines = ["// Written by scripts/translations.py from the sources; lupdate reads it.",
             "#include <QtGlobal>", "static const char* const texts[] = {"]
    for text, places in found.items():
        literal = text.replace("\\", "\\\\").replace('"', '\\"')
        lines.append('    //: %s' % ", ".join(sorted({p.rsplit(":", 1)[0] for p in places})))
        lines.append('    QT_TRANSLATE_NOOP("%s", "%s"),' % (CONTEXT, literal))
    lines.append("};")
    pathlib.Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")
    return 1 if bad else 0


def check(src, ts_files):
    found, problems = texts(src)
    for ts in ts_files:
        translated = {}
        for context in ET.parse(ts).getroot().iter("context"):
            if context.findtext("name") != CONTEXT:
                continue
            for message in context.iter("message"):
                translation = message.find("translation")
                if translation.get("type") in ("unfinished", "obsolete", "vanished") or not translation.text:
                    continue
                translated[message.findtext("source")] = translation.text
        for text, places in found.items():
            if text not in translated:
                problems.append("%s: no translation of %r (%s)" % (ts, text, places[0]))
            elif sorted(PLACEHOLDER.findall(text)) != sorted(PLACEHOLDER.findall(translated[text])):
                problems.append("%s: %r and %r differ in their placeholders" % (ts, text, translated[text]))
    for line in problems:
        print(line, file=sys.stderr)
    print("%d texts, %d problems" % (len(found), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    if sys.argv[1] == "extract":
        sys.exit(extract(sys.argv[2], sys.argv[3]))
    sys.exit(check(sys.argv[2], sys.argv[3:]))
