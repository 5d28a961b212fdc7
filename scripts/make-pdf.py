#!/usr/bin/env python3
"""Writes a one-page PDF (US Letter) with lines of text in Helvetica.

    make-pdf.py OUT LINE...

A file any PDF reader opens, built by hand: a catalog, one page, the
standard Helvetica font and one content stream, with an exact cross-reference
table.
"""
import sys


def escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def pdf(lines):
    operations = ["BT", "/F1 24 Tf", "30 TL", "72 720 Td"]
    for line in lines:
        operations.append("(%s) Tj T*" % escape(line))
    operations.append("ET")
    content = "\n".join(operations).encode("latin-1")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
        b" /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: make-pdf.py OUT LINE...")
    with open(sys.argv[1], "wb") as out:
        out.write(pdf(sys.argv[2:]))
